// "/list" and "/get" of "$sel" resources over loopback HTTP on MariaDB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plg/plgdb/db_res_test_util.h"

namespace plgdb {
namespace {

constexpr char kResources[] = R"x({
  "q0": {"$sel": {"sql": "select $fields$ from TBL", "fields": "fid,fname", "orderby": "fid",
                  "args": {"where": {"fname": "fname like '%$fname$%'"}}, "__tracesql": 1}},
  "q2": {"$sel": {"type": 2, "sql": "select * from TBL where fdel=0 $CONDI$ $ORDERBY$ $PAGE$",
                  "fields": "fid,fname", "orderby": "fid",
                  "args": {"where": {"fname": "fname like '%$fname$%'"}}, "__tracesql": 1}},
  "p0": {"$sel": {"sql": "select $fields$ from TBL", "fields": "fid,fname", "orderby": "fid"}},
  "p1": {"$sel": {"type": 1, "sql": "select $fields$ from TBL order by $ORDERBY$ $PAGE$",
                  "countsql": "select count(1) from TBL", "fields": "fid,fname", "orderby": "fid"}},
  "p2": {"$sel": {"type": 2, "sql": "select $fields$ from TBL where fdel=0 $CONDI$ $ORDERBY$ $PAGE$",
                  "fields": "fid,fname", "orderby": "fid"}},
  "w0": {"$sel": {"sql": "select fid from TBL WHERE fdel=0", "orderby": "fid", "__tracesql": 1,
                  "args": {"where": {"fname": "fname like '%$fname$%'"}}}},
  "w0c": {"$sel": {"sql": "select fid from TBL WHERE fdel=0", "countsql": "select count(1) from TBL",
                   "orderby": "fid", "__tracesql": 1,
                   "args": {"where": {"fname": "fname like '%$fname$%'"}}}},
  "f0": {"$sel": {"sql": "select fid from TBL", "__tracesql": 1,
                  "args": {"__fixed": ["fdel=0"], "fname": "fname = '$fname$'"}}},
  "f2": {"$sel": {"type": 2, "sql": "select fid from TBL where fdel=0 $CONDI$$ORDERBY$", "__tracesql": 1,
                  "args": {"where": {"fname": {"value": "fname = '$fname$'"}}}}},
  "must": {"$sel": {"sql": "select fid from TBL where fid=$fid$ and fname<>'$unset$'",
                    "args": {"conf": {"fid": {"must": true}}}, "__tracesql": 1}},
  "vars": {"$sel": {"type": 2, "sql": "select fid, '$fid$' as a, '$now$' as b from TBL where fid=$fid$"}},
  "json": {"$sel": {"sql": "select fid, fjson, fname as fjson2 from TBL where fid<=2 order by fid",
                    "jsonfields": "fjson,fjson2"}},
  "named": {"$sel": {"type": 2, "sql": "select fid from TBL where fid=1 $CONDI$"}},
  "t7": {"$sel": {"type": 7, "sql": "select 1"}},
  "none": {"$sel": {"sql": "select fid from TBL where fid<0"}},
  "big": {"$sel": {"type": 1, "sql": "select seq from seq_1_to_$n$"}},
  "drv": {"$sel-mysql": {"sql": "select 'mysql' as d"}, "$sel": {"sql": "select 'any' as d"}},
  "chk": {"check": {"fdel": {"value": "0,1", "errcode": 0, "msg": "bad fdel"}},
          "$sel": {"sql": "select fid from TBL where fid=1"}},
  "nosel": {"$exec": "select 1"},
  "i0": {"$sel": {"sql": "select fid from TBL", "args": {"where": {
           "v": "fname = '$v$'", "w": "fname = \"$w$\"", "n": "fid = $n$"}}}},
  "i0c": {"$sel": {"sql": "select fid from TBL where fname = '$v$' or fname = \"$w$\" or fid = $n$",
                   "args": {"conf": {"v": {}, "w": {}, "n": {}}}}},
  "i1": {"$sel": {"type": 1,
                  "sql": "select fid from TBL where fname = '$v$' or fname = \"$w$\" or fid = $n$"}},
  "g0": {"$sel": {"sql": "select fid from TBL where fid=1 /*!999999 or fname='$v$' */",
                  "args": {"conf": {"v": {}}}}},
  "g2": {"$sel": {"type": 2, "sql": "select fid from TBL where fid=1 /*!999999 $CONDI$ */",
                  "args": {"where": {"v": "fname = '$v$'"}}}},
  "g3": {"$sel": {"type": 2, "sql": "select fid from TBL where fid=1 /*!999999 and fname='/*' */ $CONDI$",
                  "args": {"where": {"v": "fname <> '$v$'"}}}},
  "g4": {"$sel": {"sql": "select fid from TBL where fid=1 /*!999999 and `/*`=1 */ and fname <> \"$v$\"",
                  "args": {"conf": {"v": {}}}}},
  "i2": {"$sel": {"type": 2,
                  "sql": "select fid from TBL where (fname = '$v$' or fname = \"$w$\" or fid = $n$) $CONDI$",
                  "args": {"where": {"v": "fname = '$v$'"}}}}
})x";

