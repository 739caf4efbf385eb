/*
 * Checks that secrets are masked at each depth, which member names count as secret, and the exact
 * layout of the log message. The trees are parsed from JSON text, and the results are searched as
 * text, the way they would stand in a log row.
 */
#include "apps/pkg/webs/op_log.h"

#include <gtest/gtest.h>

namespace webs {
namespace {

wrapper::SuperValue Tree(const std::string& json) {
  auto [sv, err] = wrapper::NewSVFromBufCache(json, false);
  EXPECT_FALSE(err) << json;
  return sv;
}

TEST(OpLog, SecretsMaskedAtAnyDepth) {
  // Six members have secret names: two "password" and one "token" at the top, one "password" in
  // "conn", and one "password" and one null "token" in its list. The array element "password" is a
  // value and not a name, so it adds no mask.
  const std::string json =
      R"({"stationid":"A1","password":"pw1","token":"tk","conn":{"user":"u","password":"pw2",)"
      R"("list":[{"password":"pw3"},{"token":null}]},"password":"dup","n":[1,"password"]})";
  wrapper::SuperValue req = Tree(json);
  const std::string before = req.String();

  std::string text = MaskedText(req);
  for (const char* secret : {"pw1", "pw2", "pw3", "tk", "dup"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // Every secret member is still there, masked; other values untouched.
  size_t masks = 0;
  for (size_t at = text.find("\"****\""); at != std::string::npos;
       at = text.find("\"****\"", at + 1)) {
    ++masks;
  }
  EXPECT_EQ(masks, 6u);
  EXPECT_NE(text.find("\"stationid\":\"A1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"password\""), std::string::npos);  // a value named so stays
  EXPECT_NE(text.find("\r\n"), std::string::npos);          // the indented form
  EXPECT_EQ(req.String(), before);                          // the request is unchanged

  EXPECT_EQ(MaskedText(wrapper::SuperValue()), "");
}

TEST(OpLog, SecretNamesInAnyCase) {
  struct Case {
    const char* key;
    bool masked;
  } cases[] = {
      {"Password", true},   {"PWD", true},         {"pass", true},   {"db_passwd", true},
      {"AppSecret", true},  {"accessToken", true}, {"TOKEN", true},  {"user", false},
      {"stationid", false}, {"pw", false},         {"secre", false}, {"", false},
  };
  for (const Case& c : cases) {
    // Places the key under list[0].deep, so each name is judged below an array and a nested
    // object.
    wrapper::SuperValue inner = wrapper::NewSVObjectCache(false);
    inner.SetKeyValue(c.key, "v4lue");
    wrapper::SuperValue req = Tree(R"({"list":[{}]})");
    req.ValueByName("list").ValueByIndex(0).SetKeyValue("deep", inner);
    const std::string text = MaskedText(req);
    // The value must be gone exactly when the mask is present; checking both also catches a member
    // that was dropped instead of masked.
    EXPECT_EQ(text.find("v4lue") == std::string::npos, c.masked) << c.key << ": " << text;
    EXPECT_EQ(text.find("\"****\"") != std::string::npos, c.masked) << c.key;
  }
}

TEST(OpLog, Message) {
  wrapper::SuperValue req = Tree(R"({"password":"x"})");
  wrapper::SuperValue resp = Tree(R"({"code":0})");
  EXPECT_EQ(OpLogMessage("/api/station/add", "u1", "n1", req, resp),
            "Url: /api/station/add, User: u1, UserName: n1, 提交参数Data: {\r\n  "
            "\"password\":\"****\"\r\n}, "
            "结果状态state: {\r\n  \"code\":0\r\n}");
}

}  // namespace
}  // namespace webs
