/*
 * Tests the map through its public methods: key identity, typed reads, load-or-store, listings,
 * walks, joined texts and batch parsing. Single-threaded cases compare exact results, sorting
 * first or accepting either order where the map promises none. Two tests start real threads: one
 * checks that racing constructors leave a single stored value, the other mixes writers with walks
 * whose callbacks use the map again.
 */
#include "dedure/syncmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "rt/fault.h"

namespace dedure {
namespace {

bool ByInt(const rt::Any& a, const rt::Any& b) { return a.AsInt() < b.AsInt(); }

std::string Key(const char* prefix, int i) { return prefix + std::to_string(i); }

// Listings without a `less` come in hash order, so they are brought into a known order before
// being compared.
rt::List Sorted(rt::List l) {
  std::sort(l.begin(), l.end(), ByInt);
  return l;
}

TEST(SyncMapTest, GetContainAndRemovalsFollowTheKeyRule) {
  SyncMap m;
  m.Set("a", 1);
  m.Store(1, "int one");
  m.Store(rt::Any::I32(1), "int32 one");
  m.Store("none", nullptr);

  // Four entries, because the plain 1 and the I32 1 are separate keys.
  EXPECT_EQ(m.Count(), 4);
  EXPECT_EQ(m.Get(1, ""), rt::Any("int one"));
  EXPECT_EQ(m.Get(rt::Any::I32(1), ""), rt::Any("int32 one"))
      << "same value, other kind: other key";
  EXPECT_FALSE(m.Contain(rt::Any::I64(1)));
  EXPECT_TRUE(m.Get("none", "def").IsNone()) << "a stored none is not the default";
  EXPECT_EQ(m.Get("absent", "def"), rt::Any("def"));
  // The fault comes from hashing the key, which happens before the map is locked or changed.
  EXPECT_THROW(m.Store(rt::List{1}, 1), rt::Fault) << "lists cannot be keys";

  EXPECT_TRUE(m.RemoveEx("a"));
  EXPECT_FALSE(m.RemoveEx("a"));
  MapValue gone = m.RemoveAndGet(1);
  EXPECT_TRUE(gone.ok);
  EXPECT_EQ(gone.value, rt::Any("int one"));
  MapValue absent = m.RemoveAndGet("absent");
  EXPECT_FALSE(absent.ok);
  EXPECT_TRUE(absent.value.IsNone());
  m.Remove("none");
  // Only the entry under the I32 key is left: "a", the plain 1 and "none" have been removed.
  EXPECT_EQ(m.Count(), 1);
  m.Clear();
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(SyncMapLength(m.storeMap), 0);
}

TEST(SyncMapTest, TypedReadsConvertOnlyPresentValues) {
  SyncMap m;
  m.Store("n", "2.5");
  m.Store("f", 1.5);
  m.Store("b", true);
  // The text "2.5" is parsed and rounded to 3, not cut to 2.
  EXPECT_EQ(m.AsInt32("n", 9), 3);
  EXPECT_EQ(m.AsInt32("absent", 9), 9);
  EXPECT_EQ(m.AsString("f", "d"), "1.500000");
  // The key is present, but a bool has no text conversion here, so the default comes back through
  // the converter rather than through the absence check.
  EXPECT_EQ(m.AsString("b", "d"), "d");
  EXPECT_EQ(m.AsString("absent", "d"), "d");
}

TEST(SyncMapTest, LoadOrStoreKeepsTheFirstValue) {
  SyncMap m;
  auto [v1, loaded1] = m.LoadOrStore("a", 1);
  EXPECT_EQ(v1, rt::Any(1));
  EXPECT_FALSE(loaded1);
  auto [v2, loaded2] = m.LoadOrStore("a", 2);
  EXPECT_EQ(v2, rt::Any(1));
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(m.Get("a", 0), rt::Any(1));
}

TEST(SyncMapTest, LoadOrStoreFunc2CallsTheConstructorOnlyWhenAbsent) {
  SyncMap m;
  int made = 0, discarded = 0;
  // Each call would produce a new number, so a second run of the constructor would show both in
  // `made` and, if stored, in the value.
  auto make = [&] { return rt::Any(++made); };
  auto discard = [&](const rt::Any&) { ++discarded; };
  MapValue first = m.LoadOrStoreFunc2("k", make, discard);
  EXPECT_EQ(first.value, rt::Any(1));
  EXPECT_FALSE(first.ok);
  MapValue again = m.LoadOrStoreFunc2("k", make, discard);
  EXPECT_EQ(again.value, rt::Any(1));
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(discarded, 0);
  EXPECT_EQ(m.LoadOrStoreFunc("k", make), rt::Any(1));
}

TEST(SyncMapTest, LoadOrStoreFunc2RaceStoresOneValueAndDiscardsTheLosers) {
  for (int round = 0; round < 20; ++round) {
    SyncMap m;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> made{0};
    // Each thread writes only to its own slot of `discarded` and `got`, so these need no lock; the
    // joins below make the writes visible to the main thread.
    std::vector<rt::Any> discarded[kThreads];
    MapValue got[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        // Spins until all eight threads have arrived, so that they reach the absent key at nearly
        // the same time. The rounds repeat this because one try may not produce a real race.
        while (ready.load() < kThreads) {
        }
        got[t] = m.LoadOrStoreFunc2(
            "key",
            [&, t] {
              made.fetch_add(1);
              return rt::Any(t);
            },
            [&, t](const rt::Any& v) { discarded[t].push_back(v); });
      });
    }
    for (auto& th : threads) th.join();
    rt::Any stored = m.Get("key", nullptr);
    int stores = 0, discards = 0;
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(got[t].value, stored);
      // A false flag means this thread's value was the one stored, so it must equal the thread's
      // own number.
      if (!got[t].ok) {
        ++stores;
        EXPECT_EQ(got[t].value, rt::Any(t));
      }
      for (const rt::Any& v : discarded[t]) {
        EXPECT_EQ(v, rt::Any(t)) << "a thread discards only its own value";
        EXPECT_NE(v, stored);
      }
      discards += static_cast<int>(discarded[t].size());
    }
    EXPECT_EQ(stores, 1);
    // How many threads run the constructor varies from round to round. If three miss the key, made
    // is 3 and two values are discarded; threads that find the key at once make nothing.
    EXPECT_EQ(discards, made.load() - 1) << "every made value but the stored one is discarded";
  }
}

