// Test fixture of the data-access tests: a datasource of its own on the
// loopback MariaDB, tables named after testsupport::UniqueName and dropped
// afterwards, and a DBHelper to set up and inspect them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MyProj/PrjDBUtils/conf_loader.h"
#include "MyProj/PrjDBUtils/dao_helper.h"
#include "goutils/db-utils/db_config.h"
#include "goutils/db-utils/db_helper.h"
#include "testsupport/services.h"

namespace prjdbutils::testutil {

inline std::string Dsn(const testsupport::MySqlServer& s, const std::string& opts = "") {
  std::string dsn =
      s.user + ":" + s.pass + "@tcp(" + s.host + ":" + std::to_string(s.port) + ")/" + s.db;
  if (!opts.empty()) dsn += "?" + opts;
  return dsn;
}

class DaoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbutils::SetDBBlockCounter(nullptr);
    auto s = testsupport::MySql();
    ZUB_NEED_SERVICE(s, "MariaDB");
    server_ = *s;
    ds_ = testsupport::UniqueName("dao");
    ASSERT_TRUE(ConfigDatasourceAll(ds_, Dsn(server_), "mysql", "", "", ""));
    h_ = dbutils::NewDBHelperEx(ds_);
  }
  void TearDown() override {
    for (const std::string& t : tables_) h_.Execute("DROP TABLE IF EXISTS " + t);
    h_.Close();
    dbutils::RemoveDatasource(ds_);
    dbutils::SetDBBlockCounter(nullptr);
  }

  // Creates a table from its column list and answers its name.
  std::string MakeTable(const std::string& columns) {
    std::string t = testsupport::UniqueName("t");
    tables_.push_back(t);
    auto [res, err] =
        h_.Execute("CREATE TABLE " + t + " (" + columns + ") DEFAULT CHARSET=utf8mb4");
    EXPECT_FALSE(err) << err.Message();
    return t;
  }
  void Exec(const std::string& sql) {
    auto [res, err] = h_.Execute(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }
  std::string Str(const std::string& sql) { return h_.GetFirstValAsString(sql, "<none>").value; }
  int64_t Int(const std::string& sql) { return h_.GetFirstValAsInt64(sql, -1).value; }
  // The first cell of the query as the driver gives it.
  rt::Any Cell(const std::string& sql) {
    auto [row, err] = h_.Query(sql);
    EXPECT_FALSE(err) << err.Message();
    if (err) return {};
    rt::List cells;
    rt::Any v;
    if (row->Next() && !row->ReadRow(cells) && !cells.empty()) v = cells[0];
    row->Close();
    return v;
  }
  // Every row of the query as "a|b|NULL" lines.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    auto [rows, err] = h_.Query(sql);
    EXPECT_FALSE(err) << err.Message();
    if (err) return out;
    rt::List cells;
    while (rows->Next()) {
      EXPECT_FALSE(rows->ReadRow(cells));
      std::string line;
      for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line += "|";
        line += cells[i].IsNone() ? "NULL" : dbutils::SqlValue{cells[i]}.AsString("");
      }
      out.push_back(line);
    }
    rows->Close();
    return out;
  }

  testsupport::MySqlServer server_;
  std::string ds_;
  dbutils::DBHelper h_;
  std::vector<std::string> tables_;
};

inline wrapper::SuperValue Json(const std::string& text) {
  return wrapper::NewSVObjectFromString(text);
}

}  // namespace prjdbutils::testutil
