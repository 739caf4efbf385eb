/*
 * Runs the topic checks on accepted and refused strings and compares the error text, so rewording
 * a rule in the checker means changing the expected strings here too. Filters go through a table
 * that looks for the broken rule inside the message; single calls then pin whole messages, quoting
 * included. Topic names get only the string rules.
 */
#include "sp/mqttv5/topic_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace mqttv5 {
namespace {

TEST(TopicFilterTest, MqttFiveRules) {
  // The explicit length keeps the bytes after the NUL; built from the bare literal, the string
  // would end at "a" and pass as a valid filter.
  const std::string nul("a\0b", 3);
  // One byte over the limit; the 65535-byte row in the table sits exactly on it and is taken.
  const std::string long_filter(65536, 'a');
  struct Case {
    std::string filter;
    std::string why;  // empty: taken
  } cases[] = {
      {"DATA", ""},
      {"line/#", ""},
      {"#", ""},
      {"+", ""},
      {"+/+/x", ""},
      {"/+", ""},
      {"a//b", ""},
      {"sport/+/player1", ""},
      {"$share/g/pos/#", ""},
      {"位置/基站", ""},
      {std::string(65535, 'a'), ""},
      {"", "empty"},
      {"LINE_#", "\"#\" must be alone in the last level"},
      {"a/#/c", "\"#\" must be alone in the last level"},
      {"a/b#", "\"#\" must be alone in the last level"},
      {"a+/b", "\"+\" must be alone in its level"},
      {"a/+b", "\"+\" must be alone in its level"},
      {nul, "holds a NUL"},
      {"a\xff", "not UTF-8"},
      {"\xed\xa0\x80", "not UTF-8"},  // a surrogate
      {long_filter, "longer than 65535 bytes"},
      // Code points MQTT 5 forbids in its strings.
      {"a\tb", "holds U+0009"},
      {"a\x01"
       "b",
       "holds U+0001"},
      {"a/\x1f", "holds U+001F"},
      {"a\x7f", "holds U+007F"},
      {"a\u0085b", "holds U+0085"},
      {"a\u009f", "holds U+009F"},
      {"a\ufdd0", "holds U+FDD0"},
      {"a\ufdef", "holds U+FDEF"},
      {"a\ufffe", "holds U+FFFE"},
      {"a\uffffb", "holds U+FFFF"},
      {"a\U0001FFFE", "holds U+1FFFE"},
      {"a\U0010FFFF", "holds U+10FFFF"},
      {" ~\u00a0\ufdcf\ufdf0\ufffd\U0001FFFD\U00010000", ""},  // their neighbours
  };
  for (const Case& c : cases) {
    rt::Error err = CheckTopicFilter(c.filter);
    if (c.why.empty()) {
      EXPECT_FALSE(err) << c.filter << ": " << err.Message();
    } else {
      // ASSERT leaves the test here, as the message checks below make sense only with an error.
      ASSERT_TRUE(err) << c.filter;
      EXPECT_NE(err.Message().find(c.why), std::string::npos) << err.Message();
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(err.Message().rfind("invalid topic filter ", 0), 0u) << err.Message();
    }
  }
  EXPECT_EQ(CheckTopicFilter("LINE_#").Message(),
            "invalid topic filter \"LINE_#\": \"#\" must be alone in the last level");
}

// Topic names keep the same string rules; wildcards are the broker's matter.
TEST(TopicFilterTest, TopicNames) {
  EXPECT_FALSE(CheckTopicName("pos/位置/S001"));
  EXPECT_EQ(CheckTopicName("pos/a\tb").Message(), "invalid topic name \"pos/a\\tb\": holds U+0009");
  // The noncharacter test masks off the plane: 0x3FFFF & 0xFFFE is 0xFFFE, so plane 3 is caught
  // like plane 0.
  EXPECT_EQ(CheckTopicName("a\U0003FFFF").Message(),
            "invalid topic name \"a\\U0003ffff\": holds U+3FFFF");
  EXPECT_EQ(CheckTopicName(std::string("a\0", 2)).Message(),
            "invalid topic name \"a\\x00\": holds a NUL");
}

}  // namespace
}  // namespace mqttv5
