/*
 * Exercises a registry of named SQL texts: resources go in from JSON trees, from files or from a
 * downloaded document, come back through GetDBRes and GetDBResSQL, and are cleared by group. The
 * registry is reached through free functions and outlives a test object, so unique names and the
 * clean-up after a test keep the tests apart. A test usually registers under its prefix, then
 * reads back through the fixture's Sql helper, which also expects the lookup to report no error.
 * The last test does this from several threads while the registry is being changed.
 */
#include "MyProj/PrjHttpServ/dbcomm_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "goutils/gohttp/serve_mux.h"
#include "testsupport/httptest/server.h"
#include "testsupport/services.h"

namespace prjhttpserv {
namespace {

wrapper::SuperValue Json(const std::string& text) { return wrapper::NewSVObjectFromString(text); }

// Each test registers under a group and prefix of its own.
class DBResTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so entries do not leak into the next one. Tests
  // that register nothing under other_ still clean it, so cleaning a group without entries has to
  // be accepted.
  void TearDown() override {
    DBResClean(group_);
    DBResClean(other_);
  }
  // Takes the bare name and adds the prefix itself. EXPECT rather than ASSERT lets the text be
  // returned and compared even after an error.
  std::string Sql(const std::string& name, const std::string& entry,
                  const wrapper::SuperValue& args = {}) {
    dbutils::SqlFill filled = GetDBResSQL(pre_ + name, entry, args);
    EXPECT_FALSE(filled.err) << filled.err.Message();
    return filled.sql;
  }
  const std::string group_ = testsupport::UniqueName("g");
  const std::string other_ = testsupport::UniqueName("g");
  // Joined to the resource id by plain concatenation, so the slash has to be part of the prefix.
  const std::string pre_ = testsupport::UniqueName("p") + "/";
};

TEST_F(DBResTest, DocumentShapes) {
  // Three elements but an expected count of 2: the one without an "id" is left out, while "noconf"
  // counts although GetDBRes then finds nothing under it.
  auto list = Json(R"([{"id":"a","conf":{"$sql":"select 1"}},{"conf":{"$sql":"x"}},)"
                   R"({"id":"noconf"}])");
  EXPECT_EQ(RegisterDBResListEx(pre_, list, kResFromFile, group_), 2);
  EXPECT_EQ(Sql("a", "$sql"), "select 1");
  EXPECT_FALSE(GetDBRes(pre_ + "noconf")) << "registered without a configuration";
  // A lookup that finds nothing gives an empty text and no error; Sql would fail here otherwise.
  EXPECT_EQ(Sql("noconf", "$sql"), "");

  // In the object form the member name serves as the resource name and its value as the
  // configuration, as for "b". An inner "id" takes over: "c" is registered as "d", and nothing is
  // found under "c". An entry may be a plain text or an object with a "sql" member.
  auto obj = Json(R"({"b":{"$sql":{"sql":"select 2"}},"c":{"id":"d","conf":{"q":"select 4"}}})");
  EXPECT_EQ(RegisterDBResFromJson(pre_, obj, kResFromConfig, group_).n, 2);
  EXPECT_EQ(Sql("b", "$sql"), "select 2");
  EXPECT_EQ(Sql("d", "q"), "select 4");
  EXPECT_FALSE(GetDBRes(pre_ + "c"));

  // "list" wins over the other members, "plugins" over the rest.
  auto with_list = Json(R"({"list":[{"id":"l","conf":{"s":"L"}}],"plugins":[{"id":"p"}],"o":{}})");
  // The count shows which part was read: 1 is "l" alone, and reading "p" or "o" as well would
  // raise it.
  EXPECT_EQ(RegisterDBResFromJson(pre_, with_list, kResFromFile, group_).n, 1);
  auto with_plugins = Json(R"({"plugins":{"pp":{"s":"P"}},"o":{}})");
  EXPECT_EQ(RegisterDBResFromJson(pre_, with_plugins, kResFromFile, group_).n, 1);
  EXPECT_EQ(Sql("pp", "s"), "P");
  EXPECT_FALSE(GetDBRes(pre_ + "o"));
  EXPECT_EQ(RegisterDBResListEx(pre_, wrapper::SuperValue(), 0, group_), 0);
  EXPECT_EQ(RegisterDBResListEx(pre_, Json("[]"), 0, group_), 0);

  // The registry keeps its own copy: the source may change or go.
  obj.ValueByName("b").ValueByName("$sql").SetKeyString("sql", "changed");
  obj.Clear();
  EXPECT_EQ(Sql("b", "$sql"), "select 2");

  // Registering a name again replaces it.
  RegisterDBResEx(pre_ + "a", Json(R"({"$sql":"select 5"})"), kResFromFile, group_);
  EXPECT_EQ(Sql("a", "$sql"), "select 5");
}

TEST_F(DBResTest, CleaningByGroupAndType) {
  RegisterDBResEx(pre_ + "x0", Json("{}"), 0, group_);
  RegisterDBResEx(pre_ + "x1", Json("{}"), 1, group_);
  RegisterDBResEx(pre_ + "y0", Json("{}"), 0, other_);
  // Type and group must both match: x0 goes, x1 stays for its type and y0 for its group.
  // DBResClean below takes no type and removes x1 too. An empty object is enough of a
  // configuration for GetDBRes to find the entry.
  DBResCleanEx(0, group_);
  EXPECT_FALSE(GetDBRes(pre_ + "x0"));
  EXPECT_TRUE(GetDBRes(pre_ + "x1"));
  EXPECT_TRUE(GetDBRes(pre_ + "y0"));
  DBResClean(group_);
  EXPECT_FALSE(GetDBRes(pre_ + "x1"));
  EXPECT_TRUE(GetDBRes(pre_ + "y0"));
}

TEST_F(DBResTest, Files) {
  const auto dir = std::filesystem::temp_directory_path() / testsupport::UniqueName("dbres");
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "good.json").string();
  const std::string bad = (dir / "bad.json").string();
  // The raw string keeps the backslashes, so the file holds JSON escapes and the parser has to
  // turn them into the quotes and the character expected below. The temporary stream closes at the
  // end of the statement, which flushes the file before it is read.
  std::ofstream(good) << R"({"list":[{"id":"f","conf":{"s":"select \"\u4e2d\""}}]})";
  std::ofstream(bad) << R"({"list":[)";
  auto [n, err] = RegisterDBResFromFile(pre_, good, kResFromFile, group_);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Sql("f", "s"), "select \"中\"");
  EXPECT_TRUE(RegisterDBResFromFile(pre_, bad, kResFromFile, group_).err);
  auto missing = RegisterDBResFromFile(pre_, (dir / "none.json").string(), kResFromFile, group_);
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.n, 0);
  std::filesystem::remove_all(dir);
}

