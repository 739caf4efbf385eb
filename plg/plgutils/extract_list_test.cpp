/*
 * Drives PlgExtractList in two ways, by pushing lists through ReloadList and by configuring
 * sources it loads itself, and checks what comes out. Results are seen either in LastData and the
 * status text or at a receiver that the extractor finds by the identifier in "output". Receivers
 * must therefore be registered in the host before a list is produced. The ExtractTest fixture
 * remembers extractors and host identifiers and lets go of them in that order; the SQL test has
 * another fixture and releases its extractor itself.
 */
#include "plg/plgutils/extract_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "MyProj/PrjDBUtils/dao_test_fixture.h"
#include "dedure/factory/factory.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgutils/plg_common.h"
#include "plg/plgutils/plgutils_test_util.h"
#include "plg/plgutils/register_plgutils.h"
#include "rt/fmt.h"

namespace plgutils {
namespace {

using plgbase::FindPlugin;
using plgbase::testutil::UniqueId;
using testutil::Conf;
using testutil::Status;

// A list receiver registered in the host under its identifier.
class Sink : public rt::Object, public wrapper::IReloadList {
 public:
  std::string TypeName() const override { return "*test.Sink"; }
  void ReloadList(const wrapper::SuperValue& list) override {
    std::lock_guard<std::mutex> lock(mu);
    lists.push_back(list.AsJSONBytes(true));
  }
  // Returns a copy made under the lock, so a test can inspect it while further lists arrive.
  std::vector<std::string> Lists() {
    std::lock_guard<std::mutex> lock(mu);
    return lists;
  }
  std::mutex mu;  // guards lists
  std::vector<std::string> lists;
};

// Creates the receiver through the host's JSON loader rather than directly, because "output" is
// looked up by identifier. The result is null if the host returns an object of another type.
std::shared_ptr<Sink> MakeSink(const std::string& id) {
  static std::once_flag once;
  // Several tests call this in one process, and the type name needs registering only once.
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc("test.list.sink", [](const rt::Args&) -> factory::CreateResult {
      return {std::make_shared<Sink>(), {}};
    });
  });
  auto r = plgbase::PlgCheckReloadFromJSONStr(
      rt::Sprintf(R"({"id":"%s","type":"test.list.sink","changedlst":0})", id));
  return std::dynamic_pointer_cast<Sink>(r.obj);
}

class ExtractTest : public ::testing::Test {
 protected:
  // Extractors are told to release first, so none is still active when the receivers it outputs to
  // are closed.
  void TearDown() override {
    for (auto& e : made_) e->OnObjectNotify(rt::Any(), kNotifyRelease, rt::Any());
    for (auto& id : sinks_) plgbase::PlgLoadCloseConfEx(id, 0);
  }
  // A configuration error fails the test but does not stop it; the extractor is returned either
  // way and is already in made_ for the release.
  std::shared_ptr<PlgExtractList> Make(const std::string& conf) {
    auto e = std::make_shared<PlgExtractList>(UniqueId("ex"));
    made_.push_back(e);
    EXPECT_FALSE(e->ReloadConf(Conf(conf)));
    return e;
  }
  std::shared_ptr<Sink> NewSink(const std::string& id) {
    sinks_.push_back(id);
    return MakeSink(id);
  }
  std::vector<std::shared_ptr<PlgExtractList>> made_;
  std::vector<std::string> sinks_;
};

