#include "plg/plgbase/plg_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace plgbase
