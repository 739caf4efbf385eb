/*
 * Checks the byte builder through its public calls, comparing the resulting bytes, lengths and
 * thrown rt::Fault objects with values worked out by hand. Each test builds its own builders, so
 * the tests can run in any order, but steps within a test often continue from the content left by
 * the previous step. Two small helpers supply expected byte strings and pre-filled builders.
 * Faults stand for misuse such as a bad position, while bad Base64 text and file errors come back
 * as rt::Error values.
 */
#include "goutils/utils/bytes_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "rt/fault.h"

namespace {

// Builders are moved, never copied: a stale copy of a written builder
// cannot exist, so there is no run-time check for one.
static_assert(!std::is_copy_constructible_v<utils::BytesBuilder>);
static_assert(!std::is_copy_assignable_v<utils::BytesBuilder>);
// A throwing move would cost std::vector its guarantee that a failed growth leaves the elements
// intact, as they cannot be copied instead.
static_assert(std::is_nothrow_move_constructible_v<utils::BytesBuilder>);

// Appending one char at a time keeps zero bytes, which a plain C string literal would cut off; int
// elements let values such as 0xFF be listed without a narrowing error.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Returning by value works without a copy, and `b = Of(...)` in the tests below goes through move
// assignment.
utils::BytesBuilder Of(std::string_view s) {
  utils::BytesBuilder b;
  b.AppendStr(s);
  return b;
}

TEST(UtilsBytesBuilderTest, BufferLifecycle) {
  utils::BytesBuilder b;
  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.Cap(), 0);
  b.AppendStr("abc");
  EXPECT_EQ(b.String(), "abc");
  int cap = b.Cap();
  EXPECT_GE(cap, 3);
  EXPECT_EQ(b.StatusString(), "3/" + std::to_string(cap));
  b.Cleanup();
  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.Cap(), cap);
  b.Reset();
  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.Cap(), 0);

  // Grow: nothing when room is left, else 2 x capacity + n.
  b.Grow(10);
  // Capacity was 0 after Reset, so the new storage is 2 x 0 + 10.
  EXPECT_EQ(b.Cap(), 10);
  b.AppendStr("12345678");
  b.Grow(2);
  // 8 of 10 bytes are used, so a request for 2 just fits and nothing is reallocated.
  EXPECT_EQ(b.Cap(), 10);
  b.Grow(3);
  // 3 bytes no longer fit in the 2 free ones: 2 x 10 + 3 = 23. The content must survive the change
  // of storage.
  EXPECT_EQ(b.Cap(), 23);
  EXPECT_EQ(b.String(), "12345678");
  // Caught by hand because the message text is checked too; ADD_FAILURE covers the case where
  // nothing is thrown.
  try {
    b.Grow(-1);
    ADD_FAILURE() << "no fault";
  } catch (const rt::Fault& f) {
    EXPECT_STREQ(f.what(), "utils.BytesBuilder.Grow: negative count");
  }

  // Moves hand the content over; Clone and CopyFrom copy it.
  utils::BytesBuilder moved = std::move(b);
  EXPECT_EQ(moved.String(), "12345678");
  EXPECT_EQ(b.Len(), 0);  // NOLINT(bugprone-use-after-move): left empty by contract
  utils::BytesBuilder clone = moved.Clone();
  // Changing the clone must not show in `moved`, which proves that the two have separate storage.
  clone.AppendStr("!");
  EXPECT_EQ(moved.String(), "12345678");
  utils::BytesBuilder other = Of("zz");
  other.CopyFrom(clone);
  EXPECT_EQ(other.String(), "12345678!");
  EXPECT_EQ(moved.CloneBuf(), "12345678");

  // The moved-from builder is used again as an empty one. The target length is 2 + 3 = 5; the
  // second call needs only 1 byte and so changes nothing.
  b.CheckSize(2, 3);
  EXPECT_EQ(b.Bytes(), Bytes({0, 0, 0, 0, 0}));
  b.CheckSize(0, 1);
  EXPECT_EQ(b.Len(), 5);
}