TEST(SyncMapTest, CountFuncAndListingsFilterAndSort) {
  SyncMap m;
  EXPECT_EQ(m.CountFunc([](const rt::Any&, const rt::Any&) { return true; }), 0);
  for (int i = 1; i <= 5; ++i) m.Store(Key("k", i), i);

  int visits = 0;
  // The filter counts its call and then rejects the entry. Five visits show that a false answer
  // does not end the walk, as it would in Range.
  EXPECT_EQ(m.CountFunc([&](const rt::Any&, const rt::Any&) { return ++visits, false; }), 0);
  EXPECT_EQ(visits, 5);
  auto odd = [](const rt::Any&, const rt::Any& v) { return v.AsInt() % 2 == 1; };
  EXPECT_EQ(m.CountFunc(odd), 3);

  EXPECT_EQ(Sorted(m.List()), (rt::List{1, 2, 3, 4, 5}));
  EXPECT_EQ(m.ListSorted(ByInt), (rt::List{1, 2, 3, 4, 5}));
  auto desc = [](const rt::Any& a, const rt::Any& b) { return a.AsInt() > b.AsInt(); };
  EXPECT_EQ(m.ListEx(odd, desc), (rt::List{5, 3, 1}));
  EXPECT_EQ(Sorted(m.ListEx(odd, nullptr)), (rt::List{1, 3, 5}));
  EXPECT_EQ(m.PickFirst(odd, desc), rt::Any(5));
  EXPECT_TRUE(m.PickFirst([](const rt::Any&, const rt::Any&) { return false; }, desc).IsNone());

  // A less function that is not a strict order (<=) must not break the sort.
  auto loose = [](const rt::Any& a, const rt::Any& b) { return a.AsInt() <= b.AsInt(); };
  // Together with the 3 under "k3" this gives 41 equal values, for which `loose` answers true both
  // ways round. The total is 5 + 40 = 45 entries, and none may be lost in the sort.
  for (int i = 0; i < 40; ++i) m.Store(Key("same", i), 3);
  EXPECT_EQ(m.ListSorted(loose).size(), 45u);
}

TEST(SyncMapTest, ListRangeV2WalksASortedSnapshotThatTheCallbackMayChange) {
  SyncMap m;
  for (int i : {4, 1, 3, 2, 5}) m.Store(Key("k", i), i);
  auto by_value = [](const rt::Any&, const rt::Any& va, const rt::Any&, const rt::Any& vb) {
    return va.AsInt() < vb.AsInt();
  };
  rt::List seen;
  // At value 1 the callback removes k1 and k3, at 2 it removes k2. Value 3 still arrives from the
  // snapshot, and at 4 the callback removes k4 and answers false, so 5 is never visited and stays
  // in the map.
  m.ListRangeV2(nullptr, by_value, [&](const rt::Any& k, const rt::Any& v) {
    seen.push_back(v);
    m.Remove(k);            // deleting the current key is safe
    m.Remove(Key("k", 3));  // a pair deleted meanwhile is still passed
    return v.AsInt() < 4;
  });
  EXPECT_EQ(seen, (rt::List{1, 2, 3, 4}));
  EXPECT_EQ(m.List(), rt::List{5});
}

