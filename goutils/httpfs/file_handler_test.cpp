/*
 * Checks the file handler by sending requests at a small temporary tree and comparing status,
 * headers and body with literal expectations. The fixture builds the tree anew for each test and
 * pins modification times, so dates and listings can be compared as exact text. Most requests go
 * through Do, which calls the handler directly and records the reply; two tests use a real server
 * instead, because keep-alive, pipelining and slow readers need a connection. A few tests at
 * helper level cover size texts, path joining, HTTP dates and entity tags without a request.
 */
#include "goutils/httpfs/file_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "goutils/gohttp/request_workers.h"
#include "goutils/httpfs/detail/conditions.h"
#include "goutils/httpfs/funcs.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/httptest/server.h"
#include "testsupport/wait.h"

namespace httpfs {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kFixedMtime = 1704164645;  // 2024-01-02 03:04:05 UTC

// Owns a temporary directory base_ with the served tree in its "www" subdirectory root_. Tests may
// add files of their own, since TearDown removes the whole of base_; files added after SetUp carry
// the current time unless SetMtime is called on them.
class FileHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected listing times are the UTC reading of kFixedMtime, so the process is put on UTC
    // before a handler formats a time. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // A writable array and not a string literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/httpfs_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "www";
    // Placed beside "www" and not inside it, so a request that climbs out of the root would find
    // it and show its text.
    Write("secret.txt", "top secret", base_);
    Write("a.txt", "0123456789");
    Write("b.txt", "bb");
    Write("empty.bin", "");
    Write("style.css", "body{}");
    Write("page", "<html><body>x</body></html>");
    // A quote and an ampersand in one name need different escaping in a link and in displayed
    // text, which the listing tests compare.
    Write("x\"y&z", "q");
    fs::create_directories(root_ / "A");
    fs::create_directories(root_ / "docs" / "sub");
    Write("docs/readme.txt", "hello");
    fs::create_directories(root_ / "site");
    Write("site/index.html", "<p>welcome</p>");
    // Times are set after the last write, because creating an entry updates the modification time
    // of its directory. The iterator yields what lies below root_ but not root_ itself, hence the
    // separate call after the loop.
    for (const auto& e : fs::recursive_directory_iterator(root_)) SetMtime(e.path());
    SetMtime(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overloads keep a missing locked.txt from throwing; ErrorReplies is the one
    // test that creates it, with no permissions at all.
    fs::permissions(root_ / "locked.txt", fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }

  void Write(const std::string& name, const std::string& text) { Write(name, text, root_); }
  // Creates `dir` but not directories named inside `name`: "docs/readme.txt" needs "docs" to exist
  // already, otherwise the stream fails to open and nothing is written.
  static void Write(const std::string& name, const std::string& text, const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  static void SetMtime(const fs::path& p) {
    // Access time first, then modification time, both with zero nanoseconds. HTTP dates carry
    // whole seconds, so a fraction here could blur the equal-time cases in Conditions.
    struct timespec ts[2] = {{kFixedMtime, 0}, {kFixedMtime, 0}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }

  // A handler published under /files/ as the publishers do.
  gohttp::HandlerPtr Handler(bool list_files, int listtype,
                             FileHandler::AcceptHook hook = nullptr) {
    // A new handler for each call, with its fields filled in before it is shared, so tests can
    // hold differently configured handlers side by side.
    auto fh = std::make_shared<FileHandler>();
    fh->Root = std::make_shared<Dir>(root_.string());
    fh->ListFiles = list_files;
    fh->listtype = listtype;
    fh->OnAcceptRequest = std::move(hook);
    return StripPrefix("/files/", fh);
  }

  // Runs the handler on the calling thread and returns the finished record, so a test can inspect
  // the reply at once. No server or socket is involved, and the target includes the "/files/"
  // prefix when the handler came from Handler().
  static httptest::ResponseRecorder Do(const gohttp::HandlerPtr& h, std::string_view target,
                                       const std::map<std::string, std::string>& headers = {},
                                       std::string_view method = "GET") {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest(method, target);
    for (const auto& [k, v] : headers) r->Header.Set(k, v);
    h->ServeHTTP(w, *r);
    return w;
  }

  fs::path base_;
  fs::path root_;
};

// The targets are relative, so they hold although the handler never sees "/files/": "docs/"
// resolved against "/files/docs" gives "/files/docs/", and "../a.txt" against "/files/a.txt/"
// gives "/files/a.txt". The first case redirects although docs has no index.html, because the
// suffix is checked before anything is opened. Queries must come back byte for byte, "%20"
// included.
TEST_F(FileHandlerTest, RedirectsToCanonicalPathsKeepingTheQuery) {
  auto h = Handler(true, 0);
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/files/docs/index.html", "./"},      {"/files/docs", "docs/"},
      {"/files/a.txt/", "../a.txt"},         {"/files/docs?x=1&y=a%20b", "docs/?x=1&y=a%20b"},
      {"/files/a.txt/?k=v", "../a.txt?k=v"}, {"/files/site/index.html?z", "./?z"},
  };
  for (const Case& c : cases) {
    auto w = Do(h, c.target);
    EXPECT_EQ(w.Code, 301) << c.target;
    EXPECT_EQ(w.Result().Get("Location"), c.location) << c.target;
    EXPECT_EQ(w.Body, "") << c.target;
  }
}

// Listings are off here, so "docs/", which has no index page, ends in the handler's own "404 not
// found", a different text from the "404 page not found" of a name that does not exist.
TEST_F(FileHandlerTest, ErrorReplies) {
  auto h = Handler(false, 0);
  struct Case {
    const char* target;
    int code;
    const char* body;
  } cases[] = {
      {"/files/docs/", 404, "404 not found\n"},  // listings off
      {"/files/nothing.txt", 404, "404 page not found\n"},
      {"/files/a.txt/x", 404, "404 page not found\n"},  // through a regular file
      {"/files/a%00b", 500, "500 Internal Server Error\n"},
      {"/other/a.txt", 404, "404 page not found\n"},  // outside the prefix
  };
  for (const Case& c : cases) {
    auto w = Do(h, c.target);
    EXPECT_EQ(w.Code, c.code) << c.target;
    EXPECT_EQ(w.Body, c.body) << c.target;
    EXPECT_EQ(w.Result().Get("Content-Type"), "text/plain; charset=utf-8") << c.target;
  }
  // Used without StripPrefix, so the path reaches the handler as "/a.txt" and the null Root is
  // what decides the reply.
  auto no_root = std::make_shared<FileHandler>();
  auto w = Do(no_root, "/a.txt");
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(w.Body, "404 fs page not found\n");

  if (geteuid() != 0) {  // root reads every file
    Write("locked.txt", "no");
    fs::permissions(root_ / "locked.txt", fs::perms::none);
    auto denied = Do(h, "/files/locked.txt");
    EXPECT_EQ(denied.Code, 403);
    EXPECT_EQ(denied.Body, "403 Forbidden\n");
  }
}

// The hook answers and returns false. An empty body next to the 418 shows that a.txt, which
// exists, was not served after it.
TEST_F(FileHandlerTest, HookRefusalEndsTheRequest) {
  auto h = Handler(true, 0, [](gohttp::ResponseWriter& w, gohttp::Request&) {
    w.WriteHeader(418);
    return false;
  });
  auto w = Do(h, "/files/a.txt");
  EXPECT_EQ(w.Code, 418);
  EXPECT_EQ(w.Body, "");
}

// Listings are off, yet the reply is 200: once index.html is opened its file information replaces
// the directory's, so the ListFiles check is not reached. The content type likewise follows the
// page.
TEST_F(FileHandlerTest, IndexPageStandsInForTheDirectoryWithListingsOff) {
  auto w = Do(Handler(false, 0), "/files/site/");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "<p>welcome</p>");
  EXPECT_EQ(w.Result().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.Result().Get("Last-Modified"), "Tue, 02 Jan 2024 03:04:05 GMT");
}

// Covers the order in which a type is chosen: "style.css" is typed by its extension, "page" has
// none and is typed from its first bytes, and a type already set on the reply by the accept hook
// wins over the extension.
TEST_F(FileHandlerTest, ContentTypeByExtensionSniffOrHook) {
  auto h = Handler(false, 0);
  EXPECT_EQ(Do(h, "/files/style.css").Result().Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(Do(h, "/files/page").Result().Get("Content-Type"), "text/html; charset=utf-8");
  auto w = Do(h, "/files/page");
  EXPECT_EQ(w.Body, "<html><body>x</body></html>");  // positioned back after sniffing
  auto typed = Handler(false, 0, [](gohttp::ResponseWriter& w, gohttp::Request&) {
    w.Header().Set("Content-Type", "application/x-mine");
    return true;
  });
  EXPECT_EQ(Do(typed, "/files/style.css").Result().Get("Content-Type"), "application/x-mine");
}

// Compares the listing as exact text, since clients parse it: the key "szie" and the uneven
// spacing between fields are part of what is expected. Directories come before files, each group
// in name order, and the top level has no ".." entry while deeper levels begin with one. The name
// x"y&z appears percent-encoded in the url and HTML-escaped in the name.
TEST_F(FileHandlerTest, JSONListingTexts) {
  auto h = Handler(true, 1);
  auto top = Do(h, "/files/");
  EXPECT_EQ(top.Code, 200);
  EXPECT_EQ(top.Result().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(top.Result().Has("Last-Modified"));
  const std::string file_tail = R"(, "modtime":"2024-01-02 03:04:05"})";
  EXPECT_EQ(top.Body,
            R"([{"url":"A/","type":0, "name":"A/"},)"
            R"({"url":"docs/","type":0, "name":"docs/"},)"
            R"({"url":"site/","type":0, "name":"site/"},)"
            R"({"url":"a.txt","type":1, "name":"a.txt","szie":10)" +
                file_tail + "," + R"({"url":"b.txt","type":1, "name":"b.txt","szie":2)" +
                file_tail + "," + R"({"url":"empty.bin","type":1, "name":"empty.bin","szie":0)" +
                file_tail + "," + R"({"url":"page","type":1, "name":"page","szie":27)" + file_tail +
                "," + R"({"url":"style.css","type":1, "name":"style.css","szie":6)" + file_tail +
                "," + R"({"url":"x%22y&z","type":1, "name":"x&#34;y&amp;z","szie":1)" + file_tail +
                "]");

  auto deeper = Do(h, "/files/docs/");
  EXPECT_EQ(deeper.Body, R"([{"url":"../", "type":0, "name":".."},)"
                         R"({"url":"sub/","type":0, "name":"sub/"},)"
                         R"({"url":"readme.txt","type":1, "name":"readme.txt","szie":5)" +
                             file_tail + "]");
}

TEST_F(FileHandlerTest, JSONListingStaysValidForAwkwardNames) {
  fs::create_directories(root_ / "odd");
  Write("odd/back\\slash", "1");
  Write("odd/tab\there", "1");
  Write("odd/c:d", "1");
  auto w = Do(Handler(true, 1), "/files/odd/");
  EXPECT_NE(w.Body.find(R"("name":"back\\slash")"), std::string::npos) << w.Body;
  EXPECT_NE(w.Body.find(R"("url":"tab%09here","type":1, "name":"tab\u0009here")"),
            std::string::npos)
      << w.Body;
  EXPECT_NE(w.Body.find(R"("url":"./c:d")"), std::string::npos) << w.Body;
}

// The whole page is compared, so a change to markup or spacing shows up here. Directory rows carry
// neither size nor time, and ".." appears in docs but not at the top level, where it would lead
// out of the tree.
TEST_F(FileHandlerTest, HTMLListing) {
  auto w = Do(Handler(true, 0), "/files/docs/");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Result().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.Result().Get("Cache-Control"), "no-cache;no-store");
  EXPECT_FALSE(w.Result().Has("Last-Modified"));
  const std::string head =
      "<head><meta http-equiv=\"pragma\" content=\"no-cache\">\n"
      "<meta http-equiv=\"cache-control\" content=\"no-cache\">\n"
      "<meta http-equiv=\"expires\" content=\"0\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
      "maximum-scale=1.0, minimum-scale=1.0, user-scalable=no\">\n"
      "<style>.fs-row {width: 100%}\n"
      ".fs-col-xs20 {display: inline-block; width: 20%}\n"
      ".fs-col-xs50 {display: inline-block; width: 50%}\n"
      "</style>\n</head><body><pre>\n";
  EXPECT_EQ(w.Body,
            head +
                "<div class=\"fs-row fs-dirrow\"><div class=\"fs-col-xs50 fs-lable-file\">"
                "<a href=\"../\">..</a></div></div>"
                "<div class=\"fs-row fs-dirrow\"><div class=\"fs-col-xs50 fs-lable-file\">"
                "<a href=\"sub/\">sub/</a></div>  </div>"
                "<div class=\"fs-row fs-filerow\"><div class=\"fs-col-xs50 fs-lable-file\">"
                "<a href=\"readme.txt\">readme.txt</a></div> "
                "<div class=\"fs-col-xs20 fs-lable-size\">5 B</div> "
                "<div class=\"fs-col-xs20 fs-lable-modtime\">2024-01-02 03:04:05</div></div>"
                "</pre></body>\n");
  auto top = Do(Handler(true, 0), "/files/");
  EXPECT_EQ(top.Body.find(">..</a>"), std::string::npos);
  EXPECT_NE(top.Body.find("<a href=\"x%22y&z\">x&#34;y&amp;z</a>"), std::string::npos);
}

// A unit is entered only above its threshold: 1024 is still "1024 B", while 1025 / 1024 rounds to
// "1.00 KB ". Scaled texts end in a space and plain byte counts do not. Negative sizes stay in
// bytes, and the cast before the shift by 40 keeps 3 TB from overflowing an int.
TEST(HumanFilesizeTest, Units) {
  struct Case {
    int64_t size;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1024, "1024 B"},
      {1025, "1.00 KB "},
      {1536, "1.50 KB "},
      {1048577, "1.00 MB "},
      {-5, "-5 B"},
      {int64_t{3} << 40, "3.00 TB "},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanFilesize(c.size), c.text) << c.size;
}

// The parts of a multipart/byteranges body, each as (headers, bytes).
std::vector<std::pair<std::string, std::string>> Parts(const std::string& body,
                                                       const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> out;
  // Expects a complete body including the closing delimiter, because the end of a part is found by
  // the delimiter that follows it.
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes straight after the boundary mark the closing delimiter; another part has CR LF in
    // that place.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CR LF
    size_t head_end = body.find("\r\n\r\n", pos);
    // The CR LF before a delimiter belongs to the delimiter and not to the part, so the search
    // includes it and the bytes end in front of it. Adding 4 to head_end steps over the blank line
    // that closes the headers.
    size_t next = body.find("\r\n" + delim, head_end);
    out.emplace_back(body.substr(pos, head_end - pos),
                     body.substr(head_end + 4, next - head_end - 4));
    // Steps over that CR LF, which leaves pos on the dashes of the next delimiter, as at the start
    // of the loop.
    pos = next + 2;
  }
  return out;
}

