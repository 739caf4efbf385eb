#include "zubsvalue/bson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>

#include "zubsvalue/json_writer.h"
#include "zubsvalue/test_bytes.h"
#include "zubsvalue/test_trees.h"

namespace zubsvalue {
namespace {

using namespace zubsvalue::testing;

// ---- Building documents by hand ----

std::string Le32(int32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}
std::string Le64(int64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}
std::string LeDouble(double d) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &d, 8);
  return s;
}
// A string value: length with its closing zero, the bytes, the zero.
std::string BStr(std::string_view s) {
  return Le32(static_cast<int32_t>(s.size() + 1)) + std::string(s) + '\0';
}
std::string El(uint8_t type, std::string_view name, std::string_view value) {
  return std::string(1, static_cast<char>(type)) + std::string(name) + '\0' + std::string(value);
}
std::string Doc(std::initializer_list<std::string> elements) {
  std::string body;
  for (const std::string& e : elements) body += e;
  return Le32(static_cast<int32_t>(body.size() + 5)) + body + '\0';
}

ValueRef Load(std::string_view bytes, rt::Error* err = nullptr) {
  ValueRef n = NewValue(KindObject);
  rt::Error e = n->LoadFromBson(bytes, false);
  if (err != nullptr) *err = e;
  return n;
}

std::string Value2Text(const ZubValue* n) { return Value2Json(n, EscapeStyleUtf8, true); }

std::string ToBsonBytes(const ZubValue* n) {
  std::string out;
  return n->ToBson(out);
}

TEST(BsonTest, ElementsReadAsTheirNodesAndWriteBackTheSameBytes) {
  const std::string oid = Hex("01 02 03 04 05 06 07 08 09 0a 0b 0c");
  const std::string dec = std::string(15, '\x11') + '\x30';
  const std::string doc = Doc({
      El(0x10, "i32", Le32(-1)),
      El(0x12, "i64", Le64(int64_t{1} << 40)),
      El(0x01, "d", LeDouble(2.25)),
      El(0x02, "s", BStr("文本")),
      El(0x08, "t", "\x01"),
      El(0x08, "f", std::string(1, '\0')),
      El(0x0a, "n", ""),
      El(0x09, "dt", Le64(1234)),
      El(0x07, "oid", oid),
      El(0x13, "dec", dec),
      El(0x11, "ts", Le64(0x0000000500000007)),
      El(0x05, "u", Le32(16) + "\x04" + std::string(16, 'u')),
      El(0x03, "o", Doc({El(0x10, "x", Le32(1))})),
      El(0x04, "a", Doc({El(0x02, "0", BStr("a")), El(0x10, "1", Le32(2))})),
  });
  rt::Error err;
  ValueRef n = Load(doc, &err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n->IntByName("i32", 0), -1);
  EXPECT_EQ(n->IntByName("i64", 0), int64_t{1} << 40);
  EXPECT_EQ(n->ValueByName("d")->Type(), KindDouble);
  EXPECT_EQ(n->StringByName("s", ""), "文本");
  EXPECT_EQ(n->ValueByName("t")->Type(), KindTrue);
  EXPECT_FALSE(n->ValueByName("t")->ReadOnly());
  EXPECT_EQ(n->ValueByName("f")->Type(), KindFalse);
  EXPECT_EQ(n->ValueByName("n")->Type(), KindNull);
  EXPECT_EQ(static_cast<int64_t>(n->ValueByName("dt")->simpleV()), 1234000000);
  const ZubValue* v = n->ValueByName("oid");
  EXPECT_EQ(v->Type(), KindBinary);
  EXPECT_EQ(v->ExtType(), 7);
  EXPECT_EQ(v->Binary(), oid);
  EXPECT_EQ(n->ValueByName("dec")->ExtType(), 19);
  v = n->ValueByName("ts");
  EXPECT_EQ(v->Type(), KindInt);
  EXPECT_EQ(v->ExtType(), 17);
  EXPECT_EQ(v->Int(), 0x0000000500000007);
  v = n->ValueByName("u");
  EXPECT_EQ(v->Type(), KindExt);
  EXPECT_EQ(v->ExtType(), 5);
  EXPECT_EQ(v->payload().size(), 17u);  // subtype byte, then the data
  EXPECT_EQ(n->ValueByPath({"o", "x"})->Int(), 1);
  EXPECT_EQ(n->ValueByName("a")->Type(), KindArray);
  EXPECT_EQ(n->ValueByName("a")->IntByIndex(1, 0), 2);

  EXPECT_EQ(ToHex(ToBsonBytes(n.get())), ToHex(doc));
}

