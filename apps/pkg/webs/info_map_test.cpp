/*
 * Checks the station cache without a database: rows are parsed from JSON and handed to ApplyRows,
 * and results are read back through CheckGetInfo and List. The tests cover turning positions into
 * cells, what a second reload overwrites or keeps, and the order and limit of listings. The last
 * one runs reloads against lookups on several threads to catch mixed snapshots.
 */
#include "apps/pkg/webs/info_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "apps/pkg/s2cellutils/s2cells.h"

namespace webs {
namespace {

wrapper::SuperValue Tree(const std::string& json) {
  auto [sv, err] = wrapper::NewSVFromBufCache(json, false);
  EXPECT_FALSE(err) << json;
  return sv;
}

// Expected cells come from the same S2 function at level 30, cast to signed as RowCellid does.
int64_t Leaf(double lat, double lng) {
  return static_cast<int64_t>(s2cellutils::CellIDFromLatLng(lat, lng, 30));
}

// The 7 passed as `keep` marks the rows whose position must be refused. One bad coordinate is
// enough, even when the other is good.
TEST(StationCache, RowCellid) {
  struct Case {
    const char* row;
    int64_t want;
  } cases[] = {
      {R"({"fposilat":30.5,"fposilng":114.25})", Leaf(30.5, 114.25)},
      {R"({"fposilat":"30.5","fposilng":"114.25"})", Leaf(30.5, 114.25)},
      {R"({"fposilat":-33.9,"fposilng":-70.7})", Leaf(-33.9, -70.7)},  // face 4 or 5: negative
      {R"({"fposilng":114.25})", 7},
      {R"({"fposilat":30.5})", 7},
      {R"({"fposilat":-1,"fposilng":114.25})", 7},
      {R"({"fposilat":30.5,"fposilng":"-1"})", 7},
      {R"({"fposilat":"north","fposilng":114.25})", 7},
      {R"({"fposilat":"NaN","fposilng":114.25})", 7},
      {R"({"fposilat":"inf","fposilng":114.25})", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(RowCellid(Tree(c.row), 7), c.want) << c.row;
  EXPECT_LT(Leaf(-33.9, -70.7), 0);
}

TEST(StationCache, ReloadWritesRowsOverEntries) {
  StationCache cache;
  // Two distinct times show which reload last wrote an entry.
  const rt::Time t1 = rt::Time::Unix(1000), t2 = rt::Time::Unix(2000);
  {
    auto lock = cache.ReloadLock();
    cache.ApplyRows(Tree(R"([{"fid":"1","fstationid":"A","fposilat":30,"fposilng":114},
                             {"fid":"2","fstationid":"B","fposilat":31,"fposilng":115},
                             {"fid":"3","fstationid":"C"}])"),
                    t1);
  }
  ASSERT_EQ(cache.Count(), 3);
  // A moves without a position: its cell stays; B is gone from the table;
  // two rows of D: the later one holds.
  {
    auto lock = cache.ReloadLock();
    cache.ApplyRows(Tree(R"([{"fid":"1b","fstationid":"A","fposilat":-1,"fposilng":114},
                             {"fid":"4","fstationid":"D","fposilat":1,"fposilng":1},
                             {"fid":"5","fstationid":"D","fposilat":2,"fposilng":2}])"),
                    t2);
  }
  auto a = cache.CheckGetInfo("A", EmptyInfo)->Snapshot();
  EXPECT_EQ(a->Data.StringByName("fid", ""), "1b");
  // The new latitude of -1 is refused, so the cell of (30, 114) stays while the fid and time above
  // and below are the new ones.
  EXPECT_EQ(a->Cellid, Leaf(30, 114));
  EXPECT_EQ(a->LastReloadT.UnixSec(), 2000);
  auto b = cache.CheckGetInfo("B", EmptyInfo)->Snapshot();
  EXPECT_EQ(b->Data.StringByName("fid", ""), "2");
  EXPECT_EQ(b->LastReloadT.UnixSec(), 1000);
  // C never had a position, so it keeps the 0 of its new entry.
  EXPECT_EQ(cache.CheckGetInfo("C", EmptyInfo)->Snapshot()->Cellid, 0);
  auto d = cache.CheckGetInfo("D", EmptyInfo)->Snapshot();
  EXPECT_EQ(d->Data.StringByName("fid", ""), "5");
  EXPECT_EQ(d->Cellid, Leaf(2, 2));

  // A lookup of an unknown station makes an empty entry, once.
  auto x = cache.CheckGetInfo("X", EmptyInfo);
  EXPECT_EQ(x->Fid, "X");
  EXPECT_TRUE(x->Snapshot()->Data.IsObject());
  EXPECT_EQ(x->Snapshot()->Data.Length(), 0);
  // Compares pointers: the second lookup must give the very same entry.
  EXPECT_EQ(cache.CheckGetInfo("X", EmptyInfo), x);
  // A, B, C, D and X; B still counts although the second reload did not contain it.
  EXPECT_EQ(cache.Count(), 5);
}

TEST(StationCache, List) {
  StationCache cache;
  // Names compare byte by byte: "a10" comes before "a2" because '1' is less than '2', and the
  // multibyte name, starting with 0xE4, follows all the ASCII ones.
  for (const char* id : {"b2", "a10", "a2", "c", "\xe4\xb8\xad"}) cache.CheckGetInfo(id, EmptyInfo);
  auto ids = [&](std::string_view part, int64_t n) {
    std::vector<std::string> out;
    for (const auto& r : cache.List(part, n)) out.push_back(r->Fid);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("", 0), V{});
  EXPECT_EQ(ids("", 10), (V{"a10", "a2", "b2", "c", "\xe4\xb8\xad"}));
  EXPECT_EQ(ids("2", 10), (V{"a2", "b2"}));
  EXPECT_EQ(ids("a", 1), (V{"a10"}));
}

// Reloads and lookups race; every reader sees one whole snapshot.
TEST(StationCache, ReloadsRaceReaders) {
  StationCache cache;
  // The fid and latitude both derive from `gen`, and the writers use it as the reload time too, so
  // a reader can work out from the fid what the other two values must be.
  auto rows = [](int gen) {
    std::string json = "[";
    for (int i = 0; i < 20; ++i) {
      json += (i ? "," : "") + std::string(R"({"fstationid":"S)") + std::to_string(i) +
              R"(","fid":")" + std::to_string(gen) + R"(","fposilat":)" + std::to_string(gen % 80) +
              R"(,"fposilng":10})";
    }
    return Tree(json + "]");
  };
  // All generations are parsed before a thread starts; the writers only read them.
  std::vector<wrapper::SuperValue> gens;
  for (int g = 0; g < 50; ++g) gens.push_back(rows(g));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (int i = 0; i < 20; ++i) {
          auto snap = cache.CheckGetInfo("S" + std::to_string(i), EmptyInfo)->Snapshot();
          if (snap->Data.Length() == 0) continue;  // made by this lookup, before any reload
          int gen = static_cast<int>(snap->Data.AsInt64("fid", -1));
          // For fid 12 the cell must be that of (12, 10) and the time 12 s; anything else means
          // values of two reloads were mixed.
          if (snap->Cellid != Leaf(gen % 80, 10) || snap->LastReloadT.UnixSec() != gen) ++torn;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // `w` is captured by value because the loop changes it while the thread runs. Writer 0 applies
    // the even generations and writer 1 the odd ones.
    writers.emplace_back([&, w] {
      for (int g = w; g < 50; g += 2) {
        auto lock = cache.ReloadLock();
        cache.ApplyRows(gens[g], rt::Time::Unix(g));
      }
    });
  }
  // The writers are joined before `done` is set, so the readers keep checking until the last
  // reload is through.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Lookups and reloads may both try to create the same station; each name must still end up with
  // one entry.
  EXPECT_EQ(cache.Count(), 20);
}

}  // namespace
}  // namespace webs
