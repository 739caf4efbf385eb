/*
 * Tests the token functions from both ends: tokens made here are read back, and damaged or foreign
 * ones must fail with the exact error text. Plain looks inside a token through the decoder, while
 * SignedByKey computes the MAC separately, so that MakeToken is not checked only against itself
 * and fields it would not write can still be signed. The Base64 pair has its own test.
 */
#include "apps/pkg/webs/webtoken.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "rt/fmt.h"

namespace webs {
namespace {

constexpr char kKey[] = "k-3f9a";
// Errors print the record passed in, and a refused token does not fill it, so a fresh record
// appears in this form.
constexpr char kEmptyRec[] = "{Id: Pass: Start:0}";

// With the default zero time, MakeToken puts the current time into the record.
TokenPojo Pojo(std::string id, std::string pass = "", rt::Time start = rt::Time()) {
  TokenPojo p;
  p.Id = std::move(id);
  p.Pass = std::move(pass);
  p.Start = start;
  return p;
}

std::string Plain(const std::string& token) {
  std::string out;
  EXPECT_TRUE(Base64URLDecode(token, out)) << token;
  return out;
}

TEST(WebToken, RoundTrip) {
  TokenPojo set = Pojo("user-7", "p", rt::Time::Unix(1700000000));
  std::string t1 = MakeToken(set, kKey);
  EXPECT_EQ(set.Start.UnixSec(), 1700000000);  // a set Start is kept
  EXPECT_EQ(
      t1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // The three fields with their commas take 6+1+1+1+10+1 = 20 characters; the 64 digits of the MAC
  // follow.
  EXPECT_EQ(Plain(t1).substr(0, 20), "user-7,p,1700000000,");
  EXPECT_EQ(Plain(t1).size(), 20u + 64u);
  EXPECT_EQ(MakeToken(set, kKey), t1);  // no random part

  TokenPojo got;
  ASSERT_FALSE(ExtractToken(t1, kKey, got));
  EXPECT_EQ(got.Id, "user-7");
  EXPECT_EQ(got.Pass, "p");
  EXPECT_EQ(got.Start.UnixSec(), 1700000000);

  // An unset Start becomes now, in the record, whole seconds.
  const int64_t before = rt::Time::Now().UnixSec();
  TokenPojo unset = Pojo("u2");
  std::string t2 = MakeToken(unset, kKey);
  // Not an equality, since the clock may pass into the next second between the two readings.
  EXPECT_GE(unset.Start.UnixSec(), before);
  EXPECT_EQ(unset.Start.Nanosecond(), 0);
  TokenPojo got2;
  ASSERT_FALSE(ExtractToken(t2, kKey, got2));
  EXPECT_EQ(got2.Id, "u2");
  EXPECT_EQ(got2.Pass, "");
  EXPECT_EQ(got2.Start.UnixSec(), unset.Start.UnixSec());

  // Before 1970.
  TokenPojo old = Pojo("o", "", rt::Time::Unix(-86400));
  TokenPojo got3;
  ASSERT_FALSE(ExtractToken(MakeToken(old, kKey), kKey, got3));
  EXPECT_EQ(got3.Start.UnixSec(), -86400);
}

TEST(WebToken, Refusals) {
  TokenPojo rec = Pojo("user-7", "", rt::Time::Unix(1700000000));
  const std::string good = MakeToken(rec, kKey);
  const std::string plain = Plain(good);

  std::string altered = good;
  // The third character carries bits of the second and third bytes, so the token still decodes but
  // "use" becomes "up%". The refusal must therefore come from the MAC check and not from the
  // decoder.
  altered[2] = altered[2] == 'A' ? 'B' : 'A';
  std::string lower = plain;
  // Only the last 64 characters change, so the signed fields stay right and the digit case alone
  // causes the refusal.
  std::transform(lower.end() - 64, lower.end(), lower.end() - 64,
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A "," in the identifier: the fourth field holds more than the MAC.
  TokenPojo comma = Pojo("a,b", "", rt::Time::Unix(1));
  // A token whose MAC is made over the right text with another key.
  TokenPojo other = rec;

  const std::string decode_failed = std::string("非法的TOKEN, 解密失败[") + kEmptyRec + "]";
  const std::string invalid = std::string("非法的TOKEN[") + kEmptyRec + "]";
  // The wanted text tells which stage refuses: decode_failed for an empty key or unreadable
  // Base64, invalid for text that decodes but has too few fields or a wrong MAC. "a,b,1,ABCD" has
  // four fields but only 10 characters, fewer than a MAC with its comma.
  struct Case {
    const char* what;
    std::string token;
    std::string key;
    std::string want;
  } cases[] = {
      {"other key", MakeToken(other, "another"), kKey, invalid},
      {"altered character", altered, kKey, invalid},
      {"lower-case MAC", Base64URLEncode(lower), kKey, invalid},
      {"padded", good + (good.size() % 4 ? std::string(4 - good.size() % 4, '=') : "===="), kKey,
       decode_failed},
      {"standard alphabet", "ab+/", kKey, decode_failed},
      {"comma in identifier", MakeToken(comma, kKey), kKey, invalid},
      {"three fields", Base64URLEncode("a,b,1"), kKey, invalid},
      {"short MAC", Base64URLEncode("a,b,1,ABCD"), kKey, invalid},
      {"empty", "", kKey, decode_failed},
      {"one character", "A", kKey, decode_failed},
      {"empty key", good, "", decode_failed},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so that nothing left by an earlier one can hide a field filled
    // on refusal.
    TokenPojo got;
    rt::Error err = ExtractToken(c.token, c.key, got);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.want) << c.what;
    EXPECT_EQ(got.Id, "") << c.what;
  }
  EXPECT_EQ(MakeToken(rec, ""), "");
}

// The token as a peer holding the key would make it: HMAC-SHA-256 in
// upper-case hexadecimal over "%s,%s,%d".
std::string SignedByKey(const std::string& fields, const std::string& key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(fields.data()), fields.size(), md, &len);
  std::string hex;
  // Two digits for each byte, with a leading zero below 0x10; otherwise the text would fall short
  // of 64 digits.
  for (unsigned int i = 0; i < len; ++i) hex += rt::Sprintf("%02X", static_cast<int>(md[i]));
  return Base64URLEncode(fields + "," + hex);
}

TEST(WebToken, MacAndTimeField) {
  TokenPojo rec = Pojo("u", "x", rt::Time::Unix(5));
  EXPECT_EQ(MakeToken(rec, kKey), SignedByKey("u,x,5", kKey));

  struct Case {
    const char* time;
    int64_t want;
  } cases[] = {{"17", 17}, {"0x10", 16}, {"later", 0}, {"", 0}};
  for (const Case& c : cases) {
    TokenPojo got;
    // The MAC is valid for each of these texts, so reading reaches the time field; one that is no
    // number gives 0 and is still accepted.
    ASSERT_FALSE(ExtractToken(SignedByKey(std::string("u,,") + c.time, kKey), kKey, got)) << c.time;
    EXPECT_EQ(got.Start.UnixSec(), c.want) << c.time;
  }
}

TEST(WebToken, Base64URL) {
  // Lengths 0 to 6 cover each remainder of the three-byte groups, and the last text has bytes
  // above 0x7F, which would spoil their neighbours if they were sign-extended.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    std::string enc = Base64URLEncode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    std::string dec;
    ASSERT_TRUE(Base64URLDecode(enc, dec)) << enc;
    EXPECT_EQ(dec, s);
  }
  // The bits of 0xFB 0xFF split into 62, 63 and 60, which reaches both characters that differ from
  // the standard alphabet.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  std::string out;
  EXPECT_FALSE(Base64URLDecode("Zm9=", out));
  EXPECT_FALSE(Base64URLDecode("Zm9vY", out));  // 4n+1 characters
  EXPECT_FALSE(Base64URLDecode("Zh", out));     // low bits set ("Zg" is "f")
  EXPECT_FALSE(Base64URLDecode("Zm 9v", out));
}

}  // namespace
}  // namespace webs
