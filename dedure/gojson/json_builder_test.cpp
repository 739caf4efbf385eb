#include "dedure/gojson/json_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>

#include "dedure/strmap.h"
#include "rt/error.h"
#include "rt/fault.h"

namespace gojson {
namespace {

// The fault text raised by `fn`, or "" when it returns normally.
std::string FaultText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const rt::Fault& f) {
    return f.what();
  }
  return "";
}

TEST(JSONBuilderTest, AddObject) {
  JSONBuilder b;
  b.AddObject("a", 1, "b", "x\"y", 7, true, "t", 2.5);
  // The pair keyed by the number 7 is skipped without a stray comma.
  EXPECT_EQ(b.String(), R"({"a":1,"b":"x\"y","t":2.500000})");

  EXPECT_EQ(BuildJSONString(), "{}");
  EXPECT_EQ(BuildJSONString(7, 1, "a", nullptr), R"({"a":null})");
  rt::Args args{"k", "v"};
  EXPECT_EQ(BuildJSONString(args), R"({"k":"v"})");  // a list goes to the list overload
}

TEST(JSONBuilderTest, OddPairCountFaultsBeforeWriting) {
  JSONBuilder b;
  b.AddValues("a", 1);
  EXPECT_EQ(FaultText([&] { b.AddValues("x", 1, "y"); }), kOddPairsFault);
  EXPECT_EQ(FaultText([&] { b.AddObject(rt::Args{"x"}); }), kOddPairsFault);
  EXPECT_EQ(b.String(), R"("a":1)");
}

TEST(JSONBuilderTest, PiecesAndSeparators) {
  JSONBuilder b = NewJSONBuilder();
  b.ObjectBegin();
  b.AddValues("a", 1);
  b.Spliter();  // AddValues does not look at what the builder holds
  b.AddValues("b", 2, "c", rt::Any::U8(3));
  b.Add("k\"ey", false);  // keys are written as given
  b.ObjectEnd();
  EXPECT_EQ(b.String(), R"({"a":1,"b":2,"c":3"k"ey":false})");
}

TEST(JSONBuilderTest, WriteThroughCopyFaults) {
  JSONBuilder zero;
  JSONBuilder zero_copy = zero;
  zero_copy.ObjectBegin();  // a never-written builder may be copied

  JSONBuilder b;
  b.ObjectBegin();
  JSONBuilder copy = b;
  EXPECT_EQ(FaultText([&] { copy.AddValues("a", 1); }), dedure::kCopiedBuilderFault);
  EXPECT_EQ(copy.String(), "{");
  b.ObjectEnd();
  EXPECT_EQ(b.String(), "{}");
}

// An object whose own text form holds JSON-special characters.
class Named : public rt::Object {
 public:
  std::string String() const override { return "say \"hi\" \\ \n"; }
};

TEST(JSONBuilderTest, ToJSONValString) {
  setenv("TZ", "CST-8", 1);
  tzset();
  struct Case {
    const char* name;
    rt::Any value;
    std::string want;
  };
  const Case cases[] = {
      {"none", nullptr, "null"},
      {"int", -12, "-12"},
      {"int64 min", rt::Any::I64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint8", rt::Any::U8(255), "255"},
      {"uint64 max", rt::Any::U64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"float", 1.5, "1.500000"},
      {"float32", 0.25f, "0.250000"},
      {"bool", true, "true"},
      {"text", "a\t\"b\"\\", R"("a\t\"b\"\\")"},
      {"text invalid byte", "a\xff", "\"a\xEF\xBF\xBD\""},
      {"zero time", rt::Time(), "\"\""},
      {"time", rt::Time::Unix(0), "\"1970-01-01 08:00:00\""},
      {"duration", rt::Duration(std::chrono::milliseconds(1500)), "\"1.5s\""},
      {"list", rt::Any(rt::List{"a", 1}), "\"[a 1]\""},
      // Texts from a value's own text form are escaped like texts, so the
      // result stays valid JSON.
      {"object", rt::Any(std::make_shared<Named>()), R"("say \"hi\" \\ \n")"},
      {"error", rt::Error::New("bad \"x\""), R"("bad \"x\"")"},
      {"strmap", rt::Any(std::make_shared<dedure::StrMap>(dedure::StrMap{{"q", "\""}})),
       R"("map[q:\"]")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJSONValString(c.value), c.want) << c.name;
}

TEST(JSONBuilderTest, EscapeJsonStr) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"é", "é"},
      {"ÿ", "ÿ"},  // U+00FF, the last raw character
      {"Ā", "\\u0100"},
      {"中", "\\u4E2D"},
      {"😀", "\\uD83D\\uDE00"},
      {"\t\x01", "\\t\x01"},
      {"\"\\/", "\\\"\\\\/"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {"a\xff", "a\\uFFFD"},
      {"\xEF\xBF\xBD", "\\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJsonStr(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace gojson
