#include "zubsvalue/key_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zubsvalue/json_reader.h"

namespace zubsvalue {
namespace {

// The pair list as a plain list searched in order: what an object must
// answer whether or not it keeps an index of its keys.
class Model {
 public:
  int64_t Find(const std::string& k) const {
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].first == k) return static_cast<int64_t>(i);
    }
    return -1;
  }
  void Set(const std::string& k, int64_t v) {
    const int64_t i = Find(k);
    if (i < 0) {
      pairs.emplace_back(k, v);
    } else {
      pairs[static_cast<size_t>(i)].second = v;
    }
  }
  void Remove(const std::string& k) {
    const int64_t i = Find(k);
    if (i >= 0) pairs.erase(pairs.begin() + i);
  }

  std::vector<std::pair<std::string, int64_t>> pairs;
};

std::vector<std::pair<std::string, int64_t>> Pairs(const ZubValue* obj) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const strkv& kv : obj->fobject().strkvs) out.emplace_back(kv.K, kv.V->IntDef(-1));
  return out;
}

// Random changes of every kind to objects that grow past the size where
// they keep an index (and fall below it again), checked against the model
// after each step: order, repeated keys and the first match stay as a
// search in order gives them.
TEST(KeyIndexTest, LargeObjectsAnswerAsASearchInOrder) {
  uint64_t seed = 12345;
  auto next = [&](uint32_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(seed >> 33) % n;
  };
  auto key = [&] { return "k" + std::to_string(next(300)); };
  auto num = [](int64_t v) {
    ValueRef n = NewValue(KindInt);
    n->SetInt(v);
    return n;
  };

  ValueRef obj = NewValue(KindObject);
  Model m;
  for (int step = 0; step < 30000; ++step) {
    const std::string k = key();
    const int64_t v = step;
    switch (next(100)) {
      case 0:  // emptied now and then, so that it grows through the size again
        obj->Clear();
        m.pairs.clear();
        break;
      case 1:
        obj->Reset(KindObject);
        m.pairs.clear();
        break;
      case 2:
      case 3:
      case 4: {  // a repeated key appended, as readers and merges append
        obj->AppendPair(k, num(v));
        m.pairs.emplace_back(k, v);
        break;
      }
      case 5: {  // the pairs of another object appended
        ValueRef other = NewValue(KindObject);
        for (int i = 0; i < 3; ++i) {
          const std::string ok = key();
          other->AppendPair(ok, num(v + i));
          m.pairs.emplace_back(ok, v + i);
        }
        obj->AddFrom(other.get(), nullptr);
        break;
      }
      case 6:
      case 7:
      case 8:
        obj->RemoveKey(k);
        m.Remove(k);
        break;
      case 9:
        if (!m.pairs.empty()) {
          const uint32_t pos = next(static_cast<uint32_t>(m.pairs.size()));
          obj->RemoveIndex(pos);
          m.pairs.erase(m.pairs.begin() + pos);
        }
        break;
      case 10: {
        ValueRef got = obj->ExtractValue(k);
        const int64_t i = m.Find(k);
        ASSERT_EQ(got ? got->IntDef(-1) : -2, i < 0 ? -2 : m.pairs[static_cast<size_t>(i)].second);
        m.Remove(k);
        break;
      }
      default:
        if (next(2) == 0) {
          obj->SetKeyInt(k, v);  // SetKeyCached
        } else {
          obj->SetKeyValue(k, num(v));
        }
        m.Set(k, v);
        break;
    }
    for (int probe = 0; probe < 3; ++probe) {
      const std::string q = key();
      ASSERT_EQ(obj->fobject().indexByName(q), m.Find(q)) << "step " << step << " key " << q;
    }
  }
  EXPECT_EQ(Pairs(obj.get()), m.pairs);
}

// A large object read from JSON holds its repeated keys as they came; the
// setters then change the first of them only.
TEST(KeyIndexTest, ReadObjectsKeepTheirRepeatedKeys) {
  std::string text = "{";
  for (int i = 0; i < 200; ++i)
    text += "\"k" + std::to_string(i % 150) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  auto [obj, err] = NewValueFromJson(text, false, false);
  ASSERT_FALSE(err) << err.Message();
  obj->SetKeyInt("k10", -1);
  obj->SetKeyInt("new", -2);
  EXPECT_EQ(obj->Count(), 201);
  EXPECT_EQ(obj->IntByIndex(10, 0), -1);
  EXPECT_EQ(obj->IntByIndex(160, 0), 160);  // the second k10 stays
  EXPECT_EQ(obj->KeyNameByIndex(200), "new");
  EXPECT_EQ(obj->fobject().indexByName("k149"), 149);
  EXPECT_EQ(obj->fobject().indexByName("k150"), -1);
}

}  // namespace
}  // namespace zubsvalue
