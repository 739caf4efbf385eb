/*
 * Checks the SqlValue conversions against cells with known results, and also what failed
 * conversions leave behind. The fixture swaps the process logger for one that keeps error records
 * in memory and fixes the local time zone, so tests can count records and compare time texts
 * exactly. Reports for kinds without a rule bypass the logger and are caught by capturing stderr.
 * Since the logger is shared by the process, the earlier one is put back after each test.
 */
#include "goutils/db-utils/sql_value.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "goutils/utils/default_logger.h"

namespace dbutils {
namespace {

// Keeps the error records; the other operations are not used here.
class ErrLogger : public utils::ILogger {
 public:
  void Close() noexcept override {}
  void DebugArgs(const rt::Args&, const std::source_location&) override {}
  void DebugTypefArgs(std::string_view, std::string_view, const rt::Args&,
                      const std::source_location&) override {}
  void DebugfArgs(std::string_view, const rt::Args&, const std::source_location&) override {}
  void ErrArgs(const rt::Args& values, const std::source_location&) override {
    std::lock_guard<std::mutex> lock(mu);
    errs.push_back(utils::LogMessage("", values));
  }
  void ErrTypefArgs(std::string_view, std::string_view, const rt::Args&,
                    const std::source_location&) override {}
  void ErrfArgs(std::string_view f, const rt::Args& a, const std::source_location&) override {
    std::lock_guard<std::mutex> lock(mu);
    errs.push_back(utils::LogMessage(f, a));
  }
  void InfoArgs(const rt::Args&, const std::source_location&) override {}
  void InfoTypefArgs(std::string_view, std::string_view, const rt::Args&,
                     const std::source_location&) override {}
  void InfofArgs(std::string_view, const rt::Args&, const std::source_location&) override {}
  void MsgfArgs(std::string_view, utils::LogLevel, int, std::string_view, const rt::Args&,
                const std::source_location&) override {}
  void WarnArgs(const rt::Args&, const std::source_location&) override {}
  void WarnTypefArgs(std::string_view, std::string_view, const rt::Args&,
                     const std::source_location&) override {}
  void WarnfArgs(std::string_view, const rt::Args&, const std::source_location&) override {}

  std::mutex mu;
  std::vector<std::string> errs;  // guarded by mu
};

class SqlValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX zone offsets count westward, so CST-8 lies eight hours east of UTC and prints as
    // "+0800 CST" in the expected texts. tzset makes the C library take up the changed variable.
    setenv("TZ", "CST-8", 1);
    tzset();
    // The old logger is read before the new one is set, or TearDown would restore the test's own.
    saved_ = utils::CurrILogger();
    utils::SetCurrILogger(log_);
  }
  void TearDown() override { utils::SetCurrILogger(saved_); }

  // Gives the byte kind, while a string literal put straight into SqlValue gives a text. Several
  // cases below differ only in that.
  static SqlValue Bytes(std::string b) { return SqlValue{rt::Any::FromBytes(std::move(b))}; }

  // The test framework builds a new fixture object for each test, so every test starts with an
  // empty record list.
  std::shared_ptr<ErrLogger> log_ = std::make_shared<ErrLogger>();
  std::shared_ptr<utils::ILogger> saved_;
};

