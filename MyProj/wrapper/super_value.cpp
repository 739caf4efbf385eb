// The handle record, the constructors and the loaders of SuperValue.
#include "MyProj/wrapper/super_value.h"

#include <atomic>

#include "MyProj/wrapper/sv_convert.h"
#include "rt/fault.h"
#include "rt/fmt.h"
#include "zubsvalue/json_reader.h"
#include "zubsvalue/node_object.h"
#include "zubsvalue/slab.h"

namespace wrapper {
namespace {

// Constant-initialised and trivially destructible: usable by handles made
// or destroyed during static construction and process exit.
constinit std::atomic<int32_t> g_alive{0};

}  // namespace

int32_t SVAliveCount() { return g_alive.load(std::memory_order_acquire); }

SVRecord::SVRecord(bool use_cache, zubsvalue::ValueRef v) : useCache(use_cache), val(std::move(v)) {
  // Relaxed order is enough: the counter is a tally and publishes no other data.
  g_alive.fetch_add(1, std::memory_order_relaxed);
}

SVRecord::~SVRecord() { g_alive.fetch_sub(1, std::memory_order_relaxed); }

std::string SVRecord::String() const { return zubvalueToStr(val.get(), {}); }

SuperValue::SuperValue(zubsvalue::ValueRef node, bool use_cache)
    : rec_(std::make_shared<SVRecord>(use_cache, std::move(node))) {}

// Const because it changes the shared record, not this handle: every copy then finds a null node.
// The early return makes a second Clear harmless.
void SuperValue::Clear() const {
  if (!rec_ || !rec_->val) return;
  zubsvalue::FreeValue(rec_->val.get());
  rec_->val = nullptr;
}

rt::Any SuperValue::AsAny() const {
  if (!rec_) return {};
  return rt::Any(rt::ObjectPtr(rec_));
}

// Shares the record inside the Any instead of making a new one, so Clear through either handle
// shows in both. A payload of another type gives the null handle, which NewSVFrom relies on to try
// its next case.
SuperValue SuperValue::FromAny(const rt::Any& v) {
  SuperValue sv;
  sv.rec_ = v.As<SVRecord>();
  return sv;
}

// ---- Loading ----

namespace {

// Makes `node` a copy of the parsed tree and releases the parsed one.
rt::Error CopyParsed(zubsvalue::ZubValue* node, zubsvalue::JsonResult parsed) {
  // Checked before the node is touched, so a failed parse leaves the old tree as it was.
  if (parsed.err) return parsed.err;
  // With a null node the text has still been parsed, so a syntax error is reported even when there
  // is nothing to fill.
  if (node != nullptr) node->CopyFrom(parsed.value.get(), node->ValueCache());
  // Must follow the copy, since FreeValue empties the parsed tree.
  zubsvalue::FreeValue(parsed.value.get());
  return {};
}

}  // namespace

rt::Error SuperValue::JsonParserFromByte(std::string_view text) const {
  // Parsed with copied texts: the caller's buffer (a request body, say) is
  // often reused once this returns, and the copy below shares the texts.
  return CopyParsed(Val(), zubsvalue::NewValueFromJson(text, true, false));
}

rt::Error SuperValue::JsonParserFromByte2(std::string_view text, bool, bool) const {
  return CopyParsed(Val(), zubsvalue::NewValueFromJson(text, false, false));
}

rt::Error SuperValue::JsonParserFromFile(const std::string& name) const {
  zubsvalue::ReadFileResult r = zubsvalue::ReadFile(name);
  // A read error ends here with the node unchanged; the file's text is parsed only after a
  // complete read.
  if (r.err) return r.err;
  return JsonParserFromByte(r.data);
}

// ---- Constructors ----

SuperValue NewSVObjectCache(bool pool) { return SuperValue(zubsvalue::NewObject(pool), pool); }

SuperValue NewSVArrayCache(bool pool) {
  return SuperValue(pool ? zubsvalue::NewCacheValue(zubsvalue::KindArray)
                         : zubsvalue::NewValue(zubsvalue::KindArray),
                    pool);
}

SuperValue NewSVFromVal(zubsvalue::ValueRef node) { return SuperValue(std::move(node), false); }

SVResult NewSVFromBufCache(std::string_view text, bool pool) {
  zubsvalue::JsonResult r = zubsvalue::NewValueFromJson(text, pool, false);
  if (r.err) return {SuperValue(), r.err};
  return {NewSVFromVal(std::move(r.value)), {}};
}

SuperValue NewSVObjectFromString(std::string_view text) {
  SVResult r = NewSVFromBufCache(text, false);
  // For text the program itself supplies: bad JSON raises a fault instead of an error the caller
  // could overlook.
  if (r.err) rt::Panic(rt::Sprintf("解析%s异常:%s", text, r.err.Message()));
  return r.sv;
}

SuperValue NewSVObjectFromBufIfErrThenNewCache(std::string_view text, bool pool) {
  zubsvalue::JsonResult r = zubsvalue::NewValueFromJson(text, pool, false);
  // Tests the tree, not its kind: the text [1,2] gives an array handle, and the empty object
  // stands in only when no tree came back.
  if (r.value) return NewSVFromVal(std::move(r.value));
  return NewSVObjectCache(pool);
}

SVResult NewSVFrom(const SuperValue& value, bool pool) {
  // Without the flag the answer shares the caller's record, so edits and Clear through it reach
  // the original too.
  if (!value || !pool) return {value, {}};
  // A pooled deep copy, as a pooled clone of the handle makes.
  zubsvalue::ZubValue* node = value.Val();
  // A handle without a node yields another handle without a node, not the null handle, so the
  // result still tests true.
  return {SuperValue(node ? node->Clone(true) : nullptr, true), {}};
}

SVResult NewSVFrom(const rt::Any& value, bool pool) {
  switch (value.kind()) {
    case rt::Kind::kBytes:
      return NewSVFromBufCache(value.AsBytes(), pool);
    case rt::Kind::kText:
      return NewSVFromBufCache(value.AsText(), pool);
    default:
      break;
  }
  // Tried before NodeFromAny because SVRecord is also a NodeHolder: a handle keeps its own record
  // here, while wrapping its node would make a second one that a Clear on the first does not
  // reset.
  if (SuperValue sv = SuperValue::FromAny(value)) return NewSVFrom(sv, pool);
  if (zubsvalue::ValueRef node = zubsvalue::NodeFromAny(value)) {
    // The clone is pooled but the handle's UseCache is false, whereas the overload for handles
    // sets it to true.
    if (pool) return {SuperValue(node->Clone(true), false), {}};
    return {NewSVFromVal(std::move(node)), {}};
  }
  return {SuperValue(), rt::Errorf("未知的数据:%+v", value)};
}

SVResult NewSVFromFileCache(const std::string& name, bool pool) {
  zubsvalue::ReadFileResult r = zubsvalue::ReadFile(name);
  if (r.err) return {SuperValue(), r.err};
  return NewSVFromBufCache(r.data, pool);
}

SVResult NewSVFromFile(const std::string& name) { return NewSVFromFileCache(name, false); }

}  // namespace wrapper
