#include "sp/mqttv5/topic_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace mqttv5 {
namespace {

TEST(TopicFilterTest, MqttFiveRules) {
  const std::string nul("a\0b", 3);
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
  };
  for (const Case& c : cases) {
    rt::Error err = CheckTopicFilter(c.filter);
    if (c.why.empty()) {
      EXPECT_FALSE(err) << c.filter << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.filter;
      EXPECT_NE(err.Message().find(c.why), std::string::npos) << err.Message();
      EXPECT_EQ(err.Message().rfind("invalid topic filter ", 0), 0u) << err.Message();
    }
  }
  EXPECT_EQ(CheckTopicFilter("LINE_#").Message(),
            "invalid topic filter \"LINE_#\": \"#\" must be alone in the last level");
}

}  // namespace
}  // namespace mqttv5
