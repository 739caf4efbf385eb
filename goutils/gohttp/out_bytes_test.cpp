#include "goutils/gohttp/detail/out_bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rt/proc.h"

namespace gohttp::detail {
namespace {

// Drains the bytes as a socket would, taking `step` bytes a time.
std::string Drain(OutBytes& out, size_t step) {
  std::string got;
  while (!out.empty()) {
    iovec iov[4];
    int k = out.Gather(iov, 4);
    size_t take = step;
    for (int i = 0; i < k && take > 0; ++i) {
      size_t n = std::min(take, iov[i].iov_len);
      got.append(static_cast<const char*>(iov[i].iov_base), n);
      take -= n;
    }
    out.Consume(step - take);
  }
  return got;
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

TEST(OutBytes, GivesTheBytesBackInOrder) {
  // Small and large writes across block boundaries, a header put in front,
  // read back in steps that cut blocks anywhere.
  for (size_t step : {size_t{1000}, size_t{65536}, size_t{3} << 20}) {
    OutBytes out(std::make_shared<ByteBudget>(int64_t{64} << 20));
    std::string want;
    for (size_t n : {size_t{5}, size_t{700}, size_t{70000}, rt::kLargeBlockBytes - 3,
                     size_t{5} << 20, size_t{1}, size_t{300000}}) {
      std::string piece = Pattern(n, static_cast<int>(want.size()));
      ASSERT_TRUE(out.Append(piece));
      want += piece;
    }
    out.Prepend("HTTP/1.1 200 OK\r\n\r\n");
    want.insert(0, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(out.size(), want.size());
    EXPECT_EQ(out.Prefix(30), want.substr(0, 30));
    EXPECT_TRUE(Drain(out, step) == want) << step;
  }
}

TEST(OutBytes, ChargesItsBlocksAndGivesEachBackOnceSent) {
  auto budget = std::make_shared<ByteBudget>(int64_t{8} << 20);
  const size_t mb = rt::kLargeBlockBytes;
  {
    OutBytes out(budget);
    ASSERT_TRUE(out.Append(Pattern(100, 0)));
    EXPECT_GE(budget->InUse(), 100);
    EXPECT_LT(budget->InUse(), 4096);  // a short reply holds a small block
    // Past a large block every block is a large one: 3.5 MB in four.
    ASSERT_TRUE(out.Append(Pattern(3 * mb + mb / 2 - 100, 1)));
    EXPECT_EQ(budget->InUse(), static_cast<int64_t>(4 * mb));
    // A write the budget cannot take appends nothing and takes nothing.
    EXPECT_FALSE(out.Append(Pattern(5 * mb, 2)));
    EXPECT_EQ(budget->InUse(), static_cast<int64_t>(4 * mb));
    EXPECT_EQ(out.size(), 3 * mb + mb / 2);
    // What is forced passes the limit.
    OutBytes framing(budget);
    framing.Append(Pattern(5 * mb, 3), true);
    EXPECT_GT(budget->InUse(), budget->Limit());
    framing.Clear();
    // Sent bytes give their block back only once it went whole.
    out.Consume(mb / 2);
    EXPECT_EQ(budget->InUse(), static_cast<int64_t>(4 * mb));
    out.Consume(mb);
    EXPECT_EQ(budget->InUse(), static_cast<int64_t>(3 * mb));
    OutBytes moved = std::move(out);
    EXPECT_EQ(budget->InUse(), static_cast<int64_t>(3 * mb));
  }
  EXPECT_EQ(budget->InUse(), 0);  // the rest went with the bytes
}

}  // namespace
}  // namespace gohttp::detail