TEST(UtilsBytesBuilderTest, TextAppends) {
  utils::BytesBuilder b;
  b.AppendLine("x");
  EXPECT_EQ(b.Bytes(), Bytes({'x', 0x0D, 0x0A}));

  b.Reset();
  b.AppendStrsWithSpliter(",", "a", "b", std::string("c"));
  EXPECT_EQ(b.String(), "a,b,c");
  // With no texts there is nothing to separate, so not even the separator is appended.
  b.AppendStrsWithSpliter(",");
  EXPECT_EQ(b.String(), "a,b,c");
  b.Reset();
  b.AppendStrsWithSpliter("|", std::vector<std::string>{"x", "y"}).AppendStrs("1", "2");
  EXPECT_EQ(b.String(), "x|y12");

  utils::BytesBuilder e;
  e.AppendIfNotEmpty(",");
  EXPECT_EQ(e.String(), "");
  e.AppendStr("a").AppendIfNotEmpty(",");
  EXPECT_EQ(e.String(), "a,");
  // The source is the builder itself, so its bytes have to stay readable even if the append moves
  // the buffer.
  e.AppendBuilder(e);
  EXPECT_EQ(e.String(), "a,a,");

  utils::BytesBuilder w;
  EXPECT_EQ(w.Write("ab"), 2);
  w.WriteByte(0xFF);
  EXPECT_EQ(w.WriteRune(U'中'), 3);
  // 0x110000 is one past the last Unicode code point, so the three bytes EF BF BD are written
  // instead.
  EXPECT_EQ(w.WriteRune(0x110000), 3);  // U+FFFD
  w.WriteBytes({1, 2});
  EXPECT_EQ(w.Bytes(), "ab\xFF中\xEF\xBF\xBD\x01\x02");

  utils::BytesBuilder f;
  // "42" has 2 bytes and the width is 5, so three filler bytes go in front.
  f.Appendf("%d-%s", 7, "x").Appendf_PrefixFixed(5, "0", "%d", 42);
  EXPECT_EQ(f.String(), "7-x00042");
}

TEST(UtilsBytesBuilderTest, WidthPadding) {
  struct Case {
    std::string op, text;
    int width;
    std::string filler, want;
  };
  // With "a", width 4 and filler "xy" the gap is 3. "fixed" and "prefix" cut the filler to "xyx",
  // whereas "suffix" writes ceil(3 / 2) = 2 whole copies and ends up 5 bytes long.
  const Case cases[] = {
      {"fixed", "abcdef", 4, " ", "abcdef"}, {"suffix", "abcdef", 4, " ", "abcd"},
      {"suffix", "abcd", 4, " ", "abcd"},    {"suffix", "a", 4, "xy", "axyxy"},
      {"suffix", "a", 4, "", "a   "},        {"fixed", "a", 4, "xy", "axyx"},
      {"fixed", "a", 3, "-", "a--"},         {"prefix", "a", 4, "xy", "xyxa"},
      {"prefix", "a", 3, "", "  a"},         {"prefix", "abcd", 3, "0", "abcd"},
  };
  for (const Case& c : cases) {
    utils::BytesBuilder b;
    if (c.op == "fixed") b.AppendFixedStr(c.text, c.width, c.filler);
    if (c.op == "suffix") b.AppendStrSuffixForWidth(c.text, c.width, c.filler);
    if (c.op == "prefix") b.AppendStrPrefixForWidth(c.text, c.width, c.filler);
    EXPECT_EQ(b.String(), c.want) << c.op << " " << c.text << " " << c.width << " " << c.filler;
  }

  utils::BytesBuilder z;
  z.AppendFixedStrWithZeroByte("ab", 4);
  EXPECT_EQ(z.Bytes(), Bytes({'a', 'b', 0, 0}));
  z.Reset();
  z.AppendFixedStrWithZeroByte("ab", 1);
  EXPECT_EQ(z.String(), "a");
  EXPECT_EQ(utils::BytesBuilder::Str2FixedBytes("abc", 5), Bytes({'a', 'b', 'c', 0, 0}));
  EXPECT_THROW(z.AppendFixedStrWithZeroByte("ab", -1), rt::Fault);
}

TEST(UtilsBytesBuilderTest, RinexField) {
  utils::BytesBuilder b;
  // "1.500" takes 5 of the 14 columns, which leaves 9 blanks.
  b.AppendRinexV(1.5, 3, 14, true);
  EXPECT_EQ(b.String(), std::string(9, ' ') + "1.500");
  b.Reset();
  b.AppendRinexV(0, 3, 14, true);
  EXPECT_EQ(b.String(), std::string(14, ' '));
  b.Reset();
  b.AppendRinexV(0, 3, 14, false);
  EXPECT_EQ(b.String(), std::string(9, ' ') + "0.000");
  b.Reset();
  // The text is 11 bytes long against a width of 6; digits are never dropped to make it fit.
  b.AppendRinexV(-123456.789, 3, 6, false);
  EXPECT_EQ(b.String(), "-123456.789");
}