TEST_F(FileHandlerTest, ByteRanges) {
  auto h = Handler(false, 0);
  struct Case {
    const char* file;
    const char* range;
    int code;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"a.txt", "bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"a.txt", "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"a.txt", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"a.txt", "bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"a.txt", "bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"a.txt", "bytes=5-2", 416, "invalid range\n", ""},
      {"a.txt", "bytes=--5", 416, "invalid range\n", ""},
      {"a.txt", "items=0-1", 416, "invalid range\n", ""},
      {"a.txt", "bytes=1", 416, "invalid range\n", ""},
      {"a.txt", "bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"a.txt", "bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"a.txt", "bytes=20-,3-3", 206, "3", "bytes 3-3/10"},
      {"a.txt", "bytes=0-4,0-4,0-4", 200, "0123456789", ""},
      {"empty.bin", "bytes=0-", 416, "invalid range: failed to overlap\n", "bytes */0"},
      {"empty.bin", "bytes=-5", 416, "invalid range: failed to overlap\n", "bytes */0"},
  };
  for (const Case& c : cases) {
    auto w = Do(h, std::string("/files/") + c.file, {{"Range", c.range}});
    EXPECT_EQ(w.Code, c.code) << c.range;
    EXPECT_EQ(w.Body, c.body) << c.range;
    EXPECT_EQ(w.Result().Get("Content-Range"), c.content_range) << c.range;
    // A 416 carries an error text in place of file content, so the length and Accept-Ranges checks
    // are kept to replies that serve the file.
    if (c.code != 416) {
      EXPECT_EQ(w.Result().Get("Content-Length"), std::to_string(w.Body.size())) << c.range;
      EXPECT_EQ(w.Result().Get("Accept-Ranges"), "bytes") << c.range;
    }
  }
}

