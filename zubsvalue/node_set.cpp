// Setters of a node and of its children by key and position.
#include <bit>

#include "ZubCommonLib/fastnum.h"
#include "rt/num.h"
#include "zubsvalue/node.h"
#include "zubsvalue/slab.h"

namespace zubsvalue {
namespace {

// True when a key given to an array addresses an element: a decimal integer
// other than -1.
bool KeyIsPosition(std::string_view key, int64_t* pos) {
  // The position is read only after a successful parse. "-2" counts as a position and, being out
  // of range, appends; "-1" or "name" makes the callers turn the array into an object.
  return zubcommonlib::TryParseInt64(key, pos) && *pos != -1;
}

// The sign is tested before the cast, so a negative position can't pass as a large unsigned one.
bool InRange(int64_t pos, size_t count) { return pos >= 0 && static_cast<uint64_t>(pos) < count; }

}  // namespace

// ---- The node itself ----

void ZubValue::SetInt(int64_t v) {
  // Writes to a read-only node are dropped without notice, because other trees may share it. The
  // setters below that test ReadOnly() do the same.
  if (ReadOnly()) return;
  if (type_ != KindInt) Reset(KindInt);
  scalar_ = static_cast<uint64_t>(v);
}

void ZubValue::SetFloat(float v) {
  if (ReadOnly()) return;
  if (type_ != KindFloat) Reset(KindFloat);
  scalar_ = std::bit_cast<uint32_t>(v);  // the upper four bytes stay zero
}

void ZubValue::SetDouble(double v) {
  if (ReadOnly()) return;
  // A date-time node keeps its kind and takes v as whole nanoseconds: 1500.9 is stored as 1500.
  // Any other kind becomes a double.
  if (type_ == KindDateTime) {
    scalar_ = static_cast<uint64_t>(rt::FloatToInt64Saturating(v));
    return;
  }
  if (type_ != KindDouble) Reset(KindDouble);
  scalar_ = std::bit_cast<uint64_t>(v);
}

// The bytes are copied, so the caller's view need not outlive the call.
void ZubValue::SetString(std::string_view v) { SetString(Text::Copy(v)); }

void ZubValue::SetString(Text v) {
  if (ReadOnly()) return;
  if (type_ != KindString) Reset(KindString);
  payload_ = std::move(v);
}

// The flag is the kind itself, so no scalar is stored.
void ZubValue::SetBool(bool v) { Reset(v ? KindTrue : KindFalse); }

void ZubValue::SetTime(const rt::Time& t) {
  if (ReadOnly()) return;
  if (type_ != KindDateTime) Reset(KindDateTime);
  scalar_ = static_cast<uint64_t>(t.UnixNano());
}

void ZubValue::SetDelphiTime(zubcommonlib::TDateTime d) {
  if (ReadOnly()) return;
  Reset(KindDateTime);
  scalar_ = static_cast<uint64_t>(d.ToTime().UnixNano());
}

// ---- Children ----

ValueRef ZubValue::SetKeyCached(std::string_view key, ValueType kind, zubsvalue::ValueCache* slab) {
  // The caller still gets a node it can fill, but it is attached to nothing, and what is written
  // there does not reach this tree.
  if (ReadOnly()) return GetValueFrom(slab, kind);
  int64_t pos;
  if (type_ == KindArray && KeyIsPosition(key, &pos)) {
    return SetIndexCached(pos, kind, ValueCache());
  }
  // A scalar, or an array given a key that is no position, loses its content here and starts again
  // as an object.
  if (type_ != KindObject) Reset(KindObject);
  const int64_t i = fobject_.FindToSet(key);
  if (i < 0) {
    ValueRef v = GetValueFrom(slab, kind);
    fobject_.strkvs.emplace_back(key, v);
    return v;
  }
  ValueRef& child = fobject_.strkvs[static_cast<size_t>(i)].V;
  // A read-only child may sit in other trees, so the slot gets a new node and the shared one stays
  // unchanged. An ordinary child is reset in place, which others holding it will see. If its kind
  // already fits, it comes back with its content kept.
  if (child->ReadOnly()) {
    child = GetValueFrom(slab, kind);
  } else if (child->type_ != kind) {
    child->Reset(kind);
  }
  return child;
}

ValueRef ZubValue::SetIndexCached(int64_t pos, ValueType kind, zubsvalue::ValueCache* slab) {
  if (ReadOnly()) return GetValueFrom(slab, kind);
  if (type_ != KindArray) Reset(KindArray);
  // Any position outside the array appends, negative ones included: with two elements, position 9
  // creates the element at index 2. No gap is filled.
  if (!InRange(pos, farr_.size())) {
    ValueRef v = GetValueFrom(slab, kind);
    farr_.push_back(v);
    return v;
  }
  ValueRef& child = farr_[static_cast<size_t>(pos)];
  // The kind is compared before ReadOnly(), so a shared element of the wanted kind is returned as
  // it is.
  if (child->type_ == kind) return child;
  if (child->ReadOnly()) {
    // Kinds with a shared node use that one. The others need a node of their own, since the caller
    // will write a value into it.
    child = IsSharedKind(kind) ? ValueRef(SharedValue(kind)) : GetValueFrom(slab, kind);
  } else {
    child->Reset(kind);
  }
  return child;
}

// SetKey finds or creates a child of the right kind, then the value is written into it. The typed
// setters below work the same way, by key or by position.
ValueRef ZubValue::SetKeyString(std::string_view key, std::string_view v) {
  ValueRef c = SetKey(key, KindString);
  c->SetString(v);
  return c;
}
ValueRef ZubValue::SetIndexString(int64_t pos, std::string_view v) {
  ValueRef c = SetIndex(pos, KindString);
  c->SetString(v);
  return c;
}
ValueRef ZubValue::SetKeyInt(std::string_view key, int64_t v) {
  ValueRef c = SetKey(key, KindInt);
  c->SetInt(v);
  return c;
}
ValueRef ZubValue::SetIndexInt(int64_t pos, int64_t v) {
  ValueRef c = SetIndex(pos, KindInt);
  c->SetInt(v);
  return c;
}
ValueRef ZubValue::SetKeyFloat(std::string_view key, float v) {
  ValueRef c = SetKey(key, KindFloat);
  c->SetFloat(v);
  return c;
}
ValueRef ZubValue::SetIndexFloat(int64_t pos, float v) {
  ValueRef c = SetIndex(pos, KindFloat);
  c->SetFloat(v);
  return c;
}
ValueRef ZubValue::SetKeyDouble(std::string_view key, double v) {
  ValueRef c = SetKey(key, KindDouble);
  c->SetDouble(v);
  return c;
}
ValueRef ZubValue::SetIndexDouble(int64_t pos, double v) {
  ValueRef c = SetIndex(pos, KindDouble);
  c->SetDouble(v);
  return c;
}
ValueRef ZubValue::SetKeyTime(std::string_view key, const rt::Time& v) {
  ValueRef c = SetKey(key, KindDateTime);
  c->SetTime(v);
  return c;
}
ValueRef ZubValue::SetIndexTime(int64_t pos, const rt::Time& v) {
  ValueRef c = SetIndex(pos, KindDateTime);
  c->SetTime(v);
  return c;
}

// The slot gets another node, and the old child is not altered, so whoever still holds it keeps
// the old value.
void ZubValue::SetKeyBool(std::string_view key, bool v) {
  SetKeyValue(key, v ? TrueValue() : FalseValue());
}

// The kind carries the value, so nothing is left to write after SetIndex.
void ZubValue::SetIndexBool(int64_t pos, bool v) { SetIndex(pos, v ? KindTrue : KindFalse); }

void ZubValue::SetKeyValue(std::string_view key, ValueRef node) {
  if (ReadOnly()) return;
  int64_t pos;
  if (type_ == KindArray && KeyIsPosition(key, &pos)) {
    SetIndexValue(pos, std::move(node));
    return;
  }
  if (type_ != KindObject) Reset(KindObject);
  // Slots must not be empty: code such as SetKeyCached calls methods on a child without testing it
  // for null.
  if (!node) node = NullValue();
  const int64_t i = fobject_.FindToSet(key);
  if (i < 0) {
    fobject_.strkvs.emplace_back(key, std::move(node));
  } else {
    // The node itself goes into the tree, not a copy, so it can belong to two trees and a change
    // shows in both.
    fobject_.strkvs[static_cast<size_t>(i)].V = std::move(node);
  }
}

void ZubValue::SetIndexValue(int64_t pos, ValueRef node) {
  if (ReadOnly()) return;
  if (type_ != KindArray) Reset(KindArray);
  if (!node) node = NullValue();
  if (InRange(pos, farr_.size())) {
    farr_[static_cast<size_t>(pos)] = std::move(node);
  } else {
    farr_.push_back(std::move(node));
  }
}

// The node is created before the ReadOnly() test, so the caller gets one in either case. A
// negative position inserts at the front and one past the end appends: position 1 in [a,b] gives
// [a,v,b].
ValueRef ZubValue::InsertValue(int64_t pos, ValueType kind) {
  ValueRef v = NewValue(kind);
  if (ReadOnly()) return v;
  if (type_ != KindArray) Reset(KindArray);
  if (pos < 0) pos = 0;
  if (static_cast<uint64_t>(pos) < farr_.size()) {
    farr_.insert(farr_.begin() + pos, v);
  } else {
    farr_.push_back(v);
  }
  return v;
}

void ZubValue::RemoveKey(std::string_view key) {
  if (type_ == KindObject) fobject_.Remove(key);
}

ValueRef ZubValue::ExtractValue(std::string_view key) {
  if (type_ != KindObject) return nullptr;
  return fobject_.ExtractValue(key);
}

void ZubValue::RemoveIndex(int64_t pos) {
  if (type_ == KindObject && InRange(pos, fobject_.strkvs.size())) {
    // Erasing moves each later member down one place, so the name index goes first, or it would
    // point at the wrong members.
    fobject_.DropIndex();
    fobject_.strkvs.erase(fobject_.strkvs.begin() + pos);
  } else if (type_ == KindArray && InRange(pos, farr_.size())) {
    farr_.erase(farr_.begin() + pos);
  }
}

// Walks all segments but the last, creating or replacing what is no container, then sets the last
// one to kind. On an empty object, {"a","b"} with KindArray makes "a" an object and "b" an array
// in it. An empty path returns this node and ignores kind.
ValueRef ZubValue::ForcePath(ValueType kind, PathRef segments) {
  if (segments.empty()) return ValueRef(this);
  // A shared start gets a new object that belongs to no tree.
  ValueRef cur = ReadOnly() ? NewValue(KindObject) : ValueRef(this);
  for (size_t s = 0; s + 1 < segments.size(); ++s) {
    const std::string_view seg = segments[s];
    ZubValue* child = cur->ValueByName(seg);
    // An existing container is entered with its content kept. A scalar in the way is replaced by
    // an object below.
    if (child != nullptr && (child->type_ == KindObject || child->type_ == KindArray)) {
      cur = child;
      continue;
    }
    int64_t pos;
    // A position past the end appends an object, so repeating such a path can add another element
    // each time.
    if (cur->type_ == KindArray && zubcommonlib::TryParseInt64(seg, &pos) && pos >= 0) {
      cur = cur->SetIndexCached(pos, KindObject, cur->ValueCache());
      continue;
    }
    // An object gets (or has its child reset to) an object under the key; an
    // array addressed by a name, or a scalar, is first reset to an object.
    if (cur->type_ != KindObject) cur->Reset(KindObject);
    cur = cur->SetKeyCached(seg, KindObject, cur->ValueCache());
  }
  // An array as the last parent takes the segment as a position, as SetKeyCached does. A child
  // already of this kind keeps its content.
  return cur->SetKeyCached(segments[segments.size() - 1], kind, cur->ValueCache());
}

}  // namespace zubsvalue
