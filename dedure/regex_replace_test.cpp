/*
 * Pins down template expansion, the walk over successive matches, quoting and the compile-error
 * text. The first two tests run tables of inputs and wanted outputs through RegexReplaceAll, and a
 * failure prints the inputs that identify its row.
 */
#include "dedure/regex_replace.h"

#include <gtest/gtest.h>

namespace dedure {
namespace {

TEST(RegexReplaceTest, TemplateReferences) {
  // On "bob@home" group 1 is "bob" and group 2, also reachable as "host", is "home".
  RE2 re("(\\w+)@(?P<host>\\w+)", RegexOptions());
  ASSERT_TRUE(re.ok());
  struct Case {
    std::string templ, want;
  };
  const Case cases[] = {
      {"$1", "bob"},
      {"${1}x", "bobx"},
      {"$1x", ""},  // "1x" names no group
      {"$host", "home"},
      {"${host}!", "home!"},
      {"$0", "bob@home"},
      {"$$1", "$1"},
      {"$", "$"},
      {"a$", "a$"},
      {"${1", "${1"},
      {"${}", "${}"},
      {"$-", "$-"},
      {"$9", ""},
      {"$01", ""},
      {"$2 $2", "home home"},
      {"no refs", "no refs"},
      {"$é", ""},  // a non-ASCII letter is part of a name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegexReplaceAll(re, "bob@home", c.templ), c.want) << c.templ;
  }
}

TEST(RegexReplaceTest, MatchWalk) {
  struct Case {
    std::string pattern, src, templ, want;
  };
  // In the second row the search steps over all three bytes of the first character at once, so no
  // empty match falls inside it.
  const Case cases[] = {
      // An empty match right after a match is not replaced again.
      {"a*", "baaac", "-", "-b-c-"},
      {"", "中x", "-", "-中-x-"},
      {"^a", "aaa", "-", "-aa"},
      {"\\bb", "ab b", "X", "ab X"},
      {"(a)|(b)", "ab", "[$1][$2]", "[a][][][b]"},
      {"x", "", "y", ""},
      {"", "", "y", "y"},
  };
  for (const auto& c : cases) {
    RE2 re(c.pattern, RegexOptions());
    ASSERT_TRUE(re.ok()) << c.pattern;
    EXPECT_EQ(RegexReplaceAll(re, c.src, c.templ), c.want) << c.pattern << " on " << c.src;
  }
}

TEST(RegexReplaceTest, QuoteMetaAndCompileErrors) {
  EXPECT_EQ(QuoteMeta("a.b*c\\d$^"), "a\\.b\\*c\\\\d\\$\\^");
  RE2 quoted(QuoteMeta("1+1=[2]"), RegexOptions());
  // Unquoted, "1+" would be a repetition and "[2]" a character class; here only the literal text
  // may match.
  EXPECT_EQ(RegexReplaceAll(quoted, "is 1+1=[2]?", "ok"), "is ok?");

  RE2 bad("[a", RegexOptions());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(RegexCompileError(bad).Message(), "error parsing regexp: missing closing ]: `[a`");
}

}  // namespace
}  // namespace dedure
