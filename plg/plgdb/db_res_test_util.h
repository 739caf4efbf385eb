// Fixture of the resource action tests: a table of the test's own on the
// loopback MariaDB, a "db.base" serving resources written against it ("TBL"
// in their text stands for the table) and an HTTP client of the route.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MyProj/PrjDBUtils/dao_test_fixture.h"
#include "plg/plgdb/db_base.h"
#include "plg/plgdb/plgdb_test_util.h"
#include "testsupport/services.h"

namespace plgdb::testutil {

inline std::string ReplaceAllText(std::string text, const std::string& from,
                                  const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class ResTest : public prjdbutils::testutil::DaoTest {
 protected:
  // The table's column list.
  virtual std::string Columns() const = 0;

  void SetUp() override {
    DaoTest::SetUp();
    if (IsSkipped()) return;
    table_ = MakeTable(Columns());
    id_ = testsupport::UniqueName("dbres");
    prefix_ = "/" + id_ + "/";
  }
  void TearDown() override {
    if (base_) Release(base_);
    DaoTest::TearDown();
  }

  // The plug-in with the resources (a JSON object, TBL for the table) and
  // further members of `extra` (",\"key\": value" text).
  PlgDBBase& Base(const std::string& resources, const std::string& extra = "") {
    base_ = NewBase(id_, R"({"api-prefix": ")" + prefix_ + R"(", "default-datasource": ")" + ds_ +
                             R"(", "dbres": )" + ReplaceAllText(resources, "TBL", table_) + extra +
                             "}");
    return *base_;
  }
  wrapper::SuperValue Post(const std::string& path, const std::string& body) {
    return http_.PostJson(prefix_ + path, body);
  }
  std::string PostText(const std::string& path, const std::string& body) {
    return Text(Post(path, body));
  }
  // The table's name in place of TBL.
  std::string T(const std::string& text) const { return ReplaceAllText(text, "TBL", table_); }
  static std::string Text(const wrapper::SuperValue& v) { return v.AsJSONBytesEx(false, false); }

  std::string table_;
  std::string id_;
  std::string prefix_;
  std::shared_ptr<PlgDBBase> base_;
  RouteServer http_;
};

}  // namespace plgdb::testutil
