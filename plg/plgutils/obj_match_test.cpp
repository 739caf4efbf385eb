/*
 * Checks how rules are parsed from text, matched through GetValue and reloaded from a file. Lookup
 * turns a result into one string and puts "err:" before an error message, so a table row can
 * expect a match, a miss or an error alike. The first test loads one rule text and then replaces
 * it on the same plug-in. The second rewrites and removes a file and uses ParseCount to tell a new
 * parse from a skipped one.
 */
#include "plg/plgutils/obj_match.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plg/plgutils/plgutils_test_util.h"
#include "rt/fmt.h"
#include "testsupport/services.h"

namespace plgutils {
namespace {

using testutil::Conf;

std::string Lookup(ObjMatchPlg& m, const rt::Any& v, int kind = 0) {
  rt::Any got = m.GetValue(kind, {v});
  if (rt::Error err = got.AsError()) return "err:" + err.Message();
  return got.AsText();
}

TEST(ObjMatchTest, RuleTable) {
  auto m = std::make_shared<ObjMatchPlg>(testsupport::UniqueName("match"));
  const std::string text =
      "A.* first\n"
      "ABC second\r\n"
      "a|ab alt\n"
      "[abc bracket\n"
      "# a note\n"
      "#x hash\n"
      "\n"
      "bare\n"
      "7 seven\n"
      "x y z";  // last line without an end
  ASSERT_FALSE(m->ReloadConf(Conf(rt::Sprintf(R"({"srcText":%s})", rt::Sprintf("%q", text)))));
  struct Case {
    rt::Any value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {rt::Any("ABC"), "first"},  // first rule in order wins
      {rt::Any("Axyz"), "first"},   {rt::Any("a"), "alt"},
      {rt::Any("ab"), ""},           // leftmost-first "a" does not span "ab"
      {rt::Any("[abc"), "bracket"},  // not an expression: equal text
      {rt::Any("[ab"), ""},         {rt::Any("#"), ""},
      {rt::Any("#x"), "hash"},      {rt::Any("bare"), ""},
      {rt::Any(7), "seven"},        {rt::Any("x"), "y z"},
      {rt::Any("zzz"), ""},         {rt::Any(""), "err:非法参数"},
      {rt::Any(), "err:非法参数"},
  };
  for (const auto& c : cases) EXPECT_EQ(Lookup(*m, c.value), c.want) << rt::Sprintf("%v", c.value);
  EXPECT_EQ(Lookup(*m, rt::Any("a"), 10), "alt");
  EXPECT_EQ(Lookup(*m, rt::Any("a"), 2), "err:非法的itype:2");
  // Ten lines give eight rules: the blank line and "# a note" do not count, while "#x hash" does
  // because no space follows the "#".
  EXPECT_EQ(m->RuleCount(), 8);

  // The line is split at its first separator, so "k,v1,v2" keeps "v1,v2" as data, and the old
  // rules are gone afterwards.
  ASSERT_FALSE(m->ReloadConf(Conf(R"({"row-sep":",","srcText":"k,v1,v2\nq"})")));
  EXPECT_EQ(Lookup(*m, rt::Any("k")), "v1,v2");
  EXPECT_EQ(Lookup(*m, rt::Any("ABC")), "");
  auto rows = wrapper::SuperValue::FromAny(m->DoStatusRequestRequest({rt::Any("type=1")}));
  EXPECT_EQ(rows.AsJSONBytesEx(false, false),
            R"([{"match":"k","data":"v1,v2"},{"match":"q","data":""}])");
  m->Close();
}

TEST(ObjMatchTest, FileIsParsedOnlyWhenItChanges) {
  const std::string file =
      (std::filesystem::path(::testing::TempDir()) / (testsupport::UniqueName("rules") + ".txt"))
          .string();
  std::ofstream(file) << "r1 d1\n";
  auto m = std::make_shared<ObjMatchPlg>(testsupport::UniqueName("match"));
  ASSERT_FALSE(m->ReloadConf(Conf(rt::Sprintf(R"({"file":"%s"})", file))));
  EXPECT_EQ(Lookup(*m, rt::Any("r1")), "d1");
  EXPECT_EQ(m->ParseCount(), 1);
  m->ReloadFile();
  EXPECT_EQ(m->ParseCount(), 1);
  // Both texts are six bytes long, so a comparison of sizes would miss this change. The temporary
  // stream closes at the end of the statement, before the reload reads the file.
  std::ofstream(file) << "r2 d2\n";
  EXPECT_EQ(rt::Sprintf("%v", m->DoStatusRequestRequest({rt::Any("type=95")})),
            R"({"code":0,"cnt":1})");
  EXPECT_EQ(m->ParseCount(), 2);
  EXPECT_EQ(Lookup(*m, rt::Any("r2")), "d2");
  std::filesystem::remove(file);
  m->ReloadFile();  // unreadable: the rules stay
  EXPECT_EQ(Lookup(*m, rt::Any("r2")), "d2");
  m->Close();
}

}  // namespace
}  // namespace plgutils
