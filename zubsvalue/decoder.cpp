// The non-template parts of the record decoder: the generic conversion of a
// node and the field-name match.
#include "zubsvalue/decoder.h"

#include "rt/utf8.h"

namespace zubsvalue {

// The exact comparison comes first, so case folding runs only when it is asked for and the bytes
// differ: "age" selects Age only with ignore_case.
bool FieldNameMatches(std::string_view key, std::string_view name, bool ignore_case) {
  return key == name || (ignore_case && rt::EqualFold(key, name));
}

// An empty optional and an optional holding an empty Any are different answers: the loops below
// drop the first and keep the second, so a null member stays.
std::optional<rt::Any> NodeToNative(const ZubValue* node) {
  if (node == nullptr) return rt::Any();
  switch (node->Type()) {
    case KindObject: {
      rt::Map m;
      for (int64_t i = 0; i < node->Count(); ++i) {
        const ItemRef item = node->Items(i);
        std::optional<rt::Any> v = NodeToNative(item.value);
        // A repeated key takes the later value, but a later NaN or Inf is skipped and the earlier
        // value stands.
        if (v) m.insert_or_assign(std::string(item.key), std::move(*v));
      }
      return rt::Any(std::move(m));
    }
    case KindArray: {
      rt::List l;
      l.reserve(static_cast<size_t>(node->Count()));
      for (int64_t i = 0; i < node->Count(); ++i) {
        std::optional<rt::Any> v = NodeToNative(node->ValueByIndex(i));
        // Skipped elements close the gap: 1, NaN, 2 becomes a list of two, with 2 at index 1.
        if (v) l.push_back(std::move(*v));
      }
      return rt::Any(std::move(l));
    }
    case KindString:
    case KindEscapedString:
      return rt::Any(node->StringDef({}));
    case KindInt:
      return rt::Any::I64(node->IntDef(0));
    case KindFloat:
      return rt::Any(node->FloatDef(0));
    case KindDouble:
      return rt::Any(node->DoubleDef(0));
    case KindDateTime:
      return rt::Any(node->GoTimeDef(rt::Time()));
    case KindBinary:
    case KindExt:
      // rt::Any owns its bytes: a copy, never the node's storage.
      return rt::Any::FromBytes(std::string(node->Binary()));
    case KindTrue:
      return rt::Any(true);
    case KindFalse:
      return rt::Any(false);
    case KindNaN:
    case KindInf:
      return std::nullopt;
    case KindNull:
    default:
      return rt::Any();
  }
}

}  // namespace zubsvalue
