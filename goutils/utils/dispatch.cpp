/*
 * Each listener is kept as a shared function object in a keyed map, which a dispatch walks.
 */
#include "goutils/utils/dispatch.h"

#include <memory>
#include <utility>

namespace utils {

void Dispatch::AddListener(const rt::Any& key, Listener_CallBack callback) {
  // DoDispatch calls what it finds without an emptiness test, so a do-nothing function stands in
  // and still counts.
  if (!callback) callback = [](const rt::Any&, const rt::Args&) {};
  lst.Store(key, std::make_shared<ListenerFuncObj>(std::move(callback)));
}

bool Dispatch::RemoveListener(const rt::Any& key) { return lst.RemoveEx(key); }

int64_t Dispatch::DoDispatch(const rt::Any& sender, const rt::Args& args) {
  int64_t n = 0;
  lst.Range([&](const rt::Any&, const rt::Any& v) {
    if (auto fn = v.As<ListenerFuncObj>()) {
      (*fn)(sender, args);
      ++n;
    }
    return true;
  });
  return n;
}

}  // namespace utils
