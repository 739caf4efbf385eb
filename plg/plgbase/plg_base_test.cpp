#include "plg/plgbase/plg_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/inner_output.h"
#include "plg/plgbase/plug_registry.h"

namespace plgbase {
namespace {

TEST(PlgBaseTest, IdentifierAndObjectNumber) {
  auto p = std::make_shared<PlgBase>("a");
  EXPECT_EQ(p->String(), "a");
  EXPECT_EQ(p->PlugDNA(), 0u);
  p->SetPlugID("b");
  uint32_t dna = p->PlugDNA();
  EXPECT_NE(dna, 0u);
  p->SetPlugID("c");  // the identifier changes, the number stays
  EXPECT_EQ(p->GetPlugID(), "c");
  EXPECT_EQ(p->PlugDNA(), dna);

  auto q = std::make_shared<PlgBase>();
  uint32_t qdna = q->CheckDNA();  // drawn before SetPlugID, kept after
  EXPECT_NE(qdna, 0u);
  EXPECT_NE(qdna, dna);
  q->SetPlugID("q");
  EXPECT_EQ(q->CheckDNA(), qdna);
}

// A plug-in whose own Release must not be the one Close runs.
class Derived : public PlgBase {
 public:
  using PlgBase::PlgBase;
  void Release() { log.push_back("derived-release"); }
  std::vector<std::string> log;
};

TEST(PlgBaseTest, CloseRunsFunctionsInOrderThenBaseRelease) {
  auto p = std::make_shared<Derived>("x");
  for (int i = 1; i <= 3; ++i) p->AddCloseFunc([p = p.get(), i] {
    // The release comes after every close function.
    p->log.push_back(std::to_string(i) + (p->IsRelease() ? "r" : ""));
  });
  EXPECT_FALSE(p->Close());
  EXPECT_EQ(p->log, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(p->IsRelease());
  // The list is kept: a second Close runs the functions again.
  p->log.clear();
  p->Close();
  EXPECT_EQ(p->log, (std::vector<std::string>{"1r", "2r", "3r"}));
  EXPECT_EQ(p->ReleaseFlag(), 1);
}

TEST(PlgBaseTest, OwnerLinkIsWeakAndSetOnce) {
  auto p = std::make_shared<PlgBase>("x");
  EXPECT_EQ(p->RealPlg(), nullptr);
  EXPECT_EQ(p->EnsureRealPlg(), p);
  auto other = std::make_shared<PlgBase>("owner");
  p->SetRealPlg(other);
  EXPECT_EQ(p->EnsureRealPlg(), other);  // an owner already set is kept
  std::weak_ptr<PlgBase> w = other;
  other.reset();
  EXPECT_TRUE(w.expired());  // the base does not keep its owner alive
  EXPECT_EQ(p->RealPlg(), nullptr);
  EXPECT_EQ(p.use_count(), 1);  // nor itself
}

wrapper::SuperValue Conf(const std::string& json) { return wrapper::NewSVFromBufCache(json, false).sv; }

TEST(PlgBaseTest, InputConfCreatesReferenceOwnedByThePlugin) {
  auto p = std::make_shared<PlgBase>("in-1");
  bool called = false;
  utils::SubscribeCallBack receive = [&called](const rt::Any&, const std::string&, const rt::Any&,
                                               const rt::Any&, const rt::Any&, bool&) {
    called = true;
    return true;
  };
  EXPECT_FALSE(p->ReloadInputConf(wrapper::SuperValue(), receive));
  EXPECT_EQ(p->RealPlg(), p);  // the base itself, set on first use
  auto in = p->InputEx();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->SubscribeTopic(), "");  // nothing subscribed
  // The input reference's templates see the plug-in as owner.
  in->ReloadConf(Conf(R"({"templ":"$plugid$"})"));
  EXPECT_EQ(in->GetTempl(), "in-1");

  // An "id" that names no loaded plug-in is not an error; the reference stays.
  EXPECT_FALSE(p->ReloadInputConf(Conf(R"({"id":"pb-absent","topic":"t"})"), receive));
  EXPECT_EQ(p->InputEx(), in);
  EXPECT_EQ(in->GetInnerPlugId(), "pb-absent");
  EXPECT_FALSE(called);

  // ReloadInputConf0 on a fresh base: same creation, no subscription.
  auto q = std::make_shared<PlgBase>("in-2");
  EXPECT_FALSE(q->ReloadInputConf0(wrapper::SuperValue()));
  EXPECT_EQ(q->RealPlg(), q);
  ASSERT_TRUE(q->InputEx());
}

TEST(PlgBaseTest, StatusOutputConfAndOtherReferences) {
  auto p = std::make_shared<PlgBase>("st-1");
  // Without a conf nothing is created.
  EXPECT_FALSE(p->ReloadStatusOConf(wrapper::SuperValue(), {}, {}, {}));
  EXPECT_EQ(p->StatusOutputEx(), nullptr);
  p->SetRealPlg(p);
  EXPECT_FALSE(p->ReloadStatusOConf(Conf(R"({"topic":"s","templ":"$plugid$"})"), {}, {}, {}));
  auto so = p->StatusOutputEx();
  ASSERT_TRUE(so);
  EXPECT_EQ(so->GetTempl(), "st-1");
  // A none conf leaves the existing output untouched.
  p->ReloadStatusOConf(wrapper::SuperValue(), {}, {}, {});
  EXPECT_EQ(p->StatusOutputEx(), so);
  EXPECT_EQ(so->OutputTopic(), "s");

  EXPECT_FALSE(p->ReloadOutputConf(Conf(R"({"id":"pb-out"})")));
  ASSERT_TRUE(p->OutputEx());
  EXPECT_EQ(p->OutputEx()->GetInnerPlugId(), "pb-out");
  p->ReloadOutputConf(wrapper::SuperValue());  // none resets the reference
  EXPECT_EQ(p->OutputEx()->GetInnerPlugId(), "");
  EXPECT_FALSE(p->ReloadStatusConf(Conf(R"({"id":"pb-st"})")));
  ASSERT_TRUE(p->StatusEx());
  EXPECT_EQ(p->StatusEx()->GetInnerPlugId(), "pb-st");
}

TEST(PlgBaseTest, ReleaseReleasesAndDropsReferences) {
  auto p = std::make_shared<PlgBase>("rel-1");
  std::atomic<int> stops{0};
  p->ReloadInputConf0(wrapper::SuperValue());
  p->ReloadOutputConf(Conf(R"({"id":"pb-out"})"));
  p->ReloadStatusConf(Conf(R"({"id":"pb-st"})"));
  auto so = NewInnerOutput();
  so->ConfigIntervalUnit(100 * rt::kMillisecond);  // 10 units: one second
  p->SetStatusOutputEx(so);
  p->ReloadStatusOConf(Conf(R"({"interval":10})"), {}, {}, [&stops] { ++stops; });
  auto in = p->InputEx();
  auto out = p->OutputEx();
  auto st = p->StatusEx();

  p->Release();
  EXPECT_TRUE(p->IsRelease());
  EXPECT_EQ(p->InputEx(), nullptr);
  EXPECT_EQ(p->OutputEx(), nullptr);
  EXPECT_EQ(p->StatusOutputEx(), nullptr);
  EXPECT_EQ(p->StatusEx(), st);  // kept
  EXPECT_EQ(in->ReleaseFlag(), 1);
  EXPECT_EQ(out->ReleaseFlag(), 1);
  EXPECT_EQ(so->ReleaseFlag(), 1);
  EXPECT_EQ(st->ReleaseFlag(), 0);
  // The status output's task runs stop once at its next tick and ends.
  for (int i = 0; i < 500 && stops.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stops.load(), 1);

  // Later configuration creates fresh references; the flag stays.
  p->ReloadInputConf0(wrapper::SuperValue());
  ASSERT_TRUE(p->InputEx());
  EXPECT_NE(p->InputEx(), in);
  EXPECT_EQ(p->InputEx()->ReleaseFlag(), 0);
  EXPECT_TRUE(p->IsRelease());
}

}  // namespace
}  // namespace plgbase
