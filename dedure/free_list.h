// FreeList: a bounded stock of spare objects kept for reuse, so that records
// made and dropped at a high rate are not allocated each time.
//
// Get hands out a spare object, or a new one made by the list's maker when no
// spare is left; Put keeps an object for a later Get. The list hands objects
// back as they were put: callers clear an object before putting it back (or
// use a maker and a clearing wrapper of their own). Beyond `max_spare` spares,
// objects put back are destroyed.
//
//   dedure::FreeList<Record> pool;
//   std::unique_ptr<Record> r = pool.Get();  ...  r->Clear();  pool.Put(std::move(r));
//
// Thread safety: Get, Put and SpareCount may be called from any thread; one
// mutex guards the spares. Objects are made and destroyed outside it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace dedure {

template <class T>
class FreeList {
 public:
  static constexpr size_t kDefaultMaxSpare = 4096;
  using MakeFunc = std::function<std::unique_ptr<T>()>;

  // `make` makes a new object (a default-constructed T when empty).
  explicit FreeList(MakeFunc make = {}, size_t max_spare = kDefaultMaxSpare)
      : make_(std::move(make)), maxSpare_(max_spare) {}
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // A spare object, or a new one when none is kept. Never null.
  std::unique_ptr<T> Get() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        std::unique_ptr<T> obj = std::move(spare_.back());
        spare_.pop_back();
        return obj;
      }
    }
    return make_ ? make_() : std::make_unique<T>();
  }

  // Keeps the object as a spare; a null object is ignored, and an object put
  // back while the list is full is destroyed.
  void Put(std::unique_ptr<T> obj) {
    if (!obj) return;
    std::lock_guard lock(mu_);
    if (spare_.size() < maxSpare_) {
      spare_.push_back(std::move(obj));
      return;
    }
    // Otherwise `obj`, a parameter, is destroyed after the lock is released.
  }

  size_t SpareCount() const {
    std::lock_guard lock(mu_);
    return spare_.size();
  }

 private:
  const MakeFunc make_;
  const size_t maxSpare_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> spare_;  // guarded by mu_
};

}  // namespace dedure
