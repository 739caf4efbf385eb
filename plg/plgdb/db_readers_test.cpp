// The reader plug-ins over loopback HTTP on MariaDB.
#include "plg/plgdb/db_readers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MyProj/PrjDBUtils/dao_test_fixture.h"
#include "dedure/factory/factory.h"
#include "plg/plgdb/db_res_test_util.h"
#include "plg/plgdb/plgdb_test_util.h"
#include "plg/plgdb/register.h"
#include "testsupport/services.h"

namespace plgdb {
namespace {

using testutil::ReplaceAllText;

// Fixture for the plug-in tests: SetUp makes a fresh table and a unique route prefix, Make
// configures a reader that publishes its route under that prefix, and Get requests it over HTTP.
// The readers of one test share the prefix, so a test that needs a second one closes the first
// before making it.
class ReaderTest : public prjdbutils::testutil::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    // A skip inside the base SetUp only leaves that function, so it is checked here before a table
    // is asked of the database.
    if (IsSkipped()) return;
    table_ = MakeTable("fkey VARCHAR(32), fval VARCHAR(64), fdel INT NOT NULL DEFAULT 0");
    prefix_ = "/" + testsupport::UniqueName("rd");
  }
  void TearDown() override {
    // The routes are withdrawn before the base class tears down the database side. A reader its
    // test has already closed is closed a second time here.
    for (auto& p : plugs_) (void)p->Close();
    DaoTest::TearDown();
  }
  // A configured reader of the type; "sql" with TBL for the table.
  template <class T>
  std::shared_ptr<T> Make(const std::string& sql, const std::string& extra = "") {
    auto p = std::make_shared<T>(testsupport::UniqueName("reader"));
    wrapper::SuperValue conf = testutil::Json(R"({"api-prefix": ")" + prefix_ + R"(/",
                                                  "datasource": ")" +
                                              ds_ + R"(")" + extra + "}");
    // The statement is set as a value instead of being pasted into the JSON text, so its quotes
    // need no escaping. The extra text is pasted, and therefore has to start with a comma.
    conf.SetKeyValue("sql", ReplaceAllText(sql, "TBL", table_));
    EXPECT_FALSE(p->ReloadConf(conf));
    plugs_.push_back(p);
    return p;
  }
  std::string Get(const std::string& query) { return http_.Get(prefix_ + "/get?" + query).body; }
  std::string T(const std::string& text) const { return ReplaceAllText(text, "TBL", table_); }
  static std::vector<std::string> Messages(PlgDbReaderBase& p) {
    std::vector<std::string> out;
    p.Msglst()->Range([&](const rt::Args& e) {
      out.push_back(e.at(0).AsText());
      return true;
    });
    return out;
  }

  std::string table_;
  std::string prefix_;
  std::vector<std::shared_ptr<PlgDbReaderBase>> plugs_;
  testutil::RouteServer http_;
};

