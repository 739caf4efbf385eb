// "/update", "/exupdate", "/add", "/del" and "/batchupdate" of "$update"
// resources over loopback HTTP on MariaDB.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "plg/plgdb/db_res_test_util.h"
#include "testsupport/wait.h"

namespace plgdb {
namespace {

constexpr char kResources[] = R"x({
  "u": {"$update": {"table": "TBL", "keyfields": "fid", "ignoreupdatefields": "fsecret",
                    "ignoreinsertfields": "fnote", "insert": {"ftime": "$now$", "fsecret": "ins"},
                    "update": {"ftime": "$now$", "fnote": 7}}},
  "tx": {"$update": {"table": "TBL", "keyfields": "fid", "trans": true, "__tracesql": 1}},
  "two": {"$update": {"table": "TBL", "keyfields": "fid;fname", "update": {"fnote": "up"}}},
  "nokeys": {"$update": {"table": "TBL"}},
  "chk": {"check": {"fname": {"value": "$$NOTEMPTY$$", "errcode": 21, "msg": "name required"}},
          "$update": {"table": "TBL", "keyfields": "fid"}},
  "nodef": {"$sel": {"sql": "select 1"}}
})x";

class UpdateTest : public testutil::ResTest {
 protected:
  std::string Columns() const override {
    return "fid INT PRIMARY KEY, fname VARCHAR(64), ftime DATETIME NULL, fnote VARCHAR(64), "
           "fsecret VARCHAR(64)";
  }
  std::vector<std::string> All() {
    return Rows(T("SELECT fid, fname, fnote, fsecret FROM TBL ORDER BY fid"));
  }
  static bool IsRecent(const std::string& t) {
    return std::regex_match(t, std::regex(R"(20\d\d-\d\d-\d\d \d\d:\d\d:\d\d)")) &&
           t.rfind("2000", 0) != 0;
  }
};

