#include "zubsvalue/json_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZubCommonLib/fastnum.h"
#include "zubsvalue/json_writer.h"
#include "zubsvalue/slab.h"
#include "zubsvalue/test_trees.h"

namespace zubsvalue {
namespace {

std::string Json(const ZubValue* v) { return Value2Json(v, EscapeStyleUtf8, true); }

class JsonReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

// ---- Values ----

struct ValueCase {
  const char* text;
  ValueType kind;
  const char* json;  // compact form of the result
};

TEST_F(JsonReaderTest, ReadsNumbersAndSpecials) {
  const ValueCase cases[] = {
      {"123", KindInt, "123"},
      {" 123 ", KindInt, "123"},
      {"-42", KindInt, "-42"},
      {"007", KindInt, "7"},
      {"123456789012345678", KindInt, "123456789012345678"},
      {"-9223372036854775808", KindInt, "-9223372036854775808"},
      {"1234567890123456789", KindInt, "1234567890123456789"},
      // Integers beyond 64 bits are doubles (the writer prints 1e20 so).
      {"99999999999999999999", KindDouble, "100000000000000000000"},
      {"-9223372036854775809", KindDouble, "-9223372036854775808"},
      {"9223372036854775808", KindDouble, "9223372036854775808"},
      {"+5", KindInt, "0"},
      {"1-2", KindInt, "0"},
      {"--1", KindInt, "0"},
      {"1.5", KindDouble, "1.5"},
      {"1e5", KindDouble, "100000"},
      {"1E+2", KindDouble, "100"},
      {"-2.5e-3", KindDouble, "-0.0025"},
      {"1.", KindDouble, "0"},
      {".5", KindDouble, "0"},
      {"1.5.2", KindDouble, "0"},
      {"e", KindDouble, "0"},
      {"nan", KindNaN, "NaN"},
      {"NaN", KindNaN, "NaN"},
      {"NAN", KindNaN, "NaN"},
      {"+nan", KindNaN, "NaN"},
      {"inf", KindInf, "+Inf"},
      {"Inf", KindInf, "+Inf"},
      {"-inf", KindInf, "+Inf"},
      {"+INF", KindInf, "+Inf"},
      {"true", KindTrue, "true"},
      {"false", KindFalse, "false"},
      {"null", KindNull, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool slab : {false, true}) {
      auto [v, err] = NewValueFromJson(c.text, slab, false);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(v->Type(), c.kind);
      EXPECT_EQ(Json(v.get()), c.json);
      // Literals and specials are the shared nodes, numbers new nodes.
      EXPECT_EQ(v->ReadOnly(), IsSharedKind(c.kind));
      FreeValue(v);
    }
  }
}

// The writers print doubles without an exponent, so a large one comes back
// as a long integer run: it must read as the same double, not as 0.
TEST_F(JsonReaderTest, LargeDoublesRoundTripThroughTheWriter) {
  for (double d : {1e22, 1.23e67, -1e28, 123e45, 1e300, 0x1p64}) {
    SCOPED_TRACE(d);
    ValueRef node = NewValue(KindDouble);
    node->SetDouble(d);
    const std::string text = Json(node.get());
    ASSERT_EQ(text.find_first_of(".eE"), std::string::npos) << text;
    for (bool slab : {false, true}) {
      auto [v, err] = NewValueFromJson(text, slab, false);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(v->Type(), KindDouble);
      EXPECT_EQ(v->Double(), d);
      FreeValue(v);
    }
    ValueRef filled = NewValue(KindString);
    ASSERT_FALSE(filled->LoadFromJson(text, false));
    EXPECT_EQ(filled->Type(), KindDouble);
    EXPECT_EQ(filled->Double(), d);
  }
}

// The reader's quick paths for short numbers must agree bit for bit with
// the general rules (ParseInt64 / StrToFloatDef of the whole run).
TEST_F(JsonReaderTest, NumbersAgreeWithTheGeneralParsers) {
  uint64_t state = 12345;
  auto next = [&state](uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  std::vector<std::string> runs;
  for (int i = 0; i < 4000; ++i) {
    std::string r;
    if (next(3) == 0) r += '-';
    const uint64_t int_digits = next(21);
    for (uint64_t d = 0; d < int_digits; ++d) r += static_cast<char>('0' + next(10));
    if (int_digits == 0) r += '0';
    if (next(3) != 0) {
      r += '.';
      const uint64_t frac_digits = next(21);
      for (uint64_t d = 0; d < frac_digits; ++d) r += static_cast<char>('0' + next(10));
    }
    if (next(8) == 0) r += "e" + std::to_string(static_cast<int>(next(40)) - 20);
    runs.push_back(r);
  }
  std::string text = "[";
  for (const auto& r : runs) text += r + ",";
  text.back() = ']';
  auto [arr, err] = NewValueFromJson(text, true, false);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(arr->Count(), static_cast<int64_t>(runs.size()));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i]);
    const ZubValue* v = arr->ValueByIndex(static_cast<int64_t>(i));
    if (runs[i].find_first_of(".eE") != std::string::npos) {
      ASSERT_EQ(v->Type(), KindDouble);
      EXPECT_EQ(v->simpleV(), std::bit_cast<uint64_t>(zubcommonlib::StrToFloatDef(runs[i], 0)));
      // An accepted number is the nearest double.
      double nearest = 0;
      if (!zubcommonlib::ParseFloat(runs[i]).err) {
        std::from_chars(runs[i].data(), runs[i].data() + runs[i].size(), nearest);
        EXPECT_EQ(v->simpleV(), std::bit_cast<uint64_t>(nearest));
      }
    } else if (int64_t want = 0; zubcommonlib::TryParseInt64(runs[i], &want)) {
      ASSERT_EQ(v->Type(), KindInt);
      EXPECT_EQ(static_cast<int64_t>(v->simpleV()), want);
    } else {  // beyond 64 bits
      ASSERT_EQ(v->Type(), KindDouble);
      EXPECT_EQ(v->simpleV(), std::bit_cast<uint64_t>(zubcommonlib::StrToFloatDef(runs[i], 0)));
    }
  }
  FreeValue(arr);
}

