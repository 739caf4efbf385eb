/*
 * Sets the base router's options and turns away empty filters before they reach its tables; the
 * base class does all other work.
 */
#include "sp/sputils/subscribe.h"

#include <utility>

namespace sputils {

namespace {

subpub::Subscribe::Options RouterOptions(
    std::function<subpub::Subscribe::Clock::time_point()> now = nullptr) {
  subpub::Subscribe::Options o;
  o.now = std::move(now);
  o.lazy_clean = false;
  // If a session repeats "a/+" with a new callback, an existing "a/b" record keeps the old one,
  // while a later "a/c" record takes the new.
  o.replace_channel_callback = false;
  return o;
}

}  // namespace

Subscribe::Subscribe() : subpub::Subscribe(RouterOptions()) {}

Subscribe::Subscribe(std::function<Clock::time_point()> now)
    : subpub::Subscribe(RouterOptions(std::move(now))) {}

int Subscribe::SubN(const std::string& session, const std::string& filter, SubFunc fn) {
  if (filter.empty()) return 0;
  return SubR(session, filter, std::move(fn));
}

Subscribe::UnsubResult Subscribe::UnsubN(const std::string& session, const std::string& filter) {
  // Not 0, which clients would take as the last session leaving.
  if (filter.empty()) return {-1, false};
  return UnsubEx(session, filter);
}

std::shared_ptr<Subscribe> NewSubscribe() { return std::make_shared<Subscribe>(); }

}  // namespace sputils