// Binary mode avoids newline translation. A file that cannot be opened reads as empty, so a
// comparison with earlier non-empty content also notices a deleted file.
std::string ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(DBResTest, Downloads) {
  // A stand-in for the server of resource documents.
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  // The handler copies code and body because it runs after this lambda's parameters are gone.
  auto reply = [&](const char* path, int code, std::string body) {
    mux->RegisterHandleFunc(path, [code, body](gohttp::ResponseWriter& w, gohttp::Request&) {
      w.WriteHeader(code);
      w.Write(body);
    });
  };
  reply("/res", 200, R"({"list":[{"id":"dl","conf":{"s":"select 9"}}]})");
  reply("/nf", 404, "gone");
  reply("/busy", 503, "busy");
  reply("/e500", 500, "server error");
  httptest::TestServer srv(mux);

  const auto dir = std::filesystem::temp_directory_path() / testsupport::UniqueName("dl");
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "res.json").string();
  // ASSERT, since everything below needs the downloaded file.
  ASSERT_FALSE(DownResFromServ(srv.URL() + "/res", file));
  auto [n, err] = RegisterDBResFromFile(pre_, file, kResFromFile, group_);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Sql("dl", "s"), "select 9");

  const std::string kept = ReadAll(file);
  // These two statuses come back as errors whose message is the status line, and their bodies are
  // not stored.
  EXPECT_EQ(DownResFromServ(srv.URL() + "/nf", file).Message(), "404 Not Found");
  EXPECT_EQ(DownResFromServ(srv.URL() + "/busy", file).Message(), "503 Service Unavailable");
  EXPECT_EQ(ReadAll(file), kept) << "the file is left as it was";
  EXPECT_TRUE(DownResFromServ("http://127.0.0.1:1/res", file)) << "connection refused";
  EXPECT_EQ(ReadAll(file), kept);
  // The parent directory "no" does not exist, and the download is expected to fail rather than
  // create it.
  EXPECT_TRUE(DownResFromServ(srv.URL() + "/res", (dir / "no" / "res.json").string()));

  // Status 500 is expected to count as a completed download, unlike 404 and 503: its body replaces
  // the file, so success says nothing about the content being JSON.
  ASSERT_FALSE(DownResFromServ(srv.URL() + "/e500", file));
  EXPECT_EQ(ReadAll(file), "server error");
  // One entry, res.json, may remain after all the attempts above, failed ones included.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left";
  std::filesystem::remove_all(dir);
}