TEST(UtilsBytesBuilderTest, HexAndBase64) {
  utils::BytesBuilder b;
  b.WriteBytes({0x0A, 0xFF});
  EXPECT_EQ(b.HexString(" "), "0A FF");
  EXPECT_EQ(b.HexString(""), "0AFF");
  b.WriteBytes({0x01, 0x02});
  EXPECT_EQ(b.BufAsHexStr(1, 2, "-"), "FF-01");
  EXPECT_EQ(b.BufAsHexStr(1, 0, ""), "FF0102");
  // 2 + 9 passes the 4 bytes of content, so the range is cut at the end and does not fault.
  EXPECT_EQ(b.BufAsHexStr(2, 9, ""), "0102");
  EXPECT_EQ(b.BufAsHexStr(4, 1, ""), "");

  // In the third case "0g" stops the parse, so the valid pair "11" after it is not read. A max of
  // 0 or below means no limit.
  const std::tuple<std::string, int, std::string, int> hex_cases[] = {
      {"0a 0b 0c", 2, Bytes({0x0A, 0x0B}), 2},
      {"0a 0b 0c", 0, Bytes({0x0A, 0x0B, 0x0C}), 3},
      {"0a0g11", 0, Bytes({0x0A}), 1},
      {"0A\r\n1f", -1, Bytes({0x0A, 0x1F}), 2},
  };
  for (const auto& [hex, max, want, n] : hex_cases) {
    utils::BytesBuilder h;
    EXPECT_EQ(h.WriteWithHexStr(hex, max), n) << hex;
    EXPECT_EQ(h.Bytes(), want) << hex;
  }

  for (std::string plain : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xFF\xFE\x00\x01"}) {
    utils::BytesBuilder src = Of(plain);
    std::string enc = src.Base64String();
    // The leading ">" shows that decoded bytes are added after existing content, and that the
    // count covers only the new bytes.
    utils::BytesBuilder dst = Of(">");
    auto [n, err] = dst.AppendBufFromBase64Str(enc);
    EXPECT_FALSE(err) << enc;
    EXPECT_EQ(n, static_cast<int>(plain.size()));
    EXPECT_EQ(dst.String(), ">" + plain);
  }
  EXPECT_EQ(Of("foobar").Base64String(), "Zm9vYmFy");
  EXPECT_EQ(Of("fo").Base64String(), "Zm8=");

  utils::BytesBuilder lines = Of("");
  // Without the line breaks this is two groups, a full one of 3 bytes and one with a single "=" of
  // 2 bytes.
  EXPECT_EQ(lines.AppendBufFromBase64Str("Zm9v\r\nYmE=\n").count, 5);
  EXPECT_EQ(lines.String(), "fooba");

  // Invalid input leaves the builder unchanged.
  const std::pair<std::string, std::string> bad[] = {
      {"Zm9vYmE", "illegal base64 data at input byte 4"},  // padding missing
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},
      {"Zm9=YmFy", "illegal base64 data at input byte 4"},  // data after padding
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm==x", "illegal base64 data at input byte 4"},
  };
  // The reported offset counts from 0: for "Zm9vYmE" it is the start of the incomplete last group,
  // for "Z===" the "=" that comes too early.
  for (const auto& [text, msg] : bad) {
    utils::BytesBuilder keep = Of("abc");
    auto [n, err] = keep.AppendBufFromBase64Str(text);
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), msg) << text;
    EXPECT_EQ(keep.String(), "abc");
  }
}

TEST(UtilsBytesBuilderTest, IntegersInByteOrder) {
  utils::BytesBuilder b;
  b.WriteUInt16_BE(0x0102).WriteUInt16_LE(0x0102);
  EXPECT_EQ(b.Bytes(), Bytes({1, 2, 2, 1}));
  b.WriteUInt32_BE(0x01020304).WriteUInt32_LE(0x01020304).WriteUInt64_BE(0x0102030405060708ull);
  // The offsets follow from the order of the writes: 16-bit values at 0 and 2, 32-bit values at 4
  // and 8, the 64-bit value at 12, 20 bytes in all.
  EXPECT_EQ(b.Uint16_BE(0), 0x0102);
  EXPECT_EQ(b.Uint16_LE(2), 0x0102);
  EXPECT_EQ(b.Uint32_BE(4), 0x01020304u);
  EXPECT_EQ(b.Uint32_LE(8), 0x01020304u);
  EXPECT_EQ(b.Uint64_BE(12), 0x0102030405060708ull);
  EXPECT_THROW(b.Uint16_BE(b.Len() - 1), rt::Fault);
  // Eight bytes from 13 would need byte 20, one past the last.
  EXPECT_THROW(b.Uint64_BE(13), rt::Fault);
  EXPECT_THROW(b.Uint16_LE(-1), rt::Fault);

  utils::BytesBuilder r = Of("abcd");
  // The first call gives "aABd". The second writes 41 42 43 44, replacing the "d" and appending
  // the other three bytes.
  r.ReplaceUInt16_BE(1, 0x4142).ReplaceUInt32_LE(3, 0x44434241);
  EXPECT_EQ(r.String(), "aABABCD");
}

