#include "dedure/golog/golog.h"

#include <gtest/gtest.h>

namespace golog {
namespace {

TEST(GoLogTest, ProcessDispatcherHandsOutEmptyRecords) {
  GoLog& g = DefaultGoLog();
  ASSERT_EQ(&g, &DefaultGoLog());
  ASSERT_NE(g.Disp(), nullptr);

  auto rec = g.GetRecord();
  rec->Level = 3;
  rec->Source = "src";
  rec->Typestr = "STATE";
  rec->Msg = rt::Any("text");
  GoLogRecord* kept = rec.get();
  g.PutRecord(std::move(rec));

  // The same record comes back, emptied: no holder sees another's data.
  auto again = g.GetRecord();
  EXPECT_EQ(again.get(), kept);
  EXPECT_EQ(again->Level, 0);
  EXPECT_EQ(again->Source, "");
  EXPECT_EQ(again->Typestr, "");
  EXPECT_TRUE(again->Msg.IsNone());
  g.PutRecord(std::move(again));
}

}  // namespace
}  // namespace golog
