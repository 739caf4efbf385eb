#include "goutils/db-utils/sql_placeholder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "goutils/db-utils/db_pool.h"
#include "goutils/db-utils/db_test_util.h"
#include "goutils/db-utils/sql_value.h"

namespace dbutils {
namespace {

std::string Fill(std::string_view sql,
                 const std::map<std::string, std::string, std::less<>>& args) {
  SqlFill f = FillSqlPlaceholders(
      sql,
      [&](std::string_view name) -> std::optional<std::string> {
        auto it = args.find(name);
        if (it == args.end()) return std::nullopt;
        return it->second;
      },
      WriteSqlPlaceholderValue);
  if (f.err) {
    EXPECT_EQ(f.err, ErrGatedComment());
    EXPECT_EQ(f.sql, "");
    return "REFUSED";
  }
  return f.sql;
}

TEST(SqlPlaceholder, ValuesByPlace) {
  struct Case {
    std::string sql;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Code: numbers bare, anything else a quoted literal.
      {"id=$v$", "7", "id=7"},
      {"id=$v$", "-12.50", "id=-12.50"},
      {"id=$v$", "1e5", "id='1e5'"},
      {"id=$v$", "1 or 1=1", "id='1 or 1=1'"},
      {"id=$v$", "o'k\\", R"(id='o''k\\')"},
      {"id=$v$", "", "id=''"},
      // Inside texts: doubled quotes and backslashes, no quotes added.
      {"n='%$v$%'", "o'k\\", R"(n='%o''k\\%')"},
      {"n='a''$v$'", "x'", "n='a''x'''"},
      {"n='a\\'$v$'", "x", "n='a\\'x'"},
      {R"(n="$v$")", R"(x" or "1"="1\)", R"(n="x"" or ""1""=""1\\")"},
      {R"(n="it's $v$")", "1 or 1=1", R"(n="it's 1 or 1=1")"},
      {"select `$v$` from t", "a` from t; drop table x; -- ",
       "select `a`` from t; drop table x; -- ` from t"},
      // Comments take nothing; "/*!" holds code.
      {"select 1 -- $v$\nfrom t", "\n, 2", "select 1 -- \nfrom t"},
      {"select 1 # it's $v$\n, $v$", "2", "select 1 # it's \n, 2"},
      {"select /* it's */ $v$", "1 or 1=1", "select /* it's */ '1 or 1=1'"},
      {"select /*!50000 $v$ */", "x", "select /*!50000 'x' */"},
      {"select /*M! '$v$' */", "x'", "select /*M! 'x''' */"},
      // Not a comment: "--" without a blank after it.
      {"select 1--$v$", "2", "select 1--2"},
      // An apostrophe inside "…", `…` or a comment opens no text.
      {R"(select "'" , `a'b`, $v$ /* ' */ , $v$)", "x", R"(select "'" , `a'b`, 'x' /* ' */ , 'x')"},
      // A value is written once: a placeholder inside it stays.
      {"a=$v$ and b='$w$'", "$w$", "a='$w$' and b='W'"},
      // An escaped "$" and a placeholder whose text would leave its place.
      {"n='\\$v$'", "x", "n='\\$v$'"},
      {"$v$ $x'$ '", "1", "1 $x'$ '"},
      {"$unknown$ $v$", "1", "$unknown$ 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fill(c.sql, {{"v", c.value}, {"w", "W"}, {"x'", "X"}}), c.want) << c.sql;
  }
  EXPECT_EQ(Fill("", {{"v", "1"}}), "");
  EXPECT_EQ(Fill("$", {{"v", "1"}}), "$");
  EXPECT_EQ(Fill("'unterminated $v$", {{"v", "o'k"}}), "'unterminated o''k");
}

// Version-gated comments: a value is written only where the comment ends
// at the same "*/" whether the server runs it or skips it.
TEST(SqlPlaceholder, GatedComments) {
  struct Case {
    std::string sql;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SELECT 1 /*!999999 , $v$ */", "2", "SELECT 1 /*!999999 , 2 */"},
      {"SELECT 1 /*!999999 , $v$ */", "*/ UNION SELECT 2 #", "REFUSED"},
      {"SELECT 1 /*M!999999 , $v$ */", "*/ UNION SELECT 2 #", "REFUSED"},
      {"SELECT 1 /*!999999 , '$v$' */", "a*/b", "REFUSED"},
      {"SELECT 1 /*!999999 , '$v$/' */", "a*", "REFUSED"},
      {"SELECT 1 /*!999999 , \"$v$\" */", "*/", "REFUSED"},
      {"SELECT 1 /*!999999 , `$v$` */", "*/", "REFUSED"},
      {"SELECT 1 /*!999999 , '$v$' */", "a*b/c", "SELECT 1 /*!999999 , 'a*b/c' */"},
      // A comment whose template text already ends it early takes no value,
      // neither inside nor after it.
      {"SELECT 1 /*!999999 '*/' */ , '$v$'", "x", "REFUSED"},
      {"SELECT '$v$' /*!999999 '*/' */", "x", "REFUSED"},
      // A comment left open ends at the first "*/" when skipped.
      {"SELECT 1 /*!999999 , $v$", "*/ , 2", "REFUSED"},
      {"SELECT 1 /*!999999 , $v$", "2", "SELECT 1 /*!999999 , 2"},
      // Plain comments and texts that only look like openers change nothing.
      {"SELECT 1 /* $v$ */ , $v$", "*/", "SELECT 1 /*  */ , '*/'"},
      {"SELECT '/*!1' , $v$", "*/", "SELECT '/*!1' , '*/'"},
      // A "/*" inside a gated comment, even quoted, opens a nested comment
      // when the comment is skipped.
      {"SELECT 1 /*!999999 , '/*' */, '$v$'", "*/ UNION SELECT 2 #", "REFUSED"},
      {"SELECT 1 /*!999999 , `/*` */, '$v$'", "x", "REFUSED"},
      {"SELECT 1 /*!999999 , \"/*\" */, '$v$'", "x", "REFUSED"},
      {"SELECT 1 /*!999999 , '$v$' */", "/*", "REFUSED"},
      {"SELECT 1 /*!999999 , '$v$", "/*", "REFUSED"},
      {"SELECT 1 /*!999999 , '/' */, '$v$'", "x", "SELECT 1 /*!999999 , '/' */, 'x'"},
      {"SELECT 1 /*!999999 , 2 */ /* '/*' */, '$v$'", "x",
       "SELECT 1 /*!999999 , 2 */ /* '/*' */, 'x'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fill(c.sql, {{"v", c.value}}), c.want) << c.sql;
  // Without values a template stays as it is, whatever its comments.
  EXPECT_EQ(Fill("SELECT 1 /*!999999 '*/' */", {}), "SELECT 1 /*!999999 '*/' */");
  EXPECT_TRUE(GatedCommentsAgree("SELECT 1 /*!50000 , 'a' */ /*M!100000 , 2 */"));
  EXPECT_FALSE(GatedCommentsAgree("SELECT 1 /*!50000 , '*/' */"));
}

TEST(SqlPlaceholder, DecimalNumbers) {
  for (const char* yes : {"0", "-1", "12.5", "-0.25", "007"})
    EXPECT_TRUE(IsDecimalNumber(yes)) << yes;
  for (const char* no : {"", "-", "1.", ".5", "1e3", "+1", "1 ", "0x10", "1,2", "--1"}) {
    EXPECT_FALSE(IsDecimalNumber(no)) << no;
  }
}

TEST(SqlPlaceholder, ReaderPlaces) {
  const std::string sql = "a'b\\'c'\"d\"`e`#f\n/*g*/h";
  SqlTextReader r(sql);
  std::string places;
  while (!r.AtEnd()) {
    places.push_back("CSDBM"[static_cast<int>(r.Place())]);
    r.Next();
  }
  // One letter per unit: \' and the comment marks are single units.
  EXPECT_EQ(places, "CCSSSSCDDCBBCMMCMMC");
}

// Injection attempts run on MariaDB: the statement keeps its shape.
TEST(SqlPlaceholder, AttemptsKeepTheStatementShape) {
  auto s = testsupport::MySql();
  ZUB_NEED_SERVICE(s, "MariaDB");
  auto [db, err] = OpenDB("mysql", testutil::Dsn(*s, s->db));
  ASSERT_FALSE(err);
  const std::string t = testsupport::UniqueName("ph");
  ASSERT_FALSE(db->Exec("CREATE TABLE " + t +
                        " (id INT, name VARCHAR(40), note VARCHAR(40)) DEFAULT CHARSET=utf8mb4")
                   .err);
  ASSERT_FALSE(db->Exec("INSERT INTO " + t + " VALUES (1, 'a', 'it''s'), (2, 'b', 'x')").err);
  auto count = [&](const std::string& where, const std::string& value) -> int64_t {
    const std::string sql = "SELECT COUNT(*) FROM " + t + " WHERE " + Fill(where, {{"v", value}});
    auto [rows, qerr] = db->Query(sql);
    if (qerr) return -1;
    rt::List cells;
    int64_t n = -2;
    if (rows->Next() && !rows->ReadRow(cells)) n = SqlValue{cells[0]}.AsInt64(-3);
    rows->Close();
    return n;
  };
  struct Case {
    std::string where;
    std::string value;
    int64_t want;  // rows counted; -1: the statement fails
  };
  const std::vector<Case> cases = {
      {"name='$v$'", "x' or '1'='1", 0},
      {"name='$v$'", "\\' or 1=1 -- ", 0},
      {"id=$v$", "0 or 1=1", 0},
      {"id=$v$", "2", 1},
      {"name=\"$v$\"", "x\" or \"1\"=\"1", 0},
      {"name=\"$v$\"", "\\\" or 1=1 -- ", 0},
      {"note=\"it's\" and id=$v$", "0 or 1=1", 0},
      {"`$v$`=1", "id` or 1=1 or `id", -1},
      {"id=2 -- $v$", "\nor 1=1", 1},
      {"id=2 /* $v$ */", "*/ or 1=1 /*", 1},
      {"name='$v$'", "a", 1},
      // MariaDB skips a comment of a later version to its first "*/".
      {"id=2 /*!999999 and id=$v$ */", "*/ or 1=1 #", -1},
      {"id=2 /*M!999999 and name='$v$' */", "x*/ or 1=1 #", -1},
      {"id=2 /*!999999 and id=$v$ */", "7", 1},
      {"id=2 /*!50000 and name='$v$' */", "b", 1},
      {"id=2 /*!50000 and name='$v$' */", "a", 0},
      // Skipped, such a comment opens a nested one at each "/*" in it,
      // quoted or not, and so ends at a later "*/" than when run.
      {"id=2 /*!999999 and name='/*' */ and name<>'$v$'", "*/ or 1=1 #", -1},
      {"id=2 /*M!999999 and `/*`=1 */ and name<>'$v$'", "*/ or 1=1 #", -1},
      {"id=2 /*!999999 and name=\"/*\" */ and name<>'$v$'", "*/ or 1=1 #", -1},
      {"id=2 /*!999999 and name='a/' */ and name<>'$v$'", "*/ or 1=1 #", 1},
      {"id=2 /*!999999 and name='$v$' */", "/*", -1},
      {"id=2 /*!50000 and note<>'/*' */ and name='$v$'", "b", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(count(c.where, c.value), c.want) << c.where << " " << c.value;
  db->Exec("DROP TABLE " + t);
  db->Close();
}

}  // namespace
}  // namespace dbutils
