// NodeObject: a value-tree node carried inside an rt::Any, so that a node can
// be handed over as a native value (to the handle constructors, setters and
// the record encoder).
//
//   rt::Any v = zubsvalue::NodeAny(root);
//   zubsvalue::ValueRef back = zubsvalue::NodeFromAny(v);   // the same node
//
// Thread safety: the object only holds a reference; the node follows the
// rules of its tree (one thread at a time).
#pragma once

#include <string>

#include "rt/any.h"
#include "rt/object.h"
#include "zubsvalue/node.h"

namespace zubsvalue {

class NodeObject : public rt::Object {
 public:
  explicit NodeObject(ValueRef node) : node_(std::move(node)) {}
  const ValueRef& node() const { return node_; }
  std::string TypeName() const override { return "*zubsvalue.ZubValue"; }
  // The compact JSON text of the node.
  std::string String() const override;

 private:
  ValueRef node_;
};

// The node as a native value; none for a null node.
rt::Any NodeAny(ValueRef node);
// The node a native value carries, or null.
ValueRef NodeFromAny(const rt::Any& v);

}  // namespace zubsvalue