class QueryTest : public testutil::ResTest {
 protected:
  std::string Columns() const override {
    return "fid INT PRIMARY KEY, fname VARCHAR(64), fdel INT NOT NULL DEFAULT 0, fjson TEXT";
  }
  void SetUp() override {
    ResTest::SetUp();
    if (IsSkipped()) return;
    Exec(T("INSERT INTO TBL (fid, fname) SELECT seq, CONCAT('n', seq) FROM seq_1_to_45"));
    Exec(T(R"(UPDATE TBL SET fjson = '{"a":[1,{"b":2}]}' WHERE fid = 1)"));
    Exec(T("UPDATE TBL SET fjson = 'not json' WHERE fid = 2"));
    Base(kResources);
  }
  // The "fid" values of the reply's list under `key`.
  static std::vector<int64_t> Fids(const wrapper::SuperValue& r, const std::string& key = "data") {
    std::vector<int64_t> out;
    r.ValueByName(key).Range([&](const std::string&, const wrapper::SuperValue& row) {
      out.push_back(row.AsInt64("fid", -1));
      return true;
    });
    return out;
  }
};

TEST_F(QueryTest, WorkedExamples) {
  const std::string body = R"({"page": 2, "pagesize": 10, "args": {"fname": "li"}})";
  EXPECT_EQ(Post("q0/list", body).StringByName("tracesql", ""),
            T("select count(1) from TBL WHERE fname like '%li%'\r\n"
              "select fid,fname from TBL WHERE fname like '%li%' ORDER BY fid LIMIT 10, 10 \r\n"));
  EXPECT_EQ(
      Post("q2/list", body).StringByName("tracesql", ""),
      T("select * from TBL where fdel=0  AND fname like '%li%'  \r\n"
        "select * from TBL where fdel=0  AND fname like '%li%' ORDER BY fid  LIMIT 10, 10 \r\n"));
}

TEST_F(QueryTest, PagingOverTheThreeTypes) {
  struct Case {
    std::string body;
    std::vector<size_t> rows;  // for types 0, 1, 2
    int64_t first;             // fid of the first row (types with rows)
    int64_t allcount;          // -1: no count written
    double allpage;
  };
  const Case cases[] = {
      {"{}", {45, 45, 45}, 1, -1, 0},
      {R"({"page": 2, "pagesize": 10})", {10, 10, 10}, 11, 45, 5},
      {R"({"posi": 0, "num": 0})", {45, 0, 0}, 1, -1, 0},
      {R"({"posi": "40", "num": "3"})", {3, 3, 3}, 41, -1, 0},
      {R"({"page": 1, "reqcnt": 0})", {20, 20, 20}, 1, -1, 0},
      {R"({"page": 0})", {45, 45, 45}, 1, 45, 3},
      {R"({"page": 1, "pagesize": 0})", {45, 0, 0}, 1, 45, 0},
      // Offsets past int64 and negative counts read a page past the end.
      {R"({"page": 4611686018427387904, "pagesize": 4})", {0, 0, 0}, 0, 45, 12},
      {R"({"page": 3, "pagesize": -9223372036854775807})", {0, 0, 0}, 0, 45, 0},
      {R"({"page": 1, "pagesize": -1})", {0, 0, 0}, 0, 45, 0},
      {R"({"posi": 5, "num": -3})", {0, 0, 0}, 0, -1, 0},
      {R"({"page": 9223372036854775807, "pagesize": 1})", {0, 0, 0}, 0, 45, 45},
  };
  for (const Case& c : cases) {
    for (int type = 0; type < 3; ++type) {
      const std::string res = "p" + std::to_string(type);
      wrapper::SuperValue r = Post(res + "/list", c.body);
      ASSERT_EQ(r.IntByName("code", -1), 0) << res << " " << c.body << " " << Text(r);
      EXPECT_TRUE(r.ValueByName("data").IsArray()) << res << " " << c.body << " " << Text(r);
      const std::vector<int64_t> fids = Fids(r);
      EXPECT_EQ(fids.size(), c.rows[type]) << res << " " << c.body;
      if (!fids.empty()) {
        EXPECT_EQ(fids[0], c.first) << res << " " << c.body;
      }
      EXPECT_EQ(r.AsInt64("allcount", -1), c.allcount) << res << " " << c.body;
      EXPECT_EQ(r.Exists("allpage"), c.allcount >= 0) << res << " " << c.body;
      EXPECT_EQ(r.AsFloat64("allpage", 0), c.allpage) << res << " " << c.body;
    }
  }
  // "/get" counts nothing and answers the first row under "data".
  EXPECT_EQ(PostText("p0/get", R"({"page": 2, "pagesize": 10})"),
            R"({"data":{"fid":11,"fname":"n11"},"code":0})");
}

