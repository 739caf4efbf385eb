/*
 * Implements a hash map behind one reader/writer lock, and on top of it filtered, sorted and
 * joined views of its contents. Walks and listings first copy the entries under the lock and then
 * work on the copy, so caller-supplied functions run with the lock free. The joined text and the
 * first pick are built from ListEx, and the mode-driven walk falls back to ListRangeV2.
 */
#include "dedure/syncmap.h"

#include <algorithm>
#include <mutex>

#include "dedure/text.h"
#include "dedure/valueconv.h"

namespace dedure {

// ---- ConcurrentMap ----

MapValue ConcurrentMap::Load(const rt::Any& key) const {
  HashedKey k(key);
  std::shared_lock lock(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return {};
  return {it->second, true};
}

void ConcurrentMap::Store(const rt::Any& key, rt::Any value) {
  HashedKey k(key);
  // Declared before the lock, so it is destroyed after it on every path out. A value whose
  // destructor used this map would otherwise wait for a lock its own thread holds.
  rt::Any old;  // let go after the lock
  std::unique_lock lock(mu_);
  auto [it, inserted] = entries_.try_emplace(std::move(k), std::move(value));
  // try_emplace leaves its value argument untouched when the key is already there, so `value` is
  // still whole and can be moved in below.
  if (!inserted) {
    old = std::move(it->second);
    it->second = std::move(value);
  }
  lock.unlock();
}

MapValue ConcurrentMap::LoadOrStore(const rt::Any& key, rt::Any value) {
  HashedKey k(key);
  std::unique_lock lock(mu_);
  auto [it, inserted] = entries_.try_emplace(std::move(k), value);
  // The caller's copy is made before the lock is released; after that another thread could replace
  // or erase the entry.
  return {it->second, !inserted};
}

MapValue ConcurrentMap::LoadAndDelete(const rt::Any& key) {
  HashedKey k(key);
  MapValue out;
  std::unique_lock lock(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return out;
  out.value = std::move(it->second);
  out.ok = true;
  entries_.erase(it);
  lock.unlock();
  return out;
}

std::vector<std::pair<rt::Any, rt::Any>> ConcurrentMap::Snapshot() const {
  std::vector<std::pair<rt::Any, rt::Any>> out;
  std::shared_lock lock(mu_);
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) out.emplace_back(k.key, v);
  return out;
}

void ConcurrentMap::Range(const MapRangeFunc& fn) const {
  for (const auto& [k, v] : Snapshot()) {
    if (!fn(k, v)) return;
  }
}

size_t ConcurrentMap::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

void ConcurrentMap::Clear() {
  decltype(entries_) old;  // let go after the lock
  std::unique_lock lock(mu_);
  old.swap(entries_);
  lock.unlock();
}

int64_t SyncMapLength(const ConcurrentMap& m) { return static_cast<int64_t>(m.Size()); }

// ---- SyncMap ----

rt::Any SyncMap::Get(const rt::Any& key, const rt::Any& def) const {
  MapValue v = storeMap.Load(key);
  return v.ok ? std::move(v.value) : def;
}

int32_t SyncMap::AsInt32(const rt::Any& key, int32_t def) const {
  MapValue v = storeMap.Load(key);
  if (!v.ok) return def;
  return GetInt32Value(v.value, def);
}

std::string SyncMap::AsString(const rt::Any& key, const std::string& def) const {
  MapValue v = storeMap.Load(key);
  if (!v.ok) return def;
  return GetStrValue(v.value, def);
}

MapValue SyncMap::LoadOrStoreFunc2(const rt::Any& key, const std::function<rt::Any()>& make,
                                   const std::function<void(const rt::Any&)>& discard) {
  MapValue present = storeMap.Load(key);
  if (present.ok) return present;
  rt::Any made = make();
  // Another thread, or `make` itself, may have stored the key since the first check, so this
  // atomic step decides. A copy goes in because `made` is still needed for `discard`.
  MapValue got = storeMap.LoadOrStore(key, made);
  if (got.ok && discard) discard(made);
  return got;
}

int64_t SyncMap::CountFunc(const MapRangeFunc& filter) const {
  int64_t n = 0;
  storeMap.Range([&](const rt::Any& k, const rt::Any& v) {
    if (filter(k, v)) ++n;
    return true;
  });
  return n;
}

rt::List SyncMap::ListEx(const MapRangeFunc& filter, const ValueLessFunc& less) const {
  auto entries = storeMap.Snapshot();
  rt::List out;
  out.reserve(entries.size());
  for (auto& [k, v] : entries) {
    if (!filter || filter(k, v)) out.push_back(std::move(v));
  }
  // A stable sort stays within bounds even when `less` is not a strict order.
  if (less) std::stable_sort(out.begin(), out.end(), less);
  return out;
}

rt::Any SyncMap::PickFirst(const MapRangeFunc& filter, const ValueLessFunc& less) const {
  rt::List l = ListEx(filter, less);
  if (l.empty()) return rt::Any();
  return std::move(l.front());
}

void SyncMap::ListRangeV2(const MapRangeFunc& filter, const EntryLessFunc& less,
                          const MapRangeFunc& fn) const {
  auto entries = storeMap.Snapshot();
  if (filter) {
    std::erase_if(entries, [&](const auto& e) { return !filter(e.first, e.second); });
  }
  if (less) {
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
      return less(a.first, a.second, b.first, b.second);
    });
  }
  for (const auto& [k, v] : entries) {
    if (!fn(k, v)) return;
  }
}

