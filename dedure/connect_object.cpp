/*
 * Keeps one counted object per connection string in a map and passes calls on to it. CheckGetRef
 * finds or makes the entry and adds the caller's reference; ReleaseRef takes it back and, at zero,
 * removes the entry and hands the object to a closing thread. References are added with lk_ held,
 * and a release reads the count again under the write lock, so an entry that was taken again stays
 * in the map. Range and GetStatus copy pointers under the read lock and run callbacks after it.
 */
#include "dedure/connect_object.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dedure/log.h"
#include "dedure/panic_record.h"
#include "dedure/strmap.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace dedure {

ObjectInnerRef::ObjectInnerRef(std::weak_ptr<ConnectObjectRefStorage> owner, std::string connstr,
                               rt::ObjectPtr inner)
    : owner_(std::move(owner)), connstr_(std::move(connstr)), inner_(std::move(inner)) {}

// The returned copy keeps the object alive after a last release on another thread, but that
// release may already be closing it.
rt::ObjectPtr ObjectInnerRef::GetObject() const {
  std::lock_guard lock(inner_mu_);
  return inner_;
}

rt::Error ObjectInnerRef::CheckStart() {
  // Casting a null object gives null too, so an entry without an object answers like one whose
  // object lacks the capability. The call itself runs with inner_mu_ free.
  if (auto s = std::dynamic_pointer_cast<CheckEngineStarter>(GetObject())) return s->CheckStart();
  return ErrUnsupported();
}

std::string ObjectInnerRef::GetStatus(const rt::Args& args) {
  if (auto s = std::dynamic_pointer_cast<StatuGetter>(GetObject())) return s->GetStatus(args);
  return {};
}

ActionResult ObjectInnerRef::ExecuteAction(int code, const rt::Args& args) {
  if (auto a = std::dynamic_pointer_cast<ActionExecutor>(GetObject())) {
    return a->ExecuteAction(code, args);
  }
  return {rt::Any(), ErrUnsupported()};
}

// The caller must hold its own pointer to the entry during the call: the storage's pointer may be
// dropped halfway, and inner_mu_ is still used after that.
int ObjectInnerRef::ReleaseRef() {
  // fetch_sub answers the old count: from 2 it gives 2 - 1 = 1 and the call ends here, from 1 it
  // gives 0 and the call goes on.
  if (refN_.fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) return 0;
  if (auto owner = owner_.lock()) {
    std::shared_ptr<ObjectInnerRef> removed;  // let go after the lock
    std::unique_lock lock(owner->lk_);
    // Someone took the entry again between the decrement and the lock.
    if (refN_.load(std::memory_order_acquire) != 0) return 0;
    auto it = owner->lst_.find(connstr_);
    // Another release may have removed this entry already and a new one may stand under the same
    // string, so the pointer is compared before erasing.
    if (it != owner->lst_.end() && it->second.get() == this) {
      removed = std::move(it->second);
      owner->lst_.erase(it);
    }
  }
  // With the storage gone there is nothing to remove the entry from: the
  // last reference still closes the object.
  rt::ObjectPtr obj;
  {
    std::lock_guard lock(inner_mu_);
    // Two releases can both get this far when the entry was retaken and dropped before the first
    // one got the lock. Moving the object out lets just one of them close it.
    obj = std::move(inner_);
    inner_.reset();
  }
  if (auto closer = std::dynamic_pointer_cast<Closer>(obj)) {
    std::thread([closer = std::move(closer)] {
      DeferCatchPanic([&] { closer->Close(); });
    }).detach();
  }
  return 1;
}

ConnectObjectRefStorage::ConnectObjectRefStorage(NewFunc newfunc) : newfunc_(std::move(newfunc)) {}

std::shared_ptr<ConnectObjectRefStorage> NewConnectObjectRefStorage(
    ConnectObjectRefStorage::NewFunc newfunc) {
  if (!newfunc) rt::Panic("dedure: NewConnectObjectRefStorage without a creator");
  // The constructor is private, which rules out make_shared. The storage must be owned by a
  // shared_ptr, or weak_from_this in CheckGetRef would give entries an empty owner.
  return std::shared_ptr<ConnectObjectRefStorage>(new ConnectObjectRefStorage(std::move(newfunc)));
}