TEST_F(ReaderTest, ReaderCachesOneValuePerId) {
  Exec(T("INSERT INTO TBL (fkey, fval) VALUES ('a', 'one'), ('it''s', 'quoted')"));
  auto p = Make<PlgDbReader>("select concat(fval, '$type$') from TBL where fkey = '$id$'",
                             R"(, "cache-expire-secs": 3600)");
  // The type fills the template as text, so concat('one', '-1') gives one-1.
  EXPECT_EQ(Get("id=a&type=-1"), R"({"code":0,"val":"one-1"})");
  Exec(T("UPDATE TBL SET fval = 'two' WHERE fkey = 'a'"));
  // The key is the id alone: another type within the period gets the value.
  EXPECT_EQ(Get("id=a&type=-2"), R"({"code":0,"val":"one-1"})");
  // The cached one-1 becomes 1-1 through repl_one=1 and 1+1 through the second parameter. The plus
  // is sent as %2B because a bare plus in a query decodes to a space.
  EXPECT_EQ(Get("id=a&rawflag=1&repl_one=1&repl_-=%2B"), "1+1");
  // A quote of the id stays inside the literal; no row gives "".
  EXPECT_EQ(Get("id=it%27s"), R"({"code":0,"val":"quoted"})");
  EXPECT_EQ(Get("id=x%27%20or%20%271%27%3D%271"), R"({"code":0,"val":""})");
  EXPECT_EQ(http_.GetJson(prefix_ + "/get").StringByName("msg", ""), "请指定id");
  EXPECT_EQ(Get("rawflag=1"), "err:请指定id");
  // The three keys are a, it's and the id that matched no row; the requests without an id made no
  // entry.
  EXPECT_EQ(p->Cache().Count(), 3u);
  // The refused requests ran no statement, so this is still the read for the unmatched id. Its
  // quotes are doubled, and the absent type was filled in as an empty text.
  EXPECT_NE(p->LastQuery().find("val:, sql:select concat(fval, '') from " + table_ +
                                " where fkey = 'x'' or ''1''=''1'"),
            std::string::npos)
      << p->LastQuery();

  // Expiry 0: every request reads; a failed read keeps the value and warns.
  ASSERT_FALSE(p->ReloadConf(testutil::Json(R"({"cache-expire-secs": 0, "datasource": ")" + ds_ +
                                            R"(", "sql": "select fval from )" + table_ +
                                            R"( where fkey = '$id$'"})")));
  // The entry of a survives the new configuration, but with a period of 0 it is already expired
  // and is read again. The configuration names no prefix, and the route keeps answering under the
  // old one.
  EXPECT_EQ(Get("id=a"), R"({"code":0,"val":"two"})");
  Exec(T("UPDATE TBL SET fval = 'three' WHERE fkey = 'a'"));
  EXPECT_EQ(Get("id=a"), R"({"code":0,"val":"three"})");
  ASSERT_FALSE(p->ReloadConf(testutil::Json(R"({"cache-expire-secs": 0, "datasource": ")" + ds_ +
                                            R"(", "sql": "select nosuch from )" + table_ + "\"}")));
  EXPECT_EQ(Get("id=a"), R"({"code":0,"val":"three"})");
  const std::vector<std::string> msgs = Messages(*p);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("sql:select nosuch from " + table_ + ", err:"), std::string::npos);

  // A failed first read waits a whole period before the next.
  ASSERT_FALSE(p->ReloadConf(testutil::Json(R"({"cache-expire-secs": 3600, "datasource": ")" + ds_ +
                                            R"(", "sql": "select nosuch"})")));
  EXPECT_EQ(Get("id=b"), R"({"code":0,"val":""})");
  ASSERT_FALSE(p->ReloadConf(testutil::Json(R"({"cache-expire-secs": 3600, "datasource": ")" + ds_ +
                                            R"(", "sql": "select 'now'"})")));
  EXPECT_EQ(Get("id=b"), R"({"code":0,"val":""})");
  // No entry exists for c yet, so the new statement runs at once; this shows that b's empty answer
  // came from its entry and not from old settings.
  EXPECT_EQ(Get("id=c"), R"({"code":0,"val":"now"})");
}

