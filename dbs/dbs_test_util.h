// Test helpers of the database service: an exchange record without a
// network, a task on it, a temporary directory, and a service on the
// loopback MariaDB served over loopback HTTP.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "MyProj/PrjDBUtils/dao_test_fixture.h"
#include "MyProj/PrjHttpUtils/http_rec.h"
#include "dbs/dbs_plg.h"
#include "dbs/register.h"
#include "dbs/uri_task.h"
#include "plg/plgdb/plgdb_test_util.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/services.h"

namespace dbs::testutil {

// One exchange through a record (no network); the body is read as JSON.
struct Exchange {
  Exchange(const std::string& method, const std::string& target, const std::string& body = "")
      : r(httptest::NewRequest(method, target, body)), rec(prjhttputils::NewHttpRec(&w, r.get())) {
    (void)rec->DecodeRequestBodyAsJSON();
  }
  // A task of this exchange (owner optional).
  UriTaskPtr Task(const std::shared_ptr<DbsPlg>& owner = nullptr) {
    auto t = std::make_shared<uri_task>();
    t->req = rec;
    t->owner = owner;
    t->vars = wrapper::NewSVObjectCache(false);
    return t;
  }
  httptest::ResponseRecorder w;
  std::unique_ptr<gohttp::Request> r;
  prjhttputils::HttpRecPtr rec;
};

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / testsupport::UniqueName("dbs")) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The directory with a final "/".
  std::string Dir() const { return path_.string() + "/"; }
  void Write(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path path_;
};

inline std::string Text(const wrapper::SuperValue& v) { return v.AsJSONBytesEx(false, false); }

// A "plgs.dbs" on the test's datasource, published under its own prefix.
class DbsTest : public prjdbutils::testutil::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    if (IsSkipped()) return;
    RegisterDbs();
    prefix_ = "/" + testsupport::UniqueName("dbs");
  }
  void TearDown() override {
    if (plg_) (void)plg_->Close();
    DaoTest::TearDown();
  }
  // Configures the service with the list (JSON text) and further members
  // (",\"key\": value" text).
  DbsPlg& Service(const std::string& list, const std::string& extra = "") {
    if (!plg_) plg_ = std::make_shared<DbsPlg>(testsupport::UniqueName("dbsplg"));
    EXPECT_FALSE(plg_->ReloadConf(wrapper::NewSVObjectFromString(
        R"({"api-prefix": ")" + prefix_ + R"(", "default-datasource": ")" + ds_ + R"(", "list": )" +
        list + extra + "}")));
    return *plg_;
  }
  wrapper::SuperValue Post(const std::string& uri, const std::string& body) {
    return http_.PostJson(prefix_ + uri, body);
  }
  plgdb::testutil::RouteServer::Reply Raw(const std::string& uri, const std::string& body = "") {
    return body.empty() ? http_.Get(prefix_ + uri) : http_.Post(prefix_ + uri, body);
  }

  std::string prefix_;
  std::shared_ptr<DbsPlg> plg_;
  plgdb::testutil::RouteServer http_;
};

}  // namespace dbs::testutil
