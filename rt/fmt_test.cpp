/*
 * Checks the formatter by comparing its output with exact expected texts. Most tests hand a table
 * of formats, arguments and results to one shared helper, which calls Format for each row. The
 * tests for Sprint, ToString, Errorf, times and durations compare single calls directly. A small
 * test object, which can be told to throw, stands in for runtime objects. The last test runs
 * pseudo-random formats against fixed argument lists, then checks the lengths of very long
 * results.
 */
#include "rt/fmt.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <stdexcept>

namespace rt {
namespace {

// One row of a table. The expected text is a std::string so that a row can also use a value
// computed at run time, such as an object's address.
struct Case {
  const char* format;
  Args args;
  std::string want;
};

// Uses EXPECT_EQ, so a mismatch doesn't stop the remaining rows. A failure is reported at the line
// in this helper, not at the row, which is why the format text is added to the message.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Format(c.format, c.args), c.want) << "format: " << c.format;
  }
}

TEST(FmtTest, Integers) {
  // The magnitude of this value, 9223372036854775808, doesn't fit in int64_t, so negating it as a
  // signed number would overflow.
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // A sign takes up width: %+05d of 42 gives +0042, five characters. Hexadecimal of a negative
  // number is sign and magnitude, so an 8-bit -1 gives -1 and not ff. Precision 0 prints the value
  // 0 as no digits at all. Values that aren't valid characters give the three bytes EF BF BD, the
  // UTF-8 form of U+FFFD.
  RunTable({
      {"%d", {12345}, "12345"},
      {"%v", {-12345}, "-12345"},
      {"%d", {kMin}, "-9223372036854775808"},
      {"%d", {Any::U64(UINT64_MAX)}, "18446744073709551615"},
      {"%v|%v|%v", {Any::I8(-8), Any::U16(65535), Any::I32(-7)}, "-8|65535|-7"},
      {"%.4d", {7}, "0007"},
      {"%02d", {5}, "05"},
      {"%05d", {-42}, "-0042"},
      {"%+05d", {42}, "+0042"},
      {"%5d|%-5d|", {42, 42}, "   42|42   |"},
      {"%6.3d|%-6.3d|", {7, -7}, "   007|-007  |"},
      {"%010.3d", {7}, "       007"},  // precision wins over the zero flag
      {"%-05d|", {3}, "3    |"},
      {"%.0d|%3.0d|", {0, 0}, "|   |"},
      {"%+d|% d|% d", {5, 5, -5}, "+5| 5|-5"},
      {"%x|%X|%#x|%#X", {255, 255, 255, 255}, "ff|FF|0xff|0XFF"},
      {"%x|%x", {-255, Any::I8(-1)}, "-ff|-1"},
      {"%#08x", {255}, "0x000000ff"},  // the zero padding counts digits only
      {"%o|%#o|%O|%#o", {8, 8, 8, 0}, "10|010|0o10|0"},
      {"%b|%#b", {5, 5}, "101|0b101"},
      {"%c|%c|%c", {0x4E2D, 65, -1}, "中|A|\xEF\xBF\xBD"},
      {"%3c|", {'x' + 0}, "  x|"},
      {"%q|%q|%q|%+q", {0x4E2D, 39, 34, 0x4E2D}, "'中'|'\\''|'\"'|'\\u4e2d'"},
      {"%q|%q", {10, 0x110000}, "'\\n'|'\xEF\xBF\xBD'"},
      {"%U|%#U|%U|%.6U", {0x4E2D, 0x4E2D, 1, 0x41}, "U+4E2D|U+4E2D '中'|U+0001|U+000041"},
      {"%#v|%#v", {Any::U32(255), 255}, "0xff|255"},
  });
}

TEST(FmtTest, FloatDefaultFormIsShortest) {
  // The rows around 1e6 and 0.0001 pin the switch to exponent form. In FormatFloat's shortest 'g'
  // form, 100000 has exponent 5, below the limit of 6, and stays fixed, while 1e6 has exponent 6
  // and becomes 1e+06. At the low end, 0.0001 has exponent -4 and stays fixed, while 0.00001 has
  // -5 and becomes 1e-05.
  RunTable({
      {"%v", {1e21}, "1e+21"},
      {"%v", {1234567.0}, "1.234567e+06"},
      {"%v", {123456789.0}, "1.23456789e+08"},
      {"%v", {1e6}, "1e+06"},
      {"%v", {100000.0}, "100000"},
      {"%v", {123456.7}, "123456.7"},
      {"%v", {0.0001}, "0.0001"},
      {"%v", {0.00001}, "1e-05"},
      {"%v", {3.5}, "3.5"},
      {"%v", {1.0}, "1"},
      {"%v", {0.0}, "0"},
      {"%v", {-0.0}, "-0"},
      {"%v", {0.1 + 0.2}, "0.30000000000000004"},
      {"%v", {1e100}, "1e+100"},
      {"%v", {5e-324}, "5e-324"},
      {"%v", {0.1f}, "0.1"},  // float32 digits, not those of the widened double
      {"%v", {16777216.0f}, "1.6777216e+07"},
      {"%v", {3.4e38f}, "3.4e+38"},
      {"%+v|% v", {3.5, 3.5}, "3.5| 3.5"},
      {"%6v|%-6v|", {1.5, 1.5}, "   1.5|1.5   |"},
  });
}