TEST_F(ReaderTest, ListReaderLinesAndEncodings) {
  // The rows cover an empty key, a value with a space and a quote for the encodings, a NULL value,
  // and a row of another type.
  Exec(
      T("INSERT INTO TBL (fkey, fval, fdel) VALUES ('k1', 'ab', 1), ('', 'skipped', 1), "
        "('k2', 'a b\"c', 1), ('k3', NULL, 1), ('k4', 'other', 2)"));
  auto p = Make<PlgDbVarlstReader>("select fkey, fval from TBL where fdel = $type$ order by fkey",
                                   R"(, "cache-expire-secs": 0)");
  EXPECT_EQ(Get("type=1&rawflag=1"), "k1:ab\nk2:a b\"c\nk3:");
  // An empty separator falls back to the colon, as an absent one does.
  EXPECT_EQ(Get("type=1&rawflag=1&kvsep="), "k1:ab\nk2:a b\"c\nk3:");
  EXPECT_EQ(Get("type=1&rawflag=1&kvsep=%3D&encode=1"), "k1=YWI\nk2=YSBiImM\nk3=");
  EXPECT_EQ(Get("type=1&rawflag=1&encode=2"), "k1:ab\nk2:a+b%22c\nk3:");
  // The quote is escaped twice: the encoding turns it into backslash and quote, then the JSON
  // reply escapes both of these again.
  EXPECT_EQ(Get("type=1&encode=3"), R"({"code":0,"val":"k1:ab\nk2:a b\\\"c\nk3:"})");
  EXPECT_EQ(Get("type=2"), R"({"code":0,"val":"k4:other"})");
  EXPECT_EQ(Get("type=3"), R"({"code":0,"val":""})");
  // The placeholder stands outside quotes here. Pasted in as it is, the text would make the
  // condition true for every row, so the empty answer shows that it did not act as SQL.
  EXPECT_EQ(Get("type=0%20or%201%3D1&rawflag=1"), "");
  EXPECT_EQ(http_.GetJson(prefix_ + "/get").StringByName("msg", ""), "请指定type");
  EXPECT_EQ(Get("rawflag=1"), "err:请指定type");
  // The cache key is type, separator and encoding.
  EXPECT_EQ(p->Cache().Count(), 7u);

  // No successful read yet: "val" is null. A statement of one column fails.
  ASSERT_FALSE(p->Close());
  auto one = Make<PlgDbVarlstReader>("select fkey from TBL");
  EXPECT_EQ(http_.Get(prefix_ + "/get?type=1").body, R"({"code":0,"val":null})");
  ASSERT_EQ(Messages(*one).size(), 1u);
  EXPECT_NE(Messages(*one)[0].find("sql:select fkey from " + table_ + ", err:"), std::string::npos);
}

TEST_F(ReaderTest, Table2ListRowsAndPlaceholders) {
  Exec(T("INSERT INTO TBL (fkey, fval, fdel) VALUES ('a', 'x', 0), ('b', NULL, 0), ('c', 'z', 1)"));
  // The pairs apply in order: fval becomes info.val, then the second pair makes it detail.val, and
  // the dot nests val under detail in the reply.
  auto p = Make<PlgDbTable2List>(
      "select fkey, fval, fdel = 1 as gone from TBL where fdel=0 and fkey <> '$k$' order by fkey",
      R"(, "fieldMap": "fval=info.val;info.=detail.;fkey=Key")");
  EXPECT_EQ(
      Get(""),
      R"([{"Key":"a","detail":{"val":"x"},"gone":0},{"Key":"b","detail":{"val":""},"gone":0}])");
  // "repl_$k$" fills $k$ by the value rule; "repl_fdel=0" and "repl_k" are
  // ignored.
  EXPECT_EQ(Get("repl_%24k%24=a"), R"([{"Key":"b","detail":{"val":""},"gone":0}])");
  // If the quote ended the literal, the or would hold for every row and also list c, whose fdel is
  // 1.
  EXPECT_EQ(
      Get("repl_%24k%24=x%27%20or%20%271%27%3D%271"),
      R"([{"Key":"a","detail":{"val":"x"},"gone":0},{"Key":"b","detail":{"val":""},"gone":0}])");
  // The first parameter, if applied, would turn fdel=0 into fdel=1 and list c alone. The last name
  // has a space between its dollar signs and fills nothing either.
  EXPECT_EQ(
      Get("repl_fdel%3D0=fdel%3D1&repl_k=a&repl_%24k%20%24=a"),
      R"([{"Key":"a","detail":{"val":"x"},"gone":0},{"Key":"b","detail":{"val":""},"gone":0}])");
  // A configuration without "fieldMap" keeps the map; a failure answers it.
  wrapper::SuperValue conf = testutil::Json(R"({"datasource": ")" + ds_ + R"("})");
  conf.SetKeyValue("sql", T("select fkey from TBL where fkey = 'c'"));
  ASSERT_FALSE(p->ReloadConf(conf));
  EXPECT_EQ(Get(""), R"([{"Key":"c"}])");
  conf.SetKeyValue("sql", std::string("select nosuch"));
  ASSERT_FALSE(p->ReloadConf(conf));
  wrapper::SuperValue r = http_.GetJson(prefix_ + "/get");
  // With no cache, a failed read has no earlier list to fall back on and answers an error object.
  // The default of 0 makes a missing code fail the check.
  EXPECT_EQ(r.IntByName("code", 0), -1);
  EXPECT_NE(r.StringByName("msg", "").find("nosuch"), std::string::npos);
}

