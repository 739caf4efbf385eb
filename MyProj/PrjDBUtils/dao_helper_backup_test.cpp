/*
 * Runs backup and restore against real tables, comparing the text written and the rows that come
 * back. The fixture holds one DAOHelper per test, and two wrappers turn its streams into strings,
 * so a test can edit a backup before restoring it. Restoring changes the helper's Updatetable and
 * Keyfields, which the tests read afterwards as part of the result. Later steps within a test
 * build on the rows left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjDBUtils/dao_test_fixture.h"

namespace prjdbutils {
namespace {

class DAOBackupTest : public testutil::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    // A skip or fatal failure in the base SetUp() returns only from that function, so this one has
    // to stop by itself before using ds_.
    if (IsSkipped() || HasFatalFailure()) return;
    dao_ = NewDAOHelper(ds_);
  }
  std::string Backup(const std::string& table, const std::string& keys) {
    std::ostringstream out;
    rt::Error err = dao_->BackupTable(out, table, keys);
    EXPECT_FALSE(err) << err.Message();
    return out.str();
  }
  dbutils::Int64Result Restore(const std::string& text,
                               const DAOHelper::RestoreHeader& on_header = nullptr,
                               const DAOHelper::RestoreErr& on_err = nullptr) {
    std::istringstream in(text);
    return dao_->RestoreTable(in, on_header, on_err);
  }
  std::unique_ptr<DAOHelper> dao_;
};

TEST_F(DAOBackupTest, WritesTheBackupText) {
  const std::string t = MakeTable("FID INT PRIMARY KEY, FName VARCHAR(20) NULL");
  EXPECT_EQ(Backup(t, "FID"), "\r\n") << "an empty table";
  Exec("INSERT INTO " + t + " VALUES (1, 'a'), (2, NULL)");
  // Key and column names come out in lower case although the table and the call spell them "FID"
  // and "FName".
  EXPECT_EQ(Backup(t, "FID"), t + ",fid\r\nfid,fname\r\n[1,\"a\"]\r\n[2,null]\r\n\r\n");

  const std::string v = MakeTable("FNum DOUBLE, FBit BIT(1), FAt DATETIME, FBin VARBINARY(4)");
  Exec("INSERT INTO " + v + " VALUES (0.1234567, b'1', '2024-03-05 07:08:09', 0x41FF)");
  // The double is cut to six decimals, 0.1234567 becoming 0.123457, and the bit becomes true. 0x41
  // is "A", while 0xFF cannot stand in UTF-8, so binary data of this kind does not survive a
  // backup.
  EXPECT_EQ(
      Backup(v, ""),
      v + ",\r\nfnum,fbit,fat,fbin\r\n[0.123457,true,\"2024-03-05 07:08:09\",\"A\xEF\xBF\xBD\"]"
          "\r\n\r\n")
      << "a byte outside UTF-8 becomes U+FFFD";

  std::ostringstream out;
  EXPECT_TRUE(dao_->BackupTable(out, t + " where 1=1", ""));
  EXPECT_TRUE(dao_->BackupTable(out, t + "_missing", ""));
  // The first call fails on the table name and the second on its query, both before a byte is
  // written.
  EXPECT_EQ(out.str(), "");
}

TEST_F(DAOBackupTest, RoundTripIntoAnEmptyAndAFilledTable) {
  const std::string cols =
      "FID INT PRIMARY KEY, FText TEXT NULL, FBin VARBINARY(64) NULL, FNum DOUBLE NULL, "
      "FAt DATETIME NULL, FFlag BIT(1) NULL";
  const std::string src = MakeTable(cols);
  const std::string dst = MakeTable(cols);
  const std::string text = "line1\r\nline2 \"q\" 'a' \\ 中文\ttab\b\f";
  const std::string longtext(5000, 'x');
  auto [res, ierr] =
      h_.Execute("INSERT INTO " + src + " VALUES (?, ?, ?, 1.5, '2024-03-05 07:08:09', 1)",
                 {1, text, rt::Any::FromBytes("bin \xE4\xB8\xAD")});
  ASSERT_FALSE(ierr) << ierr.Message();
  Exec("INSERT INTO " + src + " (fid) VALUES (2)");
  ASSERT_FALSE(h_.Execute("INSERT INTO " + src + " (fid, ftext) VALUES (3, ?)", {longtext}).err);

  std::string backup = Backup(src, "FID");
  EXPECT_EQ(backup.find('\n'), backup.find("\r\n") + 1);
  EXPECT_GT(backup.size(), 5000u);
  // The same rows into the other table: its name in the table line.
  backup.replace(0, src.size(), dst);
  // Adding 0 makes the BIT column a number, so both tables' rows compare as readable digits.
  const std::string all = "SELECT fid, ftext, fbin, fnum, fat, fflag+0 FROM ";
  auto [n, err] = Restore(backup);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Rows(all + dst + " ORDER BY fid"), Rows(all + src + " ORDER BY fid"));
  EXPECT_EQ(Str("SELECT ftext FROM " + dst + " WHERE fid=1"), text);
  EXPECT_EQ(dao_->Updatetable, dst);
  EXPECT_EQ(dao_->Keyfields, "fid");

  // Into a filled table: rows found by key are updated.
  Exec("UPDATE " + dst + " SET ftext='changed', fnum=NULL WHERE fid=1");
  // The target now has row 1 changed, row 2 as it was and row 3 gone, so one restore must update,
  // leave alone and insert. It still reports 3, since it counts rows written and not rows that
  // changed.
  Exec("DELETE FROM " + dst + " WHERE fid=3");
  auto [n2, err2] = Restore(backup);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(n2, 3);
  EXPECT_EQ(Rows(all + dst + " ORDER BY fid"), Rows(all + src + " ORDER BY fid"));
}

TEST_F(DAOBackupTest, RestoreBlocksColumnsAndErrors) {
  const std::string t1 = MakeTable("fid INT PRIMARY KEY, fname VARCHAR(20) NULL");
  const std::string t2 = MakeTable("code VARCHAR(20), n INT NULL");
  Exec("INSERT INTO " + t1 + " VALUES (1, 'old')");
  std::vector<std::string> headers;
  std::vector<std::string> errors;
  // By the time this runs, unknown columns have been blanked, so the recorded header shows them as
  // nothing between two bars.
  auto on_header = [&](DAOHelper& dao, const std::vector<std::string>& cols) {
    std::string h = dao.Updatetable + ":";
    for (const auto& c : cols) h += c + "|";
    headers.push_back(h);
    return true;
  };
  auto on_err = [&](const std::string& text, const rt::Error& e) {
    errors.push_back(text);
    return true;
  };
  // Two blocks with mixed line ends: the first has keys and upserts, the second has none and
  // inserts. Each holds a column its table lacks, and some rows are shorter than the column line.
  const std::string text = t1 + ",fid\n" + "fid,nocol,fname\n" + "[1,\"x\",\"new\"]\n" +
                           "not json\n" + "[2,\"y\"]\r\n" + "\r\n" + t2 + ",\n" +
                           "code,n,\"bad name\"\n" + "[\"a\",1,5]\n" + "[\"$now$\"]\n";
  auto [n, err] = Restore(text, on_header, on_err);
  EXPECT_FALSE(err) << err.Message();
  // Two rows from each block; "not json" is reported but not counted, and since the callback
  // answers true the restore goes on.
  EXPECT_EQ(n, 4);
  EXPECT_EQ(headers, (std::vector<std::string>{t1 + ":fid||fname|", t2 + ":code|n||"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"not json"}));
  // Element 1 belonged to the unknown column, so "x" and "y" are dropped. Row 1 takes "new" from
  // element 2, and row 2 has no such element and ends with NULL.
  EXPECT_EQ(Rows("SELECT * FROM " + t1 + " ORDER BY fid"),
            (std::vector<std::string>{"1|new", "2|NULL"}));
  EXPECT_EQ(Rows("SELECT code, n FROM " + t2 + " WHERE code='a'"),
            (std::vector<std::string>{"a|1"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + t2), 2) << "the second row's code is a time text";
  EXPECT_EQ(dao_->Updatetable, t2);
  EXPECT_EQ(dao_->Keyfields, "");

  // A failing write goes to the callback with its statement; false stops.
  errors.clear();
  auto [fn, ferr] = Restore(t2 + ",\ncode,n\n[\"b\",\"notanumber\"]\n[\"c\",3]\n", nullptr,
                            [&](const std::string& sql, const rt::Error&) {
                              errors.push_back(sql);
                              return false;
                            });
  // The error is returned even though the callback has received it too.
  EXPECT_TRUE(ferr);
  EXPECT_EQ(fn, 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("INSERT INTO " + t2), std::string::npos) << errors[0];
  // The row after the failing one is valid, so its absence shows that the restore stopped.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + t2 + " WHERE code='c'"), 0);

  // A header callback that answers false writes nothing; names that are not
  // identifiers stop the restore.
  auto [hn, herr] = Restore(t1 + ",fid\nfid\n[9]\n", [](DAOHelper&, const auto&) { return false; });
  EXPECT_EQ(hn, 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + t1 + " WHERE fid=9"), 0);
  EXPECT_EQ(Restore(t1 + " where 1=1,fid\nfid\n[9]\n").err.Message(),
            "非法的SQL名称[" + t1 + " where 1=1]");
  EXPECT_EQ(Restore(t1 + ",fid or 1\nfid\n[9]\n").err.Message(), "非法的SQL名称[fid or 1]");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + t1 + " WHERE fid=9"), 0);
}

}  // namespace
}  // namespace prjdbutils
