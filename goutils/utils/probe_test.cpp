/*
 * Runs the probes against small fake objects and checks both the answer and which method was
 * called. Buf offers only a buffer, Block records its outcome and hands out settable data, and
 * Both adds a callback to Block so that the order of preference can be seen.
 */
#include "goutils/utils/probe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rt/fmt.h"

namespace utils {
namespace {

class Buf : public rt::Object, public IGetBuf {
 public:
  rt::Bytes GetBuf() override { return "buf"; }
};

// A data block whose data is whatever `data` holds; records its outcome.
class Block : public rt::Object, public IASyncTaskBlock {
 public:
  // "ok" marks a call without an error, so an empty `done` means OnDone was not called.
  void OnDone(const rt::Error& err) override { done = err ? err.Message() : "ok"; }
  rt::Any OnGetData() override { return data; }
  rt::Any data;
  std::string done;
};

// Offers both ICallBack and IASyncTaskBlock.
class Both : public Block, public ICallBack {
 public:
  void CallBack(const rt::Any& sender, const rt::Error& err) override {
    called = rt::Sprintf("%v:%s", sender, err.Message());
  }
  std::string called;
};

TEST(ProbeTest, TryGetBufByKind) {
  auto text_block = std::make_shared<Block>();
  text_block->data = "inner";
  auto buf_block = std::make_shared<Block>();
  buf_block->data = std::make_shared<Buf>();
  auto self_block = std::make_shared<Block>();
  self_block->data = self_block;  // answers itself: must not recurse for ever
  // Empty text is found with no bytes, while an integer is not found at all, so `found` is checked
  // apart from `buf`. The bytes case has an explicit length of 3 to carry its embedded zero.
  const struct {
    const char* name;
    rt::Any v;
    rt::Bytes want;
    bool found;
  } cases[] = {
      {"text", "abc", "abc", true},
      {"bytes", rt::Any::FromBytes(std::string("a\0b", 3)), std::string("a\0b", 3), true},
      {"empty text", "", "", true},
      {"integer", 5, "", false},
      {"none", rt::Any(), "", false},
      {"IGetBuf", std::make_shared<Buf>(), "buf", true},
      {"block of text", text_block, "inner", true},
      {"block of IGetBuf", buf_block, "buf", true},
      {"block of itself", self_block, "", false},
  };
  for (const auto& c : cases) {
    GetBufProbe got = TryGetBuf(c.v);
    EXPECT_EQ(got.buf, c.want) << c.name;
    EXPECT_EQ(got.found, c.found) << c.name;
  }
  // The block holds a shared pointer to itself, which would keep it alive for ever.
  self_block->data = rt::Any();  // break the cycle
}

TEST(ProbeTest, TryCallBackPrefersCallBack) {
  auto both = std::make_shared<Both>();
  EXPECT_TRUE(TryCallBack(both, "s", rt::Error::New("lost")));
  EXPECT_EQ(both->called, "s:lost");
  EXPECT_EQ(both->done, "");  // OnDone not called

  auto block = std::make_shared<Block>();
  // False, yet OnDone has received the error, as the next check shows.
  EXPECT_FALSE(TryCallBack(block, "s", rt::Error::New("lost")));
  EXPECT_EQ(block->done, "lost");

  EXPECT_FALSE(TryCallBack(rt::Any(1), "s", rt::Error()));
}

TEST(ProbeTest, ProbesOfMissingCapabilitiesDoNothing) {
  // Buf offers neither IConfigSet nor IObjectNotify, so both probes must answer with their
  // defaults.
  auto plain = std::make_shared<Buf>();
  SetConfigProbe set = TrySetConfig(plain, "conf");
  EXPECT_FALSE(set.done);
  EXPECT_FALSE(set.err);
  ObjectNotifyProbe told = TryObjectNotify(plain, rt::Any(), 2, "conf");
  EXPECT_FALSE(told.done);
  EXPECT_TRUE(told.value.IsNone());
  EXPECT_FALSE(TrySetConfig(rt::Any("not an object"), "conf").done);
  EXPECT_EQ(UnChangedErr().Message(), "UnChangedErr");
  // Two separate calls must compare equal, so callers can recognise this error by comparison.
  EXPECT_EQ(UnChangedErr(), UnChangedErr());
}

}  // namespace
}  // namespace utils
