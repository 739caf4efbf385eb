// The binary and YAML readers on damaged and random input: each answers an
// error or a tree, never reads outside its data (ASan checks that), never
// hangs. Inputs are copied into heap blocks of exactly their size so that a
// read one byte past the end is caught.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "zubsvalue/bson.h"
#include "zubsvalue/json_reader.h"
#include "zubsvalue/msgpack.h"

namespace zubsvalue {
namespace {

// A small deterministic generator, so every run sees the same inputs.
class Gen {
 public:
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  size_t Below(size_t n) { return Next() % n; }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// The bytes in a heap block of exactly their size.
class Exact {
 public:
  explicit Exact(std::string_view bytes) : size_(bytes.size()), data_(new char[bytes.size()]) {
    if (size_ > 0) std::memcpy(data_.get(), bytes.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  size_t size_;
  std::unique_ptr<char[]> data_;
};

// Loads with both share settings; with sharing, the tree is dropped before
// the input.
void LoadAll(std::string_view bytes) {
  const Exact in(bytes);
  for (bool share : {false, true}) {
    ValueRef n = NewValue(KindObject);
    (void)n->LoadFromMsgPack(in.view(), share);
    (void)n->LoadFromBson(in.view(), share);
    (void)n->LoadFromYaml(in.view());
    std::string out;
    n->ToMsgPack(out);
    n->ToBson(out);
  }
}

ValueRef Sample() {
  JsonResult r = NewValueFromJson(
      R"({"id":"STA00042","name":"上海基准站","lat":31.2345678,"h":-12,"ok":true,"no":false,)"
      R"("none":null,"t":"/Date(1709593689000)/","list":[1,-200,70000,5000000000,1.5,"x",[],{}],)"
      R"("nested":{"a":{"b":{"c":[{"d":"deep"}]}}},"long":")" +
          std::string(300, 'L') + R"("})",
      false, false);
  EXPECT_FALSE(r.err);
  ValueRef bin = NewValue(KindBinary);
  bin->SetBinary("\x01\x02\x03", true);
  r.value->SetKeyValue("bin", bin);
  ValueRef ext = NewValue(KindExt);
  ext->set_payload(Text::Copy("\x05ext"));
  r.value->SetKeyValue("ext", ext);
  ValueRef oid = NewValue(KindBinary);
  oid->SetBinary(std::string(12, 'o'), true);
  oid->set_ext_type(7);
  r.value->SetKeyValue("oid", oid);
  return r.value;
}

TEST(CodecRobustnessTest, ValidDocumentsCutAtEveryByte) {
  const ValueRef sample = Sample();
  std::string pack;
  sample->ToMsgPack(pack);
  std::string bson;
  sample->ToBson(bson);

  for (size_t k = 0; k < pack.size(); ++k) {
    const Exact in(std::string_view(pack).substr(0, k));
    ValueRef n = NewValue(KindObject);
    const rt::Error err = n->LoadFromMsgPack(in.view(), k % 2 == 0);
    EXPECT_EQ(static_cast<bool>(err), k > 0) << "msgpack cut at " << k;
  }
  for (size_t k = 0; k < bson.size(); ++k) {
    // Cut, and with the outer length made to fit the cut, so that the
    // reader goes on into the elements cut short.
    std::string cut = bson.substr(0, k);
    ValueRef n = NewValue(KindObject);
    EXPECT_EQ(static_cast<bool>(n->LoadFromBson(Exact(cut).view(), false)), k > 0);
    if (k >= 4) {
      const auto len = static_cast<uint32_t>(k);
      std::memcpy(cut.data(), &len, 4);
      (void)n->LoadFromBson(Exact(cut).view(), true);
    }
  }
  // Whole, both read back to the same tree.
  ValueRef back = NewValue(KindObject);
  ASSERT_FALSE(back->LoadFromMsgPack(pack, false));
  EXPECT_TRUE(Equal(back.get(), sample.get()));
  ASSERT_FALSE(back->LoadFromBson(bson, false));
  EXPECT_EQ(back->Count(), sample->Count());
}

TEST(CodecRobustnessTest, RandomAndMutatedBytes) {
  Gen g;
  const ValueRef sample = Sample();
  std::string pack;
  sample->ToMsgPack(pack);
  std::string bson;
  sample->ToBson(bson);
  // Bytes the YAML reader reacts to, so that random text hits its rules.
  static constexpr char kYaml[] = " \n-:#&*<[]{}ab1\t\r";

  for (int round = 0; round < 10000; ++round) {
    std::string bytes(g.Below(48), '\0');
    for (char& c : bytes) c = static_cast<char>(g.Next());
    LoadAll(bytes);

    for (char& c : bytes) c = kYaml[g.Below(sizeof kYaml - 1)];
    LoadAll(bytes);

    std::string m = round % 2 == 0 ? pack : bson;
    for (int flips = 1 + static_cast<int>(g.Below(4)); flips > 0; --flips) {
      m[g.Below(m.size())] = static_cast<char>(g.Next());
    }
    LoadAll(m);
  }
}

}  // namespace
}  // namespace zubsvalue
