#include "apps/pkg/webs/sign_on_table.h"

#include <gtest/gtest.h>

#include <string>

namespace webs {
namespace {

TEST(SignOnTable, BoundedOldestFirst) {
  SignOnTable t(3);
  for (int i = 1; i <= 3; ++i) t.Put("s" + std::to_string(i), "/p" + std::to_string(i));
  EXPECT_EQ(t.Take("s2").addr, "/p2");
  EXPECT_FALSE(t.Take("s2").ok);  // once
  t.Put("s4", "/p4");             // room left by s2: nothing dropped
  t.Put("s5", "/p5");             // full: s1 goes
  EXPECT_FALSE(t.Take("s1").ok);
  EXPECT_EQ(t.Count(), 3);
  for (const char* s : {"s3", "s4", "s5"}) EXPECT_TRUE(t.Take(s).ok) << s;

  // Sign-ons taken at once never fill it, and the order queue stays small.
  for (int i = 0; i < 1000; ++i) {
    t.Put("x" + std::to_string(i), "/x");
    EXPECT_TRUE(t.Take("x" + std::to_string(i)).ok);
  }
  t.Put("a", "/a");
  t.Put("b", "/b");
  t.Put("c", "/c");
  t.Put("d", "/d");
  EXPECT_FALSE(t.Take("a").ok);
  EXPECT_EQ(t.Take("d").addr, "/d");
}

}  // namespace
}  // namespace webs
