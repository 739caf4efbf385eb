// "utils.app.ctrl", "utils.sync.map", NewSVArgs and the registration.
#include <gtest/gtest.h>

#include <string>

#include "dedure/factory/factory.h"
#include "dedure/strmap.h"
#include "goutils/utils/debug_level.h"
#include "goutils/utils/multi_group_task.h"
#include "plg/plgbase/inner_plug.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgutils/app_ctrl.h"
#include "plg/plgutils/plgutils_test_util.h"
#include "plg/plgutils/register_plgutils.h"
#include "plg/plgutils/sv_args.h"
#include "plg/plgutils/sync_map_plg.h"

namespace plgutils {
namespace {

using testutil::Conf;

TEST(AppCtrlTest, SetsOnlyWhatIsGiven) {
  // The worker settings and the debug level are process-wide, so the old values are read first and
  // put back at the end for the tests that follow.
  auto& w = utils::DefaultWorkers();
  const int32_t max = w.MaxWork(), min = w.MinWork(), lvl = utils::DebugLevel();
  PlgAppCtrl c("ctrl");
  ASSERT_FALSE(c.ReloadConf(Conf(R"({"workers":{"work-max-n":77}})")));
  EXPECT_EQ(w.MaxWork(), 77);
  EXPECT_EQ(w.MinWork(), min);
  EXPECT_EQ(utils::DebugLevel(), lvl);
  // This configuration leaves out work-max-n, so 77 stays in force and the new minimum of 200 ends
  // up above it.
  ASSERT_FALSE(c.ReloadConf(Conf(R"({"debug-mode":3,"workers":{"work-min-n":200}})")));
  EXPECT_EQ(utils::DebugLevel(), 3);
  EXPECT_EQ(w.MinWork(), 200) << "no bounds: a minimum above the maximum is kept";
  EXPECT_EQ(c.OnObjectNotify(rt::Any(), 2, rt::Any("{}")).err.Message(), "非法的JSON配置");
  w.ConfigMaxWork(max);
  w.ConfigMinWork(min);
  utils::SetDebugLevel(lvl);
}

// Reached by identifier through an InnerPlug, as other plug-ins reach it.
TEST(SyncMapTest, SharedByIdentifier) {
  // The type name in the JSON below can be resolved only after registration.
  RegisterPlgUtils();
  // A unique id keeps this map apart from plug-ins that other tests load in the same process.
  const std::string id = plgbase::testutil::UniqueId("map");
  auto r = plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + id + R"(","type":"utils.sync.map"})");
  ASSERT_FALSE(r.err);
  auto ref = plgbase::NewInnerPlug2(nullptr);
  ref->ConfigInnerPlugId(id);
  // The first call stores 1 and answers false. The second finds the key, answers true with 1 and
  // drops its own 2.
  auto first = ref->LoadOrStore(rt::Any("k"), rt::Any(1));
  EXPECT_FALSE(first.flag);
  auto second = ref->LoadOrStore(rt::Any("k"), rt::Any(2));
  EXPECT_TRUE(second.flag);
  EXPECT_EQ(second.value.AsInt(), 1);
  auto gone = ref->RemoveAndGet(rt::Any("absent"));
  EXPECT_FALSE(gone.flag);
  EXPECT_TRUE(gone.value.IsNone());
  // This is the plug-in object from the load itself; a count of 1 shows that the InnerPlug worked
  // on that same map, and that neither the second store nor the absent key added an entry.
  auto m = std::dynamic_pointer_cast<PlgSyncMap>(r.obj);
  EXPECT_EQ(m->Get(rt::Any("absent"), rt::Any("dflt")).AsText(), "dflt");
  EXPECT_EQ(m->Count(), 1);
  plgbase::PlgLoadCloseConfEx(id, 0);
}

TEST(SvArgsTest, FirstArgumentTable) {
  wrapper::SuperValue tree = Conf(R"({"a":1})");
  auto same = NewSVArgs(true, {tree.AsAny()});
  EXPECT_TRUE(same.sv == tree) << "the caller's own handle";
  // The text is decoded as URL form data: %20 becomes a space, the number stays text, and the pair
  // with an empty name is dropped.
  auto form = NewSVArgs(true, {rt::Any("a=1&b=x%20y&=z")});
  EXPECT_EQ(form.sv.AsJSONBytes(true), R"({"a":"1","b":"x y"})");
  // With 2 characters "{}" is too short to be parsed, and "abc" below is long enough but has no
  // "=".
  EXPECT_FALSE(NewSVArgs(true, {rt::Any("{}")}).sv);
  EXPECT_FALSE(NewSVArgs(true, {rt::Any("abc")}).sv);
  EXPECT_FALSE(NewSVArgs(true, {}).sv);
  // Four characters in braces do reach the JSON parser, so its error comes back instead of an
  // empty result.
  EXPECT_TRUE(NewSVArgs(false, {rt::Any("{x:}")}).err);
  auto arr = NewSVArgs(false, {rt::Any::FromBytes("[1,2]")});
  EXPECT_EQ(arr.sv.Length(), 2);
  auto sm = std::make_shared<dedure::StrMap>();
  sm->Set("k", "v");
  EXPECT_EQ(NewSVArgs(false, {rt::Any(rt::ObjectPtr(sm))}).sv.StringByName("k", ""), "v");
}

TEST(RegisterTest, EveryTypeOfThePackage) {
  RegisterPlgUtils();
  // The repeated call must leave the factory as the first one made it.
  RegisterPlgUtils();
  for (const char* t :
       {"utils.app.ctrl", "utils.sync.map", "utils.plug.maker.mix", "utils.extract.list",
        "utils.app.vars", "utils.objstorage", "utils.objstorage.adapter", "utils.obj.match",
        "utils.json.pack", "gis.region"}) {
    auto r = factory::CreateInstance(t, {rt::Any(std::string("x"))});
    EXPECT_TRUE(r.obj) << t;
    EXPECT_FALSE(r.err) << t;
  }
}

}  // namespace
}  // namespace plgutils
