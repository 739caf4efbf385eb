// Group maps: keyed registries of the plug-in framework.
//
// GSyncMapGroup  the concurrent map of dedure::SyncMap (same operations and
//                behaviour) plus FilterAndSort / FilterAndSortRange, which
//                filter values by a search value and sort them by CompareLess.
// GSyncMap       a concurrent map of named groups, each made on first use by
//                CheckGetGroup; DefaultGSyncMap() is the process-wide one that
//                holds, among others, the plug-in registry "plugs".
// ISearchVal, ICompareLess  capabilities a stored value may offer to take part
//                in the filtering and to set its own order.
// SyncMapLength, SliceIndex  entry count of a concurrent map; position of a
//                value in a list.
//
//   auto plugs = utils::DefaultGSyncMap().CheckGetGroup("plugs");
//   rt::List sorted = plugs->FilterAndSort(rt::Any());
//
// Thread safety: every operation of GSyncMapGroup and GSyncMap may be called
// from any thread at any time; callbacks run without any lock of the map.
// CompareLess and SliceIndex are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "dedure/syncmap.h"
#include "rt/any.h"
#include "rt/object.h"

namespace utils {

// A value stored in a GSyncMapGroup may offer this to decide whether it
// passes FilterAndSort's search; values without it always pass.
class ISearchVal {
 public:
  virtual ~ISearchVal() = default;
  virtual bool SearchVal(const rt::Any& search) const = 0;
};

// A value may offer this to set its own order: true when it sorts before
// `other`.
class ICompareLess {
 public:
  virtual ~ICompareLess() = default;
  virtual bool CompareLess(const rt::Any& other) const = 0;
};

// The comes-before test of FilterAndSort, tried in this order:
//  1. `a` offers ICompareLess: a.CompareLess(b);
//  2. `b` offers it: !b.CompareLess(a);
//  3. `a` is a plain int or int64: a < GetInt64Value(b, 0);
//  4. `a` is a float32: a < (float)GetFloat64Value(b, 0); a float64:
//     a < GetFloat64Value(b, 0);
//  5. otherwise the "%v" texts of both, compared byte by byte.
// So CompareLess(3, "10") is true and CompareLess("3", "10") false.
bool CompareLess(const rt::Any& a, const rt::Any& b);

// The number of entries of a concurrent map (the storeMap of a group).
using dedure::SyncMapLength;

// The position of the first element deeply equal to `value` (same kind, equal
// contents through lists and maps, objects by identity); -1 when none is.
int64_t SliceIndex(const rt::List& list, const rt::Any& value);

// dedure::SyncMap with filtering and sorting added. An object, so groups can
// be stored in a GSyncMap and passed around as rt::Any.
class GSyncMapGroup : public rt::Object, public dedure::SyncMap {
 public:
  // Callback of FilterAndSortRange: (index from 0, value) → go on.
  using IndexedValueFunc = std::function<bool(int64_t index, const rt::Any& value)>;

  // The values that pass `search`, sorted ascending by CompareLess (equal
  // values in no fixed order). A none `search` keeps every value; otherwise a
  // value is kept when it does not offer ISearchVal, or when its SearchVal
  // answers true.
  rt::List FilterAndSort(const rt::Any& search) const;
  // Calls fn with (0, first), (1, second), … of FilterAndSort(search) and
  // stops right after its first false answer.
  void FilterAndSortRange(const rt::Any& search, const IndexedValueFunc& fn) const;
};

using GSyncMapGroupPtr = std::shared_ptr<GSyncMapGroup>;

// A concurrent map from group key to group.
class GSyncMap {
 public:
  GSyncMap() = default;
  GSyncMap(const GSyncMap&) = delete;
  GSyncMap& operator=(const GSyncMap&) = delete;

  // The group stored under the key, made empty and stored on first use; two
  // threads asking at once get the same group. A value under the key that is
  // not a group raises a fault.
  GSyncMapGroupPtr CheckGetGroup(const rt::Any& key);

  // The groups by key (values are GSyncMapGroup objects only).
  dedure::ConcurrentMap storeMap;
};

// The process-wide group map, made on first use and never destroyed.
GSyncMap& DefaultGSyncMap();

}  // namespace utils