TEST_F(QueryTest, TypeDifferences) {
  // Without "whereflag" a statement holding WHERE joins the conditions with
  // AND, its derived count too; a "countsql" takes them after WHERE.
  const std::string arg = R"({"page": 1, "args": {"fname": "n4"}})";
  EXPECT_EQ(
      Post("w0/list", arg).StringByName("tracesql", ""),
      T("select fid from TBL WHERE fdel=0 AND fname like '%n4%'\r\n"
        "select fid from TBL WHERE fdel=0 AND fname like '%n4%' ORDER BY fid LIMIT 0, 20 \r\n"));
  wrapper::SuperValue r = Post("w0c/list", arg);
  EXPECT_EQ(r.AsInt64("allcount", -1), 7) << Text(r);  // n4, n40..n45
  EXPECT_EQ(r.StringByName("tracesql", "").find(T("select count(1) from TBL WHERE fname like")),
            0u);

  // An empty argument: type 0 asks GetParamVal, type 2 adds no condition;
  // "__fixed" conditions always apply; "$CONDI$" goes when empty.
  base_->OnBeforeRequestFunc = [](PlgDBRequest& req) {
    req.OnGetParamValFunc = [](PlgDBParamBase&, const std::string& name) -> ParamVal {
      if (name == "fname") return {true, rt::Any("n3")};
      return {};
    };
  };
  const std::string empty_arg = R"({"args": {"fname": "", "other": 1}})";
  EXPECT_EQ(Post("f0/list", empty_arg).StringByName("tracesql", ""),
            T("select fid from TBL WHERE fdel=0 AND fname = 'n3'\r\n"));
  EXPECT_EQ(Post("f2/list", empty_arg).StringByName("tracesql", ""),
            T("select fid from TBL where fdel=0 \r\n"));
  EXPECT_EQ(Post("f0/list", "{}").StringByName("tracesql", ""),
            T("select fid from TBL WHERE fdel=0\r\n"));
  base_->OnBeforeRequestFunc = nullptr;

  // Type 0 fills placeholders only through "conf": "must" wants a value;
  // the remaining names are process variables (unknown ones empty).
  EXPECT_EQ(PostText("must/list", R"({"args": {"fid": ""}})"),
            R"({"code":-1,"errcode":504,"msg":"[fid] 必须指定一个值"})");
  EXPECT_EQ(Post("must/list", R"({"args": {"fid": "3"}})").StringByName("tracesql", ""),
            T("select fid from TBL where fid=3 and fname<>''\r\n"));
  // Type 2 fills names GetParamVal knows and keeps the others.
  r = Post("vars/list", R"({"args": {"fid": 5}})");
  EXPECT_EQ(Text(r), R"({"data":[{"fid":5,"a":"5","b":"$now$"}],"code":0})");

  // A request order naming columns is used; anything else is not.
  EXPECT_EQ(Fids(Post("p0/list", R"({"posi": 0, "num": 2, "orderby": "fdel ASC,fid DESC"})")),
            (std::vector<int64_t>{45, 44}));
  for (const char* bad : {"fid DESC;drop table x", "rand(", "fid  DESC", "t.fid.x DESC"}) {
    wrapper::SuperValue req = testutil::Json(R"({"posi": 0, "num": 2})");
    req.SetKeyValue("orderby", std::string(bad));
    EXPECT_EQ(Fids(Post("p2/list", Text(req))), (std::vector<int64_t>{1, 2})) << bad;
  }

  // "jsonfields": JSON texts nested, other texts left out.
  EXPECT_EQ(PostText("json/list", "{}"),
            R"({"data":[{"fid":1,"fjson":{"a":[1,{"b":2}]}},{"fid":2}],"code":0})");
  // Type 2 lists under "__list_name"; "__single" names the record's key.
  EXPECT_EQ(PostText("named/list", R"({"__list_name": "rows"})"),
            R"({"rows":[{"fid":1}],"code":0})");
  EXPECT_EQ(PostText("named/list?__single=TRUE", "{}"), R"({"data":{"fid":1},"code":0})");
  EXPECT_EQ(PostText("named/list", R"({"__single": "one"})"), R"({"one":{"fid":1},"code":0})");
  // No rows: an empty list, an empty record.
  EXPECT_EQ(PostText("none/list", "{}"), R"({"data":[],"code":0})");
  EXPECT_EQ(PostText("none/getx", "{}"), R"({"data":{},"code":0})");
  // An unknown type answers only the route's keys; per-driver definitions win.
  EXPECT_EQ(PostText("t7/list", "{}"), R"({"code":0})");
  EXPECT_EQ(PostText("drv/", "{}"), R"({"data":[{"d":"mysql"}],"code":0})");
}

