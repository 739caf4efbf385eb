/*
 * Runs DbPlglMakerMix against the host's plug-in registry with fake plug-in types and checks the
 * outcome through FindPlugin, the journal of calls the fakes keep, and the loader's own items and
 * messages. Lists reach the loader either directly through ReloadList or from configured sources:
 * inline data, files in a temporary folder, a local HTTP stub and a database table. Both ways can
 * finish on the calling thread, the second with a load delay of 0, so most checks follow without
 * waiting. The registry outlives a single test, so identifiers are made unique and plug-ins are
 * closed before their loader is released.
 */
#include "plg/plgutils/plug_maker_mix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "MyProj/PrjDBUtils/dao_test_fixture.h"
#include "dedure/evthub/evthub.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgutils/plg_common.h"
#include "plg/plgutils/plgutils_test_util.h"
#include "rt/fmt.h"
#include "testsupport/httptest/doc_stub.h"
#include "testsupport/services.h"

namespace plgutils {
namespace {

using plgbase::FindPlugin;
using plgbase::testutil::UniqueId;
using testutil::Conf;
using testutil::JournalCount;
using testutil::Status;

// `conf` is inserted unquoted and must itself be JSON: Item("a") gives
// {"id":"a","type":"test.lc.all","conf":{}}.
std::string Item(const std::string& id, const std::string& conf = "{}",
                 const std::string& type = "test.lc.all") {
  return rt::Sprintf(R"({"id":"%s","type":"%s","conf":%s})", id, type, conf);
}

std::string ListOf(std::initializer_list<std::string> items) {
  std::string out = "[";
  // A size above 1 means something already follows the opening bracket, so only later items get a
  // comma; an empty list gives "[]".
  for (const auto& i : items) out += (out.size() > 1 ? "," : "") + i;
  return out + "]";
}

bool HasMessage(const DbPlglMakerMix& m, const std::string& part) {
  bool found = false;
  // The callback's answer tells Range whether to go on, so the walk stops at the first hit.
  m.MsgList()->Range([&](const rt::Args& e) {
    if (e.at(0).AsText().find(part) != std::string::npos) found = true;
    return !found;
  });
  return found;
}

class MakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plgbase::testutil::RegisterFakePlugTypes();
    dir_ = std::filesystem::temp_directory_path() / testsupport::UniqueName("maker");
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (auto& m : makers_) {
      // Releasing a loader leaves its plug-ins loaded, so they are closed by identifier first;
      // otherwise they would stay in the registry for the tests that follow.
      for (const auto& i : m->Items()) plgbase::PlgLoadCloseConfEx(i.id, 0);
      m->OnObjectNotify(rt::Any(), kNotifyRelease, rt::Any());
    }
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<DbPlglMakerMix> Make(const std::string& conf = "{}") {
    auto m = std::make_shared<DbPlglMakerMix>(UniqueId("maker"));
    // The loader is kept here so that TearDown can close its items even when the test body stops
    // early at a failed ASSERT.
    makers_.push_back(m);
    // Without "load-delay-secs" the first pass is put off by the default 20 s, which leaves a test
    // free to feed its own lists through Apply.
    EXPECT_FALSE(m->ReloadConf(Conf(conf)));
    return m;
  }
  void Apply(DbPlglMakerMix& m, const std::string& list) { m.ReloadList(Conf(list)); }
  std::string File(const std::string& name, const std::string& text) {
    std::filesystem::path path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is handed out.
    std::ofstream(path) << text;
    return path.string();
  }

