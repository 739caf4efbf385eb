/*
 * Checks that closing a record drops its trees and data-access object while the exchange stays
 * usable, and that a repeated close changes nothing. The first test needs just a response
 * recorder. The second needs a MariaDB service and a process-wide block counter, which it installs
 * before opening a connection and removes at the end.
 */
#include "plg/plgnet/plg_http_rec.h"

#include <gtest/gtest.h>

#include "MyProj/PrjDBUtils/conf_loader.h"
#include "goutils/db-utils/db_config.h"
#include "goutils/db-utils/db_conn.h"
#include "goutils/db-utils/db_helper.h"
#include "goutils/utils/block_counter.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/services.h"

namespace plgnet {
namespace {

TEST(PlgHttpRecTest, CloseWithoutDAODropsTheTrees) {
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("POST", "/plug/x/do?a=1", R"({"k":"v"})");
  auto rec = NewPlgHttpRec(&w, r.get());
  EXPECT_TRUE(rec->EncodeJSONEscape);
  EXPECT_FALSE(rec->DecodeRequestBodyAsJSON());
  // k comes from the decoded JSON body, since the URL carries only a=1; a can still be read after
  // Close because it does not depend on the dropped tree.
  EXPECT_EQ(rec->QryAsString("k", ""), "v");
  EXPECT_FALSE(rec->Resp.IsNil());

  EXPECT_FALSE(rec->Close());
  EXPECT_TRUE(rec->Req.IsNil());
  EXPECT_TRUE(rec->Resp.IsNil());
  EXPECT_FALSE(rec->Close());
  // The exchange itself still works: parameters and replies.
  EXPECT_EQ(rec->QryAsString("a", ""), "1");
  rec->ResponseText("ok");
  EXPECT_EQ(w.Body, "ok");
}

// The data-access object stored in the record is closed with it, once: its
// open transaction is committed and its block-counter slot given back.
TEST(PlgHttpRecTest, ClosesItsDAOOnce) {
  auto s = testsupport::MySql();
  ZUB_NEED_SERVICE(s, "MariaDB");
  auto [counter, cerr] = utils::NewBlockCounter(4);
  ASSERT_FALSE(cerr);
  dbutils::SetDBBlockCounter(counter);
  const std::string ds = testsupport::UniqueName("plgrec");
  const std::string dsn =
      s->user + ":" + s->pass + "@tcp(" + s->host + ":" + std::to_string(s->port) + ")/" + s->db;
  ASSERT_TRUE(prjdbutils::ConfigDatasourceAll(ds, dsn, "mysql", "", "", ""));
  dbutils::DBHelper h = dbutils::NewDBHelperEx(ds);
  const std::string table = testsupport::UniqueName("t");
  ASSERT_FALSE(h.Execute("CREATE TABLE " + table + " (id INT PRIMARY KEY) ENGINE=InnoDB").err);
  ASSERT_FALSE(h.Close());
  // Taken after h is closed, so the later counts measure the record's own connection: base + 1
  // while it is open, base again after Close.
  const int32_t base = counter->UseCnt();

  {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest("GET", "/plug/x/do");
    auto rec = NewPlgHttpRec(&w, r.get());
    rec->DAO = prjdbutils::NewDAOHelper(ds);
    ASSERT_FALSE(rec->DAO->PrepareDBConn());
    ASSERT_FALSE(rec->DAO->Conn()->BeginTrans());
    auto res = rec->DAO->ExecSQL("INSERT INTO " + table + " (id) VALUES (?)", {rt::Any(7)});
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(counter->UseCnt(), base + 1);

    EXPECT_FALSE(rec->Close());
    EXPECT_EQ(rec->DAO, nullptr);
    EXPECT_EQ(counter->UseCnt(), base);
    EXPECT_FALSE(rec->Close());
    EXPECT_EQ(counter->UseCnt(), base);
  }

  // h is a separate helper, so it sees 1 only if closing the record committed the row; -1 is the
  // fallback passed for a query without a value.
  EXPECT_EQ(h.GetFirstValAsInt64("SELECT COUNT(*) FROM " + table, -1).value, 1);
  (void)h.Execute("DROP TABLE IF EXISTS " + table);
  (void)h.Close();
  dbutils::RemoveDatasource(ds);
  dbutils::SetDBBlockCounter(nullptr);
}

}  // namespace
}  // namespace plgnet