TEST_F(DBResTest, ArgumentsFillPlaceholders) {
  RegisterDBResEx(
      pre_ + "r",
      Json(R"({"num":"select * from t where id=$id$",)"
           R"("quoted":{"sql":"select * from t where name='$id$' and n like '%$id$%'"},)"
           R"("both":"select $a$, '$b$', $c$"})"),
      kResFromConfig, group_);
  EXPECT_EQ(Sql("r", "num"), "select * from t where id=$id$") << "no arguments";
  EXPECT_EQ(Sql("r", "num", Json("{}")), "select * from t where id=$id$");
  EXPECT_EQ(Sql("r", "num", Json(R"({"id":7})")), "select * from t where id=7");
  // A bare placeholder gets its quotes from the fill: o'k becomes 'o''k', while the number 7 above
  // goes in plain.
  EXPECT_EQ(Sql("r", "num", Json(R"({"id":"o'k"})")), "select * from t where id='o''k'");
  // Inside quotes already present in the SQL the inner quote is doubled but no outer pair is
  // added, also between the % signs.
  EXPECT_EQ(Sql("r", "quoted", Json(R"({"id":"o'k"})")),
            "select * from t where name='o''k' and n like '%o''k%'");
  // Object members give their "val"; array elements their "id" and "val";
  // the first argument of a name wins.
  EXPECT_EQ(Sql("r", "both", Json(R"({"a":{"val":"1"},"b":"x","c":true,"a":"2"})")),
            "select 1, 'x', 'true'");
  // The element without an "id" is skipped, the first "a" gives 2 rather than 3, and $c$ stays as
  // written because no argument names it.
  EXPECT_EQ(Sql("r", "both",
                Json(R"([{"id":"a","val":2},{"val":9},{"id":"b","val":"y"},)"
                     R"({"id":"a","val":3}])")),
            "select 2, 'y', $c$");
  EXPECT_EQ(Sql("r", "missing", Json(R"({"id":1})")), "");
  EXPECT_EQ(Sql("nores", "num", Json(R"({"id":1})")), "");
}

TEST_F(DBResTest, SharedReadsFromManyThreads) {
  // A text still holding JSON escapes (read lazily): readers must not
  // resolve it in place.
  zubsvalue::ValueRef escaped = zubsvalue::NewValue(zubsvalue::KindEscapedString);
  escaped->set_payload(zubsvalue::Text::Copy(R"(select \"\u4e2d\" where a='$a$')"));
  auto doc = Json(R"({"s":{}})");
  // Stored as a node, so the text reaches the registry still in its escaped form.
  doc.ValueByName("s").SetKeyValue("q", wrapper::NewSVFromVal(escaped));
  RegisterDBResFromJson(pre_, doc, 0, group_);
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    // Captures the fixture and the counter by reference, so the threads must be joined before this
    // function returns.
    readers.emplace_back([&] {
      auto args = Json(R"({"a":"x'"})");
      for (int j = 0; j < 200; ++j) {
        // The argument x' has its quote doubled inside the existing pair, giving 'x'''.
        if (GetDBResSQL(pre_ + "s", "q", args).sql != "select \"中\" where a='x'''") ++wrong;
      }
    });
  }
  // Changes the registry while the readers run. The clean-up asks for type 1, but "s" and "other"
  // have type 0, so "s" must stay readable throughout.
  for (int j = 0; j < 50; ++j) {
    RegisterDBResEx(pre_ + "other", Json(R"({"q":"x"})"), 0, group_);
    DBResCleanEx(1, group_);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace prjhttpserv
