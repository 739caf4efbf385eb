#include "plg/plgdb/res_vars.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "MyProj/PrjDBUtils/dao_test_fixture.h"
#include "rt/time.h"

namespace plgdb {
namespace {

using Values = std::map<std::string, std::string>;

ArgLookup Args(const Values& v) {
  return [v](std::string_view name) -> std::optional<std::string> {
    auto it = v.find(std::string(name));
    if (it == v.end()) return std::nullopt;
    return it->second;
  };
}

ParamLookup Params(const Values& v) {
  return [v](const std::string& name) -> ParamVal {
    auto it = v.find(name);
    if (it == v.end()) return {};
    return {true, rt::Any(it->second)};
  };
}

std::string Fill(std::string_view sql, const Values& args, const Values& params = {}) {
  StatementVars vars;
  vars.args = Args(args);
  vars.lookup = Params(params);
  dbutils::SqlFill f = FillStatementVars(sql, vars);
  return f.err ? "REFUSED" : f.sql;
}

TEST(ResVars, ValueRuleByPlace) {
  struct Case {
    const char* sql;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      // In code: numbers and lists bare, anything else quoted.
      {"id=$v$", "12", "id=12"},
      {"id=$v$", "-1.5", "id=-1.5"},
      {"id in ($v$)", "1,2,3", "id in (1,2,3)"},
      {"id=$v$", "1 or 1=1", "id='1 or 1=1'"},
      {"id in ($v$)", "1,2,", "id in ('1,2,')"},
      {"id=$v$", "", "id=''"},
      {"id=$v$", "o'k\\", "id='o''k\\\\'"},
      // Inside texts: the quote of the text and backslashes doubled.
      {"name like '%$v$%'", "it's", "name like '%it''s%'"},
      {"name like \"%$v$%\"", "a\"b\\", "name like \"%a\"\"b\\\\%\""},
      {"select `$v$`", "a`b", "select `a``b`"},
      // What MySQL reads: an apostrophe in "…", an escaped quote or a
      // comment ahead of the placeholder does not put it inside a text.
      {"select \"it's\", $v$", "1=1", "select \"it's\", '1=1'"},
      {"select 'it\\'s', $v$", "1=1", "select 'it\\'s', '1=1'"},
      {"select 1 -- it's\n, $v$", "1=1", "select 1 -- it's\n, '1=1'"},
      {"select 1 /* it's */, $v$", "1=1", "select 1 /* it's */, '1=1'"},
      {"select 1 # it's\n, $v$", "1=1", "select 1 # it's\n, '1=1'"},
      // Placeholders in comments become empty; "/*!" comments are code.
      {"select 1 -- $v$\n", "x\ny", "select 1 -- \n"},
      {"select 1 /* $v$ */", "*/ drop", "select 1 /*  */"},
      {"select /*!50000 $v$ */", "a", "select /*!50000 'a' */"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fill(c.sql, {{"v", c.value}}), c.want) << c.sql << " <- " << c.value;
  }
}

TEST(ResVars, ProcessVariableScan) {
  const std::string today = rt::Time::Now().Format("2006-01-02");
  // Arguments first, then the lookup, then built-ins, else empty.
  EXPECT_EQ(Fill("a=$a$ b=$b$ c=$c$", {{"a", "x"}}, {{"a", "lost"}, {"b", "7"}}), "a='x' b=7 c=");
  // A lookup value wins over the built-in of the same name.
  EXPECT_EQ(Fill("$date$", {}, {{"date", "d"}}), "'d'");
  // Built-ins in any letter case, inserted as they are; one name, one value.
  EXPECT_EQ(Fill("'$date$' '$DATE$'", {}), "'" + today + "' '" + today + "'");
  const std::string ids = Fill("$newid$,$newid$,$NEWID$", {});
  const std::regex id("[0-9A-Z]{24}");
  ASSERT_EQ(ids.size(), 24u * 3 + 2) << ids;
  EXPECT_EQ(ids.substr(0, 24), ids.substr(25, 24));
  EXPECT_TRUE(std::regex_match(ids.substr(50), id)) << ids;
  EXPECT_TRUE(std::regex_match(Fill("$rand_8_key$", {}), std::regex("[0-9A-Z]{8}")));
  EXPECT_TRUE(std::regex_match(Fill("$RandNum_4$", {}), std::regex("[0-35-9]{4}")));
  EXPECT_TRUE(std::regex_match(Fill("$now$", {}), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // Inserted values are not read again.
  EXPECT_EQ(Fill("x=$a$ y=$b$", {{"a", "$b$"}, {"b", "1"}}), "x='$b$' y=1");
  EXPECT_EQ(Fill("x='$a$'", {}, {{"a", "$$date$"}}), "x='$$date$'");
  // The empty pair ends the scan of new names; arguments and names met
  // before it are still filled after it.
  EXPECT_EQ(Fill("$x$ $$ $date$ $x$ $a$", {{"a", "2"}}, {{"x", "v"}}), "'v' $$ $date$ 'v' 2");
  // Without built-ins and with unknown names kept (the query variant).
  StatementVars keep;
  keep.lookup = Params({{"k", "1"}});
  keep.builtins = false;
  keep.unknown_empty = false;
  EXPECT_EQ(FillStatementVars("$k$ $now$ $z$", keep).sql, "1 $now$ $z$");
  // Values inserted as they are: no SQL reading at all.
  StatementVars raw;
  raw.lookup = Params({{"u", "o'k"}});
  raw.value_rule = false;
  EXPECT_EQ(FillStatementVars("it's $u$ -- $u$", raw).sql, "it's o'k -- o'k");
}

// The rule as it read templates before texts were read as MySQL reads them:
// only single quotes counted.
std::string OldRule(std::string sql, const Values& args) {
  for (const auto& [name, value] : args) {
    const std::string ph = "$" + name + "$";
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = sql.find(ph, pos)) != std::string::npos; pos = at + ph.size()) {
      out += sql.substr(pos, at - pos);
      int quotes = 0;
      for (char c : out) quotes += c == '\'';
      std::string esc;
      for (char c : value) {
        esc += c;
        if (c == '\'' || c == '\\') esc += c;
      }
      if (quotes % 2 == 1) {
        out += esc;
      } else if (IsDecimalNumberList(value)) {
        out += value;
      } else {
        out += "'" + esc + "'";
      }
    }
    sql = out + sql.substr(pos);
  }
  return sql;
}

TEST(ResVars, PlainTemplatesReadAsBefore) {
  const char* templates[] = {
      "select * from t where id=$id$ and name like '%$name$%'",
      "update t set fname='$name$', fcnt=$id$ where fkey in ($ids$)",
      "insert into t values('it''s', '$name$', $id$, '$id$')",
      "select '$name$$name$' from t where a='' and b=$name$",
  };
  const Values args{{"id", "42"}, {"name", "o'k\\x"}, {"ids", "1,2"}};
  for (const char* t : templates) EXPECT_EQ(Fill(t, args), OldRule(t, args)) << t;
}

TEST(ResVars, BindResStatement) {
  struct Case {
    const char* sql;
    const char* want;
    size_t nargs;
  };
  const Case cases[] = {
      {"delete from t where id=$id$", "delete from t where id=?", 1},
      {"select * from t where n like '%$n$%'", "select * from t where n like CONCAT('%', ?, '%')",
       1},
      {"select \"a$n$\", 'it''s $id$'", "select CONCAT(\"a\", ?), CONCAT('it''s ', ?)", 2},
      {"select '$n$'", "select CONCAT(?)", 1},
      {"select '$zz$', $zz$", "select '$zz$', $zz$", 0},
      {"select `$n$` -- $n$\n /* $id$ */", "select `$n$` -- $n$\n /* $id$ */", 0},
      {"select 'unterminated $n$", "select 'unterminated $n$", 0},
  };
  for (const Case& c : cases) {
    const BoundStatement st = BindResStatement(c.sql, Args({{"id", "7"}, {"n", "x"}}));
    EXPECT_EQ(st.sql, c.want) << c.sql;
    EXPECT_EQ(st.args.size(), c.nargs) << c.sql;
  }
  const BoundStatement st = BindResStatement("$id$ '$n$' $id$", Args({{"id", "7"}, {"n", "x"}}));
  ASSERT_EQ(st.args.size(), 3u);
  EXPECT_EQ(st.args[0].AsText(), "7");
  EXPECT_EQ(st.args[1].AsText(), "x");
}

TEST(ResVars, CheckRules) {
  const wrapper::SuperValue rules = wrapper::NewSVObjectFromString(
      R"({"must": {"value": "$$NOTEMPTY$$", "msg": "must"},
          "pick": {"value": "12,3", "errcode": 0, "msg": "pick"},
          "flag": {"value": "1", "errcode": 601, "msg": "flag"}})");
  struct Case {
    ParamLookup lookup;
    std::optional<RuleFailure> want;
  };
  auto vals = [](std::map<std::string, rt::Any> m) -> ParamLookup {
    return [m](const std::string& name) -> ParamVal {
      auto it = m.find(name);
      if (it == m.end()) return {};
      return {true, it->second};
    };
  };
  const Case cases[] = {
      {vals({{"must", "x"}, {"pick", "12"}, {"flag", true}}), std::nullopt},
      {vals({{"must", "x"}, {"pick", int64_t{3}}, {"flag", "1"}}), std::nullopt},
      {vals({{"pick", "3"}, {"flag", "1"}}), RuleFailure{20000, "must"}},
      {vals({{"must", ""}, {"pick", "3"}, {"flag", "1"}}), RuleFailure{20000, "must"}},
      {vals({{"must", "x"}, {"pick", "2"}, {"flag", "1"}}), RuleFailure{20000, "pick"}},
      {vals({{"must", "x"}, {"pick", ""}, {"flag", "1"}}), RuleFailure{20000, "pick"}},
      {vals({{"must", "x"}, {"pick", "12"}, {"flag", false}}), RuleFailure{601, "flag"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::optional<RuleFailure> got = CheckResRules(rules, cases[i].lookup);
    ASSERT_EQ(got.has_value(), cases[i].want.has_value()) << i;
    if (got) {
      EXPECT_EQ(got->errcode, cases[i].want->errcode) << i;
      EXPECT_EQ(got->msg, cases[i].want->msg) << i;
    }
  }
  EXPECT_FALSE(CheckResRules(wrapper::SuperValue(), nullptr).has_value());
}

// The filled statements as MariaDB reads them: every value comes back whole
// wherever its placeholder stood.
class ResVarsDB : public prjdbutils::testutil::DaoTest {};

TEST_F(ResVarsDB, ValuesComeBackWhole) {
  const char* values[] = {"it's", "a\"b", "back\\slash", "1 or 1=1", "x' or '1'='1",
                          "-- c", "*/",   "42",          "-7.5",     "日本\n語"};
  for (const char* v : values) {
    const std::string sql =
        Fill("select concat('<', '$v$', '|', \"$v$\", '|', $v$, '>') as r -- $v$\n", {{"v", v}});
    const std::string want = std::string("<") + v + "|" + v + "|" + v + ">";
    EXPECT_EQ(Str(sql), want) << sql;
  }
}

// A version-gated comment that MariaDB skips opens a nested comment at a
// "/*" inside it, even a quoted one, and so ends later than when it runs:
// a value after it could then leave its literal.
TEST_F(ResVarsDB, GatedCommentHoldingAnOpener) {
  const std::string t = MakeTable("fid INT PRIMARY KEY, fname VARCHAR(40)");
  struct Case {
    std::string sql;  // T stands for the table
    std::string value;
    std::vector<std::string> rows;  // after the update; empty: refused
  };
  const std::string attack = "*/ or 1=1 #";
  const std::vector<std::string> one = {"1|z", "2|b", "3|c"};
  const Case cases[] = {
      {"update T set fname='z' where fid=1 /*!999999 and fname='/*' */ and fname<>'$v$'",
       attack,
       {}},
      {"update T set fname='z' where fid=1 /*M!999999 and `/*`=1 */ and fname<>'$v$'", attack, {}},
      {"update T set fname='z' where fid=1 /*!999999 and fname=\"/*\" */ and fname<>'$v$'",
       attack,
       {}},
      {"update T set fname='z' where fid=1 /*!999999 and fname='$v$' */", "/*", {}},
      {"update T set fname='z' where fid=1 /*!999999 and fname='*' */ and fname<>'$v$'", attack,
       one},
      {"update T set fname='z' where fid=1 and fname<>'$v$' /* '/*' */", attack, one},
  };
  for (const Case& c : cases) {
    Exec("delete from " + t);
    Exec("insert into " + t + " values (1, 'a'), (2, 'b'), (3, 'c')");
    std::string sql = c.sql;
    sql.replace(sql.find(" T "), 3, " " + t + " ");
    StatementVars vars;
    vars.args = Args({{"v", c.value}});
    const dbutils::SqlFill f = FillStatementVars(sql, vars);
    if (c.rows.empty()) {
      EXPECT_EQ(f.err, dbutils::ErrGatedComment()) << sql;
      EXPECT_EQ(f.sql, "");
    } else {
      ASSERT_FALSE(f.err) << sql;
      Exec(f.sql);
      EXPECT_EQ(Rows("select fid, fname from " + t + " order by fid"), c.rows) << f.sql;
    }
  }
}

}  // namespace
}  // namespace plgdb