std::shared_ptr<ObjectInnerRef> ConnectObjectRefStorage::CheckGetRef(const std::string& connstr) {
  {
    std::shared_lock lock(lk_);
    auto it = lst_.find(connstr);
    if (it != lst_.end()) {
      // The shared lock keeps removal out, so a release waiting for the write lock will see this
      // increment.
      it->second->refN_.fetch_add(1, std::memory_order_acq_rel);
      return it->second;
    }
  }
  std::unique_lock lock(lk_);
  // Another thread may have made the entry between the two locks; otherwise this adds a null
  // pointer, to be filled below.
  std::shared_ptr<ObjectInnerRef>& entry = lst_[connstr];
  if (!entry) {
    try {
      // Under the write lock, so the creator runs once per entry.
      entry.reset(new ObjectInnerRef(weak_from_this(), connstr, newfunc_(connstr)));
    } catch (...) {
      // Without this the null pointer would stay in the map, and Range would dereference it.
      lst_.erase(connstr);
      throw;
    }
  }
  entry->refN_.fetch_add(1, std::memory_order_acq_rel);
  return entry;
}

void ConnectObjectRefStorage::ReleaseRef(const std::shared_ptr<ObjectInnerRef>& entry) {
  if (!entry) rt::Panic("dedure: ReleaseRef of a null entry");
  entry->ReleaseRef();
}

void ConnectObjectRefStorage::Range(const ObjectFilter& filter, const ObjectLess& less,
                                    const ObjectFilter& visit) const {
  std::vector<rt::ObjectPtr> objs;
  {
    std::shared_lock lock(lk_);
    objs.reserve(lst_.size());
    for (const auto& [connstr, entry] : lst_) {
      rt::ObjectPtr obj = entry->GetObject();
      if (!obj) continue;
      if (filter && !filter(obj)) continue;
      objs.push_back(std::move(obj));
    }
  }
  if (less) std::sort(objs.begin(), objs.end(), less);
  if (!visit) return;
  for (const rt::ObjectPtr& obj : objs) {
    if (!visit(obj)) return;
  }
}

std::string ConnectObjectRefStorage::GetStatus(const rt::Args& args) const {
  std::vector<std::shared_ptr<ObjectInnerRef>> entries;
  {
    std::shared_lock lock(lk_);
    entries.reserve(lst_.size());
    for (const auto& [connstr, entry] : lst_) entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a->ConnStr() < b->ConnStr(); });
  std::string out;
  // Counts are read after the lock is gone, so an entry released meanwhile can show ref:0.
  for (const auto& entry : entries) {
    std::string shown = MaskConnStrPass(entry->ConnStr());
    if (auto s = std::dynamic_pointer_cast<StatuGetter>(entry->GetObject())) {
      out += rt::Sprintf("connstr:%s\nref:%d\n:status:%s\n\n", shown, entry->RefCount(),
                         s->GetStatus(args));
    } else {
      out += rt::Sprintf("connstr:%s\nref:%d\n\n", shown, entry->RefCount());
    }
  }
  return out;
}

size_t ConnectObjectRefStorage::Len() const {
  std::shared_lock lock(lk_);
  return lst_.size();
}

std::string MaskConnStrPass(const std::string& connstr) {
  std::string out;
  out.reserve(connstr.size());
  std::string_view rest = connstr;
  bool first = true;
  for (;;) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    auto [name, err] = QueryUnescape(key);
    // The key is unescaped for the comparison only, so "pa%73s=x" becomes "pa%73s=****". For
    // "pass=" eq + 1 is 5, equal to the size, and the pair is kept as it is.
    if (eq != std::string_view::npos && eq + 1 < pair.size() && !err && name == "pass") {
      out.append(key).append("=****");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) return out;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace dedure
