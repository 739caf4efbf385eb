#include "plg/plgnet/upload_plg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "goutils/gohttp/serve_mux.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgnet/plgctrl_test_util.h"
#include "testsupport/httptest/recorder.h"

namespace plgnet {
namespace {

namespace fs = std::filesystem;
using testutil::Conf;

struct FormPart {
  std::string name;
  std::string filename;  // "" for a field
  std::string content;
};

std::string Multipart(const std::vector<FormPart>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += "--XyZbound\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    b += "\r\n\r\n" + p.content + "\r\n";
  }
  return b + "--XyZbound--\r\n";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_logger_ = utils::CurrILogger();
    utils::SetCurrILogger(std::make_shared<plgbase::testutil::RecordingLogger>());
    char tmpl[] = "/tmp/upload_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = (base_ / "root").string() + "/";
    fs::create_directories(root_);
    p_ = std::dynamic_pointer_cast<NetHttpUploadPlg>(CreateHttpFileUploadFunc({}).obj);
    p_->SetPlugID("up-test");
    Configure(R"("pattern":"/uptest","view-pattern":"/upview/","view-listtype":"json","view-listfiles":"true")");
  }
  void TearDown() override {
    p_->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
    utils::SetCurrILogger(saved_logger_);
    fs::remove_all(base_);
  }
  void Configure(const std::string& keys) {
    p_->ReloadConf(Conf(R"({"root":")" + root_ + "\"" + (keys.empty() ? "" : "," + keys) + "}"));
  }
  static testutil::Reply Send(const std::string& method, const std::string& target,
                              std::string body, const std::string& type) {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest(method, target, std::move(body));
    if (!type.empty()) r->Header.Set("Content-Type", type);
    gohttp::DefaultGoHttpServeMux()->ServeHTTP(w, *r);
    testutil::Reply rep{w.Code, w.Body, "", w.Result()};
    rep.type = rep.header.Get("Content-Type");
    return rep;
  }
  static testutil::Reply Upload(const std::string& query, const std::vector<FormPart>& parts) {
    return Send("POST", "/uptest" + query, Multipart(parts), "multipart/form-data; boundary=XyZbound");
  }
  static wrapper::SuperValue Json(const testutil::Reply& r) {
    auto [sv, err] = wrapper::NewSVFromBufCache(r.body, false);
    EXPECT_FALSE(err) << r.body;
    return sv;
  }

  std::shared_ptr<utils::ILogger> saved_logger_;
  fs::path base_;
  std::string root_;
  std::shared_ptr<NetHttpUploadPlg> p_;
};

TEST_F(UploadTest, NameSourcesAndRefusals) {
  struct Case {
    const char* what;
    std::string query;
    std::vector<FormPart> parts;
    int code;
    std::string stored;  // name expected under the root ("" none; "*.tmp" generated)
    std::string error;
  };
  const Case cases[] = {
      {"part name, last element", "", {{"upfile", "dir\\sub/a.txt", "A"}}, 200, "a.txt", ""},
      {"\"file\" fallback, query name", "?filename=q.txt", {{"file", "x.bin", "Q"}}, 200, "q.txt", ""},
      {"form name", "", {{"filename", "", "f.txt"}, {"upfile", "x.bin", "F"}}, 200, "f.txt", ""},
      {"empty form name", "", {{"filename", "", ""}, {"upfile", "x.bin", "T"}}, 200, "*.tmp", ""},
      {"subdirectory made", "?filename=d/e/g.txt", {{"upfile", "x", "G"}}, 200, "d/e/g.txt", ""},
      {"no file part", "", {{"other", "x.bin", "N"}}, 503, "", "没有指定上传文件(upfile)参数"},
      {"leaves the root", "?filename=../x.txt", {{"upfile", "x", "X"}}, 503, "",
       "存储文件异常:非法的文件名:../x.txt"},
      {"leaves the root below", "?filename=d/../../y.txt", {{"upfile", "x", "Y"}}, 503, "",
       "存储文件异常:非法的文件名:d/../../y.txt"},
      {"not multipart", "", {}, 503, "", "解析MultiPartForm出现异常:"},
  };
  for (const auto& c : cases) {
    auto r = c.parts.empty() ? Send("POST", "/uptest", "x", "text/plain") : Upload(c.query, c.parts);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.body;
    if (c.code != 200) {
      EXPECT_NE(r.body.find(c.error), std::string::npos) << c.what << ": " << r.body;
      continue;
    }
    auto sv = Json(r);
    const std::string name = sv.StringByName("filename", "");
    if (c.stored == "*.tmp") {
      EXPECT_EQ(name.size(), 28u) << name;
      EXPECT_EQ(name.substr(24), ".tmp");
      EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), 24u) << name;
    } else {
      EXPECT_EQ(name, c.stored) << c.what;
    }
    EXPECT_EQ(sv.StringByName("fullname", ""), root_ + name);
    EXPECT_EQ(ReadFile(root_ + name), c.parts.back().content) << c.what;
    EXPECT_EQ(sv.AsInt64("filesize", -1), static_cast<int64_t>(c.parts.back().content.size()));
    EXPECT_EQ(sv.AsInt64("code", -1), 0);
  }
  EXPECT_FALSE(fs::exists(base_ / "x.txt"));
  EXPECT_FALSE(fs::exists(base_ / "y.txt"));
}

