/*
 * Orders and filters the values of concurrent group maps and creates groups on demand. Filtering
 * copies the passing values into a list and sorts that copy with CompareLess, so callbacks work on
 * a snapshot, not on the live map.
 */
#include "goutils/utils/group_map.h"

#include <algorithm>
#include <string>

#include "goutils/utils/values.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace utils {

bool CompareLess(const rt::Any& a, const rt::Any& b) {
  if (auto c = a.As<ICompareLess>()) return c->CompareLess(b);
  if (auto c = b.As<ICompareLess>()) return !c->CompareLess(a);
  // The kind of a alone picks the rule, so swapping sides can contradict: 3 before "10" holds as
  // numbers, and "10" before 3 holds as text.
  switch (a.kind()) {
    case rt::Kind::kInt:
    case rt::Kind::kInt64:
      return a.AsInt() < GetInt64Value(b, 0);
    case rt::Kind::kFloat32:
      return static_cast<float>(a.AsFloat()) < static_cast<float>(GetFloat64Value(b, 0));
    case rt::Kind::kFloat64:
      return a.AsFloat() < GetFloat64Value(b, 0);
    default:
      return rt::ToString(a) < rt::ToString(b);
  }
}

int64_t SliceIndex(const rt::List& list, const rt::Any& value) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == value) return static_cast<int64_t>(i);
  }
  return -1;
}

rt::List GSyncMapGroup::FilterAndSort(const rt::Any& search) const {
  rt::List out;
  // Just a size hint: other threads may add entries before Range runs, and the list then grows.
  out.reserve(static_cast<size_t>(Count()));
  Range([&](const rt::Any&, const rt::Any& v) {
    if (search.IsNone()) {
      out.push_back(v);
    } else {
      auto s = v.As<ISearchVal>();
      if (!s || s->SearchVal(search)) out.push_back(v);
    }
    return true;
  });
  // A merge sort stays within bounds even when the order is not strict (a
  // value's own CompareLess may be anything).
  std::stable_sort(out.begin(), out.end(),
                   [](const rt::Any& a, const rt::Any& b) { return CompareLess(a, b); });
  return out;
}

void GSyncMapGroup::FilterAndSortRange(const rt::Any& search, const IndexedValueFunc& fn) const {
  rt::List lst = FilterAndSort(search);
  for (size_t i = 0; i < lst.size(); ++i) {
    if (!fn(static_cast<int64_t>(i), lst[i])) return;
  }
}

namespace {

GSyncMapGroupPtr AsGroup(const rt::Any& key, const rt::Any& v) {
  auto g = v.As<GSyncMapGroup>();
  if (!g) rt::Panic(rt::Sprintf("GSyncMap: value under key [%v] is not a group (%T)", key, v));
  return g;
}

}  // namespace

GSyncMapGroupPtr GSyncMap::CheckGetGroup(const rt::Any& key) {
  // Looking first avoids building a group when the key exists.
  dedure::MapValue got = storeMap.Load(key);
  if (got.ok) return AsGroup(key, got.value);
  // If another thread stored first, its group is returned and the new one is dropped.
  got = storeMap.LoadOrStore(key, std::make_shared<GSyncMapGroup>());
  return AsGroup(key, got.value);
}

GSyncMap& DefaultGSyncMap() {
  // Deliberately not deleted, so code running during program exit can still use it.
  static GSyncMap* m = new GSyncMap();
  return *m;
}

}  // namespace utils