  std::filesystem::path dir_;
  std::vector<std::shared_ptr<DbPlglMakerMix>> makers_;
};

// One loader through a sequence of lists: unchanged items are left alone,
// changed ones reconfigured, plug-ins removed by other means come back,
// disabled and dropped items are closed, an empty list closes everything.
TEST_F(MakerTest, DiffFollowsTheList) {
  auto m = Make();
  const std::string a = UniqueId("a"), b = UniqueId("b");
  Apply(*m, ListOf({Item(a, R"({"v":1})"), Item(b)}));
  ASSERT_TRUE(FindPlugin(a) && FindPlugin(b));
  EXPECT_EQ(JournalCount(a, "ReloadConf"), 1);

  Apply(*m, ListOf({Item(a, R"({"v":1})"), Item(b)}));
  EXPECT_EQ(JournalCount(a, "ReloadConf"), 1);
  EXPECT_EQ(JournalCount(b, "ReloadConf"), 1);

  // The journal counts from the start of the test. Only the text of `a` differs here, so its count
  // goes from 1 to 2 while `b` stays at 1.
  Apply(*m, ListOf({Item(a, R"({"v":2})"), Item(b)}));
  EXPECT_EQ(JournalCount(a, "ReloadConf"), 2);
  EXPECT_EQ(JournalCount(b, "ReloadConf"), 1);

  // This closes `b` without the loader knowing. Its text is the same in the next list, so only the
  // check for a live plug-in can bring it back.
  plgbase::PlgLoadCloseConfEx(b, 0);
  ASSERT_FALSE(FindPlugin(b));
  Apply(*m, ListOf({Item(a, R"({"v":2})"), Item(b)}));
  EXPECT_TRUE(FindPlugin(b)) << "a plug-in removed by other means comes back";

  // Written by hand because Item has no room for "__plug_disable". Disabling closes the plug-in
  // and also drops its record, which is why one item is left.
  Apply(*m,
        ListOf({R"({"id":")" + a + R"(","type":"test.lc.all","conf":{"v":2},"__plug_disable":1})",
                Item(b)}));
  EXPECT_FALSE(FindPlugin(a));
  EXPECT_EQ(m->Items().size(), 1u);
  // The text equals the one loaded before `a` was disabled; it is loaded again because no record
  // of it remains.
  Apply(*m, ListOf({Item(a, R"({"v":2})"), Item(b)}));
  EXPECT_TRUE(FindPlugin(a));

  Apply(*m, "[]");
  EXPECT_FALSE(FindPlugin(a));
  EXPECT_FALSE(FindPlugin(b));
  EXPECT_TRUE(m->Items().empty());
  EXPECT_TRUE(HasMessage(*m, "关闭插件:2"));
}

// Items the diff ignores or hands over only once.
TEST_F(MakerTest, ItemRules) {
  auto m = Make();
  const std::string none = UniqueId("none"), dup = UniqueId("dup"), ctype = UniqueId("ctype"),
                    fail = UniqueId("fail");
  // The plug-in is loaded through the host, not through this loader, so the NONE entry has to
  // close something the loader has no record of.
  ASSERT_FALSE(plgbase::PlgCheckReloadFromJSONStr(Item(none)).err);
  const std::string list =
      ListOf({R"({"id":")" + none + R"(","type":"NONE"})", Item(dup, R"({"v":1})"),
              Item(dup, R"({"v":2})"), R"({"id":")" + ctype + R"(","conf":{"type":"test.lc.all"}})",
              Item(fail, R"({"fail":1})")});
  Apply(*m, list);
  EXPECT_FALSE(FindPlugin(none)) << "NONE closes the plug-in";
  EXPECT_FALSE(FindPlugin(ctype)) << "\"conf.type\" without \"type\" is ignored";
  // The first entry loads v 1; the second differs from the text just recorded and is handed over
  // as well, so one pass makes two calls and the record ends with v 2.
  EXPECT_EQ(JournalCount(dup, "ReloadConf"), 2);
  EXPECT_EQ(JournalCount(fail, "ReloadConf"), 1);
  rt::Time none_up;
  for (const auto& i : m->Items()) {
    // The time is kept to show that the second pass leaves this record alone. It is compared in
    // nanoseconds, so a repeated hand-over within the same second would show too.
    if (i.id == none) none_up = i.uptime;
    if (i.id == dup) {
      EXPECT_NE(i.confstr.find(R"("v":2)"), std::string::npos);
    }
  }

  // For `dup` the record holds v 2, so v 1 counts as changed and then v 2 does again: 2 + 2 = 4
  // calls. The text of `fail` equals its record, so that item is left alone although no plug-in is
  // live.
  Apply(*m, list);
  for (const auto& i : m->Items()) {
    if (i.id == none) {
      EXPECT_EQ(i.uptime.UnixNano(), none_up.UnixNano()) << "NONE is handed over once";
    }
  }
  EXPECT_EQ(JournalCount(dup, "ReloadConf"), 4) << "two texts of one id: both, every pass";
  EXPECT_EQ(JournalCount(fail, "ReloadConf"), 1) << "a failed load is not retried";
}

TEST_F(MakerTest, CheckRemoveOffKeepsDroppedPlugins) {
  auto m = Make(R"({"checkremove-flag":0})");
  const std::string a = UniqueId("a");
  Apply(*m, ListOf({Item(a)}));
  // The same empty list closes everything in DiffFollowsTheList, where the flag has its default of
  // 1.
  Apply(*m, "[]");
  EXPECT_TRUE(FindPlugin(a));
}

// A template of syntax 0 and an unparsable result; the hooks of the event
// hub veto lists, skip rows and may change a row before it is filled.
TEST_F(MakerTest, TemplateAndHooks) {
  const std::string row_hook = UniqueId("row"), list_hook = UniqueId("pre");
  // The hook names are unique, so the handlers added below see the rows and lists of this loader
  // only. The placeholder for `c` stands inside quotes, yet the object in the first row reaches
  // the plug-in as {"k":1}.
  auto m = Make(rt::Sprintf(
      R"({"row-proc":"%s","json-preproc":"%s",
          "conf_templ":"{\"id\":\"$$fid$$\",\"type\":\"test.lc.all\",\"conf\":\"$$[c]$$\"}"})",
      row_hook, list_hook));
  auto rows = evthub::DefaultEvtHub().CheckGetEvtNode(row_hook, true);
  auto pre = evthub::DefaultEvtHub().CheckGetEvtNode(list_hook, true);
  const std::string a = UniqueId("a"), b = UniqueId("b"), c = UniqueId("c");
  int32_t row_id = rows->Add2Evt([&](const rt::Args& args) {
    wrapper::SuperValue row = wrapper::SuperValue::FromAny(args.at(0));
    if (auto f = args.at(1).As<HookFlag>(); f && row.StringByName("fid", "") == b) f->Clear();
    // The change has to show in the loader's own row, not in a private copy: the plug-in is later
    // expected under the new name, `c` plus "-x".
    if (row.StringByName("fid", "") == c) row.SetKeyString("fid", c + "-x");
    return true;
  });
  bool veto = true;
  int32_t pre_id = pre->Add2Evt([&](const rt::Args& args) {
    // `veto` is captured by reference, so the test switches the hook off later without registering
    // it anew.
    if (auto f = args.at(1).As<HookFlag>(); f && veto) f->Clear();
    return true;
  });
  // One row for each outcome: `a` is loaded, `b` is skipped by the hook, `c` is renamed by it, and
  // the quote in the last row's fid breaks the filled template, which gives the parse message.
  const std::string list = rt::Sprintf(
      R"([{"fid":"%s","c":{"k":1}},{"fid":"%s"},{"fid":"%s","c":""},{"fid":"q\"","c":1}])", a, b,
      c);
  Apply(*m, list);
  EXPECT_FALSE(FindPlugin(a)) << "vetoed list";
  veto = false;
  Apply(*m, list);
  // Index 3 relies on the order in which the host calls a new plug-in: its configuration is the
  // fourth entry in the journal.
  EXPECT_EQ(plgbase::testutil::JournalStore::Get().For(a).at(3), R"(ReloadConf:{"k":1})");
  EXPECT_FALSE(FindPlugin(b));
  EXPECT_EQ(JournalCount(c + "-x", "ReloadConf:{}"), 1);
  EXPECT_TRUE(HasMessage(*m, "模版解析异常:"));
  // The handlers refer to local variables, so they must be gone from the hub before the test
  // returns. The two nodes taken above are given back as well.
  rows->RemoveEvt(row_id);
  pre->RemoveEvt(pre_id);
  evthub::DefaultEvtHub().ReleasesEvtNode(row_hook);
  evthub::DefaultEvtHub().ReleasesEvtNode(list_hook);
}

