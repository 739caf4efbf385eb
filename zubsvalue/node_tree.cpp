// Whole-subtree operations: copies, merges, comparison and walks.
#include <string>

#include "rt/utf8.h"
#include "zubsvalue/node.h"
#include "zubsvalue/slab.h"

namespace zubsvalue {
namespace {

bool IsTextKind(ValueType k) { return k == KindString || k == KindEscapedString; }
bool IsNumberKind(ValueType k) { return k == KindInt || k == KindFloat || k == KindDouble; }

// Kinds that copies keep as the very node (true, false, NaN, Inf).
bool KeptByCopies(ValueType k) { return k >= KindTrue && k <= KindInf; }

// A copy of `n` to be stored inside `host`: a node that copies keep as
// itself would make `host` contain itself, so the shared node of its kind
// stands in for it then.
ValueRef CopyForInside(const ZubValue* n, const ZubValue* host) {
  ValueRef c = n->clone(nullptr);
  // Only a true, false, NaN or Inf node can come back as itself, and each of those kinds has a
  // shared node to use instead.
  if (c.get() == host) c = SharedValue(n->Type());
  return c;
}

// Merges the pairs of src into dst. A key found only in src is copied over; for a key in both, fn
// picks the operation, and without fn the values are merged. An operation other than merge or
// replace leaves the pair in dst as it is. A null parent marks the top level, so paths read "a"
// and then "a/b", without a leading slash.
void MergeObjects(ZubValue* dst, const ZubValue* src, const std::string* parent,
                  const MergeFunc& fn) {
  // Indexes, not iterators: the callback and the stores may grow either list
  // (the two may even be the same node).
  for (size_t i = 0; i < src->fobject().strkvs.size(); ++i) {
    // Key and node are held by value, since a reference into the list would dangle once the list
    // grows.
    const std::string key = src->fobject().strkvs[i].K;
    const ValueRef s = src->fobject().strkvs[i].V;
    // Finds the first pair of that name, which may be one this loop has just added: merging
    // {"a":1,"a":2} into {} first adds 1, then meets it again and ends with {"a":[1,2]}.
    int64_t at = dst->fobject().indexByName(key);
    if (at < 0) {
      dst->SetKeyValue(key, s->clone(nullptr));
      continue;
    }
    const ValueRef d = dst->fobject().strkvs[static_cast<size_t>(at)].V;
    std::string path;
    MergeOp op = MergeOpMerge;
    if (fn) {
      path = parent == nullptr ? key : *parent + "/" + key;
      op = fn(path, d.get(), s.get());
    }
    if (op == MergeOpMerge) {
      if (d->Type() == KindObject || d->Type() == KindArray) {
        MergeObjects(d.get(), s.get(), &path, fn);  // paths are built only for a callback
      } else if (!d->ReadOnly()) {
        // Two plain values become an array of both: 1 merged with 2 gives [1,2]. Both copies must
        // exist before the Reset, which wipes the content of d, and s may be that same node.
        ValueRef former = CopyForInside(d.get(), d.get());
        ValueRef added = CopyForInside(s.get(), d.get());
        d->Reset(KindArray);
        d->AppendElement(std::move(former));
        d->AppendElement(std::move(added));
      }
    } else if (op == MergeOpReplace) {
      d->Reset(KindNull);
      // The callback may have moved the pair: find it again.
      const auto& pairs = dst->fobject().strkvs;
      if (static_cast<size_t>(at) >= pairs.size() || pairs[static_cast<size_t>(at)].V != d) {
        at = dst->fobject().indexByName(key);
      }
      // If the callback removed the key, at is negative by now and the key stays removed.
      if (at >= 0) dst->SetKeyValue(key, s->clone(nullptr));
    }
  }
}

}  // namespace

// Copies the node and everything below it, taking new nodes from slab. A node that copies keep is
// answered as itself, so the result is not always a separate node that can be changed without
// touching the source.
ValueRef ZubValue::clone(zubsvalue::ValueCache* slab) const {
  if (KeptByCopies(type_)) return ValueRef(const_cast<ZubValue*>(this));
  ValueRef c = GetValueFrom(slab, type_);
  c->ext_type_ = ext_type_;
  switch (type_) {
    case KindObject:
      c->fobject_.strkvs.reserve(fobject_.strkvs.size());
      for (const strkv& kv : fobject_.strkvs) {
        c->fobject_.strkvs.push_back({kv.K, kv.V->clone(slab)});
      }
      break;
    case KindArray:
      c->farr_.reserve(farr_.size());
      for (const ValueRef& e : farr_) c->farr_.push_back(e->clone(slab));
      break;
    case KindString:
    case KindEscapedString:
      // Copying a Text shares its storage, so no characters are copied; binary and extension data
      // below get bytes of their own.
      c->payload_ = payload_;
      break;
    case KindBinary:
    case KindExt:
      c->payload_ = Text::Copy(payload_.view());
      break;
    default:
      c->scalar_ = scalar_;
      break;
  }
  return c;
}

ValueRef ZubValue::Clone(bool use_slab) const {
  // Nodes that copies keep take no slab, which would never be given back.
  if (KeptByCopies(type_) || !use_slab) return clone(nullptr);
  return clone(getCache());
}

// Makes this node a deep copy of src. A null source, the node itself and a read-only target are
// ignored, and for the node itself that matters because the Reset would wipe the source.
void ZubValue::CopyFrom(const ZubValue* src, zubsvalue::ValueCache* slab) {
  if (src == nullptr || src == this || ReadOnly()) return;
  // In a call such as v->CopyFrom(v->ValueByName("a")) the Reset drops the child being copied;
  // this reference keeps it alive until the end.
  const ValueRef keep(const_cast<ZubValue*>(src));  // src may hang below this node
  Reset(src->type_);
  ext_type_ = src->ext_type_;
  switch (src->type_) {
    case KindObject: {
      // Without a slab from the caller, the copies are taken from the one this node belongs to.
      zubsvalue::ValueCache* from = slab != nullptr ? slab : ValueCache();
      fobject_.strkvs.reserve(src->fobject_.strkvs.size());
      for (const strkv& kv : src->fobject_.strkvs) {
        fobject_.strkvs.push_back({kv.K, kv.V->clone(from)});
      }
      break;
    }
    case KindArray:
      farr_.reserve(src->farr_.size());
      for (const ValueRef& e : src->farr_) farr_.push_back(e->clone(ValueCache()));
      break;
    case KindString:
    case KindEscapedString:
      payload_ = src->payload_;
      break;
    case KindBinary:
    case KindExt:
      payload_ = Text::Copy(src->payload_.view());
      break;
    default:
      scalar_ = src->scalar_;
      break;
  }
}

// Appends copies of all children of src without looking for equal ones, so {"a":1} and {"a":2}
// give {"a":1,"a":2}. MergeWith is the call that matches keys. Kinds must agree, otherwise nothing
// happens.
void ZubValue::AddFrom(const ZubValue* src, zubsvalue::ValueCache* slab) {
  if (src == nullptr || src->type_ != type_ || ReadOnly()) return;
  const ValueRef keep(const_cast<ZubValue*>(src));
  // The counts are taken first: adding a node to itself doubles it once.
  if (type_ == KindObject) {
    zubsvalue::ValueCache* from = slab != nullptr ? slab : ValueCache();
    const size_t n = src->fobject_.strkvs.size();
    for (size_t i = 0; i < n; ++i) {
      // Copy and key are complete before the push, because src may be this node and a push can
      // move the list they are read from.
      ValueRef c = src->fobject_.strkvs[i].V->clone(from);
      std::string key = src->fobject_.strkvs[i].K;
      fobject_.strkvs.push_back({std::move(key), std::move(c)});
    }
  } else if (type_ == KindArray) {
    const size_t n = src->farr_.size();
    for (size_t i = 0; i < n; ++i) {
      ValueRef c = src->farr_[i]->clone(ValueCache());
      farr_.push_back(std::move(c));
    }
  }
}

// Arrays are joined by value and objects by key; nodes of different kinds are left alone.
void ZubValue::MergeWith(const ZubValue* src, const MergeFunc& fn) {
  if (src == nullptr || src->type_ != type_) return;
  const ValueRef keep(const_cast<ZubValue*>(src));
  if (type_ == KindArray) {
    // Elements are compared only with those present at the start, so [1] merged with [1,2,2] gives
    // [1,2,2]: the 1 is found, and both copies of 2 are added.
    const size_t before = farr_.size();
    const size_t n = src->farr_.size();
    for (size_t i = 0; i < n; ++i) {
      const ValueRef e = src->farr_[i];
      bool found = false;
      for (size_t j = 0; j < before && !found; ++j) found = zubsvalue::Equal(farr_[j].get(), e.get());
      if (!found) farr_.push_back(CopyForInside(e.get(), this));
    }
  } else if (type_ == KindObject) {
    MergeObjects(this, src, nullptr, fn);
  }
}

bool ZubValue::Equal(const ZubValue* other) const { return zubsvalue::Equal(this, other); }

bool Equal(const ZubValue* a, const ZubValue* b) {
  // Two null pointers are equal; a null pointer never equals a node, not even a null node.
  if (a == nullptr || b == nullptr) return a == b;
  const ValueType ka = a->Type();
  const ValueType kb = b->Type();
  if (ka != kb) {
    // A plain and an escaped text are compared decoded and without regard to case, so a plain "A"
    // equals an escaped "a".
    if (IsTextKind(ka) && IsTextKind(kb)) return rt::EqualFold(a->StringDef({}), b->StringDef({}));
    // Numbers of different kinds are compared by value, so the integer 1 equals the double 1.0.
    if (IsNumberKind(ka) && IsNumberKind(kb)) return a->DoubleDef(0) == b->DoubleDef(0);
    return false;
  }
  switch (ka) {
    case KindObject: {
      const auto& pa = a->fobject().strkvs;
      const auto& pb = b->fobject().strkvs;
      if (pa.size() != pb.size()) return false;
      for (size_t i = 0; i < pa.size(); ++i) {
        // Pairs are compared position by position, so {"a":1,"b":2} does not equal {"b":2,"a":1}.
        if (pa[i].K != pb[i].K || !Equal(pa[i].V.get(), pb[i].V.get())) return false;
      }
      return true;
    }
    case KindArray: {
      const auto& ea = a->farr();
      const auto& eb = b->farr();
      if (ea.size() != eb.size()) return false;
      for (size_t i = 0; i < ea.size(); ++i) {
        if (!Equal(ea[i].get(), eb[i].get())) return false;
      }
      return true;
    }
    case KindString:
    case KindEscapedString:
    case KindBinary:
    case KindExt:
      // Within one kind the stored bytes decide, so case counts, and two escaped texts that spell
      // the same character differently are unequal.
      return a->payload().view() == b->payload().view();
    case KindInt:
    case KindFloat:
    case KindDouble:
    case KindDateTime:
      // The raw bits are compared, so 0.0 and -0.0 differ. For floats this relies on the unused
      // upper half being zero.
      return a->simpleV() == b->simpleV();
    default:
      // The remaining kinds carry nothing to compare here, so having the same kind is enough.
      return true;
  }
}

// Calls fn for each direct child until it answers false; array elements come with an empty key,
// and a scalar has nothing to visit.
void ZubValue::Visit(const VisitFunc& fn) {
  // Keeps this node alive even if the callback drops the last other reference to it.
  const ValueRef keep(this);
  // Kind and size are read afresh in each round, since the callback may change both. Children
  // appended meanwhile are visited too, but if the callback removes the current child, the next
  // one moves into its place and is skipped.
  for (size_t i = 0;; ++i) {
    // The key and node are held here: the callback may grow the list.
    if (type_ == KindObject) {
      if (i >= fobject_.strkvs.size()) return;
      const std::string key = fobject_.strkvs[i].K;
      const ValueRef v = fobject_.strkvs[i].V;
      if (!fn(key, v.get())) return;
    } else if (type_ == KindArray) {
      if (i >= farr_.size()) return;
      const ValueRef v = farr_[i];
      if (!fn({}, v.get())) return;
    } else {
      return;
    }
  }
}

}  // namespace zubsvalue
