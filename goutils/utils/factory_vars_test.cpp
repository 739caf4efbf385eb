/*
 * Checks storing, reading, walking and placeholder filling through the public functions, on the
 * factory variables shared by the process. Variables outlive a test, so the cases use names of
 * their own and remove them before ending; the fixture does this from a list of what it set. The
 * expected texts follow from the fill rules: one fill replaces each occurrence of a name, inserted
 * text is scanned again, and two bounds end the runs that would otherwise repeat.
 */
#include "goutils/utils/factory_vars.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dedure/factory/factory.h"
#include "rt/fmt.h"

namespace utils {
namespace {

// Counts matches that do not overlap, as the search resumes behind the whole match. `part` must
// not be empty: an empty one would be found at the same place without end.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) {
    ++n;
  }
  return n;
}

// Variables the placeholder cases use; removed again after each test.
class PlaceholderTest : public testing::Test {
 protected:
  void SetUp() override {
    Set("ph_app", "srv");
    // Filling ph_a inserts the placeholder of ph_b, so "xy" comes out only if the scan returns to
    // the inserted text.
    Set("ph_a", "x$$ph_b$$");
    Set("ph_b", "y");
    Set("ph_c", "z");
    Set("ph_d", "$$ph_c$$");
    Set("ph_self", "<$$ph_self$$>");
    // ph_f and ph_g name each other, so they fill in turn until the per-name bound stops them.
    Set("ph_f", "$$ph_g$$");
    Set("ph_g", "$$ph_f$$");
    // The value holds its own 11-byte placeholder four times, so one fill makes the text four
    // times as long.
    Set("ph_four", "$$ph_four$$$$ph_four$$$$ph_four$$$$ph_four$$");
    Set("ph_num", 5);
    Set("ph_flag", true);
  }
  void TearDown() override {
    // Removing an absent variable is no error, so a name listed twice does no harm here.
    for (const auto& n : names_) UnRegisterFactoryVar(n);
  }
  void Set(const std::string& name, rt::Any v) {
    RegisterFactoryVar(name, std::move(v));
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

TEST_F(PlaceholderTest, FillsFromVariables) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"log/$$ph_app$$.txt", "log/srv.txt"},
      {"$$nosuch$$-$$ph_app$$", "$$nosuch$$-srv"},
      {"$$ph_app$$/$$ph_app$$", "srv/srv"},
      {"$$ph_a$$", "xy"},                      // inserted text is scanned too
      {"$$$$ $$ph_app$$", "$$$$ $$ph_app$$"},  // an empty name ends the scan
      {"$$ph_c$$ $$ph_d$$", "z z"},            // a name is filled again when it comes back
      {"$$ph_num$$|$$ph_flag$$|", "5||"},      // a flag has no text form
      {"no markers", "no markers"},
      {"$$ph_app", "$$ph_app"},  // no closing marker
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacePlaceholder(c.text, "$$", "$$"), c.want) << c.text;
}

TEST_F(PlaceholderTest, SelfReferenceStopsAtTheBound) {
  std::string got = ReplacePlaceholder("$$ph_self$$", "$$", "$$");
  // Two fills would give "<<$$ph_self$$>>". The 16th fill is the last one allowed, which leaves
  // the placeholder between 16 opening and 16 closing brackets.
  std::string want = std::string(kMaxPlaceholderFills, '<') + "$$ph_self$$" +
                     std::string(kMaxPlaceholderFills, '>');
  EXPECT_EQ(got, want);

  // A cycle through two variables ends too, with its placeholder left in.
  EXPECT_EQ(ReplacePlaceholder("[$$ph_f$$]", "$$", "$$"), "[$$ph_f$$]");

  // A value that multiplies its own placeholder stops at the growth bound.
  std::string grown = ReplacePlaceholder("$$ph_four$$", "$$", "$$");
  // Eight fills give 11 * 4^8 = 720896 bytes; a ninth would give 2883584, over the limit of 11 +
  // 1048576. The growth bound therefore ends this case before the 16 fills are used up.
  EXPECT_LE(grown.size(), std::string("$$ph_four$$").size() + kMaxPlaceholderGrowth);
  EXPECT_GT(grown.size(), kMaxPlaceholderGrowth / 4);
  // Holds only when the text is nothing but whole placeholders, so the refused fill has left no
  // half-replaced text behind.
  EXPECT_EQ(Occurrences(grown, "$$ph_four$$") * 11, grown.size());
}

TEST(FactoryVarsTest, FunctionVariableIsCalledOnEveryFill) {
  // The function keeps a copy of the shared pointer, not of the string, so it sees the later
  // change to ":9090".
  auto addr = std::make_shared<std::string>(":8080");
  auto calls = std::make_shared<std::atomic<int>>(0);
  RegisterFactoryVarFunc("ph.cmd-addr", [addr, calls](const rt::Any& sender, const rt::Args& args) {
    calls->fetch_add(1);
    return rt::Any(*addr);
  });
  EXPECT_EQ(ReplacePlaceholder("http://$$ph.cmd-addr$$/", "$$", "$$"), "http://:8080/");
  *addr = ":9090";
  EXPECT_EQ(ReplacePlaceholder("http://$$ph.cmd-addr$$/", "$$", "$$"), "http://:9090/");
  // One call for each of the two filled texts: the result of the first read is not kept for the
  // second.
  EXPECT_EQ(calls->load(), 2);
  UnRegisterFactoryVar("ph.cmd-addr");
  EXPECT_EQ(ReplacePlaceholder("$$ph.cmd-addr$$", "$$", "$$"), "$$ph.cmd-addr$$");
}