// Edge cases of the quick number path (digits read eight at a time, one
// exact multiplication or division): each text, alone and inside a longer
// document, reads as the nearest double, as std::from_chars finds it.
TEST_F(JsonReaderTest, DecimalsAtTheEdgesOfTheQuickPathAreNearest) {
  const char* const cases[] = {
      // 15, 16 and 17 significant digits, and 18 (mantissa beyond 2^53).
      "1234567890.12345", "1234567890.123456", "12345678901.234567", "123456789.012345678",
      "0.123456789012345", "9007199254740992.0", "9007199254740993.0", "9007199254740991e3",
      // Exponents at and beyond the exact powers of ten.
      "1e22", "1E+22", "1e23", "1.5e22", "9.999999999999999e22", "123e-22", "123e-24", "1e-22",
      "1e-23", "4.5e-21", "0.1e-21", "5e+0", "1e0022", "12.25e-3", "7e-0",
      // Subnormals, the extremes, and zeros with a sign.
      "4.9e-324", "5e-324", "2.2250738585072011e-308", "2.2250738585072014e-308",
      "1.7976931348623157e308", "-0.0", "-0e5", "-0.000e-3", "0e0", "-0.0e-30",
      // Where an approximate power of ten (one more rounding) is off by one.
      "0.3", "8.589973e9", "7.3177701707893310e+15", "3.0e-22", "9.8765432109876e-15",
      "-123456.78901234e-9", "1.0000000000000002", "0.30000000000000004"};
  for (const char* c : cases) {
    const std::string num = c;
    SCOPED_TRACE(num);
    double want = 0;
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), want);
    ASSERT_TRUE(ec == std::errc() && end == num.data() + num.size());
    const uint64_t want_bits = std::bit_cast<uint64_t>(want);
    // Alone (fewer than eight bytes may follow), inside an array and an
    // object with more text after it.
    for (const std::string& text :
         {num, "[" + num + "," + num + "]", "{\"k\":" + num + ",\"after\":\"12345678\"}"}) {
      SCOPED_TRACE(text);
      auto [v, err] = NewValueFromJson(text, true, false);
      ASSERT_FALSE(err) << err.Message();
      const ZubValue* d = v->Type() == KindDouble ? v.get() : v->ValueByIndex(0);
      ASSERT_NE(d, nullptr);
      ASSERT_EQ(d->Type(), KindDouble);
      EXPECT_EQ(d->simpleV(), want_bits);
      EXPECT_EQ(d->simpleV(), std::bit_cast<uint64_t>(zubcommonlib::StrToFloatDef(num, 1)));
      FreeValue(v);
    }
  }
}