TEST_F(SqlValueTest, TextForms) {
  const rt::Time t = rt::Time::Date(2024, 1, 2, 3, 4, 5, 0, rt::Zone::Local());
  struct Case {
    SqlValue v;
    std::string want;
  };
  // The one-byte cells are built by count because a literal "\0" would arrive as an empty string.
  // The float rows sit on both sides of the change to exponent form: 123456 and 0.0001 stay plain,
  // 1e6 and 1e-5 do not.
  const std::vector<Case> cases = {
      {SqlValue{}, "dflt"},
      {Bytes(std::string(1, '\1')), "true"},
      {Bytes(std::string(1, '\0')), "false"},
      {Bytes("abc"), "abc"},
      {Bytes("2"), "2"},
      {SqlValue{"txt"}, "txt"},
      {SqlValue{42}, "42"},
      {SqlValue{rt::Any::U32(7)}, "7"},
      {SqlValue{1e6}, "1e+06"},
      {SqlValue{1e-5}, "1e-05"},
      {SqlValue{123456.0}, "123456"},
      {SqlValue{0.0001}, "0.0001"},
      {SqlValue{true}, "true"},
      {SqlValue{t}, "2024-01-02 03:04:05 +0800 CST"},
      {SqlValue{t.Add(500 * rt::kMillisecond)}, "2024-01-02 03:04:05.5 +0800 CST"},
  };
  // The cell is printed on failure, since all cases fail at the same statement.
  for (const Case& c : cases) EXPECT_EQ(c.v.AsString("dflt"), c.want) << c.v.Value;

  // The result is a real bool here, not the text "true" that AsString gives for the same byte.
  EXPECT_EQ(Bytes(std::string(1, '\1')).AsVar(0), rt::Any(true));
  EXPECT_EQ(Bytes("ab").AsVar(0), rt::Any("ab"));
  EXPECT_EQ(SqlValue{}.AsVar("d"), rt::Any("d"));
  EXPECT_EQ(SqlValue{rt::Any::I16(3)}.AsVar(0), rt::Any::I16(3));

  EXPECT_EQ(Bytes("ab").AsBytes(), "ab");
  EXPECT_EQ(SqlValue{"中"}.AsBytes(), "中");
  EXPECT_EQ(SqlValue{1.5}.AsBytes(), "1.500000");
  EXPECT_EQ(SqlValue{}.AsBytes(), "");
}

TEST_F(SqlValueTest, Numbers) {
  // Two seconds and five nanoseconds after the epoch, so the integer form is 2 * 1000000000 + 5 =
  // 2000000005.
  const rt::Time t = rt::Time::Unix(2, 5);
  EXPECT_EQ(SqlValue{}.AsInt64(-1), -1);
  EXPECT_EQ(Bytes("-42").AsInt64(0), -42);
  EXPECT_EQ(SqlValue{"17"}.AsInt64(0), 17);
  EXPECT_EQ(SqlValue{rt::Any::I8(-3)}.AsInt64(0), -3);
  EXPECT_EQ(SqlValue{t}.AsInt64(0), 2000000005);
  // The successful conversions above must not log; the count of 2 further down relies on it.
  EXPECT_TRUE(log_->errs.empty());

  // Unparsable texts and bytes: the default, the parse error logged.
  EXPECT_EQ(SqlValue{"12x"}.AsInt64(9), 9);
  EXPECT_EQ(Bytes("1.5").AsInt64(8), 8);
  // ASSERT ends the test here on a mismatch, as the indexing below would run past the end of a
  // shorter list.
  ASSERT_EQ(log_->errs.size(), 2u);
  EXPECT_NE(log_->errs[0].find("\"12x\""), std::string::npos) << log_->errs[0];
  EXPECT_NE(log_->errs[0].find("invalid syntax"), std::string::npos) << log_->errs[0];

  // Kinds without a rule: the default and "UNKONW:<type>" on stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(SqlValue{rt::Any::U32(5)}.AsInt64(3), 3);
  EXPECT_EQ(SqlValue{2.5}.AsInt64(4), 4);
  EXPECT_EQ(SqlValue{t}.AsFloat64(1.5), 1.5);
  EXPECT_EQ(SqlValue{rt::Any::U8(1)}.AsFloat64(2.5), 2.5);
  // The reports stand in call order with nothing between them, and the four types differ, so the
  // text shows which call wrote which part.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "UNKONW:uint32UNKONW:float64UNKONW:time.TimeUNKONW:uint8");

  EXPECT_EQ(Bytes("1.5").AsFloat64(0), 1.5);
  EXPECT_EQ(SqlValue{"-2e3"}.AsFloat64(0), -2000);
  EXPECT_EQ(SqlValue{7}.AsFloat64(0), 7);
  EXPECT_EQ(SqlValue{0.25f}.AsFloat64(0), 0.25);
  // The two checks that follow compare against this count, so records logged earlier do not matter
  // to them.
  const size_t logged = log_->errs.size();
  EXPECT_EQ(Bytes("x").AsFloat64(6), 6) << "bytes fail silently";
  EXPECT_EQ(log_->errs.size(), logged);
  EXPECT_EQ(SqlValue{"x"}.AsFloat64(6), 6);
  EXPECT_EQ(log_->errs.size(), logged + 1) << "texts are logged";

  // Narrowing keeps the low bits.
  EXPECT_EQ(SqlValue{0x1'0000'0005LL}.AsInt32(0), 5);
  // -1 has all 64 bits set, so its low 32 bits are -1 again.
  EXPECT_EQ(SqlValue{-1}.AsInt32(0), -1);
  // 0x1FF is 511; dropping the ninth bit leaves 255.
  EXPECT_EQ(SqlValue{0x1FF}.AsByte(0), 0xFF);
  EXPECT_EQ(SqlValue{}.AsByte(7), 7);
  EXPECT_EQ(SqlValue{-5}.AsInt(0), -5);
  EXPECT_EQ(SqlValue{"0.5"}.AsFloat32(0), 0.5f);
}