TEST(BsonTest, WriterPicksTypesAndFormsByNode) {
  struct Case {
    ValueRef node;
    std::string element;  // the element written under the name "k"
  } cases[] = {
      {Int(int64_t{1} << 31), El(0x12, "k", Le64(int64_t{1} << 31))},
      {Int(-(int64_t{1} << 31)), El(0x10, "k", Le32(std::numeric_limits<int32_t>::min()))},
      {Flt(1.5f), El(0x01, "k", LeDouble(1.5))},
      {DateTimeNanos(1'234'567'891), El(0x09, "k", Le64(1234))},
      {DateTimeNanos(-1'500'000), El(0x09, "k", Le64(-1))},  // toward zero
      {Escaped("a\\tb"), El(0x02, "k", BStr("a\tb"))},
      {Bytes(KindBinary, "ab"), El(0x05, "k", Le32(2) + std::string(1, '\0') + "ab")},
      {Bytes(KindExt, "\x07xy"), El(0x05, "k", Le32(3) + std::string(1, '\0') + "\x07xy")},
      // NaN and Inf as doubles; short ObjectIds padded; foreign markings
      // on a binary node do not change what is written.
      {NaNValue(), El(0x01, "k", LeDouble(std::numeric_limits<double>::quiet_NaN()))},
      {InfValue(), El(0x01, "k", LeDouble(std::numeric_limits<double>::infinity()))},
      {Bytes(KindBinary, "ab", 7), El(0x07, "k", "ab" + std::string(10, '\0'))},
      {Bytes(KindBinary, "ab", 17), El(0x05, "k", Le32(2) + std::string(1, '\0') + "ab")},
      {Bytes(KindExt, "", 5), El(0x05, "k", Le32(0) + std::string(1, '\0'))},
  };
  for (const Case& c : cases) {
    ValueRef obj = NewValue(KindObject);
    obj->SetKeyValue("k", c.node);
    EXPECT_EQ(ToHex(ToBsonBytes(obj.get())), ToHex(Doc({c.element})));
    rt::Error err;
    Load(ToBsonBytes(obj.get()), &err);
    EXPECT_FALSE(err) << ToHex(c.element);
  }

  // A binary element of subtype 0 reads back as an extension node and is
  // then written the same.
  ValueRef obj = NewValue(KindObject);
  obj->SetKeyValue("k", Bytes(KindBinary, "ab"));
  const std::string once = ToBsonBytes(obj.get());
  EXPECT_EQ(ToBsonBytes(Load(once).get()), once);

  // Arrays name their elements by position; a name stops at a zero byte;
  // a scalar alone is its bare value bytes.
  ValueRef root = NewValue(KindObject);
  root->SetKeyValue(std::string_view("a\0b", 3), Array({Int(5), Str("x")}));
  EXPECT_EQ(ToHex(ToBsonBytes(root.get())),
            ToHex(Doc({El(0x04, "a", Doc({El(0x10, "0", Le32(5)), El(0x02, "1", BStr("x"))}))})));
  EXPECT_EQ(ToHex(ToBsonBytes(Int(5).get())), "05 00 00 00");
  EXPECT_EQ(ToHex(ToBsonBytes(Array({}).get())), "05 00 00 00 00");
}

TEST(BsonTest, DocumentsAndArraysByTheirNames) {
  // Array names are positions: 3 and 7 give two elements in data order;
  // 0, 1, 1 give two, the second holding the last value.
  ValueRef n = Load(
      Doc({El(0x04, "a", Doc({El(0x10, "3", Le32(3)), El(0x10, "7", Le32(7))})),
           El(0x04, "b",
              Doc({El(0x10, "0", Le32(0)), El(0x10, "1", Le32(1)), El(0x10, "1", Le32(9))}))}));
  EXPECT_EQ(Value2Text(n->ValueByName("a")), "[3,7]");
  EXPECT_EQ(Value2Text(n->ValueByName("b")), "[0,9]");

  // A repeated name keeps one entry with the last value.
  n = Load(Doc({El(0x10, "a", Le32(1)), El(0x10, "b", Le32(2)), El(0x02, "a", BStr("x"))}));
  ASSERT_EQ(n->Count(), 2);
  EXPECT_EQ(n->StringByName("a", ""), "x");

  // The data after the declared length is not examined; a closing zero
  // ends the document.
  EXPECT_EQ(Load(Doc({El(0x10, "a", Le32(1))}) + "garbage")->IntByName("a", 0), 1);

  // Types without a node are skipped by their size, leaving null.
  n = Load(Doc({El(0x0b, "re", std::string("ab\0i\0", 5)),
                El(0x0c, "dbp", BStr("ns") + std::string(12, 'p')), El(0x0d, "js", BStr("f()")),
                El(0x0e, "sym", BStr("s")),
                El(0x0f, "cws", Le32(15) + BStr("f") + Le32(5) + std::string(1, '\0')),
                El(0x06, "u", ""), El(0x7f, "max", ""), El(0xff, "min", ""),
                El(0x10, "after", Le32(42))}));
  EXPECT_EQ(n->Count(), 9);
  EXPECT_EQ(n->ValueByName("re")->Type(), KindNull);
  EXPECT_EQ(n->ValueByName("cws")->Type(), KindNull);
  EXPECT_EQ(n->IntByName("after", 0), 42);

  // Old binary (subtype 2): the bytes after the inner length.
  n = Load(Doc({El(0x05, "o", Le32(6) + "\x02" + Le32(2) + "ab")}));
  EXPECT_EQ(n->ValueByName("o")->Type(), KindBinary);
  EXPECT_EQ(n->ValueByName("o")->Binary(), "ab");
  // A boolean byte other than 1 is false.
  EXPECT_EQ(Load(Doc({El(0x08, "b", "\x02")}))->ValueByName("b")->Type(), KindFalse);
}

TEST(BsonTest, ErrorsCarryTheirTexts) {
  const std::string kSize = "BSONDocument size invalidate";
  const std::string kFormat = "invalidate bson format";
  const std::string kIndex = "invalidate bson Array index";
  std::string deep = Doc({El(0x10, "x", Le32(1))});
  for (int i = 0; i < kMaxBsonDepth; ++i) deep = Doc({El(0x03, "d", deep)});
  struct Case {
    std::string bytes;
    std::string err;
  } cases[] = {
      {Hex("05 00 00 00"), kSize},
      {Hex("10 00 00 00 00"), kSize},                        // longer than the data
      {Hex("04 00 00 00 00"), kSize},                        // shorter than a document
      {Doc({El(0x03, "o", Hex("09 00 00 00 00"))}), kSize},  // past its parent
      {Doc({El(0x04, "a", Hex("03 00"))}), kSize},           // an array under 4 bytes
      {Hex("07 00 00 00 10 61 62"), kFormat},                // a name without its zero
      {Hex("08 00 00 00 10 61 62 00"), kFormat},             // a value cut short
      {Doc({El(0x02, "s", Le32(0))}), kFormat},
      {Doc({El(0x02, "s", Le32(10) + "ab")}), kFormat},
      {Doc({El(0x05, "o", Le32(6) + "\x02" + Le32(9) + "ab")}), kFormat},
      {Doc({El(0x05, "b", Le32(9) + "\x00" + "ab")}), kFormat},
      {Doc({El(0x07, "oid", "short")}), kFormat},
      {Doc({El(0x14, "x", "")}), kFormat},  // no such element type
      {Doc({El(0x0b, "re", "ab")}), kFormat},
      {Doc({El(0x04, "a", Doc({El(0x10, "x", Le32(1))}))}), kIndex},
      {Doc({El(0x04, "a", Doc({El(0x10, "-1", Le32(1))}))}), kIndex},
      {deep, kFormat},
  };
  for (const Case& c : cases) {
    rt::Error err;
    Load(c.bytes, &err);
    EXPECT_EQ(err.Message(), c.err) << ToHex(c.bytes);
  }
  rt::Error err;
  Load("", &err);
  EXPECT_FALSE(err);

  // The members read before the failure stay.
  ValueRef n = Load(Doc({El(0x10, "a", Le32(1)), El(0x02, "s", Le32(0))}), &err);
  EXPECT_EQ(err.Message(), kFormat);
  EXPECT_EQ(n->IntByName("a", 0), 1);
}

TEST(BsonTest, ShareFlagDecidesWhetherTextsReferIntoTheInput) {
  const std::string data =
      Doc({El(0x02, "s", BStr("hello")), El(0x07, "id", std::string(12, 'i'))});
  auto inside = [&data](const ZubValue* n) {
    const char* p = n->payload().data();
    return p >= data.data() && p < data.data() + data.size();
  };
  ValueRef shared = NewValue(KindObject);
  ASSERT_FALSE(shared->LoadFromBson(data, true));
  EXPECT_TRUE(inside(shared->ValueByName("s")));
  EXPECT_TRUE(inside(shared->ValueByName("id")));
  ValueRef copied = NewValue(KindObject);
  ASSERT_FALSE(copied->LoadFromBson(data, false));
  EXPECT_FALSE(inside(copied->ValueByName("s")));
  EXPECT_EQ(copied->StringByName("s", ""), "hello");
}

}  // namespace
}  // namespace zubsvalue