TEST_F(JsonReaderTest, LiteralsNeedNoDelimiter) {
  auto [arr, err] = NewValueFromJson("[true,false,null,nan,-Inf,1]", false, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(Json(arr.get()), "[true,false,null,NaN,+Inf,1]");
  EXPECT_EQ(arr->ValueByIndex(0), TrueValue());
  // What follows a literal is left to the caller.
  const struct {
    const char* text;
    JsonErrType type;
    const char* context;
  } cases[] = {
      {"truex", JsonErrInvalid, "x"},
      {"[truex]", JsonErrComma, "x]"},
      {"Infinity", JsonErrInvalid, "inity"},
      {"[-Infinity]", JsonErrComma, "inity]"},
      {"nullnull", JsonErrInvalid, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [v, e] = NewValueFromJson(c.text, false, false);
    EXPECT_FALSE(v);
    const ErrorParseJson* pe = AsErrorParseJson(e);
    ASSERT_NE(pe, nullptr) << e.Message();
    EXPECT_EQ(pe->Type(), c.type);
    EXPECT_EQ(pe->Context(), c.context);
  }
}

TEST_F(JsonReaderTest, BadLiteralsAndNonValues) {
  for (const char* text : {"nul", "nope", "nAn", "tru", "fals", "t"}) {
    SCOPED_TRACE(text);
    auto [v, err] = NewValueFromJson(text, false, false);
    EXPECT_FALSE(v);
    EXPECT_TRUE(err == ErrInvalidJson());  // the one shared error value
    EXPECT_EQ(err.Message(), "无效的Json");
  }
  for (const char* text : {"-,", "]", "[1,]", "@", "\xEF\xBB\xBF{}", "-", "Nope"}) {
    SCOPED_TRACE(text);
    auto [v, err] = NewValueFromJson(text, false, false);
    EXPECT_FALSE(v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "无效的Json格式");
    EXPECT_EQ(AsErrorParseJson(err), nullptr);
  }
}

TEST_F(JsonReaderTest, DatesAreValuesNotKeys) {
  auto [v, err] = NewValueFromJson(
      R"j({"/Date(1700000000123)/":"/Date(1700000000123)/","b":"Date(1700000000999)",)j"
      R"j("c":"/Date(abc)/","d":"/Date(1700000000123+0800)/"})j",
      false, false);
  ASSERT_FALSE(err) << err.Message();
  ZubValue* a = v->ValueByIndex(0);
  EXPECT_EQ(v->KeyNameByIndex(0), "/Date(1700000000123)/");
  ASSERT_EQ(a->Type(), KindDateTime);
  EXPECT_EQ(static_cast<int64_t>(a->simpleV()), 1700000000LL * 1000000000);  // whole seconds
  EXPECT_EQ(v->ValueByName("b")->Type(), KindDateTime);
  EXPECT_EQ(v->ValueByName("b")->simpleV(), a->simpleV());
  EXPECT_EQ(v->ValueByName("c")->Type(), KindString);
  EXPECT_EQ(v->ValueByName("d")->Type(), KindDateTime);
}

// A date-time node holds 64-bit nanoseconds (years 1677 to 2262): a count
// beyond them stays the text it is rather than wrapping to another date.
TEST_F(JsonReaderTest, DatesBeyondTheNanosecondRangeStayTexts) {
  const struct {
    const char* text;
    ValueType kind;
  } cases[] = {
      {"/Date(9300000000000)/", KindString},  // 2264
      {"/Date(9223372037000)/", KindString},  // one second past the last
      {"Date(9300000000000)", KindString},
      {"/Date(9300000000000+0800)/", KindString},
      {"/Date(9223372036000)/", KindDateTime},  // the last whole second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string json = std::string("\"") + c.text + "\"";
    auto [v, err] = NewValueFromJson(json, false, false);
    ASSERT_FALSE(err) << err.Message();
    ValueRef filled = NewValue(KindObject);
    ASSERT_FALSE(filled->LoadFromJson(json, false));
    for (const ZubValue* node : {v.get(), filled.get()}) {
      EXPECT_EQ(node->Type(), c.kind);
      EXPECT_EQ(Json(node), json);  // written back as it was read
    }
  }
}

TEST_F(JsonReaderTest, ResolvesEscapesAndSurrogates) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"("\" \\ \/ \b \f \n \r \t")", "\" \\ / \b \f \n \r \t"},
      {R"("caf\u00E9 \u00e9")", "caf\xC3\xA9 \xC3\xA9"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D")", "\xEF\xBF\xBD"},
      {R"("\uD83Dx")", "\xEF\xBF\xBDx"},
      {R"("\uD83D\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\uDE00\uD83D\uDE00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\uD83D\uD83D\uDE00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"\\n\tafter\"", "\n\tafter"},  // a raw tab after an escape is kept
      {"\"\xE4\xB8\xAD\"", "\xE4\xB8\xAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool share : {false, true}) {
      auto [v, err] = NewValueFromJson(c.text, false, share);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(v->Type(), KindString);
      EXPECT_EQ(v->payload().view(), c.want);
    }
  }
  // Keys are unescaped the same way.
  auto [obj, err] = NewValueFromJson(R"({"a\u0062\n":1})", false, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(obj->KeyNameByIndex(0), "ab\n");
}

