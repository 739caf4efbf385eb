/*
 * Asks a value whether it offers a capability and, if so, calls it and passes on the answer. Each
 * probe stands alone and keeps no state; only GetBuf calls itself, to follow blocks that hold
 * further blocks.
 */
#include "goutils/utils/probe.h"

namespace utils {

SetConfigProbe TrySetConfig(const rt::Any& obj, const rt::Any& conf) {
  auto c = obj.As<IConfigSet>();
  if (!c) return {};
  return {true, c->SetConfig(conf)};
}

ObjectNotifyProbe TryObjectNotify(const rt::Any& obj, const rt::Any& sender, int code,
                                  const rt::Any& data) {
  auto n = obj.As<IObjectNotify>();
  if (!n) return {};
  ValueResult r = n->OnObjectNotify(sender, code, data);
  return {true, std::move(r.value), std::move(r.err)};
}

namespace {

// Data blocks whose data is again a block are followed this deep, so a block
// answering itself cannot recurse without end.
constexpr int kMaxBlockDepth = 16;

GetBufProbe GetBuf(const rt::Any& v, int depth) {
  switch (v.kind()) {
    case rt::Kind::kBytes:
      return {v.AsBytes(), true};
    case rt::Kind::kText:
      return {v.AsText(), true};
    default:
      break;
  }
  // IGetBuf comes before IASyncTaskBlock, so an object offering both answers with its own buffer.
  if (auto b = v.As<IGetBuf>()) return {b->GetBuf(), true};
  if (auto t = v.As<IASyncTaskBlock>()) {
    // Depths 0 to 15 may each ask a block for its data; a block met at depth 16 counts as not
    // found.
    if (depth < kMaxBlockDepth) return GetBuf(t->OnGetData(), depth + 1);
  }
  return {};
}

}  // namespace

GetBufProbe TryGetBuf(const rt::Any& v) { return GetBuf(v, 0); }

bool TryCallBack(const rt::Any& obj, const rt::Any& sender, const rt::Error& err) {
  if (auto c = obj.As<ICallBack>()) {
    c->CallBack(sender, err);
    return true;
  }
  // The answer stays false although OnDone ran: true means only that CallBack was called.
  if (auto t = obj.As<IASyncTaskBlock>()) t->OnDone(err);
  return false;
}

}  // namespace utils