TEST(SyncMapTest, ListRangeV3ModesChooseTheWalk) {
  SyncMap m;
  for (int i = 1; i <= 6; ++i) m.Store(i, i);
  auto odd = [](const rt::Any&, const rt::Any& v) { return v.AsInt() % 2 == 1; };
  auto desc = [](const rt::Any&, const rt::Any& va, const rt::Any&, const rt::Any& vb) {
    return va.AsInt() > vb.AsInt();
  };
  struct Case {
    int a, b;
    int stop_after;  // the callback answers false at this call (0: never)
    size_t want_calls;
    bool want_all_odd;
  };
  // Of the values 1 to 6 three are odd. Modes (0, 0) ignore the filter and give six calls, (1, 0)
  // give three or stop at the second, and (1, 1) also sort, giving 5, 3, 1.
  for (const Case& c : {Case{0, 0, 0, 6, false}, Case{1, 0, 0, 3, true}, Case{1, 0, 2, 2, true},
                        Case{1, 1, 0, 3, true}}) {
    rt::List seen;
    m.ListRangeV3(c.a, c.b, odd, desc, [&](const rt::Any&, const rt::Any& v) {
      seen.push_back(v);
      // The value is pushed first, so the size is at least 1 here and a `stop_after` of 0 never
      // matches.
      return static_cast<int>(seen.size()) != c.stop_after;
    });
    SCOPED_TRACE(testing::Message() << "modes " << c.a << "," << c.b);
    EXPECT_EQ(seen.size(), c.want_calls);
    if (c.want_all_odd) {
      for (const rt::Any& v : seen) EXPECT_EQ(v.AsInt() % 2, 1);
    }
    if (c.a == 1 && c.b == 1) {
      EXPECT_EQ(seen, (rt::List{5, 3, 1}));
    }
  }
}

TEST(SyncMapTest, ValAsStringJoinsTextsOnly) {
  SyncMap m;
  EXPECT_EQ(m.ValAsString(",", nullptr, nullptr), "");
  EXPECT_EQ(m.ValAsString2(",", nullptr, 0), "");
  m.Store(1, "a");
  m.Store(2, 5);
  m.Store(3, "b");
  std::string joined = m.ValAsString(",", nullptr, nullptr);
  // Without a `less` the order is open, but the number must leave neither text nor a stray
  // separator.
  EXPECT_TRUE(joined == "a,b" || joined == "b,a") << joined;

  SyncMap t;
  for (const char* s : {"b", "a", "c"}) t.Store(s, s);
  EXPECT_EQ(t.ValAsString2(",", nullptr, 0), "a,b,c");
  EXPECT_EQ(t.ValAsString2(",", nullptr, 1), "c,b,a");
  EXPECT_EQ(t.ValAsString2(
                "", [](const rt::Any& k, const rt::Any&) { return k != rt::Any("b"); }, 0),
            "ac");
  m.Store(4, "c");
  // The map now holds "a", 5, "b" and "c". The number is placed first even in descending order,
  // yet no "|" appears before "c".
  EXPECT_EQ(m.ValAsString2("|", nullptr, 1), "c|b|a") << "the number sorts aside and is skipped";
}

TEST(SyncMapTest, BatchSetFromStrSplitsPairsAtTheFirstEquals) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> want;
  };
  for (const Case& c : {
           // The cases cover a value that itself contains "=", a piece without "=", the empty
           // piece after a final ";", and a repeated key, where the later value wins and one entry
           // remains.
           Case{"a=1;b=x=y;c", {{"a", "1"}, {"b", "x=y"}, {"c", ""}}},
           Case{"a=1;", {{"a", "1"}, {"", ""}}},
           Case{"a=1;a=2", {{"a", "2"}}},
           Case{"", {{"", ""}}},
       }) {
    SyncMap m;
    m.BatchSetFromStr(c.text);
    SCOPED_TRACE(c.text);
    // Comparing the count as well catches entries that were stored but not expected.
    EXPECT_EQ(m.Count(), static_cast<int64_t>(c.want.size()));
    for (const auto& [k, v] : c.want) EXPECT_EQ(m.Get(k, nullptr), rt::Any(v)) << k;
  }
}

TEST(SyncMapTest, CallbacksMayUseTheMapAndWritersRaceReaders) {
  SyncMap m;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // The writers share the keys 0 to 49, so stores, removals and load-or-stores keep meeting on the
  // same entries.
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 3000; ++i) {
        m.Store(i % 50, w);
        m.Remove((i + 25) % 50);
        m.LoadOrStore(i % 7, i);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      m.Range([&](const rt::Any& k, const rt::Any&) {
        m.Get(k, nullptr);  // re-entering from the callback does not deadlock
        return true;
      });
      m.ListRangeV2(nullptr, nullptr, [&](const rt::Any& k, const rt::Any&) {
        // Removal needs the exclusive lock, so this would hang if the walk still held the read
        // lock.
        m.RemoveEx(k);
        return true;
      });
      (void)m.Count();
    }
  });
  // Only the three writers are joined here. The last thread loops until `stop` is set, so joining
  // it earlier would never return.
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  stop = true;
  threads.back().join();
  // The final contents depend on timing, so nothing is compared; the test passes by finishing
  // without a hang or crash.
  SUCCEED();
}

}  // namespace
}  // namespace dedure