TEST_F(SqlValueTest, FlagsAndTimes) {
  struct Case {
    SqlValue v;
    bool def;
    bool want;
  };
  // Each row that expects a converted flag has the opposite default, so a conversion that wrongly
  // fell back would be noticed. The NULL and empty rows expect the default itself.
  const std::vector<Case> cases = {
      {SqlValue{}, true, true},
      {SqlValue{-1}, true, false},
      {SqlValue{0}, true, false},
      {SqlValue{2}, false, true},
      {SqlValue{rt::Any::I8(1)}, false, true},
      {SqlValue{rt::Any::U16(0)}, true, false},
      {SqlValue{rt::Any::U64(3)}, false, true},
      {SqlValue{"是"}, false, true},
      {SqlValue{"YES"}, false, true},
      {SqlValue{"no"}, true, false},
      {SqlValue{""}, true, true},
      {Bytes(std::string(1, '\1')), false, true},
      {Bytes(std::string(1, '\0')), true, false},
      {Bytes("1"), false, true},
      {Bytes("TRUE"), false, true},
      {Bytes(""), true, true},
      {SqlValue{rt::Time()}, false, true},
      {SqlValue{rt::Time::Unix(1)}, true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.AsBool(c.def), c.want) << c.v.Value;
  testing::internal::CaptureStderr();
  // The default is true so that 0.0 being read as false would show.
  EXPECT_TRUE(SqlValue{0.0}.AsBool(true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "UNKONW:float64");

  // Far from the parsed time, so falling back cannot pass for a successful parse.
  const rt::Time def = rt::Time::Unix(99);
  const rt::Time want = rt::Time::Date(2024, 5, 6, 7, 8, 9, 0, rt::Zone::Local());
  EXPECT_TRUE(SqlValue{"2024-05-06 07:08:09"}.AsDateTime(def).Equal(want));
  // Shows that the result is held in local time: in UTC the same instant has hour 23 of the day
  // before.
  EXPECT_EQ(SqlValue{"2024-05-06 07:08:09"}.AsDateTime(def).Hour(), 7);
  EXPECT_EQ(Bytes("2024-05-06 07:08:09").AsDateTime(def), def);
  EXPECT_EQ(SqlValue{"not a time"}.AsDateTime(def), def);
  EXPECT_EQ(SqlValue{want}.AsDateTime(def), want);
  EXPECT_EQ(SqlValue{5}.AsDateTime(def), def);
  EXPECT_EQ(SqlValue{}.AsDateTime(def), def);
}

}  // namespace
}  // namespace dbutils