TEST_F(UpdateTest, DefaultsIgnoreListsAndKeys) {
  Base(kResources);
  // "/add": every "insert" default replaces the request's value; the insert
  // ignore list drops fnote.
  EXPECT_EQ(PostText("u/add", R"({"data": {"fid": 1, "fname": "a", "fnote": "n",
                                            "ftime": "2000-01-01 00:00:00"}})"),
            R"({"upcnt":1,"code":0})");
  EXPECT_TRUE(IsRecent(Str(T("SELECT CAST(ftime AS CHAR) FROM TBL WHERE fid=1"))));
  EXPECT_EQ(All(), (std::vector<std::string>{"1|a|NULL|ins"}));

  // "/update": defaults fill missing members only; fsecret is never updated.
  EXPECT_EQ(PostText("u/update?data.fname=b",
                     R"({"fid": 1, "ftime": "2000-01-01 00:00:00", "fsecret": "x"})"),
            R"({"upcnt":1,"code":0})");
  EXPECT_EQ(Str(T("SELECT CAST(ftime AS CHAR) FROM TBL WHERE fid=1")), "2000-01-01 00:00:00");
  EXPECT_EQ(All(), (std::vector<std::string>{"1|b|7|ins"}));

  // "/exupdate": no row with the key inserts with the insert defaults and
  // without the insert-ignored fields; a row found is updated.
  EXPECT_EQ(PostText("u/exupdate", R"({"data": {"fid": 2, "fname": "c", "fnote": "n"}})"),
            R"({"upcnt":1,"code":0})");
  EXPECT_TRUE(IsRecent(Str(T("SELECT CAST(ftime AS CHAR) FROM TBL WHERE fid=2"))));
  EXPECT_EQ(PostText("u/exupdate", R"({"data": {"fid": 2, "fname": "d", "fsecret": "no"}})"),
            R"({"upcnt":1,"code":0})");
  EXPECT_EQ(All(), (std::vector<std::string>{"1|b|7|ins", "2|d|7|ins"}));
  // Its update branch wants every key value: the row fid 2 is found by fid
  // alone, but fname is missing.
  EXPECT_EQ(PostText("two/exupdate", R"({"fid": 2, "fnote": "z"})"),
            R"({"code":-1,"errcode":20000,"msg":"更新参数不完整:缺少更新主键对应的值!"})");
  EXPECT_EQ(PostText("two/exupdate", R"({"fid": 2, "fname": "d"})"), R"({"upcnt":1,"code":0})");
  EXPECT_EQ(Str(T("SELECT fnote FROM TBL WHERE fid=2")), "up");

  // Key checks.
  struct Case {
    std::string path;
    std::string body;
    std::string want;
  };
  const std::string no_value =
      R"({"code":-1,"errcode":20000,"msg":"更新参数不完整:缺少更新主键对应的值!"})";
  const std::string no_keys = R"({"code":-1,"errcode":20000,"msg":"缺少指定更新主键!!!"})";
  const Case cases[] = {
      {"u/update", R"({"fname": "x"})", no_value},
      {"u/update", R"({"fid": "", "fname": "x"})", no_value},
      {"u/del", R"({"data": {"fname": "b"}})", no_value},
      {"two/update", R"({"fid": 1, "fnote": "x"})", no_value},
      {"nokeys/update", R"({"fid": 1})", no_keys},
      {"nokeys/exupdate", R"({"fid": 1})", no_keys},
      {"nokeys/del", R"({"fid": 1})", no_keys},
      {"nokeys/batchupdate", R"({"list": [{"fid": 1}]})", no_keys},
      {"nodef/update", R"({"fid": 1})",
       R"({"code":-1,"errcode":503,"msg":"配置非法[nodef],找不到对应的[$update]配置"})"},
      {"nothere/add", R"({"fid": 1})",
       R"({"code":-1,"errcode":20000,"msg":"找不到对应的资源[nothere]"})"},
      {"chk/add", R"({"fid": 9})", R"({"code":-1,"errcode":21,"msg":"name required"})"},
      {"nokeys/add", R"({})", R"({"code":-1,"errcode":504,"msg":"请指定更新的数据"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(PostText(c.path, c.body), c.want) << c.path << c.body;
  EXPECT_EQ(All(), (std::vector<std::string>{"1|b|7|ins", "2|d|up|ins"}));

  // Check rules read the record; "/add" needs no key fields; "/del" deletes.
  EXPECT_EQ(PostText("chk/add", R"({"fid": 9, "fname": "n"})"), R"({"upcnt":1,"code":0})");
  EXPECT_EQ(PostText("nokeys/add", R"({"fid": 10})"), R"({"upcnt":1,"code":0})");
  EXPECT_EQ(PostText("u/del", R"({"data": {"fid": 9}})"), R"({"upcnt":1,"code":0})");
  EXPECT_EQ(Int(T("SELECT COUNT(*) FROM TBL")), 3);
}

TEST_F(UpdateTest, Batches) {
  Base(kResources);
  std::vector<int> uptypes;
  base_->OnAfterUpdateFunc = [&](PlgDBUpdateParam&, const wrapper::SuperValue&, int uptype) {
    uptypes.push_back(uptype);
  };
  // "__uptype" 2, 1 and none: insert, update, upsert (an insert here).
  // "__insert" names that are no columns are left out.
  wrapper::SuperValue r =
      Post("u/batchupdate", R"({"list": [{"fid": 1, "fname": "a", "__uptype": 2, "fnote": "n"},
                                          {"fid": 1, "fname": "b", "__uptype": 1, "fsecret": "s"},
                                          {"fid": 2, "fname": "c"}],
                                "__insert": {"fname": "set", "fid=0 or 1": "x"}})");
  EXPECT_EQ(Text(r), R"({"upcnt":3,"code":0})");
  EXPECT_EQ(uptypes, (std::vector<int>{2, 1, 2}));
  EXPECT_EQ(All(), (std::vector<std::string>{"1|b|7|ins", "2|set|NULL|ins"}));
  EXPECT_EQ(PostText("u/batchupdate", R"({"data": {"nolist": 1}})"), R"({"upcnt":0,"code":0})");

  // A failing second element: with "trans" nothing stays, without it the
  // first does and no "upcnt" is written.
  const std::string failing = R"({"list": [{"fid": 3}, {"fid": 1, "__uptype": 2}, {"fid": 4}]})";
  r = Post("tx/batchupdate", failing);
  EXPECT_EQ(r.IntByName("errcode", 0), 504) << Text(r);
  EXPECT_NE(r.StringByName("tracesql", "").find("err:"), std::string::npos) << Text(r);
  EXPECT_EQ(Int(T("SELECT COUNT(*) FROM TBL WHERE fid IN (3, 4)")), 0);
  r = Post("u/batchupdate", failing);
  EXPECT_EQ(r.IntByName("errcode", 0), 504) << Text(r);
  EXPECT_FALSE(r.Exists("upcnt"));
  EXPECT_EQ(Rows(T("SELECT fid FROM TBL WHERE fid IN (3, 4)")), (std::vector<std::string>{"3"}));

  // An element to be updated without its key value fails the batch.
  r = Post("tx/batchupdate", R"({"data": [{"fid": 5}, {"fid": "", "__uptype": 1}]})");
  EXPECT_EQ(r.IntByName("errcode", 0), 504) << Text(r);
  EXPECT_EQ(r.StringByName("msg", ""), "更新参数不完整:缺少更新主键对应的值!");
  EXPECT_EQ(Int(T("SELECT COUNT(*) FROM TBL WHERE fid = 5")), 0);
}

