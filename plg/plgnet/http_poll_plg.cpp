/*
 * Repeats a subclass's Request at a fixed interval until a success is counted for the current URL.
 * A subclass's ReloadConf calls ApplyURLConf and then StartPoll; from then on the time wheel calls
 * Poll, which calls Request while the success count is 0. startflag_ (0 or 1) says whether polling
 * is on, and mu_ guards the fields and the wheel handle.
 */
#include "plg/plgnet/http_poll_plg.h"

#include <utility>

#include "goutils/utils/default_logger.h"
#include "goutils/utils/time_wheel.h"
#include "plg/plgbase/host_helpers.h"
#include "rt/fmt.h"

namespace plgnet {

HttpPollPlg::HttpPollPlg(std::string id, HttpPollOptions options)
    : PlgBase(std::move(id)), options_(options) {}

HttpPollPlg::~HttpPollPlg() = default;

utils::ValueResult HttpPollPlg::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  if (code == utils::kObjectNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), rt::Error::New("非法的JSON配置")};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == utils::kObjectNotifyRelease) Release();
  return {};
}

void HttpPollPlg::Release() {
  // Cleared first, so a Poll already running returns false when its Request ends.
  startflag_.store(0);
  uint32_t poll;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapped out so that a second release finds 0 and does not remove the task again.
    poll = std::exchange(pollHandle_, 0);
  }
  // Off the wheel now, not at its next turn (up to a poll interval away).
  if (poll != 0) utils::DefaultTimeWheel().RemoveByHandle(poll);
  (void)PlgBase::Close();
}

void HttpPollPlg::ApplyURLConf(const wrapper::SuperValue& conf, bool force_clears_resp) {
  std::string url = conf.StringByName("url", "");
  if (!url.empty()) url = plgbase::ReplacePlaceholderForFileName(url);
  const bool force = conf.AsInt64("force-reload", 0) == 1;
  std::lock_guard<std::mutex> lock(mu_);
  if (!url.empty()) {
    fields_.url = std::move(url);
    // With an unchanged URL the count stays, so a finished poll stays finished.
    if (fields_.url != fields_.lastRequestURL) fields_.request_succ_n = 0;
  }
  if (force) {
    fields_.request_succ_n = 0;
    if (force_clears_resp) fields_.last_resp.clear();
  }
}

void HttpPollPlg::StartPoll() {
  uint32_t expected = 0;
  // Only the change from 0 to 1 starts a poll, so repeated configurations add no second task.
  if (!startflag_.compare_exchange_strong(expected, 1)) return;
  if (options_.poll_interval <= rt::Duration::zero()) return;
  // The weak pointer keeps the wheel from holding the plug-in alive; once the plug-in is gone the
  // task returns false.
  std::weak_ptr<HttpPollPlg> weak = std::static_pointer_cast<HttpPollPlg>(shared_from_this());
  // A key of its own: a plug-in created again under the same identifier
  // polls beside the old poll's last run.
  const std::string key = rt::Sprintf("%s-poll-%d", PlugId(), CheckDNA());
  const uint32_t handle =
      utils::DefaultTimeWheel().AddTaskFixedInterval(rt::Any(key), options_.poll_interval, [weak] {
        auto self = weak.lock();
        return self != nullptr && self->Poll();
      });
  std::lock_guard<std::mutex> lock(mu_);
  pollHandle_ = handle;
}

bool HttpPollPlg::Poll() {
  if (startflag_.load() != 1) return false;
  bool fetch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fields_.last_request_task_t = rt::Time::Now();
    if (fields_.url != fields_.lastRequestURL) fields_.request_succ_n = 0;
    fetch = fields_.request_succ_n == 0;
  }
  // Runs outside the lock because PlgHttpCltNotify::Request locks mu_ itself, and the mutex is not
  // recursive.
  if (fetch) Request();
  return startflag_.load() == 1;
}

HttpPollPlg::Fields HttpPollPlg::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fields_;
}

yhttp::Client& HttpPollPlg::Client() const {
  // A client given in the options is borrowed and must outlive the plug-in.
  return options_.client != nullptr ? *options_.client : yhttp::LibClient();
}

void HttpPollPlg::LogWarn(utils::LogFormat format, const rt::Args& args) {
  utils::CurrILogger()->WarnTypefArgs(PlugId(), format.text, args, format.loc);
}

void HttpPollPlg::LogInfo(utils::LogFormat format, const rt::Args& args) {
  utils::CurrILogger()->InfoTypefArgs(PlugId(), format.text, args, format.loc);
}

}  // namespace plgnet
