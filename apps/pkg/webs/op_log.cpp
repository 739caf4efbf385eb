/*
 * Builds the text of an operation log row from a request and its reply. Both trees pass through
 * MaskedText, which makes a masked copy by walking down objects and arrays and then prints that
 * copy, so the trees handed in stay as they were.
 */
#include "apps/pkg/webs/op_log.h"

#include "goutils/utils/secret_name.h"
#include "rt/fmt.h"
#include "zubsvalue/node.h"

namespace webs {

namespace {

// A copy of the node with every secret member's value replaced by the mask.
zubsvalue::ValueRef MaskedCopy(const zubsvalue::ZubValue* node) {
  if (node == nullptr) return nullptr;
  switch (node->Type()) {
    case zubsvalue::KindObject: {
      zubsvalue::ValueRef out = zubsvalue::NewObject(false);
      for (const zubsvalue::strkv& kv : node->fobject().strkvs) {
        // The name decides before the value is looked at, so a secret member holding an object, an
        // array or null is masked as a whole. Pairs are appended one by one, which keeps repeated
        // keys.
        if (utils::IsSecretName(kv.K)) {
          zubsvalue::ValueRef mask = zubsvalue::NewValue(zubsvalue::KindString);
          mask->SetString(std::string_view(kOpLogMask));
          out->AppendPair(kv.K, mask);
        } else {
          out->AppendPair(kv.K, MaskedCopy(kv.V.get()));
        }
      }
      return out;
    }
    case zubsvalue::KindArray: {
      zubsvalue::ValueRef out = zubsvalue::NewValue(zubsvalue::KindArray);
      for (const zubsvalue::ValueRef& e : node->farr()) out->AppendElement(MaskedCopy(e.get()));
      return out;
    }
    default:
      return node->Clone(false);
  }
}

}  // namespace

std::string MaskedText(const wrapper::SuperValue& tree) {
  if (!tree || tree.Val() == nullptr) return {};
  return wrapper::SuperValue(MaskedCopy(tree.Val()), false).String();
}

std::string OpLogMessage(std::string_view url, std::string_view user, std::string_view name,
                         const wrapper::SuperValue& req, const wrapper::SuperValue& resp) {
  return rt::Sprintf("Url: %s, User: %s, UserName: %s, 提交参数Data: %s, 结果状态state: %s", url,
                     user, name, MaskedText(req), MaskedText(resp));
}

}  // namespace webs