// The start-up item: with no delay every listed plug-in exists when the
// configuration returns; a missing list file ends the pass (no query or URL
// is tried) and closes nothing.
TEST_F(MakerTest, ListFileLoadsInsideConfiguration) {
  const std::string a = UniqueId("a"), b = UniqueId("b");
  const std::string file = File("list.json", ListOf({Item(a), Item(b)}));
  // With a delay of 0 the pass runs inside Make, so both plug-ins can be checked right after it.
  auto m = Make(rt::Sprintf(
      R"({"filename-json":"%s","reload-interval-secs":10,"checkremove-flag":1,"load-delay-secs":0})",
      file));
  EXPECT_TRUE(FindPlugin(a) && FindPlugin(b));
  EXPECT_EQ(m->TimerInterval(), 10 * rt::kSecond);

  httptest::DocStub stub;
  stub.Set("/list", 200, ListOf({Item(UniqueId("u"))}));
  // The URL would deliver a good list. Zero hits on the stub show that the missing file ended the
  // pass and the next source was not tried.
  auto missing = Make(rt::Sprintf(R"({"filename-json":"%s","url":"%s","load-delay-secs":0})",
                                  (dir_ / "none.json").string(), stub.URL("/list")));
  // The pass inside Make has already met the missing file. A list handed over directly is applied
  // all the same, which leaves one item.
  missing->ReloadList(Conf(ListOf({Item(UniqueId("kept"))})));
  EXPECT_TRUE(HasMessage(*missing, "文件不存在:" + (dir_ / "none.json").string()));
  EXPECT_EQ(stub.Hits("/list"), 0);
  EXPECT_EQ(missing->Items().size(), 1u) << "an unreadable source closes nothing";
}

