// SafeList: a locked growable list of values, the logger's list of writers.
// Entries are equal when operator== says so (for writers held by shared_ptr:
// the same writer object). Walks (ForEach, Range) take no lock while calling:
// they walk the entries present when they begin, so entries may be added or
// removed meanwhile, even from the callback.
//
//   utils::SafeList<std::shared_ptr<utils::ILogWriter>> writers;
//   writers.AddIfNoExists(w); writers.ForEach([&](const auto& x) { x->LogWrite(rec); });
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace utils {

template <class T>
class SafeList {
 public:
  SafeList() = default;
  SafeList(const SafeList&) = delete;
  SafeList& operator=(const SafeList&) = delete;

  void Add(T v) {
    std::unique_lock lock(lock_);
    auto next = Copy();
    next->push_back(std::move(v));
    list_ = std::move(next);
  }
  // Removes the first equal entry, keeping the order of the rest; false when
  // there is none.
  bool Remove(const T& v) {
    std::unique_lock lock(lock_);
    auto it = std::find(list_->begin(), list_->end(), v);
    if (it == list_->end()) return false;
    auto next = Copy();
    next->erase(next->begin() + (it - list_->begin()));
    list_ = std::move(next);
    return true;
  }
  bool Exists(const T& v) const {
    std::shared_lock lock(lock_);
    return std::find(list_->begin(), list_->end(), v) != list_->end();
  }
  // Appends only when no equal entry exists; true when appended.
  bool AddIfNoExists(T v) {
    std::unique_lock lock(lock_);
    if (std::find(list_->begin(), list_->end(), v) != list_->end()) return false;
    auto next = Copy();
    next->push_back(std::move(v));
    list_ = std::move(next);
    return true;
  }
  void Clear() {
    std::unique_lock lock(lock_);
    list_ = Empty();
  }
  // Calls fn on each entry present when the walk begins.
  void ForEach(const std::function<void(const T&)>& fn) const {
    const auto snap = Snapshot();
    for (const T& v : *snap) fn(v);
  }
  // As ForEach, stopping after the first false answer.
  void Range(const std::function<bool(const T&)>& fn) const {
    const auto snap = Snapshot();
    for (const T& v : *snap) {
      if (!fn(v)) return;
    }
  }
  int32_t Count() const {
    std::shared_lock lock(lock_);
    return static_cast<int32_t>(list_->size());
  }
  // The entries now in the list; later changes do not touch it.
  std::shared_ptr<const std::vector<T>> Snapshot() const {
    std::shared_lock lock(lock_);
    return list_;
  }

 private:
  static std::shared_ptr<std::vector<T>> Empty() {
    auto v = std::make_shared<std::vector<T>>();
    v->reserve(1024);
    return v;
  }
  // REQUIRES: lock_ held.
  std::shared_ptr<std::vector<T>> Copy() const { return std::make_shared<std::vector<T>>(*list_); }

  mutable std::shared_mutex lock_;
  // guarded by lock_; each change installs a new vector, so a walk keeps the
  // one it started with.
  std::shared_ptr<const std::vector<T>> list_ = Empty();
};

}  // namespace utils