// "0-0" is the first byte and "-1" the last, so the parts must hold "0" and "9". The boundary is
// taken from the Content-Type, as its value is not fixed; its length and alphabet are.
TEST_F(FileHandlerTest, MultipleRangesAsMultipart) {
  auto w = Do(Handler(false, 0), "/files/a.txt", {{"Range", "bytes=0-0,-1"}});
  ASSERT_EQ(w.Code, 206);
  const std::string ctype = w.Result().Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ctype.substr(0, prefix.size()), prefix);
  const std::string boundary = ctype.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(w.Result().Get("Content-Length"), std::to_string(w.Body.size()));
  auto parts = Parts(w.Body, boundary);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first,
            "Content-Range: bytes 0-0/10\r\nContent-Type: text/plain; charset=utf-8");
  EXPECT_EQ(parts[0].second, "0");
  EXPECT_EQ(parts[1].first,
            "Content-Range: bytes 9-9/10\r\nContent-Type: text/plain; charset=utf-8");
  EXPECT_EQ(parts[1].second, "9");
  // The body opens directly with the delimiter, with no CR LF in front, whereas the closing one is
  // preceded by CR LF.
  EXPECT_EQ(w.Body.substr(0, 2 + boundary.size() + 2), "--" + boundary + "\r\n");
  EXPECT_TRUE(w.Body.ends_with("\r\n--" + boundary + "--\r\n"));
}