TEST_F(ReaderTest, StatusPagesRegistrationAndRelease) {
  RegisterPlgDB();
  for (const char* type : {"db.reader", "db.varlst.reader", "db.table2list"}) {
    auto [obj, err] = factory::CreateInstance(type, {rt::Any(std::string("x"))});
    ASSERT_FALSE(err) << type;
    EXPECT_TRUE(std::dynamic_pointer_cast<PlgDbReaderBase>(obj)) << type;
  }
  auto p = Make<PlgDbReader>("select 1");
  // Calls the status page directly, without a route. The record is built on pointers to w and r,
  // so both are declared before it and outlive it.
  auto status = [&](const std::string& query) {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest("GET", "/plug/x/status?" + query);
    auto rec = plgnet::NewPlgHttpRec(&w, r.get());
    (void)p->OnHttpStatus(rec);
    return w.Body;
  };
  wrapper::SuperValue s = testutil::Json(status("type=99&json=1"));
  EXPECT_EQ(s.StringByName("cache-expire", ""), "3s");
  // No get has run yet, so the member is present even before the first read.
  EXPECT_TRUE(s.Exists("last-query"));
  EXPECT_TRUE(s.Exists("now"));
  EXPECT_NE(status("type=99").find(R"(var recordText="{\u0022cache-expire\u0022)"),
            std::string::npos);
  EXPECT_EQ(status("type=1&json=1"), "[]");
  EXPECT_EQ(status(""), R"(<div><a href="status?type=99">status</a></div>)"
                        R"(<div><a href="status?type=98&n=100&searchval=">msglist</a></div>)");
  // Close withdraws the route.
  EXPECT_EQ(Get("id=1"), R"({"code":0,"val":"1"})");
  ASSERT_FALSE(p->Close());
  // The value for id 1 was cached by the request above, yet the answer is 404, because the route
  // itself is gone.
  EXPECT_EQ(http_.Get(prefix_ + "/get?id=1").status, 404);
}

TEST(KvCacheTest, BoundedWithExpiredEntriesSwept) {
  KvCache cache(2);
  const rt::Duration hour = 3600 * rt::kSecond;
  auto read = [](std::string& v) {
    v = "v";
    return rt::Error();
  };
  EXPECT_EQ(ReadCached(cache, "a", hour, read), "v");
  EXPECT_EQ(ReadCached(cache, "b", hour, read), "v");
  // Full of fresh entries: a new key is answered but not kept.
  EXPECT_EQ(ReadCached(cache, "c", hour, read), "v");
  EXPECT_EQ(cache.Count(), 2u);
  // Looking up a kept key in a full cache returns the existing entry, the same pointer both times.
  EXPECT_EQ(cache.CheckGetKvItemEx("a", hour), cache.CheckGetKvItemEx("a", hour));
  // Entries past their period make room.
  EXPECT_EQ(ReadCached(cache, "c", rt::Duration(0), read), "v");
  EXPECT_EQ(cache.Count(), 1u);
}

}  // namespace
}  // namespace plgdb