// A loader released before its delayed first pass lets go of that pass,
// and so is freed at once rather than when the delay is over.
TEST_F(MakerTest, ReleaseDropsTheDelayedFirstPass) {
  const std::string file = File("later.json", ListOf({Item(UniqueId("later"))}));
  // Make is not used because `makers_` would hold a second reference and the weak pointer below
  // could not expire during the test.
  auto m = std::make_shared<DbPlglMakerMix>(UniqueId("maker"));
  ASSERT_FALSE(
      m->ReloadConf(Conf(rt::Sprintf(R"({"filename-json":"%s","load-delay-secs":3600})", file))));
  std::weak_ptr<DbPlglMakerMix> ref = m;
  m->OnObjectNotify(rt::Any(), kNotifyRelease, rt::Any());
  m.reset();
  // The last reference may be dropped on another thread, hence the wait. It ends long before the
  // delay of 3600 s, so the pending pass cannot be what keeps the loader alive.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ref.expired(); }));
}

// The first source that applies is read; the others are ignored.
TEST_F(MakerTest, SourcePrecedence) {
  httptest::DocStub stub;
  struct Case {
    std::string name;
    // A function rather than a text, because the identifier is made in the loop and building the
    // configuration also writes the files and stub pages it names.
    std::function<std::string(const std::string& id)> conf;  // sources; the winner lists `id`
  } cases[] = {
      {"src-json over the rest",
       [&](const std::string& id) {
         return rt::Sprintf(
             R"({"src-json":%s,"src-txtdata":"id,type\nz,test.lc.all","filename-json":"%s"})",
             ListOf({Item(id)}), File("p1.json", ListOf({Item("zz")})));
       }},
      {"src-txtdata over files",
       [&](const std::string& id) {
         // In the raw string `\n` is a JSON escape that becomes a line break when the
         // configuration is parsed; the file's text has real line breaks.
         return rt::Sprintf(R"({"src-txtdata":"id,type\n%s,test.lc.all","filename-text":"%s"})", id,
                            File("p2.txt", "#head-after\nid,type\nzz,test.lc.all\n"));
       }},
      {"text file over JSON file",
       [&](const std::string& id) {
         return rt::Sprintf(R"({"filename-text":"%s","filename-json":"%s"})",
                            File("p3.txt", "#head-after\nid,type\n" + id + ",test.lc.all\n"),
                            File("p3.json", ListOf({Item("zz")})));
       }},
      {"JSON file over URL",
       [&](const std::string& id) {
         stub.Set("/p4", 200, ListOf({Item("zz")}));
         // The list stands under "list" in an object here and in the URL case, while the text of
         // "src-json" is a bare array; both shapes are accepted.
         return rt::Sprintf(R"({"filename-json":"%s","url":"%s"})",
                            File("p4.json", R"({"list":)" + ListOf({Item(id)}) + "}"),
                            stub.URL("/p4"));
       }},
      {"URL",
       [&](const std::string& id) {
         stub.Set("/p5", 200, R"({"code":0,"list":)" + ListOf({Item(id)}) + "}");
         return rt::Sprintf(R"({"url":"%s"})", stub.URL("/p5"));
       }},
  };
  for (const auto& c : cases) {
    const std::string id = UniqueId("src");
    std::string conf = c.conf(id);
    // The key goes in just before the closing brace: {"url":"x"} becomes
    // {"url":"x","load-delay-secs":0}. The leading comma needs an object that already has a key.
    conf.insert(conf.size() - 1, R"(,"load-delay-secs":0)");
    auto m = Make(conf);
    EXPECT_TRUE(FindPlugin(id)) << c.name;
    // All cases share the name "zz", and plug-ins stay live until TearDown, so one that is loaded
    // by mistake fails the later cases too.
    EXPECT_FALSE(FindPlugin("zz")) << c.name;
  }
  auto none = Make(R"({"load-delay-secs":0,"src-txtdata":""})");
  // A pass that finds no source still counts as run, so innerDo answers true and the reason goes
  // to ReloadMsg.
  EXPECT_TRUE(none->innerDo());
  EXPECT_NE(none->ReloadMsg().find("无法获取配置信息，请检查配置"), std::string::npos);
}