// Without a precision, %g prints the shortest digits, so 1234567.0 keeps all seven, unlike C's
// default of six; %e and %f do default to six. For %b, 1.0 is 2^52 × 2^-52, hence
// 4503599627370496p-52, and zero has the subnormal exponent, -1022 - 52 = -1074. Infinities and
// not-a-number are padded with blanks even under the zero flag.
TEST(FmtTest, FloatVerbs) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  RunTable({
      {"%f|%.2f|%5.2f", {3.14159, 3.14159, 3.14159}, "3.141590|3.14| 3.14"},
      {"%05.1f|%05.1f", {3.14159, -3.14159}, "003.1|-03.1"},
      {"%+.1f|% .1f|%-8.2f|", {2.0, 2.0, 1.5}, "+2.0| 2.0|1.50    |"},
      {"%.0f|%.0f|%.1f", {2.5, 3.5, 0.25}, "2|4|0.2"},  // halves to even
      {"%F|%.3f|%.2f", {1.5, 1e-10, -0.0001}, "1.500000|0.000|-0.00"},
      {"%.1f", {1e20}, "100000000000000000000.0"},
      {"%e|%E|%.2e|%e",
       {1234.5678, 1234.5678, 0.0, 1e100},
       "1.234568e+03|1.234568E+03|0.00e+00|1.000000e+100"},
      {"%g|%g|%.3g|%.3g|%G",
       {1234567.0, 0.5, 1234.0, 100.0, 1e-7},
       "1.234567e+06|0.5|1.23e+03|100|1E-07"},
      {"%.10g|%.30g", {1e6, 0.1}, "1000000|0.100000000000000005551115123126"},
      {"%#g|%#g|%#g|%#g|%#.3g",
       {1.0, 0.0, 123456.0, 1234567.0, 1.0},
       "1.00000|0.00000|123456.|1.234567e+06|1.00"},
      {"%#.0f|%#.0e|%#.4e", {1.0, 1.0, 1.0}, "1.|1.e+00|1.0000e+00"},
      {"%b|%b|%b", {1.0, 1.0f, 0.0}, "4503599627370496p-52|8388608p-23|0p-1074"},
      {"%x|%X|%.2x|%x", {1.0, -10.0, 1.5, 0.0}, "0x1p+00|-0X1.4P+03|0x1.80p+00|0x0p+00"},
      {"%v|%v|%v|%f|%F", {kNaN, kInf, -kInf, kInf, -kInf}, "NaN|+Inf|-Inf|+Inf|-Inf"},
      {"%5.2f|%+f|% f|%05f|%-6v|",
       {kNaN, kNaN, kNaN, -kInf, kInf},
       "  NaN|+NaN| NaN| -Inf|+Inf  |"},
      {"%v", {std::nextafter(1.0, 2.0)}, "1.0000000000000002"},
  });
}

