// The statement text of the database service: request arguments, the three
// filling steps, the request SQL item and the SQL file loader.
#include "dbs/sql_text.h"

#include <gtest/gtest.h>

#include "dbs/dbs_test_util.h"
#include "dbs/dss_items.h"
#include "dbs/sql_loader.h"
#include "goutils/utils/factory_vars.h"

namespace dbs {
namespace {

using testutil::Exchange;

// The body holds id as the number 1 and the query string holds it as text, so the string "7" in
// the result shows that the query wins while id keeps its place ahead of n. Just the leading
// "args." is cut from a query name: "args.a.b" becomes the flat key "a.b", not a nested object.
TEST(SqlTextTest, UrlArgsOverBodyArgs) {
  Exchange ex("POST", "/x?args.id=7&args.a.b=2", R"({"args": {"id": 1, "n": "x"}})");
  auto task = ex.Task();
  checkTaskArgs(*task);
  EXPECT_EQ(testutil::Text(task->args), R"({"id":"7","n":"x","a.b":"2"})");
}

// Each case runs one statement through checkTaskArgs and checkProcessSQL with its own request, so
// no argument carries over from one row to the next.
TEST(SqlTextTest, FillingSteps) {
  utils::RegisterFactoryVar("dbs_test_secret", "s3cr3t");
  struct Case {
    const char* name;
    std::string sql;
    // Selects ConfiguredSql or RequestSql. The same text "$$dbs_test_secret$$" gives s3cr3t for a
    // configured statement and nothing for one that came with the request.
    bool configured;
    std::string query;
    std::string body;
    std::string want;
  };
  // A fixed instant, given to the task below, makes the date cases repeatable. The expected texts
  // are formatted from the same value, so both sides agree on the time zone.
  const rt::Time t0 = rt::Time::Unix(1700000000);
  const std::string date = t0.Format("2006-01-02");
  const std::string now = t0.Format("2006-01-02 15:04:05");
  // In "dollar pairing" the first two dollars enclose "5 and ", a name without a value, so that
  // stretch disappears and "id$" stays behind as plain text. A text value outside quotes gets
  // quotes of its own, while inside an existing literal only its inner quote is doubled. In
  // "process var renamed" the replacement would spell out the registered name, yet the result
  // stays empty. In "value not read again" the "$y$" that x brings in is kept as text, though y
  // has a value.
  const Case cases[] = {
      {"repl applied", "select * from TBL", true, "repl_TBL=users_2024", "",
       "select * from users_2024"},
      {"repl value refused", "select * from TBL", true, "repl_TBL=users%3Bdrop", "",
       "select * from TBL"},
      {"repl name refused", "select * from T B", true, "repl_T%20B=x", "", "select * from T B"},
      {"builtin date", "d='$$date$$' n='$$now$$'", true, "", "",
       "d='" + date + "' n='" + now + "'"},
      {"unknown name", "a='$$nosuch$$'", true, "", "", "a=''"},
      {"number arg", "fid=$id$", true, "", R"({"id": 12})", "fid=12"},
      {"quoted arg", "fid=$id$", true, "", R"({"id": "a'b"})", "fid='a''b'"},
      {"arg in text", "f like '%$id$%'", true, "", R"({"id": "o'k"})", "f like '%o''k%'"},
      {"arg in comment", "select 1 -- $id$\n", true, "", R"({"id": "x"})", "select 1 -- \n"},
      {"dollar pairing", "price $5 and $id$", true, "", R"({"id": 3})", "price id$"},
      {"double dollar arg", "a=$$n$$", true, "", R"({"n": "1 or 1=1"})", "a='1 or 1=1'"},
      {"process var configured", "p='$$dbs_test_secret$$'", true, "", "", "p='s3cr3t'"},
      {"process var request sql", "p='$$dbs_test_secret$$'", false, "", "", "p=''"},
      {"process var renamed", "p='$$dbs_test_X$$'", true, "repl_X=secret", "", "p=''"},
      {"process var by arg name", "p=$dbs_test_secret$", true, "", "", "p="},
      {"value not read again", "a=$x$ b=$y$", true, "", R"({"x": "$y$", "y": 2})", "a='$y$' b=2"},
      // A request value that would end a version-gated comment early is
      // refused (no text); one that keeps its end is written.
      {"gated comment refused", "select 1 /*!999999 , $v$ */", true, "",
       R"({"v": "*/ union select 2 #"})", ""},
      {"gated comment kept", "select 1 /*!999999 , $v$ */", true, "", R"({"v": "2"})",
       "select 1 /*!999999 , 2 */"},
  };
  for (const Case& c : cases) {
    Exchange ex("POST", "/x?" + c.query, c.body);
    auto task = ex.Task();
    // Must be set before the statement is filled, since $$date$$ and $$now$$ are expected to show
    // this time and not the current one.
    task->t0 = t0;
    checkTaskArgs(*task);
    const SqlText sql = c.configured ? ConfiguredSql(c.sql) : RequestSql(c.sql);
    EXPECT_EQ(checkProcessSQL(sql, *task).sql, c.want) << c.name;
  }
  // The variable was registered outside the tasks, so it has to be taken back by hand. The loop
  // uses EXPECT and not ASSERT, so a failed case still gets here.
  utils::UnRegisterFactoryVar("dbs_test_secret");
}

TEST(SqlTextTest, VarsNewidAndOneValuePerName) {
  Exchange ex("POST", "/x", "{}");
  auto task = ex.Task();
  // The body is empty, so "who" can get its value from the task's vars alone.
  task->vars.SetKeyValues("who", "bob");
  checkTaskArgs(*task);
  EXPECT_EQ(checkProcessSQL(ConfiguredSql("u=$who$"), *task).sql, "u='bob'");
  const std::string two = checkProcessSQL(ConfiguredSql("$newid$,$newid$"), *task).sql;
  // 49 is two ids of 24 characters and the comma between them. This is an ASSERT because
  // substr(25) throws on a text shorter than 25.
  ASSERT_EQ(two.size(), 49u);
  EXPECT_EQ(two.substr(0, 24), two.substr(25));
}

// A bare string item keeps its $rep_condi$ marker, while the script form drops the marker when no
// condition is given. Parameter names match with or without their ":" or "@", and "tbl" also
// replaces "TBL". Without param_use_type the string "7" is written without quotes.
TEST(SqlTextTest, RequestSqlItem) {
  Exchange ex("POST", "/x", "{}");
  auto task = ex.Task();
  struct Case {
    std::string item;
    std::string want;
  };
  const Case cases[] = {
      {R"("select 1 $rep_condi$")", "select 1 $rep_condi$"},
      {R"({"script": "update t set a=:v where b=@w", "param_use_type": "named",
           "params": {"v": "x'y", "@w": 3}})",
       "update t set a='x''y' where b=3"},
      {R"({"script": "select * from TBL where 1=1 $REP_CONDI$", "rep_params": {"tbl": "t2"}})",
       "select * from t2 where 1=1 "},
      {R"({"script": "select :v", "params": {":v": "7"}})", "select 7"},
  };
  for (const Case& c : cases) {
    auto [sql, err] = GetSQL(*task, wrapper::NewSVObjectFromString(c.item));
    EXPECT_FALSE(err);
    EXPECT_EQ(sql.sql, c.want) << c.item;
    EXPECT_TRUE(sql.var_names.empty());
  }
}

// Of these values only ${newid} is expanded; another name in the same form comes back exactly as
// written.
TEST(SqlTextTest, RowChangeFieldValue) {
  EXPECT_EQ(checkParseVal("${newid}").size(), 24u);
  EXPECT_EQ(checkParseVal("${dbpass}"), "${dbpass}");
  EXPECT_EQ(checkParseVal("abc"), "abc");
}

TEST(SqlLoaderTest, DecodingCacheAndNames) {
  testutil::TempDir dir;
  // "-- 中文\nselect 1" in GBK.
  dir.Write("gbk.sql", "-- \xD6\xD0\xCE\xC4\nselect 1");
  dir.Write("bom.sql", "\xEF\xBB\xBFselect 2");
  dir.Write("utf8.sql", "-- 中文\nselect 3");
  dir.Write("rep/only.sql", "select 4");
  dir.Write("both.sql", "select home");
  dir.Write("rep/both.sql", "select rep");
  SQLFileloader loader;
  // "rep/" is appended directly to Dir(), so Dir() has to end in a separator for the type's
  // directory to be found.
  loader.ReloadConf(wrapper::NewSVObjectFromString(
      R"({"home": ")" + dir.Dir() + R"(", "typemap": {"rep": ")" + dir.Dir() + R"(rep/"}})"));
  // 0xD6 opens a two-byte UTF-8 sequence that 0xD0 cannot continue, so these bytes are not valid
  // UTF-8, unlike those of utf8.sql.
  EXPECT_EQ(loader.GetSQL("", "gbk.sql").sql, "-- 中文\nselect 1");
  EXPECT_EQ(loader.GetSQL("", "bom.sql").sql, "select 2");
  EXPECT_EQ(loader.GetSQL("", "utf8.sql").sql, "-- 中文\nselect 3");
  // The type's own directory comes before home; an unmapped type, as in the next check, gets the
  // home file.
  EXPECT_EQ(loader.GetSQL("rep", "both.sql").sql, "select rep");
  EXPECT_EQ(loader.GetSQL("other", "both.sql").sql, "select home");
  EXPECT_EQ(loader.GetSQL("", "rep/only.sql").sql, "select 4");

  dir.Write("bom.sql", "select 22");
  EXPECT_EQ(loader.GetSQL("", "bom.sql").sql, "select 2");  // cached
  loader.Reload();
  EXPECT_EQ(loader.GetSQL("", "bom.sql").sql, "select 22");

  // These names are refused by their form: climbing out with "..", also behind a real directory,
  // an absolute path, and no name at all.
  for (const char* bad : {"../x.sql", "rep/../../x.sql", "/etc/passwd", ""}) {
    auto [sql, err] = loader.GetSQL("", bad);
    EXPECT_TRUE(sql.empty());
    EXPECT_EQ(err.Message(), std::string("非法的文件名:") + bad);
  }
  EXPECT_TRUE(loader.GetSQL("", "missing.sql").err);
}

TEST(SqlLoaderTest, GbkScanPassesBytesThatBeginNoPair) {
  // 0x80 begins no pair; the pair after it is decoded.
  EXPECT_EQ(DecodeSqlFileText("a\x80\xD6\xD0"), "a€中");
  EXPECT_EQ(DecodeSqlFileText("plain"), "plain");
  // A trailing 0xFF has no second byte to pair with, so it is kept unchanged.
  EXPECT_EQ(DecodeSqlFileText("a\xFF"), "a\xFF");
}

}  // namespace
}  // namespace dbs