TEST(FactoryVarsTest, ReplacePlaceholderFuncUsesTheCallersLookup) {
  std::vector<std::string> asked;
  auto lookup = [&](const std::string& name) -> VarLookup {
    asked.push_back(name);
    if (name == "id") return {true, 42};
    return {};
  };
  EXPECT_EQ(ReplacePlaceholderFunc("select $id$, $x$ where $id$", "$", "$", lookup),
            "select 42, $x$ where 42");
  // The second $id$ causes no lookup because the first fill replaced both; x is asked once, as the
  // scan goes on behind an unknown name.
  EXPECT_EQ(asked, (std::vector<std::string>{"id", "x"}));
  EXPECT_EQ(ReplacePlaceholderFunc("[a] [b]", "[", "]",
                                   [](const std::string& n) -> VarLookup {
                                     return {true, n + n};
                                   }),
            "aa bb");
}

TEST(FactoryVarsTest, InvokeFactoryVarFunc) {
  RegisterFactoryVar("iv.null", rt::Any());
  RegisterFactoryVar(12, "twelve");  // the key is "12"
  RegisterFactoryVarFunc("iv.fn", [](const rt::Any& sender, const rt::Args& args) {
    // Puts the sender and the argument count into the result, so "me/2" shows that both reached
    // the function.
    return rt::Any(rt::Sprintf("%v/%d", sender, static_cast<int>(args.size())));
  });
  // Takes no arguments, so its type is not FactoryVarFuncObj: a read returns the function object
  // itself and does not call it for its 1.
  auto other_shape = rt::MakeFunc<rt::Any()>([] { return rt::Any(1); });
  RegisterFactoryVar("iv.other", other_shape);

  VarLookup null = InvokeFactoryVarFunc("iv.null", rt::Any());
  EXPECT_FALSE(null.found);
  EXPECT_TRUE(null.value.IsNone());
  EXPECT_FALSE(InvokeFactoryVarFunc("iv.absent", rt::Any()).found);

  VarLookup twelve = InvokeFactoryVarFunc("12", rt::Any());
  EXPECT_TRUE(twelve.found);
  EXPECT_EQ(twelve.value, rt::Any("twelve"));

  VarLookup fn = InvokeFactoryVarFunc("iv.fn", "me", {1, 2});
  EXPECT_TRUE(fn.found);
  EXPECT_EQ(fn.value, rt::Any("me/2"));

  VarLookup other = InvokeFactoryVarFunc("iv.other", rt::Any());
  EXPECT_TRUE(other.found);
  EXPECT_EQ(other.value, rt::Any(other_shape));  // another shape is a plain value

  RegisterFactoryVarFunc("iv.emptyfn", nullptr);
  EXPECT_FALSE(InvokeFactoryVarFunc("iv.emptyfn", rt::Any()).found);

  for (const char* n : {"iv.null", "12", "iv.fn", "iv.other", "iv.emptyfn"}) {
    UnRegisterFactoryVar(n);
  }
  EXPECT_FALSE(InvokeFactoryVarFunc("iv.fn", rt::Any()).found);
}

TEST(FactoryVarsTest, VarToStr) {
  EXPECT_EQ(VarToStr("name"), "name");
  EXPECT_EQ(VarToStr(-3), "-3");
  EXPECT_EQ(VarToStr(rt::Any::I8(7)), "7");
  EXPECT_EQ(VarToStr(1.5), "1.500000");
  // A plain object has no text form, so the key falls back to the "%p" form.
  auto obj = std::make_shared<rt::Object>();
  EXPECT_EQ(VarToStr(obj), rt::Sprintf("%p", rt::Any(obj)));
  EXPECT_EQ(VarToStr(obj).rfind("0x", 0), 0u);
}

TEST(FactoryVarsTest, RangeFactoryVarsFuncExFiltersSortsAndStops) {
  RegisterFactoryVar("rg.b", 2);
  RegisterFactoryVar("rg.a", 1);
  RegisterFactoryVar("rg.c", 3);
  // A function among plain values: the 4 seen later shows that the walk calls it before handing
  // the pair on.
  RegisterFactoryVarFunc("rg.d", [](const rt::Any&, const rt::Args&) { return rt::Any(4); });
  // The factory may hold variables from elsewhere in the process; without this prefix test they
  // would upset the exact lists and counts below.
  auto mine = [](const std::string& name, const rt::Any&) { return name.rfind("rg.", 0) == 0; };
  auto by_name = [](const std::string& a, const rt::Any&, const std::string& b, const rt::Any&) {
    return a < b;
  };

  std::vector<std::pair<std::string, rt::Any>> seen;
  RangeFactoryVarsFuncEx(1, mine, by_name, [&](const std::string& n, const rt::Any& v) {
    seen.emplace_back(n, v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, rt::Any>>{
                      {"rg.a", 1}, {"rg.b", 2}, {"rg.c", 3}, {"rg.d", 4}}));

  seen.clear();
  RangeFactoryVarsFuncEx(1, mine, by_name, [&](const std::string& n, const rt::Any& v) {
    seen.emplace_back(n, v);
    // The refused pair has been recorded by then, so the walk ends with rg.a and rg.b seen.
    return n != "rg.b";
  });
  EXPECT_EQ(seen.size(), 2u);

  int calls = 0;
  RangeFactoryVarsFuncEx(
      1, [](const std::string&, const rt::Any&) { return false; }, by_name,
      [&](const std::string&, const rt::Any&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);

  seen.clear();
  RangeFactoryVarsFuncEx(0, mine, nullptr, [&](const std::string& n, const rt::Any& v) {
    seen.emplace_back(n, v);
    return true;
  });
  EXPECT_EQ(seen.size(), 4u);  // order undefined without sorting

  for (const char* n : {"rg.a", "rg.b", "rg.c", "rg.d"}) UnRegisterFactoryVar(n);
}

}  // namespace
}  // namespace utils