TEST_F(QueryTest, RowLimitAndFailures) {
  EXPECT_EQ(Post("big/list", R"({"args": {"n": 3000}})").ValueByName("data").Count(), 3000);
  EXPECT_EQ(PostText("big/list", R"({"args": {"n": 3001}})"),
            R"x({"code":-1,"errcode":504,"msg":"查询数量(3001)超出最大允许打包数量(3000)"})x");
  struct Case {
    std::string path;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"nothere/list", "{}", R"({"code":-1,"errcode":20000,"msg":"找不到对应的资源[nothere]"})"},
      {"nosel/list", "{}",
       R"({"code":-1,"errcode":503,"msg":"配置非法[nosel],找不到对应的[$sel]配置"})"},
      {"chk/list", R"({"args": {"fdel": 2}})", R"({"code":-1,"errcode":20000,"msg":"bad fdel"})"},
      {"chk/list", R"({"args": {"fdel": 1}})", R"({"data":[{"fid":1}],"code":0})"},
      {"p0/list", R"({"__datasource": "no_such_ds"})", ""},
  };
  for (const Case& c : cases) {
    wrapper::SuperValue r = Post(c.path, c.body);
    if (c.want.empty()) {
      EXPECT_EQ(r.IntByName("errcode", 0), 504) << Text(r);
    } else {
      EXPECT_EQ(Text(r), c.want) << c.path;
    }
  }
}

TEST_F(QueryTest, RequestValuesNeverChangeTheStatement) {
  const std::string hostile = R"(it's \ "q")";
  Exec(T(R"(INSERT INTO TBL (fid, fname) VALUES (100, 'it''s \\ "q"'))"));
  // The stored text is found through every placeholder path.
  wrapper::SuperValue args = testutil::Json("{}");
  args.SetKeyValues("v", hostile, "w", hostile, "n", "100");
  wrapper::SuperValue req = testutil::Json("{}");
  req.SetKeyValue("args", args);
  for (const char* res : {"i0", "i0c", "i1", "i2"}) {
    EXPECT_EQ(Fids(Post(std::string(res) + "/list", Text(req))), (std::vector<int64_t>{100}))
        << res;
  }
  // Attempts to leave the literal or the number find nothing.
  const std::vector<std::vector<std::string>> attempts = {
      {"x' or '1'='1", "x\" or \"1\"=\"1", "0 or 1=1"},
      {"x\\' or 1=1 -- ", "x\\\" or 1=1 -- ", "-1) or (1=1"},
      {"x'' or ''='", "\"\" or \"\"=\"", "0,2 or 1"},
  };
  for (const auto& a : attempts) {
    args.SetKeyValues("v", a[0], "w", a[1], "n", a[2]);
    for (const char* res : {"i0", "i0c", "i1", "i2"}) {
      wrapper::SuperValue r = Post(std::string(res) + "/list", Text(req));
      EXPECT_EQ(Fids(r), std::vector<int64_t>{}) << res << " " << a[0] << " " << Text(r);
    }
  }
  EXPECT_EQ(Int(T("SELECT COUNT(*) FROM TBL")), 46);

  // A value that would end a version-gated comment early (MariaDB skips a
  // comment of a later version to its first "*/") is refused, also when it
  // arrives inside the generated conditions; a harmless one is skipped
  // with the comment.
  for (const char* res : {"g0", "g2"}) {
    args.SetKeyValues("v", "x*/ or 1=1 #");
    EXPECT_EQ(Post(std::string(res) + "/list", Text(req)).IntByName("errcode", 0), 20000) << res;
    args.SetKeyValues("v", "n2");
    EXPECT_EQ(Fids(Post(std::string(res) + "/list", Text(req))), (std::vector<int64_t>{1})) << res;
  }
  // Skipped, a gated comment opens a nested one at a quoted or backquoted
  // "/*" and ends at a later "*/": a value after the comment is refused
  // too, whether filled into the base text or into the joined conditions.
  for (const char* res : {"g3", "g4"}) {
    for (const char* v : {"*/ or 1=1 #", "n2"}) {
      args.SetKeyValues("v", v);
      EXPECT_EQ(Post(std::string(res) + "/list", Text(req)).IntByName("errcode", 0), 20000)
          << res << " " << v;
    }
  }
}

}  // namespace
}  // namespace plgdb
