/*
 * Checks the MessagePack reader and writer of ZubValue against exact bytes. Inputs are hex texts
 * that Hex turns into bytes; Load reads them into a fresh node and Pack writes a node back, so a
 * case can compare bytes through ToHex, trees through Equal, or error texts. Other cases call the
 * lower parse functions directly, to see the unread rest and the errors that a load does not show.
 * The timestamp cases depend on the process time zone, which their fixture sets before each test.
 */
#include "zubsvalue/msgpack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "ZubCommonLib/tdatetime.h"
#include "zubsvalue/slab.h"
#include "zubsvalue/test_bytes.h"
#include "zubsvalue/test_trees.h"

namespace zubsvalue {
namespace {

using namespace zubsvalue::testing;

std::string Pack(const ZubValue* n) { return Value2MsgPack(n); }

// The node comes back even when the load fails, so a caller can look at the members read before
// the error. An error is dropped when err is null. The share flag is false, so callers may pass
// temporaries such as Hex(...): the texts in the result do not refer into the input.
ValueRef Load(std::string_view bytes, rt::Error* err = nullptr) {
  ValueRef n = NewValue(KindObject);
  rt::Error e = n->LoadFromMsgPack(bytes, false);
  if (err != nullptr) *err = e;
  return n;
}

// Elements count up from 0, so ArrayOf(3) is [0, 1, 2].
ValueRef ArrayOf(size_t n) {
  ValueRef a = NewValue(KindArray);
  for (size_t i = 0; i < n; ++i) a->AppendElement(Int(static_cast<int64_t>(i)));
  return a;
}

// The keys k0, k1, ... are distinct. The reader merges repeated keys, so only distinct ones give a
// map of n pairs that still has n after reading back.
ValueRef MapOf(size_t n) {
  ValueRef m = NewValue(KindObject);
  for (size_t i = 0; i < n; ++i) m->AppendPair("k" + std::to_string(i), Int(1));
  return m;
}

// The sizes sit on both sides of each change of form. For example 127 fits in one byte and 128
// needs cc; -32 is the single byte e0 and -33 becomes d0 df, since 256 - 33 = 223 = 0xdf. Arrays
// and maps have no 8-bit length form, so 16 elements go straight from 9f to dc 00 10.
TEST(MsgPackTest, EachSizeTakesItsSmallestFormAndReadsBack) {
  const int64_t kMin64 = std::numeric_limits<int64_t>::min();
  struct Case {
    ValueRef node;
    std::string head;  // the first bytes written
  } cases[] = {
      {Int(127), "7f"},
      {Int(128), "cc 80"},
      {Int(200), "cc c8"},
      {Int(255), "cc ff"},
      {Int(256), "cd 01 00"},
      {Int(65535), "cd ff ff"},
      {Int(65536), "ce 00 01 00 00"},
      {Int(4294967295), "ce ff ff ff ff"},
      {Int(4294967296), "cf 00 00 00 01 00 00 00 00"},
      {Int(-1), "ff"},
      {Int(-32), "e0"},
      {Int(-33), "d0 df"},
      {Int(-128), "d0 80"},
      {Int(-129), "d1 ff 7f"},
      {Int(-32768), "d1 80 00"},
      {Int(-32769), "d2 ff ff 7f ff"},
      {Int(std::numeric_limits<int32_t>::min()), "d2 80 00 00 00"},
      {Int(int64_t{std::numeric_limits<int32_t>::min()} - 1), "d3 ff ff ff ff 7f ff ff ff"},
      {Int(kMin64), "d3 80 00 00 00 00 00 00 00"},
      {Str(std::string(31, 'x')), "bf"},
      {Str(std::string(32, 'x')), "d9 20"},
      {Str(std::string(255, 'x')), "d9 ff"},
      {Str(std::string(256, 'x')), "da 01 00"},
      {Str(std::string(65535, 'x')), "da ff ff"},
      {Str(std::string(65536, 'x')), "db 00 01 00 00"},
      {Bytes(KindBinary, ""), "c4 00"},
      {Bytes(KindBinary, std::string(256, 'b')), "c5 01 00"},
      {Bytes(KindBinary, std::string(65536, 'b')), "c6 00 01 00 00"},
      {ArrayOf(15), "9f"},
      {ArrayOf(16), "dc 00 10"},
      {ArrayOf(65536), "dd 00 01 00 00"},
      {MapOf(15), "8f"},
      {MapOf(16), "de 00 10"},
      {Flt(1.5f), "ca 3f c0 00 00"},
      {Dbl(1.5), "cb 3f f8 00 00 00 00 00 00"},
      {Ordinary(KindTrue), "c3"},
      {NullValue(), "c0"},
  };
  for (const Case& c : cases) {
    const std::string bytes = Pack(c.node.get());
    // Converted only to learn how many bytes to compare: "cd 01 00" stands for 3. The comparison
    // itself is on hex text, so head must be spelled as ToHex prints it, in lower case with single
    // spaces.
    const std::string head = Hex(c.head);
    EXPECT_EQ(ToHex(bytes.substr(0, head.size())), c.head);
    rt::Error err;
    ValueRef back = Load(bytes, &err);
    EXPECT_FALSE(err) << c.head << ": " << err.Message();
    EXPECT_EQ(back->Type(), c.node->Type()) << c.head;
    // The head covers just the start of long strings and containers; comparing the whole trees
    // covers the bytes after it.
    EXPECT_TRUE(Equal(back.get(), c.node.get())) << c.head;
  }
}

TEST(MsgPackTest, WireFormsReadAsThePartSays) {
  // uint 64 keeps its bits; negative values go back out as int 64.
  ValueRef n = Load(Hex("cf 80 00 00 00 00 00 00 00"));
  EXPECT_EQ(n->Int(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ToHex(Pack(n.get())), "d3 80 00 00 00 00 00 00 00");
  EXPECT_EQ(Load(Hex("d0 80"))->Int(), -128);
  EXPECT_EQ(Load(Hex("d1 ff 7f"))->Int(), -129);
  EXPECT_EQ(Load(Hex("ce ff ff ff ff"))->Int(), 4294967295);

  // A later key may carry a bin code; a repeated key keeps one pair.
  n = Load(Hex("83 a1 61 01 c4 01 62 02 a1 61 03"));
  // Three pairs arrive: a=1, b=2 under a bin key, then a=3. The repeat overwrites the value and
  // leaves a in first place, which the written bytes confirm; b goes back out with a string code.
  ASSERT_EQ(n->Count(), 2);
  EXPECT_EQ(n->KeyNameByIndex(0), "a");
  EXPECT_EQ(n->IntByName("a", 0), 3);
  EXPECT_EQ(n->IntByName("b", 0), 2);
  EXPECT_EQ(ToHex(Pack(n.get())), "82 a1 61 03 a1 62 02");

  // Past sixteen keys a repeat still replaces in place.
  std::string big = Hex("de 00 14");
  // Eighteen keys, ka to kr, plus the two repeats below make the 20 pairs (0x14) that the header
  // declares.
  for (int i = 0; i < 18; ++i) big += Hex("a2 6b") + char('a' + i) + Hex("01");
  big += Hex("a2 6b 63 05 a2 6b 72 06");  // kc again, kr again
  n = Load(big);
  ASSERT_EQ(n->Count(), 18);
  EXPECT_EQ(n->IntByName("kc", 0), 5);
  EXPECT_EQ(n->IntByName("kr", 0), 6);
  // The repeated kr keeps its index; moving or appending it would change the order in which the
  // map is written.
  EXPECT_EQ(n->KeyNameByIndex(17), "kr");

  // Root containers replace whatever the node was.
  ValueRef arr = Array({Int(1)});
  // An error converts to true, so EXPECT_FALSE here means that the load succeeded.
  EXPECT_FALSE(arr->LoadFromMsgPack(Hex("80"), false));
  EXPECT_EQ(arr->Type(), KindObject);
  EXPECT_EQ(arr->Count(), 0);
  EXPECT_FALSE(arr->LoadFromMsgPack(Hex("90"), false));
  EXPECT_EQ(arr->Type(), KindArray);
  // Nil, true and false make the node itself that kind.
  EXPECT_FALSE(arr->LoadFromMsgPack(Hex("c3"), false));
  EXPECT_EQ(arr->Type(), KindTrue);
  // The caller holds this very node, so the load changes it in place and it stays writable, unlike
  // a node shared between trees.
  EXPECT_FALSE(arr->ReadOnly());
  // Inside a tree they are the shared nodes.
  EXPECT_EQ(Load(Hex("91 c0"))->ValueByIndex(0), NullValue());

  // Bytes after the first value are not examined.
  EXPECT_EQ(Load(Hex("01 c1 c1"))->Int(), 1);
  // Kept in a named string that outlives r, because r.rest is read after the call.
  const std::string two = Hex("92 01 02 ff");
  MsgPackValueResult r = parseMsgPackValue(two, nullptr, false);
  EXPECT_EQ(r.value->Count(), 2);
  EXPECT_EQ(ToHex(r.rest), "ff");
  EXPECT_FALSE(Load("")->Count());  // empty input: cleared, no error
}

TEST(MsgPackTest, ExtensionsAndSpecialValues) {
  // An extension's payload holds the type byte first and the data after it. BinExtType gives that
  // first byte and Binary only the data, so d4 05 01 yields 5 and "\x01".
  ValueRef n = Load(Hex("d4 05 01"));
  EXPECT_EQ(n->Type(), KindExt);
  EXPECT_EQ(n->BinExtType(), 5);
  EXPECT_EQ(n->Binary(), "\x01");
  EXPECT_EQ(ToHex(Pack(n.get())), "d4 05 01");
  // The length written leaves out the type byte: 4 payload bytes give a length of 3. No fixed form
  // exists for 3, hence c7 03.
  EXPECT_EQ(ToHex(Pack(Bytes(KindExt, Hex("05 aa bb cc")).get())), "c7 03 05 aa bb cc");
  EXPECT_EQ(ToHex(Pack(Bytes(KindExt, "").get())), "c0");  // no type byte
  // An ext 8 of type -1 of another length than a timestamp's is no timestamp.
  n = Load(Hex("c7 05 ff 01 02 03 04 05"));
  EXPECT_EQ(n->Type(), KindExt);
  EXPECT_EQ(ToHex(n->payload().view()), "ff 01 02 03 04 05");

  EXPECT_EQ(ToHex(Pack(NaNValue())), "cb 7f f8 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(Pack(InfValue())), "cb 7f f0 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(Pack(Escaped("a\\n").get())), "a2 61 0a");  // written resolved
}

// Pins local time to 8 hours ahead of UTC; in a POSIX TZ value the sign is reversed, so CST-8 lies
// east. The day count of a root timestamp is in local time, so its expected value would otherwise
// vary with the machine. tzset makes the C library take up the new value.
class MsgPackTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

// Whole seconds that fit in 32 bits take d6. Other instants from 1970 on take d7, with nanoseconds
// above 34 bits of seconds: 1'500'000'000 is 1 s and 500'000'000 ns, and 500'000'000 * 4 =
// 0x77359400 fills the upper word. Earlier instants take the 12-byte form with nanoseconds kept
// non-negative, so -1 becomes second -1 plus 999'999'999 ns (3b 9a c9 ff).
TEST_F(MsgPackTimeTest, TimestampsReadAndWriteInTheirThreeForms) {
  struct Case {
    int64_t nanos;
    std::string bytes;
  } cases[] = {
      {0, "d6 ff 00 00 00 00"},
      {1'500'000'000, "d7 ff 77 35 94 00 00 00 00 01"},
      {int64_t{4294967295} * 1'000'000'000, "d6 ff ff ff ff ff"},  // 2106-02-07
      {int64_t{4294967296} * 1'000'000'000, "d7 ff 00 00 00 01 00 00 00 00"},
      // The latest instant a node holds still has seconds below 2^34.
      {std::numeric_limits<int64_t>::max(), "d7 ff cb cb 5f fe 25 c1 7d 04"},
      {std::numeric_limits<int64_t>::min(), "c7 0c ff 08 a7 f2 00 ff ff ff fd da 3e 82 fb"},
      {-1, "c7 0c ff 3b 9a c9 ff ff ff ff ff ff ff ff ff"},
  };
  for (const Case& c : cases) {
    // The object is needed for the round trip: read at the root, a timestamp would become a double
    // and lose its kind.
    ValueRef obj = NewValue(KindObject);
    obj->SetKeyValue("t", DateTimeNanos(c.nanos));
    EXPECT_EQ(ToHex(Pack(obj->ValueByName("t"))), c.bytes);
    // Nested, the timestamp reads back as a date-time.
    ValueRef back = Load(Pack(obj.get()));
    ASSERT_EQ(back->ValueByName("t")->Type(), KindDateTime) << c.bytes;
    // simpleV holds the nanoseconds as raw unsigned bits; the cast brings back the sign for
    // instants before 1970.
    EXPECT_EQ(static_cast<int64_t>(back->ValueByName("t")->simpleV()), c.nanos);
  }
  // Nanoseconds of a second or more carry into the seconds.
  ValueRef n = Load(Hex("91 d7 ff ee 6b 28 14 00 00 00 01"));
  // The upper word ee6b2814 is 4'000'000'020, and a quarter of it gives 1'000'000'005 ns. With 1 s
  // from the low 34 bits that makes 2'000'000'005.
  EXPECT_EQ(static_cast<int64_t>(n->ValueByIndex(0)->simpleV()), 2'000'000'005);
  // The 96-bit form.
  n = Load(Hex("91 c7 0c ff 00 00 00 00 00 00 00 00 00 00 00 01"));
  EXPECT_EQ(static_cast<int64_t>(n->ValueByIndex(0)->simpleV()), 1'000'000'000);
  // An ext 8 (or 16, 32) carries the 32- and 64-bit forms as well, nested
  // or at the root; writing and reading again gives the same tree.
  struct Ext8 {
    std::string bytes;
    int64_t nanos;
  } ext8[] = {
      {"c7 04 ff 00 00 00 05", 5'000'000'000},
      {"c7 08 ff 00 00 00 04 00 00 00 05", 5'000'000'001},
      {"c7 0c ff 00 00 00 01 00 00 00 00 00 00 00 05", 5'000'000'001},
      {"c8 00 04 ff 00 00 00 05", 5'000'000'000},
      {"c9 00 00 00 08 ff 00 00 00 04 00 00 00 05", 5'000'000'001},
  };
  for (const Ext8& e : ext8) {
    n = Load(Hex("91 " + e.bytes));
    ASSERT_EQ(n->ValueByIndex(0)->Type(), KindDateTime) << e.bytes;
    EXPECT_EQ(static_cast<int64_t>(n->ValueByIndex(0)->simpleV()), e.nanos) << e.bytes;
    // The output is compared with a second round and not with the input, because the writer picks
    // its own smallest form: c7 04 ff 00 00 00 05 goes back out as d6 ff 00 00 00 05.
    const std::string once = Pack(n.get());
    EXPECT_EQ(Pack(Load(once).get()), once) << e.bytes;
    ValueRef root = Load(Hex(e.bytes));
    EXPECT_EQ(root->Type(), KindDouble) << e.bytes;
    EXPECT_EQ(Pack(Load(Pack(root.get())).get()), Pack(root.get())) << e.bytes;
  }

  // At the root a timestamp is a day count.
  n = Load(Hex("d6 ff 00 00 00 00"));
  EXPECT_EQ(n->Type(), KindDouble);
  EXPECT_DOUBLE_EQ(n->Double(), zubcommonlib::Time2DelphiTime(rt::Time::Unix(0, 0)));
  // Unix time 0 is day 25569 of the Delphi count, and the fixture's zone adds 8 of 24 hours.
  EXPECT_DOUBLE_EQ(n->Double(), 25569 + 8.0 / 24);
}

// Texts are compared whole, so a change of wording in the reader must be made here too. In the
// truncation texts totalen is the declared length and realLen the bytes left. For an extension
// realLen also counts the type byte: c7 05 01 61 declares 5 and has 2 left, 01 and 61. A
// non-string key gives one text as the first key and another as a later one.
TEST(MsgPackTest, ErrorsCarryTheirTexts) {
  struct Case {
    std::string bytes;
    std::string err;
  } cases[] = {
      {"81", "msgpack: readCode Error"},
      {"dd ff ff ff ff 01", "msgpack: readCode Error"},  // no room reserved for 2^32 elements
      {"cd 01", "msgpack: parse integer error"},
      {"cb 00", "msgpack: parse integer error"},
      {"dc 00", "msgpack: parse integer error"},
      {"c5 00", "msgpack: parse integer error"},
      {"c8 00", "msgpack: parse integer error"},
      {"d9", "msgpack: parse Object length Error"},
      {"81 d9", "msgpack: parse Object length Error"},
      {"de 00", "msgpack: parse Object length Error"},
      {"82 a1 61 01 01 02", "msgpack: parse Object length Error"},
      {"a5 61 62", "msgpack: string data truncated,totalen=5,realLen=2"},
      {"81 a5 61", "msgpack: string data truncated,totalen=5,realLen=1"},
      {"c4 05 61 62", "msgpack: binay data truncated,totalen=5,realLen=2"},
      {"c7 05 01 61", "msgpack: binay data truncated,totalen=5,realLen=2"},
      {"d4", "msgpack: binay data truncated,totalen=1,realLen=0"},
      {"81 01 02", "currently only string can be a map key"},
      {"c1", "msgpack: invalidate msgpack code"},
      {"91 c1", "msgpack: invalidate msgpack code"},
  };
  for (const Case& c : cases) {
    rt::Error err;
    Load(Hex(c.bytes), &err);
    EXPECT_EQ(err.Message(), c.err) << c.bytes;
  }

  // Empty input is an error here, while LoadFromMsgPack accepts it and leaves an empty node.
  EXPECT_EQ(parseMsgPackValue("", nullptr, false).err.Message(), "msgpack: readCode Error");
  EXPECT_EQ(parseLen(MsgPackCode(0x01), "").err.Message(), "msgpack: invalidate msgpack code");
  EXPECT_EQ(parseLen(MsgPackCode(0xda), Hex("01")).err.Message(), "msgpack: parse integer error");
  EXPECT_EQ(parseExtLen(MsgPackCode(0xc0), "").err.Message(),
            "msgpack: invalid code=c0 decoding ext length");
  EXPECT_EQ(parseString(MsgPackCode(0xd9), "").err.Message(), "msgpack: parse Object length Error");
  // The bytes that follow a c8 code: 01 00 is the length 256, and 07 must be left unread in rest.
  const std::string header = Hex("01 00 07");
  const MsgPackLenResult ext = parseExtLen(MsgPackCode(0xc8), header);
  EXPECT_EQ(ext.len, 256u);
  EXPECT_EQ(ToHex(ext.rest), "07");
}

TEST(MsgPackTest, FailuresKeepTheRootsMembersAndDropPartialOnes) {
  rt::Error err;
  // The header promises three elements and the third is an invalid code, so the two already read
  // stay in the root.
  ValueRef n = Load(Hex("93 01 02 c1"), &err);
  EXPECT_TRUE(err);
  EXPECT_EQ(n->Count(), 2);
  n = Load(Hex("92 01 92 02 c1"), &err);
  EXPECT_TRUE(err);
  ASSERT_EQ(n->Count(), 1);  // the nested array that failed is dropped
  EXPECT_EQ(n->IntByIndex(0, 0), 1);
  // There is no caller's node to keep members in, so a failure returns a null value and the
  // element already read is not handed out.
  EXPECT_TRUE(parseMsgPackValue(Hex("92 01 c1"), nullptr, false).value == nullptr);
}

TEST(MsgPackTest, NestingIsBounded) {
  // Each 0x91 opens an array of one element, so this is exactly kMaxMsgPackDepth arrays around the
  // integer 1. One more in front crosses the limit.
  std::string ok(kMaxMsgPackDepth, '\x91');
  ok += '\x01';
  rt::Error err;
  Load(ok, &err);
  EXPECT_FALSE(err);
  Load(std::string(1, '\x91') + ok, &err);
  EXPECT_EQ(err.Message(), "msgpack: nesting too deep");
}

TEST(MsgPackTest, ShareFlagDecidesWhetherTextsReferIntoTheInput) {
  const std::string data = Hex("82 a1 73 a5 68 65 6c 6c 6f a1 62 c4 02 01 02");
  // True when the node's payload starts within the buffer of data, which shows whether the text
  // was referred to or copied.
  auto inside = [&data](const ZubValue* n) {
    const char* p = n->payload().data();
    return p >= data.data() && p < data.data() + data.size();
  };
  ValueRef shared = NewValue(KindObject);
  // With the flag true the payloads point into data, so data has to stay alive and unchanged as
  // long as the tree is used. It is declared before shared and therefore destroyed after it.
  ASSERT_FALSE(shared->LoadFromMsgPack(data, true));
  EXPECT_EQ(shared->StringByName("s", ""), "hello");
  EXPECT_TRUE(inside(shared->ValueByName("s")));
  EXPECT_TRUE(inside(shared->ValueByName("b")));
  ValueRef copied = NewValue(KindObject);
  ASSERT_FALSE(copied->LoadFromMsgPack(data, false));
  EXPECT_FALSE(inside(copied->ValueByName("s")));
  EXPECT_EQ(copied->ValueByName("b")->Binary(), Hex("01 02"));
}

TEST(MsgPackTest, ReloadingAPooledRootReusesItsSlab) {
  ValueRef src = NewValue(KindObject);
  src->SetKeyValue("list", ArrayOf(20));
  src->SetKeyString("s", "text");
  const std::string bytes = Pack(src.get());
  ValueRef root = NewCacheValue(KindObject);
  ValueCache* slab = root->ValueCache();
  ASSERT_FALSE(root->LoadFromMsgPack(bytes, false));
  // Taken after the first load, which may still grow the slab. The ten loads that follow need the
  // same room, so a load that did not reuse the earlier nodes' space would show up as a larger
  // capacity.
  const size_t capacity = slab->Capacity();
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(root->LoadFromMsgPack(bytes, false));
  EXPECT_EQ(slab->Capacity(), capacity);
  EXPECT_TRUE(Equal(root.get(), src.get()));
  // Comes last, after the final reads of both root and slab.
  FreeValue(root);
}

TEST(MsgPackTest, CodePredicates) {
  EXPECT_TRUE(MsgPackCode(0x7f).IsFixedNum());
  EXPECT_TRUE(MsgPackCode(0xe0).IsInt());
  EXPECT_FALSE(MsgPackCode(0xcb).IsInt());
  EXPECT_TRUE(MsgPackCode(0xde).IsMap());
  EXPECT_TRUE(MsgPackCode(0x9f).IsArray());
  EXPECT_TRUE(MsgPackCode(0xdb).IsStr());
  EXPECT_FALSE(MsgPackCode(0xdb).IsFixedStr());
  EXPECT_TRUE(MsgPackCode(0xc6).IsBin());
  EXPECT_TRUE(MsgPackCode(0xd8).IsExt());
  EXPECT_TRUE(MsgPackCode(0xc7).IsTime(0xff));
  EXPECT_TRUE(MsgPackCode(0xc9).IsTime(0xff));
  // A d4 extension carries a single data byte, and no timestamp form is that short. The codes c7
  // and c9 state their length separately, so they can hold one.
  EXPECT_FALSE(MsgPackCode(0xd4).IsTime(0xff));
}

}  // namespace
}  // namespace zubsvalue
