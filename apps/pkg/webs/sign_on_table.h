// The sign-ons under way: sign-on identifier → return address, from
// "sso/login" until its callback takes the entry out. The table is bounded:
// when full, the oldest entry is dropped to make room, so abandoned sign-ons
// cannot grow memory.
//
//   webs::SignOnTable t(10000);
//   t.Put(sid, "/page");
//   auto [addr, ok] = t.Take(sid);   // once: a second Take finds nothing
//
// Thread safety: every method may be called from any thread. Take is one
// atomic remove-and-get on the map; Put holds `mu_` (the insertion order)
// while it makes room and stores.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "dedure/syncmap.h"

namespace webs {

// Pending sign-ons kept at most (the production bound).
inline constexpr size_t kMaxPendingSignOns = 10000;

class SignOnTable {
 public:
  explicit SignOnTable(size_t max = kMaxPendingSignOns) : max_(max < 1 ? 1 : max) {}

  // Stores the address under the identifier, dropping the oldest entries
  // while the table is full.
  void Put(const std::string& sid, const std::string& addr);
  struct Taken {
    std::string addr;
    bool ok = false;
  };
  // Removes the identifier's entry and answers its address.
  Taken Take(const std::string& sid);
  int64_t Count() const { return map_.Count(); }

 private:
  const size_t max_;
  dedure::SyncMap map_;            // sid → address
  std::mutex mu_;                  // guards order_
  std::deque<std::string> order_;  // sids in insertion order; taken ones linger until dropped
};

}  // namespace webs