// The file's time equals `last`, and an equal time counts as unmodified: `last` gives 304 where
// one second earlier gives 200. The three date notations of HTTP are accepted, an unreadable date
// is ignored, and a POST ignores If-Modified-Since. In the final case the tag does not match and
// the date would give 304, yet the reply is 200, because If-None-Match takes precedence over
// If-Modified-Since.
TEST_F(FileHandlerTest, Conditions) {
  const std::string last = "Tue, 02 Jan 2024 03:04:05 GMT";
  const std::string earlier = "Tue, 02 Jan 2024 03:04:04 GMT";
  auto h = Handler(false, 0);
  // The handler sets no Etag itself, so the accept hook supplies one before the conditions are
  // evaluated.
  auto etagged = Handler(false, 0, [](gohttp::ResponseWriter& w, gohttp::Request&) {
    w.Header().Set("Etag", "\"v1\"");
    return true;
  });
  struct Case {
    const gohttp::HandlerPtr* handler;
    std::map<std::string, std::string> headers;
    std::string method;
    int code;
  } cases[] = {
      {&h, {{"If-Modified-Since", last}}, "GET", 304},
      {&h, {{"If-Modified-Since", "Tuesday, 02-Jan-24 03:04:05 GMT"}}, "GET", 304},
      {&h, {{"If-Modified-Since", "Tue Jan  2 03:04:05 2024"}}, "HEAD", 304},
      {&h, {{"If-Modified-Since", earlier}}, "GET", 200},
      {&h, {{"If-Modified-Since", "yesterday"}}, "GET", 200},
      {&h, {{"If-Modified-Since", last}}, "POST", 200},
      {&h, {{"If-Match", "\"v1\""}}, "GET", 412},  // no Etag of our own
      {&h, {{"If-Match", "*"}}, "GET", 200},
      {&etagged, {{"If-Match", " , W/\"v1\", \"v1\""}}, "GET", 200},
      {&etagged, {{"If-Match", "W/\"v1\""}}, "GET", 412},  // weak never matches strongly
      {&h, {{"If-Unmodified-Since", earlier}}, "GET", 412},
      {&h, {{"If-Unmodified-Since", last}}, "GET", 200},
      {&etagged, {{"If-None-Match", "\"x\", W/\"v1\""}}, "GET", 304},
      {&etagged, {{"If-None-Match", "\"v1\""}}, "PUT", 412},
      {&h, {{"If-None-Match", "*"}}, "GET", 304},
      {&h, {{"If-None-Match", "\"x\""}, {"If-Modified-Since", last}}, "GET", 200},
  };
  for (const Case& c : cases) {
    auto w = Do(*c.handler, "/files/a.txt", c.headers, c.method);
    std::string what = c.method + " " + c.headers.begin()->first + ": " + c.headers.begin()->second;
    EXPECT_EQ(w.Code, c.code) << what;
    if (c.code == 304 || c.code == 412) {
      EXPECT_EQ(w.Body, "") << what;
    }
    if (c.code == 304) {
      EXPECT_FALSE(w.Result().Has("Content-Type")) << what;
      EXPECT_FALSE(w.Result().Has("Content-Length")) << what;
      // A 304 keeps Last-Modified when there is no Etag and drops it when there is one, so the
      // expectation depends on which of the two handlers answered.
      EXPECT_EQ(w.Result().Has("Last-Modified"), *c.handler == h) << what;
    }
  }
  // If-Range: a stale date or tag drops the range.
  EXPECT_EQ(Do(h, "/files/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", earlier}}).Code, 200);
  EXPECT_EQ(Do(h, "/files/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", last}}).Code, 206);
  EXPECT_EQ(Do(etagged, "/files/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}).Code,
            206);
  EXPECT_EQ(Do(etagged, "/files/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}}).Code,
            200);
  // A directory answers If-Modified-Since as well.
  EXPECT_EQ(Do(Handler(true, 0), "/files/docs/", {{"If-Modified-Since", last}}).Code, 304);
}

// Dots and slashes are tried both plain and percent-encoded, as decoding may turn a
// harmless-looking segment into "..". The secret's text and the status are checked separately, so
// a 200 for some other file or a listing fails as well.
TEST_F(FileHandlerTest, RequestPathsStayInsideTheRoot) {
  auto h = Handler(true, 1);
  for (const char* target :
       {"/files/../secret.txt", "/files/%2e%2e/secret.txt", "/files/..%2fsecret.txt",
        "/files/%2e%2e%2fsecret.txt", "/files/docs/../../secret.txt", "/files//../secret.txt",
        "/files/..\\secret.txt", "/files/%2fsecret.txt", "/files/docs/..%2f..%2fsecret.txt",
        "/files/%2Fsecret.txt%00"}) {
    auto w = Do(h, target);
    EXPECT_EQ(w.Body.find("top secret"), std::string::npos) << target;
    EXPECT_NE(w.Code, 200) << target;
  }
  // JoinUnder resolves ".." against the root of the name and not against the directory:
  // "../../etc/passwd" stays below "/srv/www". An empty directory means ".", and a name holding a
  // NUL byte yields an empty path. That name is given its length of 3, because a view made from
  // the literal alone would end at the NUL.
  struct Case {
    const char* dir;
    std::string_view name;
    const char* path;
  } cases[] = {
      {"/srv/www", "../../etc/passwd", "/srv/www/etc/passwd"},
      {"/srv/www/", "/a/./b/../c", "/srv/www/a/c"},
      {"/srv/www", "//etc//passwd/", "/srv/www/etc/passwd"},
      {"", "/a.txt", "./a.txt"},
      {"", "", "."},
      {"www", "/", "www"},
      {"/", "/etc/passwd", "/etc/passwd"},
      {"/srv", std::string_view("a\0b", 3), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinUnder(c.dir, c.name), c.path) << c.dir << " " << c.name;
}

// Compares GET and HEAD for a whole file, one range and two ranges. An empty entry means that no
// Range header is sent.
TEST_F(FileHandlerTest, HeadHasTheHeadersOfGetWithoutBody) {
  auto h = Handler(false, 0);
  for (const char* range : {"", "bytes=1-2", "bytes=0-0,2-3"}) {
    std::map<std::string, std::string> hd;
    if (*range) hd["Range"] = range;
    auto get = Do(h, "/files/a.txt", hd, "GET");
    auto head = Do(h, "/files/a.txt", hd, "HEAD");
    EXPECT_EQ(head.Code, get.Code) << range;
    EXPECT_EQ(head.Body, "") << range;
    EXPECT_EQ(head.Result().Get("Content-Length"), get.Result().Get("Content-Length")) << range;
    EXPECT_EQ(head.Result().Get("Last-Modified"), get.Result().Get("Last-Modified")) << range;
    // Only presence is compared, because a multipart type contains a boundary that two replies
    // need not share. The lengths above can still be equal, since the boundary has a fixed length.
    EXPECT_EQ(head.Result().Has("Content-Type"), get.Result().Has("Content-Type")) << range;
  }
}

// Over a real connection: the announced lengths hold, so the connection
// serves the next request after a multipart reply and a HEAD.
TEST_F(FileHandlerTest, KeepAliveAcrossRangeRepliesOnARealServer) {
  httptest::TestServer srv(Handler(true, 1));
  httptest::RawConn c(srv.Addr());
  c.Send("GET /files/a.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1,5-6,8-\r\n\r\n");
  auto r1 = c.ReadResponse();
  ASSERT_TRUE(r1.ok);
  EXPECT_EQ(r1.status, 206);
  EXPECT_EQ(r1.Get("Content-Length"), std::to_string(r1.body.size()));
  c.Send("HEAD /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  // The reader must be told that this answers a HEAD: it announces 10 bytes that do not follow,
  // and waiting for them would stall the connection.
  auto r2 = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(r2.ok);
  EXPECT_EQ(r2.Get("Content-Length"), "10");
  c.Send("GET /files/docs/readme.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r3 = c.ReadResponse();
  ASSERT_TRUE(r3.ok);
  EXPECT_EQ(r3.body, "hello");
}

// Clients that ask for a large file and never read hold no request worker:
// the connections read the file as their clients take it. Whole files,
// single ranges and multipart ranges all arrive exactly, each followed by
// the reply to the request pipelined behind it.
TEST_F(FileHandlerTest, ClientsThatDoNotReadHoldNoRequestWorker) {
  // Far more than the sockets' buffers hold.
  std::string big(2 * httptest::SocketSendBufferMax() + (1 << 20), '\0');
  // The first term alone would repeat after 251 bytes. The i / 4093 term shifts the pattern by one
  // after each 4093 bytes, so data delivered from a wrong offset is likely to differ from what is
  // expected.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  Write("big.bin", big);
  // Two workers at most against six unread replies: if a handler waited for its client, the count
  // below would stop at 2.
  auto workers = gohttp::RequestPool::New({.min_workers = 1, .max_workers = 2, .queue_limit = 64});
  std::atomic<int> served{0};
  auto files = Handler(false, 0);
  // Counts after ServeHTTP returns, so `served` means handlers finished and not merely started.
  // The lambda captures `files` and `served` by reference; both are declared before the server and
  // so outlive it.
  httptest::TestServer srv(gohttp::HandlerFunc([&](auto& w, auto& r) {
                             files->ServeHTTP(w, r);
                             served++;
                           }),
                           [&](gohttp::GoHttpServ& s) { s.Workers = workers; });
  // Range ends are inclusive: from 1000 to size - 2 makes (size - 2) - 1000 + 1 = size - 1001
  // bytes, and "0-99" makes 100.
  struct Ask {
    std::string range;                             // "" for the whole file
    std::vector<std::pair<size_t, size_t>> parts;  // offset and length of each part
  } asks[] = {
      {"", {{0, big.size()}}},
      {"bytes=1000-" + std::to_string(big.size() - 2), {{1000, big.size() - 1001}}},
      {"bytes=0-99,4000-", {{0, 100}, {4000, big.size() - 4000}}},
  };
  std::vector<std::pair<std::unique_ptr<httptest::RawConn>, const Ask*>> slow;
  for (int round = 0; round < 2; ++round) {
    for (const Ask& a : asks) {
      // `slow` keeps pointers into `asks`, which lives until the end of the test.
      slow.emplace_back(std::make_unique<httptest::RawConn>(srv.Addr(), 4096), &a);
      std::string range = a.range.empty() ? "" : "Range: " + a.range + "\r\n";
      // Both requests go out in one send, so the small one is already waiting behind the large
      // reply.
      slow.back().first->Send("GET /files/big.bin HTTP/1.1\r\nHost: x\r\n" + range +
                              "\r\nGET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    }
  }
  // Three times as many handlers as workers have finished while no client
  // has read; what the connections hold of the file is not reply memory.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return served.load() == 6; })) << workers->Status();
  // The limit of 65536 bytes is far below the size of a single big.bin, which is over a megabyte,
  // so even one file copied into reply memory would exceed it.
  EXPECT_LT(srv.Server().ReplyBytesForTest(), 64 << 10);
  // A new client is answered while the six large replies are still unread, which shows that a
  // worker is free.
  httptest::RawConn fresh(srv.Addr());
  fresh.Send("GET /files/b.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fresh.ReadResponse().body, "bb");

  for (auto& [conn, ask] : slow) {
    httptest::RawResponse r = conn->ReadResponse();
    ASSERT_TRUE(r.ok) << ask->range;
    EXPECT_EQ(r.Get("Content-Length"), std::to_string(r.body.size())) << ask->range;
    if (ask->parts.size() == 1) {
      auto [off, len] = ask->parts.front();
      EXPECT_EQ(r.status, ask->range.empty() ? 200 : 206);
      // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of data; the size is
      // logged in its place.
      EXPECT_TRUE(r.body == big.substr(off, len)) << ask->range << ": " << r.body.size();
    } else {
      const std::string ctype = r.Get("Content-Type");
      auto parts = Parts(r.body, ctype.substr(ctype.find('=') + 1));
      ASSERT_EQ(parts.size(), ask->parts.size());
      for (size_t i = 0; i < parts.size(); ++i) {
        auto [off, len] = ask->parts[i];
        EXPECT_TRUE(parts[i].second == big.substr(off, len)) << i << ": " << parts[i].second.size();
      }
    }
    // The small reply parses correctly only if the large one before it had exactly its announced
    // length.
    EXPECT_EQ(conn->ReadResponse().body, "0123456789") << ask->range;
  }
  workers->Close();
}

// The three notations name the same instant, 784111777, and formatting gives back the first of
// them. Both a default time and the Unix epoch count as zero, one second later does not. ScanETag
// skips leading spaces, keeps the W/ mark and stops at the end of the tag; a space inside the
// quotes or a missing closing quote gives an empty tag.
TEST(ConditionsTest, HTTPDatesAndTags) {
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto [t, err] = detail::ParseHTTPTime(text);
    ASSERT_FALSE(err) << text << ": " << err.Message();
    EXPECT_EQ(t.UnixSec(), 784111777) << text;
  }
  EXPECT_TRUE(detail::ParseHTTPTime("06 Nov 1994").err);
  EXPECT_EQ(detail::FormatHTTPTime(rt::Time::Unix(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_TRUE(detail::IsZeroTime(rt::Time()));
  EXPECT_TRUE(detail::IsZeroTime(rt::Time::Unix(0)));
  EXPECT_FALSE(detail::IsZeroTime(rt::Time::Unix(1)));
  EXPECT_EQ(detail::ScanETag(" W/\"a\" ,x").etag, "W/\"a\"");
  EXPECT_EQ(detail::ScanETag("\"a b\"").etag, "");
  EXPECT_EQ(detail::ScanETag("\"").etag, "");
}

}  // namespace
}  // namespace httpfs