TEST_F(UpdateTest, RequestHooks) {
  PlgDBBase& p = Base(kResources);
  std::vector<std::string> after;
  p.OnBeforeRequestFunc = [&](PlgDBRequest& req) {
    req.BeforeUpdate = [](PlgDBUpdateParam& param) {
      return param.Data.StringByName("fname", "") != "refused";
    };
    req.AfterUpdate = [&](PlgDBUpdateParam&, prjdbutils::DaoUpdateRecord& rec) {
      after.push_back(std::to_string(rec.Uptype) + ":" + std::to_string(rec.Upcnt));
    };
  };
  // A refusal stops every action but the batch, with success and no "upcnt".
  for (const char* action : {"add", "update", "exupdate", "del"}) {
    EXPECT_EQ(PostText(std::string("u/") + action, R"({"fid": 1, "fname": "refused"})"),
              R"({"code":0})")
        << action;
  }
  EXPECT_EQ(Int(T("SELECT COUNT(*) FROM TBL")), 0);
  EXPECT_EQ(PostText("u/batchupdate", R"({"fname": "refused", "list": [{"fid": 1}]})"),
            R"({"upcnt":1,"code":0})");
  // After-update hooks follow every write but deletes.
  EXPECT_EQ(PostText("u/add", R"({"fid": 2})"), R"({"upcnt":1,"code":0})");
  EXPECT_EQ(PostText("u/update", R"({"fid": 2, "fname": "x"})"), R"({"upcnt":1,"code":0})");
  EXPECT_EQ(PostText("u/exupdate", R"({"fid": 2, "fname": "y"})"), R"({"upcnt":1,"code":0})");
  EXPECT_EQ(PostText("u/del", R"({"fid": 2})"), R"({"upcnt":1,"code":0})");
  EXPECT_EQ(after, (std::vector<std::string>{"2:1", "2:1", "1:1", "1:1"}));
}

TEST_F(UpdateTest, QueuedWritesAnswerTheirOutcome) {
  const std::string key = testsupport::UniqueName("dbkey");
  Base(kResources, R"(, "dbup_task_key": ")" + key + R"(")");
  EXPECT_EQ(PostText("u/add", R"({"fid": 1})"), R"({"upcnt":1,"code":0})");
  wrapper::SuperValue r = Post("u/add", R"({"fid": 1})");
  EXPECT_EQ(r.IntByName("errcode", 0), 504) << Text(r);
  EXPECT_EQ(Int(T("SELECT COUNT(*) FROM TBL")), 1);
}

}  // namespace
}  // namespace plgdb
