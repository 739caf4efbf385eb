#include "goutils/utils/syncmap.h"

#include <utility>

namespace utils {

// Memory order: every atomic here is sequentially consistent. Reclamation
// relies on it: an operation counts itself in ops_ before it loads read_ or
// an entry's value, and a reclaimer unlinks an object before it reads ops_,
// so either the reclaimer sees the operation running, or the operation sees
// the object already unlinked.

SyncMap::Entry::~Entry() {
  const rt::Any* v = p.load();
  if (IsLive(v)) delete v;
}

SyncMap::OpGuard::OpGuard(const SyncMap& m) : m_(m) { m_.ops_.fetch_add(1); }
SyncMap::OpGuard::~OpGuard() { m_.ops_.fetch_sub(1); }

SyncMap::~SyncMap() { delete read_.load(); }

const rt::Any* SyncMap::Expunged() {
  // The map's own marker: no stored value is ever this object.
  static const rt::Any* marker = new rt::Any();
  return marker;
}

const SyncMap::ReadOnly& SyncMap::LoadReadOnly() const {
  if (const ReadOnly* r = read_.load()) return *r;
  // Before the first publication the read-only map counts as empty.
  static const ReadOnly* empty = new ReadOnly();
  return *empty;
}

SyncMap::Entry* SyncMap::Find(const ReadOnly& r, const rt::Any& key) {
  auto it = r.m.find(key);
  return it == r.m.end() ? nullptr : it->second.get();
}

SyncMap::Result SyncMap::Load(const rt::Any& key) const {
  Result out;
  {
    OpGuard guard(*this);
    const ReadOnly* read = &LoadReadOnly();
    Entry* e = Find(*read, key);
    EntryRef keep;  // an entry of the dirty map may leave it once mu_ is released
    if (!e && read->amended) {
      std::lock_guard lock(mu_);
      read = &LoadReadOnly();
      e = Find(*read, key);
      if (!e && read->amended) {
        keep = FindDirtyLocked(key);
        e = keep.get();
        MissLocked();
      }
    }
    if (e) {
      const rt::Any* v = e->p.load();
      if (IsLive(v)) out = {*v, true};
    }
  }
  TryReclaim();
  return out;
}

bool SyncMap::TryLoadOrStore(Entry& e, const rt::Any& value, Result& out) {
  const rt::Any* cur = e.p.load();
  std::unique_ptr<const rt::Any> fresh;
  for (;;) {
    if (cur == Expunged()) return false;
    if (cur) {
      out = {*cur, true};
      return true;
    }
    if (!fresh) fresh = std::make_unique<const rt::Any>(value);
    // On failure `cur` is reloaded and looked at again.
    if (e.p.compare_exchange_weak(cur, fresh.get())) {
      fresh.release();  // now owned by the entry
      out = {value, false};
      return true;
    }
  }
}

SyncMap::Result SyncMap::LoadOrStore(const rt::Any& key, const rt::Any& value) {
  Result out;
  {
    OpGuard guard(*this);
    Entry* fast = Find(LoadReadOnly(), key);
    if (!fast || !TryLoadOrStore(*fast, value, out)) {
      std::lock_guard lock(mu_);
      const ReadOnly& read = LoadReadOnly();
      if (Entry* e = Find(read, key)) {
        const rt::Any* marker = Expunged();
        // Un-expunge: the entry goes back into the dirty map before it is used.
        if (e->p.compare_exchange_strong(marker, nullptr)) (*dirty_)[key] = read.m.at(key);
        if (!TryLoadOrStore(*e, value, out)) out = {};  // cannot happen under mu_
      } else if (EntryRef de = FindDirtyLocked(key)) {  // held: MissLocked may drop the dirty map
        if (!TryLoadOrStore(*de, value, out)) out = {};
        MissLocked();
      } else {
        if (!read.amended) {
          DirtyLocked();
          auto next = std::make_unique<ReadOnly>();
          next->m = read.m;
          next->amended = true;
          PublishLocked(std::move(next));
        }
        dirty_->emplace(key, std::make_shared<Entry>(new rt::Any(value)));
        out = {value, false};
      }
    }
  }
  TryReclaim();
  return out;
}

SyncMap::Result SyncMap::DeleteEntry(Entry& e) const {
  const rt::Any* cur = e.p.load();
  while (IsLive(cur)) {
    if (e.p.compare_exchange_weak(cur, nullptr)) {
      Result out{*cur, true};
      Retire(std::unique_ptr<const rt::Any>(cur));
      return out;
    }
  }
  return {};
}

SyncMap::Result SyncMap::LoadAndDelete(const rt::Any& key) {
  Result out;
  {
    OpGuard guard(*this);
    const ReadOnly* read = &LoadReadOnly();
    Entry* e = Find(*read, key);
    EntryRef keep;  // taken out of the dirty map below
    if (!e && read->amended) {
      std::lock_guard lock(mu_);
      read = &LoadReadOnly();
      e = Find(*read, key);
      if (!e && read->amended) {
        auto it = dirty_->find(key);
        if (it != dirty_->end()) {
          keep = std::move(it->second);
          e = keep.get();
          dirty_->erase(it);
        }
        MissLocked();
      }
    }
    if (e) out = DeleteEntry(*e);
  }
  TryReclaim();
  return out;
}

SyncMap::EntryRef SyncMap::FindDirtyLocked(const rt::Any& key) const {
  if (!dirty_) return nullptr;
  auto it = dirty_->find(key);
  return it == dirty_->end() ? nullptr : it->second;
}

void SyncMap::MissLocked() const {
  ++misses_;
  if (!dirty_ || static_cast<size_t>(misses_) < dirty_->size()) return;
  auto next = std::make_unique<ReadOnly>();
  next->m = std::move(*dirty_);
  next->amended = false;
  PublishLocked(std::move(next));
  dirty_.reset();
  misses_ = 0;
}

bool SyncMap::TryExpungeLocked(Entry& e) {
  const rt::Any* cur = e.p.load();
  while (cur == nullptr) {
    if (e.p.compare_exchange_weak(cur, Expunged())) return true;
  }
  return cur == Expunged();
}

void SyncMap::DirtyLocked() const {
  if (dirty_) return;
  const ReadOnly& read = LoadReadOnly();
  dirty_ = std::make_unique<EntryMap>(read.m.size());
  for (const auto& [k, e] : read.m) {
    if (!TryExpungeLocked(*e)) dirty_->emplace(k, e);
  }
}

void SyncMap::PublishLocked(std::unique_ptr<ReadOnly> next) const {
  const ReadOnly* old = read_.exchange(next.release());
  if (old) Retire(std::unique_ptr<const ReadOnly>(old));
}

void SyncMap::Retire(std::unique_ptr<const ReadOnly> map) const {
  std::lock_guard lock(retire_mu_);
  retired_maps_.push_back(std::move(map));
  has_retired_.store(true);
}

void SyncMap::Retire(std::unique_ptr<const rt::Any> value) const {
  std::lock_guard lock(retire_mu_);
  retired_values_.push_back(std::move(value));
  has_retired_.store(true);
}

void SyncMap::TryReclaim() const {
  if (!has_retired_.load()) return;
  std::vector<std::unique_ptr<const ReadOnly>> maps;
  std::vector<std::unique_ptr<const rt::Any>> values;
  {
    std::unique_lock lock(retire_mu_, std::try_to_lock);
    if (!lock.owns_lock() || ops_.load() != 0) return;
    // Everything listed was unlinked before this point and no operation is
    // running, so nothing can still refer to it.
    maps.swap(retired_maps_);
    values.swap(retired_values_);
    has_retired_.store(false);
  }
  // Freed here, outside the lock.
}

SyncMap::StateForTest SyncMap::GetStateForTest() const {
  StateForTest s;
  {
    OpGuard guard(*this);
    std::lock_guard lock(mu_);
    const ReadOnly& read = LoadReadOnly();
    s.read_keys = read.m.size();
    s.amended = read.amended;
    s.has_dirty = dirty_ != nullptr;
    s.dirty_keys = dirty_ ? dirty_->size() : 0;
    s.misses = misses_;
  }
  TryReclaim();
  return s;
}

}  // namespace utils
