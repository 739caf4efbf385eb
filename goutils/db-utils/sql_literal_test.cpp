#include "goutils/db-utils/sql_literal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace dbutils {
namespace {

struct LiteralCase {
  rt::Any value;
  std::string mysql;  // ToSQLVal, and ToSQLValEx with any dbtype but "mssql"
  std::string mssql;  // ToSQLValEx with "mssql"
};

TEST(SqlLiteralTest, LiteralOfEveryKindUnderBothDialects) {
  const double kInf = std::numeric_limits<double>::infinity();
  const rt::Time t = rt::Time::Date(2024, 3, 5, 7, 8, 9, 500000000, rt::Zone::Fixed("X", 9 * 3600));
  const std::vector<LiteralCase> cases = {
      {rt::Any(), "NULL", "NULL"},
      {true, "1", "1"},
      {false, "0", "0"},
      // The plain int (C++ int, long, long long), int8 and int64 are unquoted.
      {7, "7", "7"},
      {7LL, "7", "7"},
      {rt::Any::I8(-7), "-7", "-7"},
      {rt::Any::I64(7), "7", "7"},
      // int16 and int32 are quoted, as are unsigned integers of every width.
      {rt::Any::I16(7), "'7'", "'7'"},
      {rt::Any::I32(-7), "'-7'", "'-7'"},
      {7u, "'7'", "'7'"},
      {rt::Any::U8(7), "'7'", "'7'"},
      {rt::Any::U64(18446744073709551615ULL), "'18446744073709551615'", "'18446744073709551615'"},
      {1.5, "1.500000", "1.500000"},
      {1.5f, "1.500000", "1.500000"},
      {-0.00001, "-0.000010", "-0.000010"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {kInf, "+Inf", "+Inf"},
      {-kInf, "-Inf", "-Inf"},
      {"", "''", "''"},
      {"it's", "'it''s'", "'it''s'"},
      {"a\\b", "'a\\\\b'", "'a\\b'"},
      {std::string("a\nb\0c", 5), std::string("'a\nb\0c'", 7), std::string("'a\nb\0c'", 7)},
      {"a\xff"
       "b\xe4\xb8",
       "'a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd'",
       "'a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd'"},
      {"中'", "'中'''", "'中'''"},
      // The time's own clock reading, no zone conversion, no fraction.
      {t, "'2024-03-05 07:08:09'", "'2024-03-05 07:08:09'"},
      {rt::Any::FromBytes(std::string("\x0a\xff", 2)), "0x0AFF", "0x0AFF"},
      {rt::Any::FromBytes(""), "0x", "0x"},
      // Anything else: its "%v" text, escaped and quoted.
      {rt::Any(rt::Duration(1500 * rt::kMillisecond)), "'1.5s'", "'1.5s'"},
      {rt::List{"it's", "a\\"}, "'[it''s a\\\\]'", "'[it''s a\\]'"},
  };
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value);
    EXPECT_EQ(ToSQLVal(c.value), c.mysql);
    EXPECT_EQ(ToSQLValEx(c.value, "mssql"), c.mssql);
    for (const char* dbtype : {"", "mysql", "MSSQL", "mssql "}) {
      EXPECT_EQ(ToSQLValEx(c.value, dbtype), c.mysql) << "dbtype " << dbtype;
    }
  }
}

TEST(SqlLiteralTest, EscapeRules) {
  EXPECT_EQ(EscapeMySQLStr("o'k\\"), "o''k\\\\");
  EXPECT_EQ(EscapeMSSQLStr("o'k\\"), "o''k\\");
  EXPECT_EQ(EscapeSQLStr("\\", "mssql"), "\\");
  EXPECT_EQ(EscapeSQLStr("\\", "Mssql"), "\\\\");
  EXPECT_EQ(EscapeMSSQLStr("\x80x"), "\xef\xbf\xbdx");
}

}  // namespace
}  // namespace dbutils
