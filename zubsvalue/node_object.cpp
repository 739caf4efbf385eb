/*
 * Boxes the node reference in a shared NodeObject, so no tree is copied, and gets it back by
 * asking the Any for that type.
 */
#include "zubsvalue/node_object.h"

#include <memory>

#include "zubsvalue/json_writer.h"

namespace zubsvalue {

std::string NodeObject::String() const { return Value2Json(node_.get(), EscapeStyleUtf8, false); }

rt::Any NodeAny(ValueRef node) {
  if (!node) return rt::Any();
  return rt::Any(std::make_shared<NodeObject>(std::move(node)));
}

ValueRef NodeFromAny(const rt::Any& v) {
  if (auto obj = v.As<NodeObject>()) return obj->node();
  return nullptr;
}

}  // namespace zubsvalue
