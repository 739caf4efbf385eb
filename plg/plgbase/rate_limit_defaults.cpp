/*
 * Keeps two process-wide texts behind one mutex; getters return copies made under the lock, so a
 * later set never alters them.
 */
#include "plg/plgbase/rate_limit_defaults.h"

#include <mutex>

namespace plgbase {
namespace {

struct RateTexts {
  std::mutex mu;
  std::string n = "100/10";   // guarded by mu
  std::string per = "2/2";    // guarded by mu
};

RateTexts& Texts() {
  // Never deleted, so the texts and their mutex stay usable while other static objects are being
  // destroyed at exit.
  static RateTexts* t = new RateTexts();
  return *t;
}

}  // namespace

std::string DefaultRateLimitN() {
  std::lock_guard<std::mutex> lock(Texts().mu);
  return Texts().n;
}
void SetDefaultRateLimitN(std::string text) {
  std::lock_guard<std::mutex> lock(Texts().mu);
  Texts().n = std::move(text);
}
std::string DefaultRateLimitNPer() {
  std::lock_guard<std::mutex> lock(Texts().mu);
  return Texts().per;
}
void SetDefaultRateLimitNPer(std::string text) {
  std::lock_guard<std::mutex> lock(Texts().mu);
  Texts().per = std::move(text);
}

}  // namespace plgbase