// Precision counts characters for %s and %q but bytes for %x, where %.1x of "hi" gives 68. For %q
// the cut comes before quoting, and the quotes count towards the width. Bytes that aren't valid
// UTF-8 are escaped one by one, so they stay readable in the result.
TEST(FmtTest, Texts) {
  RunTable({
      {"%s|%v", {"abc", "abc"}, "abc|abc"},
      {"%-5s|%5s|", {"ab", "ab"}, "ab   |   ab|"},
      {"%5s|%-3s|", {"中", "中文"}, "    中|中文 |"},  // width counts characters
      {"%.2s|%.0s|%5.1s|", {"中文字", "abc", "abc"}, "中文||    a|"},
      {"%05s", {"ab"}, "000ab"},
      {"%x|%X|% x|%#x|%# x", {"hi", "hi", "hi", "hi", "hi"}, "6869|6869|68 69|0x6869|0x68 0x69"},
      {"%x|%4x|%.1x|%-6x|", {"", "", "hi", "\xff"}, "|    |68|ff    |"},
      {"%q", {"a\x01"}, "\"a\\x01\""},
      {"%q", {"\xff"}, "\"\\xff\""},
      {"%q", {"中"}, "\"中\""},
      {"%q", {"a\"b\\\n\t\r\x7f"}, "\"a\\\"b\\\\\\n\\t\\r\\x7f\""},
      {"%q|%q", {"\u00a0\u200b", "\U0001F600"}, "\"\\u00a0\\u200b\"|\"\U0001F600\""},
      {"%q", {"\xed\xa0\x80x\xe4\xb8"}, "\"\\xed\\xa0\\x80x\\xe4\\xb8\""},  // surrogate, cut rune
      {"%+q|%+q", {"中", "\U0001F600"}, "\"\\u4e2d\"|\"\\U0001f600\""},
      {"%#q|%#q", {"abc", "a\nb"}, "`abc`|\"a\\nb\""},
      {"%8q|%-8q|%.1q", {"ab", "ab", "中文"}, "    \"ab\"|\"ab\"    |\"中\""},
      {"%#v|%+v", {"abc", "abc"}, "\"abc\"|abc"},
  });
}

// The reported type follows the C++ argument: a plain 5 is int, 1u is uint and 1.5f is float32,
// while the sized integer comes from Any::I32.
TEST(FmtTest, BoolsNilAndTypes) {
  RunTable({
      {"%t|%v|%6t|%-6t|", {true, false, true, false}, "true|false|  true|false |"},
      {"%v|%T|%5v|", {nullptr, nullptr, nullptr}, "<nil>|<nil>|<nil>|"},
      {"%T|%T|%T|%T|%T|%T",
       {5, "x", Any::I32(1), 1.5f, List{}, Map{}},
       "int|string|int32|float32|[]interface {}|map[string]interface {}"},
      {"%T|%T|%-8T|", {Any::FromBytes("x"), true, 1u}, "[]uint8|bool|uint    |"},
  });
}

// A verb that doesn't fit still uses up its argument, so the following verbs stay in step. The
// verb is a whole character, not a byte, as the %中 row shows. None has no type part in its marker.
TEST(FmtTest, VerbThatDoesNotFitTheValue) {
  RunTable({
      {"%s", {5}, "%!s(int=5)"},
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%d|%s", {1.5, 0.1f}, "%!d(float64=1.5)|%!s(float32=0.1)"},
      {"%d|%x", {true, false}, "%!d(bool=true)|%!x(bool=false)"},
      {"%d|%s", {nullptr, nullptr}, "%!d(<nil>)|%!s(<nil>)"},
      {"%z|%!|%中", {1, 2, 3}, "%!z(int=1)|%!!(int=2)|%!中(int=3)"},
      {"%p|%p", {5, "s"}, "%!p(int=5)|%!p(string=s)"},
      {"%5s", {5}, "%!s(int=    5)"},  // the flags still apply to the value
  });
}

