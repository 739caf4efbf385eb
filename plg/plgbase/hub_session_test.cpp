/*
 * Exercises the publish and subscribe session records through failed openings, repeated
 * configuration and closing, and the decoding of their settings. The first two cases each drive
 * one record in a fixed order, since later checks depend on the status, step text and identifier
 * left by earlier calls. An rt::Error that tests false means success, so EXPECT_FALSE on a reload
 * or a close expects it to succeed. The last case needs no record and checks the settings decoding
 * directly.
 */
#include "plg/plgbase/hub_session.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "dedure/log.h"
#include "dedure/subpub/session_hub.h"

namespace plgbase {
namespace {

// No creator is registered under "pub." or "sub." names here, so every
// opening fails; these tests follow the records' states around that.

TEST(HubSessionTest, PublishWithoutConntypeFailsAndDoesNotRetrySameConf) {
  PlgBasePub pub("owner");
  EXPECT_EQ(pub.StatusCode(), 0);
  EXPECT_EQ(pub.Close(), ErrClosedPipe());  // never configured
  EXPECT_EQ(pub.Close(), dedure::ErrClosedPipe());

  // The "templ" value is JSON text inside JSON, hence the escaped quotes; CreateTemplateJSON turns
  // it into an object further down.
  auto conf = wrapper::NewSVObjectFromString(R"({"topic":"t1","templ":"{\"a\":1}"})");
  rt::Error err = pub.ReloadConf(conf, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "未指定conntype");
  EXPECT_EQ(pub.StatusCode(), -2);
  EXPECT_FALSE(pub.Valid());
  // A failed opening leaves the topic and the identifier set but no session, so Pub answers -1.
  EXPECT_EQ(pub.Pub("", 0, {}), -1);
  EXPECT_EQ(pub.GetTopic(), "t1");
  std::string id = pub.GetPubSessionID();
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(owner-\d+)"))) << id;
  EXPECT_TRUE(std::regex_match(
      pub.GetStepMsg(),
      std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]checkPub->AddSession:-1, err:未指定conntype)")))
      << pub.GetStepMsg();
  EXPECT_EQ(pub.StatusText(), "valid:false(-2), " + pub.ConfString() + ", step:" + pub.GetStepMsg());
  EXPECT_EQ(pub.ConfString(), conf.AsJSONString(true));

  wrapper::SuperValue t = pub.CreateTemplateJSON(false);
  EXPECT_EQ(t.AsInt64("a", 0), 1);

  // The same configuration again: success, nothing retried.
  std::string step = pub.GetStepMsg();
  EXPECT_FALSE(pub.ReloadConf(conf, nullptr));
  EXPECT_EQ(pub.StatusCode(), -2);
  EXPECT_EQ(pub.GetStepMsg(), step);
  EXPECT_FALSE(pub.ReloadConnConfString(pub.ConfString(), nullptr));

  // Close clears identifier and text; the next opening takes a new number.
  EXPECT_FALSE(pub.Close());
  EXPECT_EQ(pub.StatusCode(), -1);
  EXPECT_EQ(pub.GetPubSessionID(), "");
  EXPECT_EQ(pub.ConfString(), "");
  EXPECT_TRUE(pub.GetStepMsg().ends_with("]closePub->DelSession:1"));
  // Close emptied the stored text, so this text counts as changed and an opening is tried again;
  // it fails because "mq" has no creator.
  EXPECT_TRUE(pub.ReloadConnConfString("conntype=mq&topic=t2", nullptr));
  EXPECT_NE(pub.GetPubSessionID(), id);
  EXPECT_EQ(pub.GetTopic(), "t2");
  EXPECT_EQ(pub.CreateTemplateJSON(false).Length(), 0);  // no "templ" now
  EXPECT_TRUE(pub.GetStepMsg().find("[pub.mq]") != std::string::npos) << pub.GetStepMsg();
}

TEST(HubSessionTest, SubscribeUsesTheHubDefaultTypeAndFormatsStatus) {
  // The default type is held by the process-wide hub and outlasts this test. The configuration
  // below names no type, so the error must mention "sub.ntripcli".
  subpub::DefaultSubHub().SetDefaultType("ntripcli");
  PlgBaseSub sub("loader");
  rt::Error err = sub.ReloadConf(wrapper::NewSVObjectFromString(R"({"host":"h"})"),
                                 [](const std::string&, const std::string&, const rt::Args&) {
                                   return true;
                                 });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("sub.ntripcli"), std::string::npos) << err.Message();
  EXPECT_EQ(sub.StatusCode(), -2);
  EXPECT_TRUE(sub.GetStepMsg().find("]checkSub->AddSession:-1, err:") != std::string::npos);
  EXPECT_EQ(sub.StatusText(), "-2:{\"host\":\"h\"}, step:" + sub.GetStepMsg());
  EXPECT_FALSE(sub.ReloadConf(wrapper::SuperValue(), nullptr));  // empty: close
  EXPECT_EQ(sub.StatusCode(), -1);
  EXPECT_EQ(sub.Close(), ErrClosedPipe());
}

TEST(HubSessionTest, SettingsFromObjectAndText) {
  auto m = SessionSettings(
      wrapper::NewSVObjectFromString(R"({"url":"conntype=a&x=1&topic=u","topic":"t","n":2})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->Find("conntype"), "a");
  EXPECT_EQ(*m->Find("x"), "1");
  EXPECT_EQ(*m->Find("topic"), "t");  // members override "url"
  EXPECT_EQ(*m->Find("n"), "2");
  auto t = SessionSettings(wrapper::NewSVObjectFromString(R"("conntype=b")"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->Find("conntype"), "b");
  // A number is neither an object nor text, so there are no settings at all.
  EXPECT_EQ(SessionSettings(wrapper::NewSVObjectFromString("12")), nullptr);
}

}  // namespace
}  // namespace plgbase