// Status actions: a pass within the interval does nothing; the download's
// error replies and a download over an existing file; item details.
TEST_F(MakerTest, StatusPage) {
  httptest::DocStub stub;
  const std::string a = UniqueId("a"), f = UniqueId("f");
  stub.Set("/l", 200, ListOf({Item(a, R"({"pass":"s3"})"), Item(f, R"({"fail":1})")}));
  const std::string file = File("saved/list.json", "old");
  auto m = Make(rt::Sprintf(R"({"url":"%s","load-delay-secs":0})", stub.URL("/l")));
  EXPECT_EQ(m->PassCount(), 1);
  // The interval is the default 60 s and the first pass has just ended inside Make, so this one is
  // skipped; the reply is code 0 all the same.
  EXPECT_EQ(Status(*m, "type=96"), R"({"code":0})");
  EXPECT_EQ(m->PassCount(), 1) << "a second pass within the interval is skipped";

  EXPECT_EQ(Conf(Status(*m, "type=95")).StringByName("msg", ""),
            "未设置本地配置文件, 不能进行本地存储");
  // No delay is given, so the first pass is put off and does not touch the file, whose text "old"
  // is no list. The refused download must leave it as it was.
  auto nosrc = Make(rt::Sprintf(R"({"filename-json":"%s"})", file));
  EXPECT_EQ(Conf(Status(*nosrc, "type=95")).StringByName("msg", ""), "远程加载配置未设定");
  std::stringstream kept;
  kept << std::ifstream(file).rdbuf();
  EXPECT_EQ(kept.str(), "old");

  // Only the file name is given. The download below still finds the URL of the first
  // configuration, so keys left out of a later one keep their values.
  ASSERT_FALSE(m->ReloadConf(Conf(rt::Sprintf(R"({"filename-json":"%s"})", file))));
  EXPECT_EQ(Status(*m, "type=95"), R"({"code":0})");
  auto [saved, err] = wrapper::NewSVFromFile(file);
  ASSERT_FALSE(err);
  EXPECT_EQ(saved.ValueByIndex(0).StringByName("id", ""), a);

  EXPECT_EQ(Status(*m, "type=2"), "param id is empty!!!");
  EXPECT_EQ(Status(*m, "type=2&id=zz"), "plg zz info is not found!");
  const std::string detail = Status(*m, "type=2&id=" + a);
  EXPECT_NE(detail.find(R"("conf":"****")"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("s3"), std::string::npos);
  EXPECT_NE(detail.find("plgstatus:(0x"), std::string::npos);
  // The item has a record although its load failed, so it is found, and type 3 tries it again
  // where a pass would not. rfind with position 0 tests for a prefix only.
  EXPECT_EQ(Status(*m, "type=3&id=" + f).rfind("plg " + f + " conf load err:conf failed, conf:", 0),
            0u);
  EXPECT_EQ(Status(*m, "type=1&json=1&searchval=nothing-like-it"), "[]");
  EXPECT_NE(Status(*m, "type=1&json=1&searchval=" + a).find("status?type=3&id=" + a),
            std::string::npos);
}

// The query source on the loopback MariaDB: rows become plug-ins, and the
// download writes the list to the file.
class MakerSqlTest : public prjdbutils::testutil::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    // A skip inside the base SetUp returns from that function alone, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    plgbase::testutil::RegisterFakePlugTypes();
  }
};

