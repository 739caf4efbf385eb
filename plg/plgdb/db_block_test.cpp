/*
 * Checks against a real database that open handles take slots of the process-wide counter. The
 * tests hold handles through Open, compare UseCnt with the number held, and close some to free
 * slots. The counter is shared, so each test puts in a fresh one and keeps its own pointer to it.
 */
#include "plg/plgdb/db_block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "MyProj/PrjDBUtils/dao_test_fixture.h"
#include "goutils/db-utils/db_conn.h"
#include "plg/plgdb/plgdb_test_util.h"
#include "testsupport/wait.h"

namespace plgdb {
namespace {

class DBBlockTest : public prjdbutils::testutil::DaoTest {
 protected:
  // A data-access object holding an open handle (and so a slot).
  std::unique_ptr<prjdbutils::DAOHelper> Open() {
    auto dao = prjdbutils::NewDAOHelper(ds_);
    EXPECT_FALSE(dao->PrepareDBConn());
    return dao;
  }
};

TEST_F(DBBlockTest, TheSlotAfterTheLastWaitsForAClose) {
  ASSERT_FALSE(ResetDBBlockCounter(kDefaultDBBlockMax));
  auto counter = dbutils::DBBlockCounter();
  std::vector<std::unique_ptr<prjdbutils::DAOHelper>> open;
  for (int i = 0; i < kDefaultDBBlockMax; ++i) open.push_back(Open());
  EXPECT_EQ(counter->UseCnt(), 32);

  std::atomic<bool> opened{false};
  std::unique_ptr<prjdbutils::DAOHelper> extra;
  std::thread t([&] {
    extra = Open();
    opened = true;
  });
  EXPECT_FALSE(opened.load());
  // Frees one of the 32 slots, which lets the waiting thread go on; 31 handles and the extra one
  // make 32 again.
  open.back()->Close();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return opened.load(); }));
  t.join();
  EXPECT_EQ(counter->UseCnt(), 32);
}

TEST_F(DBBlockTest, AResetLeavesOldHandlesWithTheOldCounter) {
  ASSERT_FALSE(ResetDBBlockCounter(kDefaultDBBlockMax));
  // Kept here because after the reset the library gives out only the new counter.
  auto old_counter = dbutils::DBBlockCounter();
  std::vector<std::unique_ptr<prjdbutils::DAOHelper>> old_open;
  for (int i = 0; i < 20; ++i) old_open.push_back(Open());

  ASSERT_FALSE(ResetDBBlockCounter(8));
  auto counter = dbutils::DBBlockCounter();
  ASSERT_NE(counter, old_counter);
  std::vector<std::unique_ptr<prjdbutils::DAOHelper>> open;
  for (int i = 0; i < 8; ++i) open.push_back(Open());  // 28 open in all
  EXPECT_EQ(counter->UseCnt(), 8);

  old_open.clear();  // closes the 20
  EXPECT_EQ(old_counter->UseCnt(), 0);
  EXPECT_EQ(counter->UseCnt(), 8);
  // The 20 slots just freed belong to the old counter, so the new one is still full with 8 of 8.
  EXPECT_FALSE(counter->TryBeginUse());
}

TEST_F(DBBlockTest, StatusAndRefusedCounts) {
  testutil::LoggerScope logs;
  auto p = testutil::NewBase(testsupport::UniqueName("blk"), "{}");
  // Has to come before the reset below, as it expects a process without a counter.
  EXPECT_EQ(testutil::Status(*p, "type=1").body, "DBConnBlock is nil");

  ASSERT_FALSE(ResetDBBlockCounter(kDefaultDBBlockMax));
  auto counter = dbutils::DBBlockCounter();
  auto first = Open();
  ASSERT_FALSE(first->GetFirstValAsString("select 1", "").err);
  auto second = Open();
  const std::string page = testutil::Status(*p, "type=1").body;
  EXPECT_EQ(page.rfind("max:32, block cnt:2\r\n", 0), 0u) << page;
  const size_t a = page.find("debuginfo:[");
  const size_t b = page.find("debuginfo:", a + 1);
  ASSERT_NE(a, std::string::npos) << page;
  ASSERT_NE(b, std::string::npos) << page;
  // Only the first handle ran a statement, so its text must lie between the two paragraphs.
  EXPECT_LT(a, page.find("select 1"));  // the older handle comes first
  EXPECT_GT(b, page.find("select 1"));

  // Counts below 1 are refused and the counter stays.
  for (const char* conf : {R"({"dbblock-max": 0})", R"({"dbblock-max": -3})"}) {
    ASSERT_FALSE(p->ReloadConf(testutil::Json(conf)));
    EXPECT_EQ(dbutils::DBBlockCounter(), counter);
  }
  // ReloadConf succeeds even so; each of the two refusals leaves one log line.
  EXPECT_EQ(logs.logger->Lines().size(), 2u);
  ASSERT_FALSE(p->ReloadConf(testutil::Json(R"({"dbblock-max": 5})")));
  EXPECT_EQ(dbutils::DBBlockCounter()->Max(), 5);
  testutil::Release(p);
}

}  // namespace
}  // namespace plgdb
