// Small pieces shared by the plug-in types of this package: the notify
// codes, the configuration error, the identifier of a creator's arguments,
// logger-only records under a plug-in identifier, and the veto flag handed
// to list and row hooks.
//
//   return {std::make_shared<MyPlug>(plgutils::IdOfArgs(args)), {}};
//   plgutils::LogWarn(PlugId(), "获取数据:%s异常, %s", name, err.Message());
//
// Thread safety: everything may be used from any thread.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "goutils/utils/ilogger.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"

namespace plgutils {

// OnObjectNotify codes the host sends.
inline constexpr int kNotifyRelease = 1;
inline constexpr int kNotifyConfigure = 2;

// "非法的JSON配置": OnObjectNotify code 2 with something other than a tree.
rt::Error ErrIllegalJSONConf();

// A text first argument of a creator, else "".
std::string IdOfArgs(const rt::Args& args);

// A record of the process logger only (no message list), with the plug-in
// identifier as record type.
void LogArgsTo(const std::string& id, utils::LogLevel level, const utils::LogFormat& f,
               const rt::Args& args);
template <class... T>
void LogInfo(const std::string& id, utils::LogFormat f, T&&... args) {
  LogArgsTo(id, utils::kLevelInfo, f, rt::Args{rt::Any(std::forward<T>(args))...});
}
template <class... T>
void LogWarn(const std::string& id, utils::LogFormat f, T&&... args) {
  LogArgsTo(id, utils::kLevelWarn, f, rt::Args{rt::Any(std::forward<T>(args))...});
}

// The flag handed to list and row hooks (second argument, after the list or
// row): a hook that clears it vetoes the list or skips the row. Hooks may
// also change the row they get; the loader reads the row after them.
//
//   node->Add2Evt([](const rt::Args& a) {
//     if (auto f = a.at(1).As<plgutils::HookFlag>()) f->Clear();
//     return true;
//   });
class HookFlag : public rt::Object {
 public:
  std::string TypeName() const override { return "*plgutils.HookFlag"; }
  bool Ok() const { return ok_.load(); }
  void Clear() { ok_.store(false); }

 private:
  std::atomic<bool> ok_{true};
};

}  // namespace plgutils