// Removal (either separator), renaming, template defaults; the same list is
// output once; an output configured after the list was produced gets nothing
// until the list changes.
TEST_F(ExtractTest, EditsAndOutputsChangedListsOnly) {
  const std::string out = UniqueId("sink");
  auto sink = NewSink(out);
  // For the first row a, b and c go, "fid" becomes "id" and the template adds only the missing
  // "type", giving d, id "1" and type "t". The second row has its own "type" and a renamed "id",
  // so neither "u" nor "2" gives way to the template's values.
  auto e = Make(rt::Sprintf(R"({"item-removefields":"a,b;c","item-renamefields":"fid=id;nothere=x",
      "item-templ":"{\"type\":\"t\",\"id\":\"dflt\"}","output":"%s"})", out));
  const std::string list = R"({"list":[{"fid":"1","a":1,"b":2,"c":3,"d":4},{"fid":"2","type":"u"}]})";
  e->ReloadList(Conf(list));
  ASSERT_EQ(sink->Lists().size(), 1u);
  EXPECT_EQ(sink->Lists()[0], R"([{"d":4,"id":"1","type":"t"},{"type":"u","id":"2"}])");
  e->ReloadList(Conf(list));
  EXPECT_EQ(sink->Lists().size(), 1u) << "the same list twice is output once";

  auto late = Make(R"({"item-templ":"not json"})");
  late->ReloadList(Conf(R"([{"k":1}])"));
  EXPECT_EQ(late->LastData(), R"([{"k":1}])") << "a template that is not JSON adds nothing";
  const std::string out2 = UniqueId("sink");
  auto sink2 = NewSink(out2);
  // Reconfigures the same extractor, which still remembers [{"k":1}] as its last list; that is why
  // pushing it again counts as unchanged and only {"k":2} reaches the new receiver.
  ASSERT_FALSE(late->ReloadConf(Conf(rt::Sprintf(R"({"output":"%s"})", out2))));
  late->ReloadList(Conf(R"([{"k":1}])"));
  EXPECT_TRUE(sink2->Lists().empty());
  late->ReloadList(Conf(R"([{"k":2}])"));
  EXPECT_EQ(sink2->Lists().size(), 1u);
  EXPECT_EQ(Status(*late, "type=2"), R"([{"k":2}])");
  EXPECT_EQ(Status(*late, "type=1"), "");
}

// Chained into a list loader: the extractor's rows become plug-ins.
TEST_F(ExtractTest, FeedsAListLoader) {
  // Types come first, since the loader below is created by type name and the extracted row names
  // another type.
  RegisterPlgUtils();
  plgbase::testutil::RegisterFakePlugTypes();
  const std::string loader = UniqueId("loader"), id = UniqueId("p");
  ASSERT_FALSE(plgbase::PlgCheckReloadFromJSONStr(
                   rt::Sprintf(R"({"id":"%s","type":"utils.plug.maker.mix","conf":{}})", loader))
                   .err);
  // TearDown closes identifiers in the order they were added, so the plug-in made from the row
  // goes before its loader.
  sinks_.push_back(id);
  sinks_.push_back(loader);
  // The first text line names the columns, so after renaming the row reads
  // {"id":<id>,"type":"test.lc.all"}, the form a loader needs. The zero delay matters: the plug-in
  // is looked up right after Make returns.
  Make(rt::Sprintf(R"({"src-txtdata":"fid,kind\n%s,test.lc.all","item-renamefields":"fid=id;kind=type",
      "output":"%s","load-delay-secs":0})", id, loader));
  EXPECT_TRUE(FindPlugin(id));
}

// The query comes before the JSON file (loopback MariaDB).
class ExtractSqlTest : public prjdbutils::testutil::DaoTest {};

TEST_F(ExtractSqlTest, QueryBeforeFile) {
  const std::string t = MakeTable("FID VARCHAR(16)");
  Exec("INSERT INTO " + t + " VALUES ('r1')");
  auto e = std::make_shared<PlgExtractList>(UniqueId("ex"));
  ASSERT_FALSE(e->ReloadConf(Conf(rt::Sprintf(
      R"({"sql":"select FID from %s","datasource":"%s","filename-json":"/nonexistent/x.json",
          "load-delay-secs":0})", t, ds_))));
  // The JSON path does not exist, so the row can only come from the query. The column FID appears
  // under the lower-case key "fid".
  EXPECT_EQ(e->LastData(), R"([{"fid":"r1"}])");
  e->OnObjectNotify(rt::Any(), kNotifyRelease, rt::Any());
}

}  // namespace
}  // namespace plgutils