TEST(UtilsBytesBuilderTest, Edits) {
  utils::BytesBuilder b = Of("ab");
  b.Replace(1, "XYZ");
  EXPECT_EQ(b.String(), "aXYZ");
  b = Of("ab");
  b.Replace(5, "XY");  // past the end: appended, no gap
  EXPECT_EQ(b.String(), "abXY");
  b = Of("abcd");
  b.Replace(1, "X");
  EXPECT_EQ(b.String(), "aXcd");

  const std::tuple<int, int, std::string> deletes[] = {
      {1, 1, "ac"}, {1, 5, "a"}, {5, 1, "abc"}, {0, 3, ""}, {3, 0, "abc"},
  };
  for (const auto& [pos, n, want] : deletes) {
    utils::BytesBuilder d = Of("abc");
    d.Delete(pos, n);
    EXPECT_EQ(d.String(), want) << pos << "," << n;
  }
  b = Of("abc");
  b.Delete2End(3);
  EXPECT_EQ(b.String(), "abc");
  b.Delete2End(1);
  EXPECT_EQ(b.String(), "a");

  b = Of("ac");
  // Position 3 equals the length at that moment, so the insert acts as an append; the same holds
  // for position 6 after "<<" has gone in.
  b.InsertByte(1, 'b').InsertByte(3, 'd').Insert(0, "<<").Insert(6, ">");
  EXPECT_EQ(b.String(), "<<abcd>");
  // The inserted view points into the buffer that the insert shifts or replaces, so the source
  // bytes must not be lost on the way.
  b.Insert(2, b.Buff(0, 2));  // from its own bytes
  EXPECT_EQ(b.String(), "<<<<abcd>");
  EXPECT_THROW(b.Insert(b.Len() + 1, "x"), rt::Fault);
  EXPECT_THROW(b.InsertByte(-1, 'x'), rt::Fault);
  EXPECT_THROW(b.Delete(-1, 1), rt::Fault);
  // The three rejected edits above left the content as it was.
  EXPECT_EQ(b.String(), "<<<<abcd>");
}

TEST(UtilsBytesBuilderTest, ViewsAndSearch) {
  utils::BytesBuilder b;
  b.Grow(16);
  b.AppendStr("ab  \n");
  EXPECT_EQ(b.Buff(1, 0), "b  \n");
  EXPECT_EQ(b.Buff(0, 2), "ab");
  // Bytes 3 to 10 pass the 5 bytes of content but stay within the capacity of 16.
  EXPECT_EQ(b.Buff(3, 8).size(), 8u);  // into the reserved room
  EXPECT_THROW(b.Buff(0, 17), rt::Fault);
  EXPECT_THROW(b.Buff(6, 0), rt::Fault);
  EXPECT_EQ(b.BuffEx(1, 3), "b ");
  EXPECT_THROW(b.BuffEx(3, 1), rt::Fault);
  EXPECT_EQ(b.BuffTrimRight(0, 0, " \n"), "ab");
  EXPECT_EQ(b.BuffTrimRight(0, 0, ""), "ab  \n");

  // Byte layout: "a" at 0, the first three-byte character at 1 to 3, "b" at 4, the second at 5 to
  // 7, length 8. Starting at 8 is allowed and finds nothing; starting at 9 faults.
  b = Of("a中b中");
  EXPECT_EQ(b.Index(0, "中"), 1);
  EXPECT_EQ(b.Index(2, "中"), 5);
  EXPECT_EQ(b.Index(8, "中"), -1);
  EXPECT_EQ(b.IndexByte(1, 'b'), 4);
  EXPECT_EQ(b.IndexByte(5, 'b'), -1);
  EXPECT_EQ(b.IndexFunc(0, [](char32_t r) { return r > 0x7F; }), 1);
  // The search starts inside a multi-byte character and still reports the absolute position of
  // "b".
  EXPECT_EQ(b.IndexFunc(2, [](char32_t r) { return r == U'b'; }), 4);
  EXPECT_THROW(b.Index(9, "x"), rt::Fault);
  EXPECT_TRUE(b.HasSuffix("b中"));
  EXPECT_FALSE(b.HasSuffix("xa中b中"));

  EXPECT_EQ(b.Byte(0), 'a');
  EXPECT_THROW(b.Byte(b.Len()), rt::Fault);
  EXPECT_EQ(Of("\x01").ByteOr(0, 0x80), 0x81);
}