// A rejected width or precision taken from "*" uses up its argument, and the value after it still
// prints. A negative "*" width means left alignment, so -5 pads 42 on the right. In %[2]*[1]d the
// width 5 comes from the second argument and the value 12 from the first. The rows with explicit
// indexes expect no EXTRA marker, even where the argument is never printed.
TEST(FmtTest, MalformedFormatsGiveMarkers) {
  RunTable({
      {"%d", {}, "%!d(MISSING)"},
      {"%d %s", {1}, "1 %!s(MISSING)"},
      {"%d", {1, "a"}, "1%!(EXTRA string=a)"},
      {"x", {1, "a"}, "x%!(EXTRA int=1, string=a)"},
      {"x", {nullptr, List{1}}, "x%!(EXTRA <nil>, []interface {}=[1])"},
      {"%", {}, "%!(NOVERB)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%-+", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%.|%5.", {1, 2}, "%!|(int=1)%!.(int=    2)"},
      {"%%|%5%|%d%%", {7}, "%|%|7%"},
      {"%*d|%-*d|%*d|", {5, 42, 5, 42, -5, 42}, "   42|42   |42   |"},
      {"%.*f|%*.*f", {2, 3.14159, 6, 1, 3.14159}, "3.14|   3.1"},
      {"%*d", {"x", 5}, "%!(BADWIDTH)5"},
      {"%*d", {}, "%!(BADWIDTH)%!d(MISSING)"},
      {"%*d", {10000000, 5}, "%!(BADWIDTH)5"},
      {"%.*d", {"x", 5}, "%!(BADPREC)5"},
      {"%.*d", {-1, 42}, "%!(BADPREC)42"},
      {"%100000000d", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%[2]d %[1]d", {1, 2}, "2 1"},
      {"%[2]*[1]d|", {12, 5}, "   12|"},
      {"%[3]d|%[0]d|%[x]d|%[d", {1}, "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {"%.d|%.0x", {0, 0}, "|"},
  });
}

// Verb, flags and width apply to each element, and to map keys as well as values, so %d marks the
// text key "a". None inside a list prints plainly as <nil> under %d, whereas at the top level it
// gives a marker. Map entries are expected in key order, whatever order they were written in.
TEST(FmtTest, ListsMapsAndBytes) {
  const Any bytes = Any::FromBytes(std::string("\x01\x02\x03", 3));
  const Any hi = Any::FromBytes("hi");
  const Map m{{"b", 2}, {"a", 1}, {"c", List{nullptr}}};
  RunTable({
      {"%v", {List{"a", 1, nullptr}}, "[a 1 <nil>]"},
      {"%v|%v", {List{}, Map{}}, "[]|map[]"},
      {"%v", {List{List{1, 2.5}, Map{{"k", "v"}}, true}}, "[[1 2.5] map[k:v] true]"},
      {"%v", {m}, "map[a:1 b:2 c:[<nil>]]"},
      {"%d", {List{1, "a", nullptr}}, "[1 %!d(string=a) <nil>]"},
      {"%03d|%q", {List{1, 2}, List{"a", 1}}, "[001 002]|[\"a\" '\\x01']"},
      {"%d", {Map{{"a", 1}}}, "map[%!d(string=a):1]"},
      {"%v|%d|%s|%x|%X|%q", {bytes, bytes, hi, hi, hi, hi}, "[1 2 3]|[1 2 3]|hi|6869|6869|\"hi\""},
      {"%3v|%c|%f",
       {bytes, hi, bytes},
       "[  1   2   3]|[h i]|[%!f(uint8=1) %!f(uint8=2) %!f(uint8=3)]"},
      {"%#v|%.1s", {bytes, hi}, "[]byte{0x1, 0x2, 0x3}|h"},
      {"%v", {List{bytes}}, "[[1 2 3]]"},
  });
}

// A byte list doesn't count as text here: it prints as [120], the code of 'x', and gets a blank
// before it. One text among two neighbours is enough to drop the blank.
TEST(FmtTest, SprintPutsBlanksBetweenNonTexts) {
  EXPECT_EQ(Sprint("a", 1, 2), "a1 2");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, "a", 2), "1a2");
  EXPECT_EQ(Sprint(nullptr, 1.5, Any::FromBytes("x")), "<nil> 1.5 [120]");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(SprintArgs({List{1}, "x"}), "[1]x");
}

TEST(FmtTest, ToStringIsTheDefaultForm) {
  EXPECT_EQ(ToString(nullptr), "<nil>");
  // The value is printed as data, so a percent sign in it isn't read as a verb.
  EXPECT_EQ(ToString("a%d"), "a%d");
  EXPECT_EQ(ToString(1234567.0), "1.234567e+06");
  EXPECT_EQ(ToString(List{"a", 1, nullptr}), "[a 1 <nil>]");
  EXPECT_EQ(ToString(Error::New("boom")), "boom");
  EXPECT_EQ(Sprintf("%.4d|%q|%v", 7, "a\x01", Args{"a", 1, nullptr}),
            "0007|\"a\\x01\"|[a 1 <nil>]");
}

// Object with a fixed type name and text. When built with true, String() throws, which lets a test
// check that the formatter turns the exception into a marker.
class Thing : public Object {
 public:
  explicit Thing(bool fail) : fail_(fail) {}
  std::string TypeName() const override { return "*pkg.Thing"; }
  std::string String() const override {
    if (fail_) throw std::runtime_error("bad state");
    return "thing";
  }

 private:
  bool fail_;
};

TEST(FmtTest, ObjectsAndErrors) {
  auto thing = std::make_shared<Thing>(false);
  char addr[32];
  // The address differs from run to run, so the expected text is built here. PRIxPTR writes bare
  // digits, hence the explicit 0x, which the %#p row skips again with addr + 2.
  std::snprintf(addr, sizeof addr, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(thing.get()));
  // %x of an object encodes the bytes of its text: "thing" becomes 7468696e67. After an object
  // that throws, the rest of the format is still processed, as the trailing |1 shows.
  RunTable({
      {"%v|%s|%q|%7v|%x",
       {thing, thing, thing, thing, thing},
       "thing|thing|\"thing\"|  thing|7468696e67"},
      {"%#v|%T", {thing, thing}, "thing|*pkg.Thing"},
      {"%d", {thing}, "%!d(*pkg.Thing=thing)"},
      {"%p", {thing}, addr},
      {"%#p", {thing}, std::string(addr + 2)},
      {"%v|%T|%q",
       {Error::New("boom"), Error::New("x"), Error::New("a\"b")},
       "boom|error|\"a\\\"b\""},
      {"%v", {Error()}, "<nil>"},  // success is none
      {"%v|%d", {std::make_shared<Thing>(true), 1}, "%!v(PANIC=String method: bad state)|1"},
      {"%v", {List{thing, Error::New("e")}}, "[thing e]"},
  });
  EXPECT_EQ(Errorf("[%s]未注册创建方法", "x").Message(), "[x]未注册创建方法");
}

TEST(FmtTest, TimesAndDurations) {
  // POSIX zone texts count hours west of UTC, so CST-8 means eight hours east, +0800. Both calls
  // must come before the local time is built, since tzset is what loads the new value.
  setenv("TZ", "CST-8", 1);
  tzset();
  const Time t = Time::Date(2024, 1, 2, 3, 4, 5, 0, Zone::Local());
  EXPECT_EQ(Sprintf("%v", t), "2024-01-02 03:04:05 +0800 CST");
  EXPECT_EQ(Sprintf("%s|%-3v", t, t), t.String() + "|" + t.String());
  EXPECT_EQ(Sprintf("%d", t), "%!d(time.Time=" + t.String() + ")");

  const Duration d = 1500 * kMillisecond;
  EXPECT_EQ(Sprintf("%v|%s", d, d), DurationString(d) + "|" + DurationString(d));
  // The text verbs take the text form, the number verbs the nanoseconds.
  EXPECT_EQ(Sprintf("%d|%o", d, kMicrosecond), "1500000000|1750");
  // %x counts as a text verb for durations: it encodes the bytes of the duration's text, not the
  // number of nanoseconds, unlike %d and %o.
  EXPECT_EQ(Sprintf("%x", kMicrosecond), Sprintf("%x", DurationString(kMicrosecond)));
  // A duration is accepted as a "*" width and taken as its plain count, here 3.
  EXPECT_EQ(Sprintf("%*d|", Duration(3), 1), "  1|");
}

// Odd format texts over a small alphabet: every one must format without a
// crash or undefined behaviour (the sanitizer builds check the latter), and a
// text without '%' must come back as it is.
TEST(FmtTest, OddFormatsNeverFail) {
  // Strings rather than chars, because 中 takes three bytes. The last two entries are bytes that
  // aren't valid UTF-8 alone.
  const std::string alphabet[] = {"%", "-", "+", "#", " ", "0", "*",  "[",    "]",
                                  "1", "9", ".", "d", "v", "s", "q",  "x",    "g",
                                  "c", "U", "T", "p", "b", "!", "中", "\xff", "\xe4"};
  // The empty list brings out missing arguments and is the one set under which a format without
  // '%' can come back unchanged. The last set holds extreme integers, a huge float and a negative
  // duration.
  const Args arg_sets[] = {
      {},
      {1, -2},
      {"a\x01", 2.5, 0.1f},
      {nullptr, List{1, "b"}, Any::FromBytes("\xff"), Map{{"k", nullptr}}, true},
      {std::numeric_limits<int64_t>::min(), Any::U64(UINT64_MAX), -1e300, Duration(-5)},
  };
  // The fixed seed repeats the same sequence on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> len(1, 10);
  for (int n = 0; n < 20000; n++) {
    std::string format;
    for (int k = len(rng); k > 0; k--) format += alphabet[pick(rng)];
    for (const Args& args : arg_sets) {
      const std::string out = Format(format, args);
      // With arguments present, a format without verbs gets an EXTRA marker appended, so equality
      // is checked for the empty list alone. For the other combinations the call itself is the
      // test.
      if (format.find('%') == std::string::npos && args.empty()) {
        EXPECT_EQ(out, format);
      }
    }
  }
  // Large but allowed widths and precisions.
  EXPECT_EQ(Format("%1000000d", {1}).size(), 1000000u);
  // 1e308 has 309 digits before the point, then come the point and 1000 decimals.
  EXPECT_EQ(Format("%.1000f", {1e308}).size(), 309u + 1 + 1000);
  // One digit, the point, 400 decimals and the five characters of e-324.
  EXPECT_EQ(Format("%.400e", {5e-324}).size(), 1u + 1 + 400 + 5);
}

}  // namespace
}  // namespace rt