TEST_F(UploadTest, ExistsRules) {
  struct Case {
    std::string query;
    int flag;
    std::string reply_name;
  };
  Configure(R"("existsflag-def":1)");
  ASSERT_EQ(Upload("?filename=a.txt", {{"upfile", "x", "v0"}}).code, 200);
  const Case cases[] = {
      {"", 1, "a.txt"},                   // the default: overwrite
      {"&existsflag=0", 0, "a.1.txt"},    // a free name
      {"&existsflag=abc", 0, "a.2.txt"},  // not a number: 0
      {"&existsflag=7", 7, "a.txt"},      // unknown: overwrite
      {"&existsflag=2", 2, "a.txt"},      // the old one moved aside
  };
  int i = 1;
  for (const auto& c : cases) {
    const std::string content = "v" + std::to_string(i++);
    auto r = Upload("?filename=a.txt" + c.query, {{"upfile", "x", content}});
    ASSERT_EQ(r.code, 200) << r.body;
    auto sv = Json(r);
    EXPECT_EQ(sv.AsInt64("existsflag", -1), c.flag) << c.query;
    EXPECT_EQ(sv.StringByName("filename", ""), c.reply_name) << c.query;
    EXPECT_EQ(ReadFile(root_ + c.reply_name), content) << c.query;
  }
  // Rule 2 kept the overwritten "v4" under a_<12 digits>_<4 keys>.txt.
  int moved = 0;
  for (const auto& e : fs::directory_iterator(root_)) {
    const std::string n = e.path().filename().string();
    if (n.size() == std::string("a_060102150405_ABCD.txt").size() && n.rfind("a_", 0) == 0) {
      EXPECT_EQ(ReadFile(e.path()), "v4");
      moved++;
    }
  }
  EXPECT_EQ(moved, 1);
  // A new file reports rule 0.
  EXPECT_EQ(Json(Upload("?filename=new.txt&existsflag=2", {{"upfile", "x", "n"}})).AsInt64("existsflag", -1), 0);
}

TEST_F(UploadTest, CopiesInsideTheRootOnly) {
  auto r = Upload("?filename=c.txt", {{"copyfile", "", "copies/c-copy.txt"}, {"upfile", "x", "C"}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(ReadFile(root_ + "copies/c-copy.txt"), "C");
  r = Upload("?filename=d.txt", {{"copyfile", "", "../outside.txt"}, {"upfile", "x", "D"}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(ReadFile(root_ + "d.txt"), "D");
  EXPECT_FALSE(fs::exists(base_ / "outside.txt"));
}

TEST_F(UploadTest, RootIsATextPrefixAndFailuresAsJSON) {
  p_->ReloadConf(Conf(R"({"root":")" + (base_ / "pre").string() + R"(","json-respflag":1})"));
  auto r = Upload("", {{"upfile", "a.txt", "P"}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(ReadFile(base_ / "prea.txt"), "P");
  r = Upload("", {{"x", "a.txt", "P"}});
  EXPECT_EQ(r.code, 200);
  auto sv = Json(r);
  EXPECT_EQ(sv.AsInt64("code", 0), -1);
  EXPECT_EQ(sv.StringByName("msg", ""), "没有指定上传文件(upfile)参数");
}

TEST_F(UploadTest, LargeFileOverTheAllowanceLeavesNoTemporaryFile) {
  const fs::path tmp = base_ / "tmp";
  fs::create_directories(tmp);
  const char* saved = getenv("TMPDIR");
  const std::string saved_tmp = saved ? saved : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  p_->SetMaxSizeForTest(16);
  const std::string big(100000, 'z');
  auto r = Upload("?filename=big.bin", {{"upfile", "x", big}});
  // A failing upload (the name is refused) leaves none either.
  auto bad = Upload("?filename=../big.bin", {{"upfile", "x", big}});
  if (saved) {
    setenv("TMPDIR", saved_tmp.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(bad.code, 503);
  EXPECT_EQ(ReadFile(root_ + "big.bin"), big);
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(UploadTest, ViewRouteStatusAndRelease) {
  ASSERT_EQ(Upload("?filename=v.txt", {{"upfile", "x", "V"}}).code, 200);
  auto r = Send("GET", "/upview/v.txt", "", "");
  EXPECT_EQ(r.body, "V");
  r = Send("GET", "/upview/", "", "");
  EXPECT_EQ(r.body.front(), '[') << r.body;

  httptest::ResponseRecorder w;
  auto req = httptest::NewRequest("GET", "/plug/up-test/status?type=99&json=1", "");
  p_->OnHttpStatus(NewPlgHttpRec(&w, req.get()));
  auto [sv, err] = wrapper::NewSVFromBufCache(w.Body, false);
  ASSERT_FALSE(err) << w.Body;
  EXPECT_EQ(sv.StringByName("pattern", ""), "/uptest");
  EXPECT_EQ(sv.StringByName("home", ""), root_);

  p_->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  EXPECT_EQ(Upload("?filename=w.txt", {{"upfile", "x", "W"}}).code, 404);
  EXPECT_EQ(Send("GET", "/upview/v.txt", "", "").code, 404);
  EXPECT_TRUE(fs::exists(root_ + "v.txt"));
}

}  // namespace
}  // namespace plgnet
