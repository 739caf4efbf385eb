// Finding children by name, path and position.
#include "ZubCommonLib/fastnum.h"
#include "zubsvalue/node.h"

namespace zubsvalue {

// An array takes the name as a decimal position, so "1" and "01" both find the second element. A
// scalar has no children. The tree still owns the node returned.
ZubValue* ZubValue::ValueByName(std::string_view name) const {
  if (type_ == KindObject) return fobject_.ValueByName(name);
  if (type_ == KindArray) {
    int64_t pos;
    if (zubcommonlib::TryParseInt64(name, &pos) && pos >= 0 &&
        pos < static_cast<int64_t>(farr_.size())) {
      return farr_[static_cast<size_t>(pos)].get();
    }
  }
  return nullptr;
}

// An empty path gives the node itself. The walk ends with null at the first segment that finds
// nothing, which includes a step into a scalar.
ZubValue* ZubValue::ValueByPath(PathRef segments) const {
  const ZubValue* cur = this;
  for (std::string_view seg : segments) {
    cur = cur->ValueByName(seg);
    if (cur == nullptr) return nullptr;
  }
  return const_cast<ZubValue*>(cur);
}

ZubValue* ZubValue::ValueByIndex(int64_t pos) const {
  // Negative positions are turned away before the cast, which would make them huge.
  if (pos < 0) return nullptr;
  const auto i = static_cast<size_t>(pos);
  if (type_ == KindObject) return i < fobject_.strkvs.size() ? fobject_.strkvs[i].V.get() : nullptr;
  if (type_ == KindArray) return i < farr_.size() ? farr_[i].get() : nullptr;
  return nullptr;
}

std::string_view ZubValue::KeyNameByIndex(int64_t pos) const {
  if (type_ != KindObject || pos < 0 || static_cast<size_t>(pos) >= fobject_.strkvs.size()) {
    return {};
  }
  return fobject_.strkvs[static_cast<size_t>(pos)].K;
}

// An array element has an empty key, so only a null value tells that the position holds nothing.
ItemRef ZubValue::Items(int64_t pos) const {
  if (pos < 0) return {};
  const auto i = static_cast<size_t>(pos);
  if (type_ == KindObject && i < fobject_.strkvs.size()) {
    return {fobject_.strkvs[i].K, fobject_.strkvs[i].V.get()};
  }
  if (type_ == KindArray && i < farr_.size()) return {{}, farr_[i].get()};
  return {};
}

// Scalars count 0.
int64_t ZubValue::Count() const {
  if (type_ == KindObject) return static_cast<int64_t>(fobject_.strkvs.size());
  if (type_ == KindArray) return static_cast<int64_t>(farr_.size());
  return 0;
}

}  // namespace zubsvalue
