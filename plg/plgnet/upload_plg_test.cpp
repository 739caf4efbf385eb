/*
 * Drives the upload plug-in end to end and compares its replies with the files it leaves on disk.
 * The fixture gives each test a fresh directory tree, a plug-in on /uptest and /upview/, and
 * helpers that turn form parts into a request, dispatch it in process and return the reply. One
 * test instead starts a real listener and a second server and lets a browser post between them.
 * Routes, logger and TMPDIR belong to the whole process, so what a test changes there is undone
 * before the next one starts.
 */
#include "plg/plgnet/upload_plg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgnet/plgctrl.h"
#include "plg/plgnet/plgctrl_test_util.h"
#include "rt/fmt.h"
#include "testsupport/chromium.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/httptest/server.h"
#include "testsupport/packages.h"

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

// A file that can't be opened reads as "", so comparing with a non-empty text also proves that the
// file exists.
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
    // The root lies one level below base_, so a name such as ../x.txt that got out would land in
    // base_, where a test can look for it and TearDown removes it. The closing slash belongs to
    // the value, because root and name are joined as plain text.
    root_ = (base_ / "root").string() + "/";
    fs::create_directories(root_);
    p_ = std::dynamic_pointer_cast<NetHttpUploadPlg>(CreateHttpFileUploadFunc({}).obj);
    p_->SetPlugID("up-test");
    Configure(R"("pattern":"/uptest","view-pattern":"/upview/","view-listtype":"json","view-listfiles":"true")");
  }
  void TearDown() override {
    // Release comes before the directory is removed. It takes the routes off the shared table, so
    // the next test's plug-in finds /uptest free.
    p_->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
    utils::SetCurrILogger(saved_logger_);
    fs::remove_all(base_);
  }
  // Takes the members of a JSON object without its braces: the keys "existsflag-def":1 give
  // {"root":"...","existsflag-def":1}, and empty keys leave only the root. Tests call it again
  // with a few keys and go on using /uptest and /upview/, so patterns left out of a later
  // configuration stay in force.
  void Configure(const std::string& keys) {
    p_->ReloadConf(Conf(R"({"root":")" + root_ + "\"" + (keys.empty() ? "" : "," + keys) + "}"));
  }
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Runs the handler on the calling thread without a socket, so it has finished by the time the
  // caller looks at the files. An empty type sends no Content-Type header.
  static testutil::Reply Send(const std::string& method, const std::string& target,
                              std::string body, const std::string& type,
                              const Headers& headers = {}) {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest(method, target, std::move(body));
    if (!type.empty()) r->Header.Set("Content-Type", type);
    // Add, not Set: a name given twice must arrive as two header lines, which the case with two
    // Origin headers relies on.
    for (const auto& [name, value] : headers) r->Header.Add(name, value);
    gohttp::DefaultGoHttpServeMux()->ServeHTTP(w, *r);
    testutil::Reply rep{w.Code, w.Body, "", w.Result()};
    rep.type = rep.header.Get("Content-Type");
    return rep;
  }
  static testutil::Reply Upload(const std::string& query, const std::vector<FormPart>& parts,
                                const Headers& headers = {}) {
    return Send("POST", "/uptest" + query, Multipart(parts),
                "multipart/form-data; boundary=XyZbound", headers);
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

// The cases fix which source names the stored file. A filename in the query or in the form wins
// over the part's own name, an empty one in the form gives a generated name and not x.bin, and a
// slash in the query's name makes directories where one in the part's name is cut off.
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
      // A generated name is 24 uppercase hex digits and .tmp, 28 characters in all; the first
      // character outside the digit set is then the dot at index 24.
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

// The cases build on each other's files, so their order matters. v0 is stored as a.txt; v1
// overwrites it; v2 finds a.txt taken and goes to a.1.txt; v3 finds that taken too and goes to
// a.2.txt; v4 overwrites a.txt; v5 moves v4 aside and becomes a.txt.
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
    // Length and prefix together pick out the moved file: its name has 23 characters, while a.txt,
    // a.1.txt and a.2.txt have a dot after the a. The time and key parts differ between runs and
    // aren't compared.
    if (n.size() == std::string("a_060102150405_ABCD.txt").size() && n.rfind("a_", 0) == 0) {
      EXPECT_EQ(ReadFile(e.path()), "v4");
      moved++;
    }
  }
  EXPECT_EQ(moved, 1);
  // A new file reports rule 0.
  EXPECT_EQ(Json(Upload("?filename=new.txt&existsflag=2", {{"upfile", "x", "n"}})).AsInt64("existsflag", -1), 0);
}

