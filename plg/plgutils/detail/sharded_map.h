// A concurrent map from text keys to shared records, in shards with a lock
// each, so that threads working on different keys rarely meet on a lock.
// The pool keeps its objects, sessions and requests in these.
//
//   ShardedMap<Session> m;
//   auto [cur, stored] = m.LoadOrStore("s1", sess);
//   m.Range([](const std::string& k, const std::shared_ptr<Session>& v) { return true; });
//
// Thread safety: every operation from any thread; Range calls back without
// any lock held (it walks a copy of one shard at a time).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plgutils::internal {

template <class V>
class ShardedMap {
 public:
  using Ptr = std::shared_ptr<V>;

  Ptr Load(const std::string& key) const {
    const Shard& s = ShardOf(key);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.m.find(key);
    return it == s.m.end() ? nullptr : it->second;
  }
  bool Contain(const std::string& key) const { return Load(key) != nullptr; }
  void Store(const std::string& key, Ptr v) {
    Shard& s = ShardOf(key);
    std::lock_guard<std::mutex> lock(s.mu);
    s.m[key] = std::move(v);
  }
  // The record already there and false, or `v` stored and true.
  std::pair<Ptr, bool> LoadOrStore(const std::string& key, Ptr v) {
    Shard& s = ShardOf(key);
    std::lock_guard<std::mutex> lock(s.mu);
    auto [it, stored] = s.m.try_emplace(key, std::move(v));
    return {it->second, stored};
  }
  void Remove(const std::string& key) {
    Shard& s = ShardOf(key);
    std::lock_guard<std::mutex> lock(s.mu);
    s.m.erase(key);
  }
  // Removes the key while it maps to `v`; whether it did.
  bool RemoveIf(const std::string& key, const Ptr& v) {
    Shard& s = ShardOf(key);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end() || it->second != v) return false;
    s.m.erase(it);
    return true;
  }
  int64_t Count() const {
    int64_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard<std::mutex> lock(s.mu);
      n += static_cast<int64_t>(s.m.size());
    }
    return n;
  }
  // Calls fn for every entry, in no fixed order, until it answers false.
  void Range(const std::function<bool(const std::string&, const Ptr&)>& fn) const {
    std::vector<std::pair<std::string, Ptr>> copy;
    for (const Shard& s : shards_) {
      copy.clear();
      {
        std::lock_guard<std::mutex> lock(s.mu);
        copy.assign(s.m.begin(), s.m.end());
      }
      for (const auto& [k, v] : copy) {
        if (!fn(k, v)) return;
      }
    }
  }

 private:
  static constexpr size_t kShards = 64;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Ptr> m;  // guarded by mu
  };
  Shard& ShardOf(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }
  const Shard& ShardOf(const std::string& key) const {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

}  // namespace plgutils::internal
