// The record encoder's stores into a target and its run-time layer for
// rt::Any payloads.
#include "zubsvalue/encoder.h"

#include <bit>

#include "ZubCommonLib/tdatetime.h"
#include "zubsvalue/node_object.h"
#include "zubsvalue/slab.h"

namespace zubsvalue::internal {
namespace {

// A new node holding a copy of the fields of `src`: its pairs, elements and
// texts stay shared with `src`.
ValueRef ShallowCopy(const ZubValue& src, ValueCache* slab) {
  ValueRef n = GetValueFrom(slab, src.Type());
  switch (src.Type()) {
    case KindObject:
      // The child nodes are linked, not copied: a change inside a child shows through both
      // parents, while a pair added to one parent does not reach the other.
      for (const strkv& kv : src.fobject().strkvs) n->AppendPair(kv.K, kv.V);
      break;
    case KindArray:
      for (const ValueRef& e : src.farr()) n->AppendElement(e);
      break;
    case KindString:
    case KindEscapedString:
    case KindBinary:
    case KindExt:
      n->set_payload(src.payload());
      break;
    case KindInt:
      n->SetInt(static_cast<int64_t>(src.simpleV()));
      break;
    case KindFloat:
      // The low 32 bits hold the float's bit pattern, so they are reinterpreted, not converted:
      // 1.0f is held as 0x3F800000, which a numeric cast would turn into 1065353216.
      n->SetFloat(std::bit_cast<float>(static_cast<uint32_t>(src.simpleV())));
      break;
    case KindDouble:
      n->SetDouble(std::bit_cast<double>(src.simpleV()));
      break;
    case KindDateTime: {
      const int64_t ns = static_cast<int64_t>(src.simpleV());
      // Splits the nanosecond count into seconds and a rest: 1500000000 gives 1 and 500000000. For
      // a negative count both parts are zero or negative, and together they still make ns.
      n->SetTime(rt::Time::Unix(ns / 1000000000, ns % 1000000000));
      break;
    }
    default:
      break;
  }
  n->set_ext_type(src.ExtType());
  return n;
}

}  // namespace

// Finds the node that the caller then fills. For a key or an index this is a child held by the
// parent, so the raw pointer stays usable after the return.
ZubValue* Target::Take(ValueType kind) const {
  switch (where) {
    case Where::kSelf:
      // Containers are reset even when the kind already fits, and binary only when it differs.
      // Other kinds go back as they are, and the setter called next does the writing.
      if (kind == KindObject || kind == KindArray ||
          (kind == KindBinary && node->Type() != KindBinary)) {
        node->Reset(kind);
      }
      return node;
    case Where::kKey:
      return node->SetKeyCached(key, kind, slab).get();
    case Where::kIndex:
      break;
  }
  return node->SetIndexCached(index, kind, slab).get();
}

void Target::Null() const {
  // Only an array position stores a null. For a key no pair is written, and a node that is itself
  // the target stays as it is.
  if (where == Where::kIndex) node->SetIndexValue(index, NullValue());
}

void Target::Bool(bool b) const {
  switch (where) {
    case Where::kSelf:
      node->SetBool(b);
      return;
    case Where::kKey:
      node->SetKeyValue(key, b ? TrueValue() : FalseValue());
      return;
    case Where::kIndex:
      node->SetIndexValue(index, b ? TrueValue() : FalseValue());
      return;
  }
}

void Target::Int(int64_t v) const { Take(KindInt)->SetInt(v); }
void Target::Float(float v) const { Take(KindFloat)->SetFloat(v); }
void Target::Double(double v) const { Take(KindDouble)->SetDouble(v); }
void Target::Str(std::string_view v) const { Take(KindString)->SetString(v); }
void Target::Bytes(std::string_view v) const { Take(KindBinary)->SetBinary(v, true); }

void Target::Time(const rt::Time& t) const {
  // A time written to the node itself becomes a double in Delphi's date format; under a key or an
  // index it stays a date-time node.
  if (where == Where::kSelf) {
    node->SetDouble(zubcommonlib::Time2DelphiTime(t));
  } else {
    Take(KindDateTime)->SetTime(t);
  }
}

void Target::NodeByValue(const ZubValue& n) const {
  switch (where) {
    case Where::kSelf:
      if (&n != node) node->CopyFrom(&n, nullptr);
      return;
    case Where::kKey:
      // The parent gets a new node, so setting a new value on n later does not change the tree.
      node->SetKeyValue(key, ShallowCopy(n, slab));
      return;
    case Where::kIndex:
      node->SetIndexValue(index, ShallowCopy(n, slab));
      return;
  }
}

void Target::NodeByPointer(ZubValue* n) const {
  if (n == nullptr) {
    Null();
    return;
  }
  switch (where) {
    case Where::kSelf:
      if (n != node) node->CopyFrom(n, nullptr);
      return;
    case Where::kKey:
      // Links the caller's own node, unlike NodeByValue, so later changes to it show in the tree.
      node->SetKeyValue(key, n);
      return;
    case Where::kIndex:
      node->SetIndexValue(index, n);
      return;
  }
}

void EncodeAny(const Target& t, const rt::Any& v) {
  switch (v.kind()) {
    case rt::Kind::kNone:
    // Returns without calling Null(), so even an index target gets nothing stored here.
    case rt::Kind::kDuration:  // a distinct type on top of an integer
      return;
    case rt::Kind::kBool:
      t.Bool(v.AsBool());
      return;
    case rt::Kind::kInt:
    case rt::Kind::kInt8:
    case rt::Kind::kInt16:
    case rt::Kind::kInt32:
    case rt::Kind::kInt64:
      t.Int(v.AsInt());
      return;
    case rt::Kind::kUint:
    case rt::Kind::kUint8:
    case rt::Kind::kUint16:
    case rt::Kind::kUint32:
    case rt::Kind::kUint64:
      // The bits are kept, so values above the signed maximum turn negative: 2^64 - 1 is stored as
      // -1.
      t.Int(static_cast<int64_t>(v.AsUint()));
      return;
    case rt::Kind::kFloat32:
      t.Float(static_cast<float>(v.AsFloat()));  // kept widened: exact
      return;
    case rt::Kind::kFloat64:
      t.Double(v.AsFloat());
      return;
    case rt::Kind::kText:
      t.Str(v.AsText());
      return;
    case rt::Kind::kBytes:
      t.Bytes(v.AsBytes());
      return;
    case rt::Kind::kTime:
      t.Time(v.AsTime());
      return;
    case rt::Kind::kList:
      EncodeTable(t, v.AsList());
      return;
    case rt::Kind::kMap:
      EncodeTable(t, v.AsMap());
      return;
    case rt::Kind::kObject:
      break;
  }
  // Objects are tried in a fixed order: a node, a holder of a node, then a marshaler. The first
  // match wins, so an object that is both holder and marshaler is linked through its node.
  if (ValueRef node = NodeFromAny(v)) {
    t.NodeByPointer(node.get());
    return;
  }
  const rt::ObjectPtr& obj = v.AsObject();
  if (const auto* holder = dynamic_cast<const NodeHolder*>(obj.get())) {
    // The holder keeps its node alive while it is linked.
    t.NodeByPointer(holder->HeldNode().get());
    return;
  }
  // An object that matches none of the three writes nothing. An empty object pointer ends the same
  // way, since dynamic_cast of a null pointer gives null.
  if (const auto* m = dynamic_cast<const ZubValueMarshaler*>(obj.get())) Marshal(t, *m);
}

}  // namespace zubsvalue::internal