// A copyfile field gives a path relative to the root, and its missing directories are made. A path
// that leaves the root costs only the copy: the upload still answers 200 and stores its own file.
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
  // Calls ReloadConf directly because Configure would put root_ in. Without a closing slash, a
  // root ending in pre and the name a.txt join to prea.txt, which lies in base_ and not in a
  // directory pre.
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
  // The 100000 bytes are far over this allowance of 16, and yet the upload has to succeed: the
  // value isn't a cap on the size of a file.
  p_->SetMaxSizeForTest(16);
  const std::string big(100000, 'z');
  auto r = Upload("?filename=big.bin", {{"upfile", "x", big}});
  // A failing upload (the name is refused) leaves none either.
  auto bad = Upload("?filename=../big.bin", {{"upfile", "x", big}});
  // Restored before any check, since a failing ASSERT leaves the test at once and would hand the
  // changed TMPDIR to the tests after it.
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

// A page of another site posts its form here without a preflight; the
// request's Host is "example.com".
TEST_F(UploadTest, CrossSiteUploadsOnlyWhenTheItemAsksForThem) {
  struct Case {
    const char* what;
    Headers headers;
    int code;  // without "http-allow-cross-access"
  } cases[] = {
      {"curl", {}, 200},
      {"same origin", {{"Origin", "http://example.com"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"same site, no Origin", {{"Sec-Fetch-Site", "same-site"}}, 200},
      {"another site", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"another port", {{"Origin", "http://example.com:8080"}}, 403},
      {"null", {{"Origin", "null"}}, 403},
      {"two Origins", {{"Origin", "http://example.com"}, {"Origin", "http://evil.example"}}, 403},
      {"link of another site", {{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (bool cross : {false, true}) {
    Configure(cross ? R"("http-allow-cross-access":"true")" : R"("http-allow-cross-access":"")");
    int i = 0;
    for (const Case& c : cases) {
      // The prefix keeps the two rounds apart: row 3 is s3.html in the first and x3.html in the
      // second, so a file left by one round can't decide the existence check of the other.
      const std::string name = (cross ? "x" : "s") + std::to_string(i++) + ".html";
      auto r = Upload("?filename=" + name, {{"upfile", "e.html", "<script>x</script>"}}, c.headers);
      const int want = cross ? 200 : c.code;
      EXPECT_EQ(r.code, want) << c.what << " cross=" << cross << ": " << r.body;
      EXPECT_EQ(fs::exists(root_ + name), want == 200) << c.what << " cross=" << cross;
      if (want == 403) {
        EXPECT_EQ(r.body, "cross-site request refused\n") << c.what;
      }
      EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), cross ? "*" : "") << c.what;
    }
  }
}

// What a client stored never runs as a page of the listener: every file has
// a sandbox of its own and the type it is served with, markup and scripts
// are downloads. Listings are served as before.
TEST_F(UploadTest, ViewServesStoredFilesInertly) {
  struct Case {
    std::string name, content, type;
    bool attachment;
  } cases[] = {
      {"a.html", "<script>parent.x=1</script>", "text/html; charset=utf-8", true},
      {"a.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x</script></svg>",
       "image/svg+xml", true},
      {"a.xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8", true},
      {"a.js", "alert(1)", "text/javascript; charset=utf-8", true},
      {"a.XHTML", "<?xml version=\"1.0\"?><html/>", "text/xml; charset=utf-8", true},  // sniffed
      {"page", "<html><script>x</script></html>", "text/html; charset=utf-8", true},   // sniffed
      {"a.txt", "<html>", "text/plain; charset=utf-8", false},
      {"a.json", "{}", "application/json", false},
      {"a.png", "\x89PNG\r\n\x1a\n", "image/png", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Upload("?filename=" + c.name, {{"upfile", "x", c.content}}).code, 200) << c.name;
    // Partial replies have to carry the same headers as full ones. The range 0-1 fits every
    // sample, as the shortest, {}, has exactly two bytes.
    for (const Headers& range : {Headers{}, Headers{{"Range", "bytes=0-1"}}}) {
      auto r = Send("GET", "/upview/" + c.name, "", "", range);
      EXPECT_EQ(r.code, range.empty() ? 200 : 206) << c.name;
      EXPECT_EQ(r.header.Get("Content-Type"), c.type) << c.name;
      EXPECT_EQ(r.header.Get("Content-Security-Policy"), "sandbox") << c.name;
      EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff") << c.name;
      EXPECT_EQ(r.header.Get("Content-Disposition"), c.attachment ? "attachment" : "") << c.name;
    }
  }
  for (const char* listtype : {"json", "html"}) {
    Configure(std::string(R"("view-listtype":")") + listtype + "\"");
    auto r = Send("GET", "/upview/", "", "");
    EXPECT_EQ(r.code, 200) << listtype;
    EXPECT_NE(r.body.find("a.html"), std::string::npos) << listtype;
    EXPECT_FALSE(r.header.Has("Content-Security-Policy")) << listtype;
    EXPECT_FALSE(r.header.Has("Content-Disposition")) << listtype;
  }
}

// A text as a string literal of a page's script: "</" is written "<\/", so
// that it ends neither the script nor the page early.
std::string InScript(const std::string& text) {
  // %q gives the text in quotes with escapes; the loop then puts a backslash after each < that
  // precedes a slash, so </script> comes out as <\/script>. In a JavaScript string \/ is just a
  // slash, so the script still sees the original text.
  std::string q = rt::Sprintf("%q", text), out;
  for (size_t i = 0; i < q.size(); ++i) {
    out += q[i];
    if (q[i] == '<' && i + 1 < q.size() && q[i + 1] == '/') out += '\\';
  }
  return out;
}

// In a real browser: a page of another origin posts its forms to the
// listener's upload routes, then opens what it stored there, whose script
// would tell that page the origin it runs in.
TEST_F(UploadTest, APageOfAnotherOriginRunsNoStoredScriptInABrowser) {
  const std::string chromium = testsupport::FindChromium();
  ZUB_NEED_PACKAGE(!chromium.empty(), "chromium");
  PlgCtrlOptions o;
  o.reload_wait = 60 * rt::kSecond;
  o.io_threads = 1;
  auto ctl = std::make_shared<NetHttpPlgCtrl>("", o);
  ctl->SetPlugID("up-browser-ctl");
  ctl->OnCreate();
  ctl->ReloadConf(Conf(R"({"addr":"127.0.0.1:0","ratelimit":"0/0","ratelimit-per":"0/0"})"));
  auto port = utils::InvokeFactoryVarFunc(rt::Any(ctl->PortVarName()), rt::Any());
  ASSERT_TRUE(port.found);
  const std::string listener = "http://127.0.0.1:" + port.value.AsText();
  // A second item, which asks for cross-origin uploads.
  auto open = std::dynamic_pointer_cast<NetHttpUploadPlg>(CreateHttpFileUploadFunc({}).obj);
  open->SetPlugID("up-browser-open");
  const std::string open_root = (base_ / "open").string() + "/";
  open->ReloadConf(Conf(R"({"root":")" + open_root +
                        R"(","pattern":"/upopen","view-pattern":"/upopenview/",)"
                        R"("http-allow-cross-access":"true"})"));

  std::mutex mu;
  std::vector<std::string> heard;  // guarded by mu: what the other origin was sent
  std::string page;                // guarded by mu (it names the server's own port)
  // The handler captures mu, heard and page by reference and runs on the server's threads, so all
  // three are declared before the server and outlive it.
  httptest::TestServer other(
      gohttp::HandlerFunc([&](gohttp::ResponseWriter& w, gohttp::Request& r) {
        std::lock_guard lock(mu);
        if (r.Url.Path == "/page") {
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          w.Write(page);
          return;
        }
        heard.push_back(r.RequestURI);
        w.WriteHeader(204);
      }));
  // The script a stored file would run. The no-cors mode lets the request go out though the server
  // sends no CORS headers, so even a script in an opaque origin would be heard.
  const std::string tell = "fetch(\"" + other.URL() +
                           "/ran?in=\"+encodeURIComponent(location.origin),{mode:\"no-cors\"})";
  const std::string html = "<html><body><script>" + tell + "</script></body></html>";
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>" + tell + "</script></svg>";
  // Each form goes to a frame of its own; once all have answered, the
  // stored files are opened in frames.
  std::unique_lock page_lock(mu);
  // The listener goes in with %q, while the InScript texts bring their own quotes and use %s. In
  // the page, opened() counts three answers down: the third brings left to 0, adds the two frames
  // and fetches /opened. The onload handler is set after the frame is inserted, because the load
  // of the initial blank document fires during insertion and would be counted as an answer.
  page = rt::Sprintf(
      R"(<!DOCTYPE html><html><body><script>
var listener = %q, left = 3;
function opened() {
  if (--left > 0) return;
  ["evil.html", "evil.svg"].forEach(function (n) {
    var f = document.createElement("iframe");
    f.src = listener + "/upopenview/" + n;
    document.body.appendChild(f);
  });
  fetch("/opened");
}
function post(route, name, text, type) {
  var sink = document.createElement("iframe");
  sink.name = "sink-" + route + "-" + name;
  document.body.appendChild(sink);
  sink.onload = opened;
  var form = document.createElement("form");
  form.method = "POST";
  form.enctype = "multipart/form-data";
  form.action = listener + route + "?filename=" + name;
  form.target = sink.name;
  var input = document.createElement("input");
  input.type = "file";
  input.name = "upfile";
  var files = new DataTransfer();
  files.items.add(new File([text], name, {type: type}));
  input.files = files.files;
  form.appendChild(input);
  document.body.appendChild(form);
  form.submit();
}
post("/uptest", "refused.html", %s, "text/html");
post("/upopen", "evil.html", %s, "text/html");
post("/upopen", "evil.svg", %s, "image/svg+xml");
</script></body></html>)",
      listener, InScript(html), InScript(html), InScript(svg));
  page_lock.unlock();

  const std::string dom = testsupport::DumpDom(chromium, other.URL() + "/page", 10000);
  // Both are shut down before the ASSERT below, which could otherwise leave the test with the
  // second item's routes still in the shared table.
  ctl->Close();
  open->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  // The page source holds this name only in pieces, "sink-" + route + "-" + name, so finding it
  // whole means that the script got as far as its third post.
  ASSERT_NE(dom.find("sink-/upopen-evil.svg"), std::string::npos) << dom;
  std::vector<std::string> got;
  {
    std::lock_guard lock(mu);
    got = heard;
  }
  // The page went through: it posted, was answered and opened the files.
  EXPECT_NE(std::find(got.begin(), got.end(), "/opened"), got.end())
      << ::testing::PrintToString(got);
  // Its post to the item that takes no cross-origin uploads stored nothing;
  // the other item stored both files.
  EXPECT_FALSE(fs::exists(root_ + "refused.html"));
  EXPECT_EQ(ReadFile(open_root + "evil.html"), html);
  EXPECT_EQ(ReadFile(open_root + "evil.svg"), svg);
  // Neither stored file ran its script, in the listener's origin or any.
  for (const std::string& g : got) {
    EXPECT_EQ(g.find("/ran"), std::string::npos) << g;
  }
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

  // Release takes both routes away but leaves stored files alone. TearDown releases the same
  // object once more, so a second release has to be harmless.
  p_->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  EXPECT_EQ(Upload("?filename=w.txt", {{"upfile", "x", "W"}}).code, 404);
  EXPECT_EQ(Send("GET", "/upview/v.txt", "", "").code, 404);
  EXPECT_TRUE(fs::exists(root_ + "v.txt"));
}

}  // namespace
}  // namespace plgnet