TEST_F(JsonReaderTest, BadEscapesAndControlBytes) {
  const struct {
    std::string text;
    JsonErrType type;
    std::string context;
  } cases[] = {
      {R"("a\ab")", JsonErrKeyStart, R"(a\ab")"},
      {R"("\v")", JsonErrKeyStart, R"(\v")"},
      {R"("\'")", JsonErrKeyStart, R"(\'")"},
      {R"("\U0001F600")", JsonErrKeyStart, R"(\U0001F600")"},
      {R"("\u12")", JsonErrKeyStart, R"(\u12")"},
      {R"("\u12G4")", JsonErrKeyStart, R"(\u12G4")"},
      {R"("\u1234)", JsonErrKeyStart, R"(\u1234)"},
      {"\"x\\", JsonErrKeyStart, "x\\"},
      {"\"a\tb\"", JsonErrInvalid, "\tb\""},  // before any backslash
      {"{\"k\x01\":1}", JsonErrInvalid, "\x01\":1}"},
      {"\"a\nb\\n\"", JsonErrInvalid, "\nb\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [v, err] = NewValueFromJson(c.text, false, false);
    EXPECT_FALSE(v);
    const ErrorParseJson* pe = AsErrorParseJson(err);
    ASSERT_NE(pe, nullptr) << err.Message();
    EXPECT_EQ(pe->Type(), c.type);
    EXPECT_EQ(pe->Context(), c.context);
  }
}

TEST_F(JsonReaderTest, KeepsDuplicateKeysInOrder) {
  auto [v, err] = NewValueFromJson(R"({"a":1,"b":2,"a":3})", true, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(Json(v.get()), R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(v->IntByName("a", 0), 1);
  FreeValue(v);
}

TEST_F(JsonReaderTest, ShareFlagDecidesWhereStringsLive) {
  const std::string text = R"({"plain":"abc","esc":"a\nb","long":")" + std::string(2000, 'x') +
                           R"("})";
  auto inside = [&](const ZubValue* n) {
    const char* d = n->payload().data();
    return d >= text.data() && d < text.data() + text.size();
  };
  auto [shared, e1] = NewValueFromJson(text, false, true);
  ASSERT_FALSE(e1);
  EXPECT_TRUE(inside(shared->ValueByName("plain")));
  EXPECT_TRUE(inside(shared->ValueByName("long")));
  EXPECT_FALSE(inside(shared->ValueByName("esc")));
  EXPECT_EQ(shared->StringByName("esc", ""), "a\nb");

  auto [copied, e2] = NewValueFromJson(text, true, false);
  ASSERT_FALSE(e2);
  for (const char* k : {"plain", "long", "esc"}) EXPECT_FALSE(inside(copied->ValueByName(k)));
  EXPECT_EQ(copied->StringByName("long", ""), std::string(2000, 'x'));
  FreeValue(copied);
}

TEST_F(JsonReaderTest, SlabTreesAndReleasedFailures) {
  auto [root, err] = NewValueFromJson(R"([{"a":[1,"x"]},2])", true, false);
  ASSERT_FALSE(err);
  EXPECT_NE(root->ValueCache(), nullptr);
  EXPECT_EQ(root->ValueByIndex(0)->ValueCache(), nullptr);  // only the root records the slab
  FreeValue(root);
  EXPECT_EQ(root->ValueCache(), nullptr);
  // A failing parse hands its slab back; many of them in a row stay sound.
  for (int i = 0; i < 50; ++i) {
    auto [v, e] = NewValueFromJson(R"({"a":[1,2,{"b":"c"}],"d":)", true, false);
    EXPECT_FALSE(v);
    EXPECT_TRUE(e);
  }
  auto [lit, e3] = NewValueFromJson(" true ", true, false);
  ASSERT_FALSE(e3);
  EXPECT_EQ(lit.get(), TrueValue());
}

// Trees parsed (pooled and not) and released on many threads while some of
// their nodes and texts live on in another thread: a record held elsewhere
// must never be handed out again, and the counts must stay exact.
TEST_F(JsonReaderTest, ParsesOnManyThreadsWithNodesHandedOn) {
  const std::string doc = R"({"id":"station-0001","pos":[31.25,121.5,12.125],"ok":true,)"
                          R"("tags":["a","b\u00e9"],"n":7})";
  std::mutex mu;
  std::vector<ValueRef> handed;  // guarded by mu
  auto worker = [&](int seed) {
    for (int i = 0; i < 300; ++i) {
      auto [root, err] = NewValueFromJson(doc, (i + seed) % 3 != 0, (i + seed) % 2 == 0);
      ASSERT_FALSE(err);
      ASSERT_EQ(root->StringByName("id", ""), "station-0001");
      if (i % 3 == 0) {
        std::lock_guard<std::mutex> lock(mu);
        handed.push_back(root->ValueByName("pos"));
        handed.push_back(root->ValueByName("tags"));
        if (handed.size() > 64) handed.erase(handed.begin(), handed.begin() + 32);
      }
      FreeValue(root);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  for (const ValueRef& v : handed) {
    if (v->Type() == KindArray && v->Count() == 3) {
      EXPECT_EQ(v->DoubleByIndex(2, 0), 12.125);
    } else {
      ASSERT_EQ(v->Count(), 2);
      EXPECT_EQ(v->StringByIndex(1, ""), "b\xC3\xA9");
    }
  }
}

TEST_F(JsonReaderTest, RefusesNestingBeyondTheBound) {
  auto nested = [](int levels, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += "1";
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  const std::string ok = nested(kMaxJsonDepth, "[", "]");
  auto [v, err] = NewValueFromJson(ok, true, false);
  ASSERT_FALSE(err) << err.Message();
  FreeValue(v);

  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    const std::string deep = nested(kMaxJsonDepth + 1, open, close);
    auto [bad, e] = NewValueFromJson(deep, true, false);
    EXPECT_FALSE(bad);
    const ErrorParseJson* pe = AsErrorParseJson(e);
    ASSERT_NE(pe, nullptr) << e.Message();
    EXPECT_EQ(pe->Type(), JsonErrTooDeep);
    EXPECT_EQ(pe->InvalidIndex(), 0);
    const size_t at = std::string(open).size() * kMaxJsonDepth;  // the bracket past the bound
    EXPECT_EQ(pe->Context(), deep.substr(at, 32));
    EXPECT_EQ(pe->Offset(), static_cast<int64_t>(at));
    EXPECT_EQ(e.Message(), "解析在数据" + deep.substr(at, 32) + "处发生错误：嵌套深度超过1000层");

    ValueRef node = NewValue(KindObject);
    EXPECT_EQ(node->LoadFromJson(deep, false).Message(), e.Message());
  }
}

// ---- Errors: one case per situation ----

struct ErrorCase {
  std::string text;
  JsonErrType type;
  std::string context;
};

TEST_F(JsonReaderTest, PositionedErrors) {
  const ErrorCase cases[] = {
      // Nothing where a value is due: empty context.
      {"", JsonErrObjectEnd, ""},
      {"   ", JsonErrObjectEnd, ""},
      {R"({"a": )", JsonErrObjectEnd, ""},
      {"[1, ", JsonErrObjectEnd, ""},
      // Only white space after "{".
      {"{   ", JsonErrObjectEnd, "   "},
      // A member not opening with a quotation mark: from the last blank.
      {"{x}", JsonErrKeyStart, "x}"},
      {"{  x}", JsonErrKeyStart, " x}"},
      {R"({"a":1,  x})", JsonErrKeyStart, " x}"},
      {R"({"a":1,})", JsonErrKeyStart, "}"},
      // Only white space after a comma in an object.
      {R"({"a":1,  )", JsonErrKeyStart, "  "},
      // A key or string without its closing quotation mark.
      {R"({"ab)", JsonErrKeyStart, "ab"},
      {R"(["abc)", JsonErrKeyStart, "abc"},
      // No colon after a key.
      {R"({"a" 1})", JsonErrColon, " 1}"},
      {R"({"a"1})", JsonErrColon, "1}"},
      // The text ends after a member's value.
      {R"({"a":1)", JsonErrObjectEnd, ""},
      {R"({"a":1  )", JsonErrObjectEnd, "  "},
      // A member's value followed by neither "," nor "}".
      {R"({"a":1;})", JsonErrComma, ";}"},
      {R"({"a":1  ;})", JsonErrComma, " ;}"},
      // Only white space after "[".
      {"[  ", JsonErrArrayEnd, "  "},
      // The text ends after an element.
      {"[1", JsonErrArrayEnd, ""},
      {"[1 ", JsonErrArrayEnd, " "},
      // An element followed by neither "," nor "]".
      {"[1;]", JsonErrComma, ";]"},
      {"[1  2]", JsonErrComma, " 2]"},
      // Text after the top value.
      {"{} x", JsonErrInvalid, " x"},
      {"{}x", JsonErrInvalid, "x"},
      {"1 2", JsonErrInvalid, " 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [v, err] = NewValueFromJson(c.text, true, false);
    EXPECT_FALSE(v);
    const ErrorParseJson* pe = AsErrorParseJson(err);
    ASSERT_NE(pe, nullptr) << err.Message();
    EXPECT_EQ(pe->Type(), c.type);
    EXPECT_EQ(pe->Context(), c.context);
    EXPECT_EQ(err.Message(), "解析在数据" + c.context + "处发生错误：" + std::string(String(c.type)));
    EXPECT_EQ(err.Tag(), kErrorParseJsonTag);
  }
}

TEST_F(JsonReaderTest, ErrorTextsAndContextCut) {
  auto [v, err] = NewValueFromJson("", false, false);
  EXPECT_EQ(err.Message(), "解析在数据处发生错误：缺少对象的结束返回符}");
  const char* texts[] = {"缺少对象的结束返回符}",
                         "缺少数组结构的结束返回符]",
                         "缺少键值开始的\"",
                         "缺少键值结束的\"",
                         "缺少字符串开始\"",
                         "缺少字符串结束\"",
                         "缺少键值分隔符：",
                         "缺少值分隔符,",
                         "未知的错误",
                         "嵌套深度超过1000层"};
  for (int i = 0; i <= 9; ++i) EXPECT_EQ(String(static_cast<JsonErrType>(i)), texts[i]);
  EXPECT_EQ(String(static_cast<JsonErrType>(200)), "未知的错误");

  // The context shows 32 bytes at most, cut by bytes.
  const std::string forty(40, 'z');
  auto [v1, e1] = NewValueFromJson("{} " + forty, false, false);
  EXPECT_EQ(AsErrorParseJson(e1)->Context(), " " + std::string(31, 'z'));
  auto [v2, e2] = NewValueFromJson("{}" + std::string(10, 'z'), false, false);
  EXPECT_EQ(AsErrorParseJson(e2)->Context(), std::string(10, 'z'));
  auto [v3, e3] = NewValueFromJson("[1,2]" + std::string(31, 'a') + "\xE4\xB8\xAD", false, false);
  EXPECT_EQ(AsErrorParseJson(e3)->Context(), std::string(31, 'a') + "\xE4");
  // The error keeps its own copy of the input.
  std::string input = R"({"a":1;})";
  auto [v4, e4] = NewValueFromJson(input, false, false);
  input.assign(input.size(), '#');
  EXPECT_EQ(AsErrorParseJson(e4)->Context(), ";}");
  EXPECT_EQ(AsErrorParseJson(rt::Error::New("other")), nullptr);
}

// Offset is where the context begins in the whole input, so a log can point
// at the error without quoting the input.
TEST_F(JsonReaderTest, ErrorOffsetLocatesTheContext) {
  struct Case {
    std::string text;
    int64_t offset;
  } cases[] = {
      {R"({"a":1;})", 6},
      {"{} " + std::string(40, 'z'), 2},
      {R"({"id":"b","conf":{"pass" "x"}})", 24},
      {"[1,2;]", 4},
      {"{\"a\":[1,{\"b\":", 13},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto [v, err] = NewValueFromJson(c.text, false, false);
    const ErrorParseJson* pe = AsErrorParseJson(err);
    ASSERT_NE(pe, nullptr) << c.text;
    EXPECT_EQ(pe->Offset(), c.offset) << c.text;
    EXPECT_EQ(c.text.substr(static_cast<size_t>(pe->Offset()), pe->Context().size()), pe->Context())
        << c.text;
  }
  EXPECT_EQ(AsErrorParseJson(ErrorParseJson::Make(JsonErrComma, 0, "x"))->Offset(), -1);
}

TEST_F(JsonReaderTest, SkipWB) {
  EXPECT_EQ(skipWB("abc").index, 0u);
  EXPECT_EQ(skipWB(" abc").index, 0u);
  EXPECT_EQ(skipWB(" \t\r\nabc").index, 3u);
  EXPECT_EQ(skipWB(" \t\r\nabc").rest, "abc");
  EXPECT_EQ(skipWB("   ").index, 0u);
  EXPECT_EQ(skipWB("   ").rest, "");
  EXPECT_EQ(skipWB("\f\vabc").rest, "\f\vabc");  // not white space for JSON
}

// ---- Filling a node ----

TEST_F(JsonReaderTest, ParseJson2ValueFillsTheNodeItself) {
  using namespace zubsvalue::testing;
  ValueRef s = Str("old");
  auto r = parseJson2Value("5 rest", s.get(), false);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rest, " rest");
  EXPECT_EQ(s->Type(), KindInt);
  EXPECT_EQ(s->Int(), 5);

  ValueRef arr = Array({Int(1)});
  ASSERT_FALSE(parseJson2Value(R"({"a":1})", arr.get(), false).err);
  EXPECT_EQ(Json(arr.get()), R"({"a":1})");

  for (const auto& [text, kind] : {std::pair{"true", KindTrue}, std::pair{"nan", KindNaN},
                                   std::pair{"-Inf", KindInf}, std::pair{"null", KindNull}}) {
    ValueRef n = Int(3);
    ASSERT_FALSE(parseJson2Value(text, n.get(), false).err);
    EXPECT_EQ(n->Type(), kind);
    EXPECT_FALSE(n->ReadOnly());
  }
  ValueRef d = Int(3);
  ASSERT_FALSE(parseJson2Value(R"("/Date(1000)/")", d.get(), false).err);
  EXPECT_EQ(d->Type(), KindDateTime);
  EXPECT_EQ(static_cast<int64_t>(d->simpleV()), 1000LL * 1000000000);

  // An unreadable literal is a format error here.
  ValueRef t = Int(3);
  EXPECT_EQ(parseJson2Value("tru", t.get(), false).err.Message(), "无效的Json格式");

  // On an error the members read before the failing one stay.
  ValueRef o = NewValue(KindObject);
  auto bad = parseJson2Value(R"({"a":1,"b":[1,)", o.get(), false);
  EXPECT_TRUE(bad.err);
  EXPECT_EQ(Json(o.get()), R"({"a":1})");
  ValueRef a = NewValue(KindArray);
  EXPECT_TRUE(parseJson2Value("[1,2,{]", a.get(), false).err);
  EXPECT_EQ(Json(a.get()), "[1,2]");

  // The shared nodes stay as they are.
  EXPECT_FALSE(parseJson2Value("[1]", NullValue(), false).err);
  EXPECT_EQ(NullValue()->Type(), KindNull);
  EXPECT_EQ(NullValue()->Count(), 0);
}

}  // namespace
}  // namespace zubsvalue
