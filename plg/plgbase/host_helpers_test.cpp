/*
 * The tests pin down placeholder expansion, dispatch by capability and the argument shapes
 * NewSVArgs accepts. Expansion depends on process-wide state, so its test first fixes the time
 * zone, process arguments, application identity and factory variables, then compares whole
 * strings. Two small fakes record the call they receive as text, which shows both the interface
 * chosen and the arguments passed.
 */
#include "plg/plgbase/host_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "MyProj/PrjConf/app_uuid.h"
#include "MyProj/PrjConf/build_info.h"
#include "dedure/strmap.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/capability.h"
#include "rt/fmt.h"
#include "rt/proc.h"

namespace plgbase {
namespace {

// Swaps the process arguments for one scope. The old ones are copied in the initializer list,
// before the body replaces them, and put back on destruction.
class ProcessArgsGuard {
 public:
  explicit ProcessArgsGuard(std::vector<std::string> args) : saved_(rt::ProcessArgs()) {
    rt::SetProcessArgsForTest(std::move(args));
  }
  ~ProcessArgsGuard() { rt::SetProcessArgsForTest(saved_); }

 private:
  std::vector<std::string> saved_;
};

TEST(ReplacePlaceholderForFileNameTest, NamesAndDates) {
  // In POSIX notation the sign is reversed: "CST-8" is eight hours east of UTC. tzset makes the C
  // library take up the new value before local times are built.
  setenv("TZ", "CST-8", 1);
  tzset();
  ProcessArgsGuard args({"/opt/cors/srv"});
  const rt::Time day = rt::Time::Date(2024, 10, 25, 9, 42, 31, 0, rt::Zone::Local());
  EXPECT_EQ(ReplacePlaceholderForFileNameAt("log/$appname$-$yyyy$$mm$$dd$.txt", day),
            "log/srv-20241025.txt");

  prjconf::SetAppUUID("A1B2C3");
  prjconf::SetBuildTimeText("20241025094231");
  // With the variable gone, "$configfile$" must expand to nothing, seen below as the two adjacent
  // bars.
  utils::UnRegisterFactoryVar("startup.config-file");
  utils::RegisterFactoryVarFunc("startup.cmd-addr",
                                [](const rt::Any&, const rt::Args&) { return rt::Any(":9090"); });
  // "$appuuid$" stands at both ends to show that more than the first occurrence is replaced;
  // "#hh##mi#" gives 0942 from 09:42.
  EXPECT_EQ(ReplacePlaceholderForFileNameAt(
                "$appuuid$|$configfile$|$cmd-addr$|$buildtime$|$appuuid$|#hh##mi#", day),
            "A1B2C3||:9090|20241025094231|A1B2C3|0942");
  // The directory is that of argument 0 set by the guard, "/opt/cors/srv" without its last
  // element.
  EXPECT_EQ(ReplacePlaceholderForFileNameAt("$approot$", day), "/opt/cors");
  utils::UnRegisterFactoryVar("startup.cmd-addr");
  EXPECT_EQ(ReplacePlaceholderForFileNameAt("plain.txt", day), "plain.txt");
}

// Offers both interfaces; a call that wrongly took the second would overwrite `got` with
// "unexpected".
class Dispatcher : public rt::Object, public IDispatchData, public ISendKVs {
 public:
  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override {
    got = rt::Sprintf("dispatch %s %v %v %v", topic, sender, data, tag);
    return {};
  }
  rt::Error SendKVs(const std::string& topic, const rt::Args& args) override {
    got = "unexpected";
    return {};
  }
  std::string got;
};

// Answers an error on purpose, so the test can see that the target's own result reaches the
// caller.
class KVSender : public rt::Object, public ISendKVs {
 public:
  rt::Error SendKVs(const std::string& topic, const rt::Args& args) override {
    got = rt::Sprintf("send %s %v", topic, args);
    return rt::Error::New("sent");
  }
  std::string got;
};

TEST(TryDispatchDataTest, ByCapability) {
  auto d = std::make_shared<Dispatcher>();
  EXPECT_FALSE(TryDispatchData(rt::Any(d), "t", "s", 1, "g"));
  EXPECT_EQ(d->got, "dispatch t s 1 g");

  auto k = std::make_shared<KVSender>();
  EXPECT_EQ(TryDispatchData(rt::Any(k), "t", "s", 1, "g").Message(), "sent");
  // Sender "s" and tag "g" are missing from the record because SendKVs receives the data alone.
  EXPECT_EQ(k->got, "send t [1]");

  EXPECT_EQ(TryDispatchData(rt::Any("plain"), "t", {}, {}, {}).Message(), "plain不支持分发接口");
}

TEST(NewSVArgsTest, Shapes) {
  EXPECT_FALSE(NewSVArgs(false, {}).sv);

  // A handle: a deep copy.
  wrapper::SuperValue src = wrapper::NewSVObjectFromString(R"({"a":{"b":1}})");
  // Both tree sources must give a copy: a different root node, yet the same nested value.
  for (bool pool : {false, true}) {
    wrapper::SVResult r = NewSVArgs(pool, {src.AsAny()});
    ASSERT_TRUE(r.sv);
    EXPECT_NE(r.sv.Val(), src.Val());
    EXPECT_EQ(r.sv.Int64ByPath("a.b", 0), 1);
  }

  // A StrMap: text members.
  auto m = std::make_shared<dedure::StrMap>(dedure::StrMap{{"k", "v"}, {"n", "1"}});
  wrapper::SVResult r = NewSVArgs(false, {rt::Any(m)});
  EXPECT_EQ(r.sv.StringByName("k", ""), "v");
  // The map's "1" stays a text member and is not turned into a number.
  EXPECT_TRUE(r.sv.Find("n").IsString());

  // JSON texts and bytes.
  r = NewSVArgs(false, {rt::Any(R"({"type":99})")});
  EXPECT_EQ(r.sv.AsInt64("type", 0), 99);
  r = NewSVArgs(false, {rt::Any::FromBytes("[1,2]")});
  EXPECT_EQ(r.sv.Length(), 2);
  r = NewSVArgs(false, {rt::Any("{bad}")});
  EXPECT_TRUE(r.err);

  // Query text.
  r = NewSVArgs(false, {rt::Any("a=1&b=x%20y&=z&c")});
  // Four pieces give three members: "=z" has an empty key and is skipped, while "c" is kept with
  // an empty value.
  EXPECT_EQ(r.sv.Length(), 3);
  EXPECT_EQ(r.sv.StringByName("a", ""), "1");
  EXPECT_EQ(r.sv.StringByName("b", ""), "x y");
  EXPECT_TRUE(r.sv.Exists("c"));

  // Too short, unbalanced without "=", other kinds: none.
  for (const rt::Any& v : {rt::Any("[]"), rt::Any("{abc"), rt::Any(5), rt::Any("ab")}) {
    // In turn: too short, no closing brace and no "=", not a text, too short.
    r = NewSVArgs(false, {v});
    EXPECT_FALSE(r.sv) << v;
    EXPECT_FALSE(r.err) << v;
  }
}

}  // namespace
}  // namespace plgbase