void SyncMap::ListRangeV3(int mode_a, int mode_b, const MapRangeFunc& filter,
                          const EntryLessFunc& less, const MapRangeFunc& fn) const {
  if (mode_a == 0 && mode_b == 0) {
    storeMap.Range(fn);
    return;
  }
  if (mode_a == 1 && mode_b == 0) {
    storeMap.Range([&](const rt::Any& k, const rt::Any& v) {
      // Answering true skips the entry and goes on. Filter and fn alternate here, while
      // ListRangeV2 finishes filtering before its first fn call.
      if (filter && !filter(k, v)) return true;
      return fn(k, v);
    });
    return;
  }
  ListRangeV2(filter, less, fn);
}

std::string SyncMap::ValAsString(std::string_view sep, const MapRangeFunc& filter,
                                 const ValueLessFunc& less) const {
  std::string out;
  // A flag rather than a test for an empty `out`: an empty text followed by "a" must still give
  // ",a" with the separator ",".
  bool first = true;
  for (const rt::Any& v : ListEx(filter, less)) {
    if (!v.IsText()) continue;
    if (!first) out.append(sep);
    out.append(v.AsText());
    first = false;
  }
  return out;
}

std::string SyncMap::ValAsString2(std::string_view sep, const MapRangeFunc& filter,
                                  int descending) const {
  // Texts by bytes; values that are not texts (never written) sort first.
  auto less = [descending](const rt::Any& a, const rt::Any& b) {
    // A number against a text answers true, a text against a number false, and two numbers false
    // both ways, so the order stays strict and AsText is reached only with two texts.
    if (!a.IsText() || !b.IsText()) return !a.IsText() && b.IsText();
    return descending == 0 ? a.AsText() < b.AsText() : b.AsText() < a.AsText();
  };
  return ValAsString(sep, filter, less);
}

void SyncMap::BatchSetFromStr(std::string_view text) {
  size_t start = 0;
  while (true) {
    size_t end = text.find(';', start);
    std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto [key, value] = Split2Str(piece, "=");
    Store(rt::Any(std::move(key)), rt::Any(std::move(value)));
    if (end == std::string_view::npos) break;
    // For "a=1;b" the first ";" is at 3, so the next piece starts at 4. After a final ";" `start`
    // equals the text's length, which substr accepts, giving one last empty piece.
    start = end + 1;
  }
}

}  // namespace dedure
