/*
 * Checks object numbers and the keyed-store probe. Numbers come from one process-wide counter, so
 * the tests compare draws with each other and never expect a fixed value. The probe is tried with
 * an object that is itself an ISyncMap, a concurrent map that needs the adapter, and two values
 * that offer neither.
 */
#include "plg/plgbase/capability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "goutils/utils/group_map.h"

namespace plgbase {
namespace {

TEST(ObjectNumberTest, DrawsIncreaseAndNeverRepeat) {
  uint32_t a = NewObjectNumber();
  uint32_t b = NewObjectNumber();
  EXPECT_GT(a, 0u);
  // Holds only while no other thread draws, so it comes before the threads start.
  EXPECT_EQ(b, a + 1);

  std::vector<std::vector<uint32_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& d : drawn) {
    threads.emplace_back([&d] {
      for (int i = 0; i < 1000; ++i) d.push_back(NewObjectNumber());
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  // Four threads draw 1000 numbers each; a repeated number would leave the set below 4000.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(all.count(0), 0u);
}

TEST(ObjectNumberTest, CheckDNADrawsOnce) {
  std::atomic<uint32_t> dna{0};
  uint32_t first = CheckDNA(dna);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(CheckDNA(dna), first);

  // Racing first draws agree on one number.
  std::atomic<uint32_t> shared{0};
  std::vector<uint32_t> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = CheckDNA(shared); });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](uint32_t v) { return v == shared.load(); }));
}

class OwnMap : public rt::Object, public ISyncMap {
 public:
  ValueFlag LoadOrStore(const rt::Any&, const rt::Any& v) override { return {v, false}; }
  ValueFlag RemoveAndGet(const rt::Any&) override { return {}; }
};

TEST(ProbeSyncMapTest, OwnCapabilityOrConcurrentMap) {
  auto own = std::make_shared<OwnMap>();
  // Equal addresses show that the object itself came back, not an adapter around it.
  EXPECT_EQ(ProbeSyncMap(rt::Any(own)).get(), static_cast<ISyncMap*>(own.get()));

  auto group = std::make_shared<utils::GSyncMapGroup>();
  std::shared_ptr<ISyncMap> m = ProbeSyncMap(rt::Any(group));
  ASSERT_TRUE(m);
  ValueFlag r = m->LoadOrStore("k", 1);
  EXPECT_FALSE(r.flag);
  // The key already holds 1, so 2 is not stored: the answer is 1 with the flag true.
  r = m->LoadOrStore("k", 2);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.value, rt::Any(1));
  r = m->RemoveAndGet("k");
  EXPECT_TRUE(r.flag);
  EXPECT_FALSE(m->RemoveAndGet("k").flag);

  EXPECT_FALSE(ProbeSyncMap(rt::Any("text")));
  EXPECT_FALSE(ProbeSyncMap(rt::Any(std::make_shared<rt::Object>())));
}

}  // namespace
}  // namespace plgbase