TEST_F(MakerSqlTest, QueryRowsBecomePlugins) {
  // The columns are upper case on purpose: an item needs "id" and "type", so the rows load only if
  // the query source turns the names to lower case.
  const std::string t = MakeTable("ID VARCHAR(64), TYPE VARCHAR(32)");
  const std::string a = UniqueId("sql"), b = UniqueId("sql");
  Exec("INSERT INTO " + t + " VALUES ('" + a + "','test.lc.all'),('" + b + "','test.lc.all')");
  // The folder is not created here, so the download has to make it before it can write the file.
  const std::string file =
      (std::filesystem::temp_directory_path() / testsupport::UniqueName("sqlsave") / "l.json")
          .string();
  auto m = std::make_shared<DbPlglMakerMix>(UniqueId("maker"));
  ASSERT_FALSE(m->ReloadConf(Conf(rt::Sprintf(
      R"({"sql":"select ID, TYPE from %s","datasource":"%s","load-delay-secs":0})", t, ds_))));
  EXPECT_TRUE(FindPlugin(a) && FindPlugin(b));

  // As in StatusPage, the query from the first configuration stays in force when only the file
  // name is added.
  ASSERT_FALSE(m->ReloadConf(Conf(rt::Sprintf(R"({"filename-json":"%s"})", file))));
  EXPECT_EQ(Status(*m, "type=95"), R"({"code":0})");
  auto [saved, err] = wrapper::NewSVFromFile(file);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(saved.Length(), 2);
  EXPECT_EQ(saved.ValueByIndex(0).StringByName("type", ""), "test.lc.all") << "lower-case names";
  // This fixture has no TearDown of its own for loaders, so the plug-ins are closed and the loader
  // released by hand, in the same order as in MakerTest.
  for (const auto& i : m->Items()) plgbase::PlgLoadCloseConfEx(i.id, 0);
  m->OnObjectNotify(rt::Any(), kNotifyRelease, rt::Any());
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
}

}  // namespace
}  // namespace plgutils