TEST(UtilsBytesBuilderTest, BitFields) {
  utils::BytesBuilder b;
  b.WriteBytes({0xA5, 0x0F});
  // The bits are 1010 0101 0000 1111. The first four give 10 unsigned, or 10 - 16 = -6 signed;
  // bits 4 to 11 straddle the two bytes and give 0101 0000.
  EXPECT_EQ(b.GetBitU64(0, 0, 4), 10u);
  EXPECT_EQ(b.GetBitI(0, 0, 4), -6);
  EXPECT_EQ(b.GetBitU64(0, 4, 8), 0x50u);
  EXPECT_EQ(b.GetBitU(0, 0, 16), 0xA50Fu);
  EXPECT_EQ(b.GetBitU16(1, 4, 4), 0xFu);
  EXPECT_EQ(b.GetBitUAsInt(0, 0, 16), 0xA50F);
  EXPECT_EQ(b.GetBitI(0, 0, 16), -0x5AF1);  // 0xA50F as a 16-bit field
  EXPECT_EQ(b.GetBitI(0, 0, 0), 0);
  // The field covers bits 9 to 16, and the last bit of the content is 15.
  EXPECT_THROW(b.GetBitU64(0, 9, 8), rt::Fault);
  EXPECT_THROW(b.GetBitU64(3, 0, 1), rt::Fault);

  const std::string one = Bytes({0x80});
  EXPECT_EQ(utils::GetBitI32(one, 0, 1), -1);
  EXPECT_EQ(utils::GetBitI32(one, 1, 1), 0);
  const std::string five = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_EQ(utils::GetBitI32(five, 0, 32), -1);
  EXPECT_EQ(utils::GetBitI32(five, 0, 40), -129);  // the last 32 bits read: 0xFFFFFF7F

  std::string two = Bytes({0, 0});
  // The 12 bits fill bits 4 to 15, so the upper half of the first byte keeps its zeros.
  utils::SetBitU64(std::span<char>(two), 4, 12, 0xABC);
  EXPECT_EQ(two, Bytes({0x0A, 0xBC}));
  utils::SetBitU64(std::span<char>(two), 0, 0, ~0ull);
  utils::SetBitU64(std::span<char>(two), 0, 65, ~0ull);
  EXPECT_EQ(two, Bytes({0x0A, 0xBC}));
  EXPECT_THROW(utils::SetBitU64(std::span<char>(two), 10, 8, 0), rt::Fault);

  utils::BytesBuilder s;
  s.CheckSize(0, 2);
  s.SetBitI64(0, 0, 4, -1);
  EXPECT_EQ(s.Bytes(), Bytes({0xF0, 0}));
  // -2 in 8 bits is 0xFE: F goes to the lower half of byte 0 and E to the upper half of byte 1.
  // The 3 then fills the remaining half.
  s.SetBitI16(0, 4, 8, -2).SetBitU8(1, 4, 4, 0x3);
  EXPECT_EQ(s.Bytes(), Bytes({0xFF, 0xE3}));
  EXPECT_EQ(s.GetBitI(0, 4, 8), -2);
  s.SetBitI32(0, 0, 4, 9);  // out of the 4-bit range: the top bit still gives the sign
  // 9 is 1001; as the value is not negative, bit 3 is cleared and 0001 remains.
  EXPECT_EQ(s.GetBitU64(0, 0, 4), 1u);
  s.SetBitU32(0, 0, 16, 0x1234);
  EXPECT_EQ(s.Uint16_BE(0), 0x1234);
  EXPECT_THROW(s.SetBitU64(2, 0, 1, 1), rt::Fault);  // never grows the content
  EXPECT_EQ(s.Len(), 2);
}

TEST(UtilsBytesBuilderTest, SaveToFile) {
  // The process id in the name keeps test processes running at the same time from sharing a file.
  std::string path =
      (std::filesystem::temp_directory_path() / ("utils-bb-" + std::to_string(getpid()) + ".bin"))
          .string();
  EXPECT_FALSE(Of("payload").SaveToFile(path));
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "payload");
  std::filesystem::remove(path);
  // The parent directory does not exist, so opening fails, and the message names the operation,
  // the path and the cause.
  EXPECT_EQ(Of("x").SaveToFile("/nonexistent-dir/x").Message(),
            "open /nonexistent-dir/x: no such file or directory");
}

}  // namespace
