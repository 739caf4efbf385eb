/*
 * Checks the reading, refusing and masking of data source names on plain text, with no server
 * involved. Accepted names are compared field by field, refused ones by a piece of the error
 * message, so rewording a message in the parser can break these tests.
 */
#include "goutils/db-utils/dsn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dbutils {
namespace {

TEST(DsnTest, ReadsTheParts) {
  // The password holds "@", ":" and "/" on purpose: each of them is also a separator, and only the
  // right occurrence may cut.
  auto [c, err] = ParseDSN(
      "zub:p@ss:w/rd@tcp(db.example:3307)/cors?charset=utf8mb4,utf8&parseTime=false&loc=UTC"
      "&timeout=1500ms&readTimeout=30s&writeTimeout=2s");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.user, "zub");
  EXPECT_EQ(c.passwd, "p@ss:w/rd");
  EXPECT_FALSE(c.unix_socket);
  EXPECT_EQ(c.host, "db.example");
  EXPECT_EQ(c.port, 3307u);
  EXPECT_EQ(c.dbname, "cors");
  EXPECT_FALSE(c.parse_time);
  EXPECT_EQ(c.loc, rt::Zone::UTC());
  // 1500ms is rounded up to whole seconds.
  EXPECT_EQ(c.timeout_secs, 2u);
  EXPECT_EQ(c.read_timeout_secs, 30u);
  EXPECT_EQ(c.write_timeout_secs, 2u);

  // The socket path has slashes of its own; the one after ")" separates the empty database name.
  auto [d, derr] = ParseDSN("root@unix(/run/mysqld/mysqld.sock)/");
  ASSERT_FALSE(derr) << derr.Message();
  EXPECT_TRUE(d.unix_socket);
  EXPECT_EQ(d.socket_path, "/run/mysqld/mysqld.sock");
  EXPECT_EQ(d.user, "root");
  EXPECT_EQ(d.passwd, "");
  EXPECT_EQ(d.dbname, "");
  EXPECT_TRUE(d.parse_time);
  EXPECT_EQ(d.loc, rt::Zone::Local());

  // No "@" and no address: the defaults have to remain.
  auto [e, eerr] = ParseDSN("/db");
  ASSERT_FALSE(eerr);
  EXPECT_EQ(e.host, "127.0.0.1");
  EXPECT_EQ(e.port, 3306u);
  auto [f, ferr] = ParseDSN("u:p@tcp([::1])/db?loc=Local");
  ASSERT_FALSE(ferr);
  EXPECT_EQ(f.host, "::1");
  EXPECT_EQ(f.port, 3306u);
}

TEST(DsnTest, RefusesWhatItDoesNotKnow) {
  // Each name is paired with text its error must contain. The %2F case expects a plain "/" because
  // values are unescaped before they are checked; the %zz case fails at the unescaping, before x
  // could be reported as unknown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"u:p@tcp(h:1)", "missing the \"/\""},
      {"u:p@tcp(h:1)/db?charset=gbk", "\"gbk\" is not supported"},
      {"u:p@tcp(h:1)/db?charset=utf8mb4,latin1", "\"latin1\" is not supported"},
      {"u:p@tcp(h:1)/db?multiStatements=true", "unknown option \"multiStatements\""},
      {"u:p@tcp(h:1)/db?loc=Asia%2FShanghai", "loc=Asia/Shanghai"},
      {"u:p@tcp(h:1)/db?parseTime=yes", "parseTime=yes"},
      {"u:p@tcp(h:1)/db?timeout=10", "timeout=10"},
      {"u:p@tcp(h:99999)/db", "port \"99999\""},
      {"u:p@udp(h:1)/db", "network \"udp\""},
      {"u:p@h:1/db", "tcp(host:port)"},
      {"u:p@tcp(h:1)/db?x=%zz", "invalid URL escape"},
  };
  for (const auto& [dsn, want] : cases) {
    auto [c, err] = ParseDSN(dsn);
    ASSERT_TRUE(err) << dsn;
    EXPECT_NE(err.Message().find(want), std::string::npos) << dsn << ": " << err.Message();
    EXPECT_EQ(err.Message().find(":p@"), std::string::npos) << "the password stays out";
  }
}

TEST(DsnTest, MasksThePassword) {
  EXPECT_EQ(MaskDSNPassword("zub:secret@tcp(127.0.0.1:3306)/db?loc=Local"),
            "zub:***@tcp(127.0.0.1:3306)/db?loc=Local");
  // The name ends at the first ":", the password at the last "@" before the address.
  EXPECT_EQ(MaskDSNPassword("zub:se:c@r/et@tcp(h)/db"), "zub:***@tcp(h)/db");
  EXPECT_EQ(MaskDSNPassword("zub@tcp(h)/db"), "zub@tcp(h)/db");
  EXPECT_EQ(MaskDSNPassword("tcp(h)/db"), "tcp(h)/db");
  // Text that is no data source name comes back as it is.
  EXPECT_EQ(MaskDSNPassword("x"), "x");
  EXPECT_EQ(MaskDSNPassword("u:p@tcp(h)/$dbname$"), "u:***@tcp(h)/$dbname$");
}

}  // namespace
}  // namespace dbutils
