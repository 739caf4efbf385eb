/*
 * Configuring creates the message list and puts the plug-in on the default patrol task, with the
 * plug-in object itself as the key. Closing drops the list first, then runs the base close and
 * removes the task under that same key.
 */
#include "plg/plgbase/hello_plg.h"

#include "dedure/gotask/patrol_task.h"

namespace plgbase {

namespace {
constexpr rt::Duration kHelloHookInterval = 30 * rt::kSecond;
}  // namespace

HelloPlg::HelloPlg(std::string id)
    : PlgBase(std::move(id)), msgs_(*this, /*level_variant=*/false) {}

rt::Error HelloPlg::ReloadConf(const wrapper::SuperValue& conf) {
  // A handle without a tree behind it counts as no configuration: list and hook stay as they are.
  if (!conf || conf.Val() == nullptr) return {};
  msgs_.MakeList();
  (void)gotask::DefaultPatrolTask().AddTask(rt::Any(shared_from_this()), kHelloHookInterval,
                                            [](const rt::Any&, const rt::Args&) {});
  return {};
}

rt::Error HelloPlg::Close() {
  msgs_.DropList();
  (void)PlgBase::Close();
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(shared_from_this()));
  return {};
}

rt::Any HelloPlg::DoStatusRequestRequest(const rt::Args&) { return rt::Any("hello world"); }

factory::CreateResult CreateHelloPlgFunc(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<HelloPlg>(std::move(id)), {}};
}

}  // namespace plgbase
