/*
 * Checks URL variables from the reply body up to the process-wide registry. The first two tests
 * feed tables of inputs to GetUrlVarRawValue and DecodeRawURLBase64; the third drives one plug-in
 * through configure, refresh, reconfigure and release. Its steps build on each other: each
 * expectation relies on the replies set on the stub and the variables registered before it.
 */
#include "plg/plgutils/app_vars.h"

#include <gtest/gtest.h>

#include <string>

#include "goutils/utils/factory_vars.h"
#include "plg/plgutils/detail/raw_url_base64.h"
#include "plg/plgutils/plg_common.h"
#include "plg/plgutils/plgutils_test_util.h"
#include "rt/fmt.h"
#include "testsupport/httptest/doc_stub.h"

namespace plgutils {
namespace {

using plgbase::testutil::UniqueId;
using testutil::Conf;
using testutil::Status;

// Returns "<absent>" for an unregistered name, so that it can be told from a variable registered
// with an empty value, such as the list's "e".
std::string Var(const std::string& name) {
  utils::VarLookup v = utils::InvokeFactoryVarFunc(rt::Any(name), rt::Any());
  return v.found ? v.value.AsText() : "<absent>";
}

TEST(AppVarsTest, ReplyBodies) {
  httptest::DocStub stub;
  struct Case {
    int status;
    std::string body, want, want_err;
  } cases[] = {
      {200, "", "", ""},
      {200, "err", "", "response err from server"},
      {200, "errX", "", "errX"},
      {200, R"({"code":0,"val":"v1"})", "v1", ""},
      {200, R"({"code":0})", "", ""},
      {200, R"({"code":3,"msg":"bad"})", "", "bad"},
      {200, "plain text", "plain text", ""},
      {500, "boom", "", "500 boom"},
  };
  for (const auto& c : cases) {
    stub.Set("/v", c.status, c.body);
    VarRawResult r = GetUrlVarRawValue(stub.URL("/v"));
    EXPECT_EQ(r.value, c.want) << c.body;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.want_err) << c.body;
  }
}

TEST(AppVarsTest, RawURLBase64) {
  struct Case {
    std::string in, want, want_err;
  } cases[] = {
      {"aGVsbG8", "hello", ""},
      {"aGVs\r\nbG8", "hello", ""},
      {"-_8", "\xfb\xff", ""},
      {"aGVsbG8=", "", "illegal base64 data at input byte 7"},
      {"+/8", "", "illegal base64 data at input byte 0"},
      {"aGVsb", "", "illegal base64 data at input byte 4"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    internal::DecodeResult r = internal::DecodeRawURLBase64(c.in);
    EXPECT_EQ(r.bytes, c.want) << c.in;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.want_err) << c.in;
  }
}

// Fixed, URL and list variables through configurations, a refresh, a prefix
// change and the release; what the status pages show of secret names.
TEST(AppVarsTest, VariablesFollowConfiguration) {
  httptest::DocStub stub;
  // The registry outlives a test, so unique names keep other registrations from answering these
  // lookups.
  const std::string n = UniqueId("vn"), o = UniqueId("vo"), pass = UniqueId("dbpass"),
                    u = UniqueId("vu"), bad = UniqueId("vbad"), p = UniqueId("p") + ".",
                    q = UniqueId("q") + ".";
  stub.Set("/u", 200, R"({"code":0,"val":"first"})");
  // Each line is one case: a plain value, an empty name, no colon, an empty value, a CR inside the
  // base64, a secret name, and a lone character that cannot be decoded.
  stub.Set("/lst", 200, "x:aGVsbG8\n:c2Vr\nname\ne:\ncr:aGVs\rbG8\ntoken:c2Vr\nbroken:a");
  auto v = std::make_shared<PlgUtilAppVars>(UniqueId("vars"));
  // "/missing" is never set on the stub, so that variable's first fetch fails. The number 5 and
  // the object show how values that are not strings become text.
  const std::string conf = rt::Sprintf(
      R"({"vars":{"%s":5,"%s":{"a":1},"%s":"s3"},"varsfromurl":{"%s":"%s","%s":"%s"},
          "varlst-url":"%s","varlst-prefix":"%s"})",
      n, o, pass, u, stub.URL("/u"), bad, stub.URL("/missing"), stub.URL("/lst"), p);
  ASSERT_FALSE(v->ReloadConf(Conf(conf)));
  EXPECT_EQ(Var(n), "5");
  EXPECT_EQ(Var(o), "{\r\n  \"a\":1\r\n}");
  EXPECT_EQ(Var(u), "first");
  EXPECT_EQ(Var(bad), "<absent>") << "a first fetch that fails drops the variable";
  EXPECT_EQ(Var(p + "x"), "hello");
  EXPECT_EQ(Var(p + "name"), "");
  EXPECT_EQ(Var(p + "e"), "");
  EXPECT_EQ(Var(p + "cr"), "hello");
  EXPECT_EQ(Var(p + "token"), "sek");
  EXPECT_EQ(Var(p + "broken"), "<absent>");
  EXPECT_EQ(Var(p), "<absent>") << "a line with an empty name registers nothing";

  const std::string reg = Status(*v, "type=2&json=1");
  EXPECT_EQ(reg.find("s3"), std::string::npos) << reg;
  EXPECT_EQ(reg.find("sek"), std::string::npos) << reg;
  // Proves that the page lists the variables at all; otherwise an empty page would pass the two
  // checks above.
  EXPECT_NE(reg.find(R"("key":")" + p + R"(x","register-val":")"), std::string::npos) << reg;
  EXPECT_TRUE(Status(*v, "type=1&json=1&searchval=s3").find(pass) == std::string::npos)
      << "the search matches the shown text";
  std::string msgs;
  v->MsgList()->Range([&](const rt::Args& e) {
    msgs += e.at(0).AsText() + "\n";
    return true;
  });
  // The good lines are registered although "broken" fails, and its message carries the prefixed
  // name.
  EXPECT_NE(msgs.find("token:****"), std::string::npos) << msgs;
  EXPECT_NE(msgs.find("varlst decode err, key:" + p + "broken"), std::string::npos) << msgs;

  // A plain text reply now replaces the JSON one, and Refresh alone must bring the new value in.
  stub.Set("/u", 200, "second");
  v->Refresh();
  EXPECT_EQ(Var(u), "second");

  // "varsfromurl" and the second fixed name are left out, and the list is the same under another
  // prefix.
  ASSERT_FALSE(v->ReloadConf(Conf(rt::Sprintf(R"({"vars":{"%s":6},"varlst-url":"%s","varlst-prefix":"%s"})",
                                              n, stub.URL("/lst"), q))));
  EXPECT_EQ(Var(n), "6");
  EXPECT_EQ(Var(o), "<absent>") << "a name dropped from \"vars\" is forgotten";
  EXPECT_EQ(Var(u), "<absent>");
  EXPECT_EQ(Var(q + "x"), "hello");
  EXPECT_EQ(Var(p + "x"), "<absent>") << "a new prefix replaces the old names";

  v->OnObjectNotify(rt::Any(), kNotifyRelease, rt::Any());
  EXPECT_EQ(Var(n), "<absent>");
  EXPECT_EQ(Var(q + "x"), "hello") << "list variables stay after release";
  // Release leaves these registered, so the test removes them itself; "broken" was never
  // registered.
  for (const char* k : {"x", "name", "e", "cr", "token"}) utils::UnRegisterFactoryVar(rt::Any(q + k));
}

}  // namespace
}  // namespace plgutils
