/*
 * Checks the message list and the status replies built on it. Messages enter through the Log
 * methods, are read back with List()->Range, and are compared with what a recording logger
 * received. The fixture swaps that logger in for the current one, so a test sees only its own
 * records. The boolean given to PlgMsgList picks the variant with a display level, which filters
 * messages and answers query type 97. The later tests pass query strings to StatusRequest and
 * check the kind of the reply as well as its content, because a type that nothing answers falls
 * back to the link page.
 */
#include "plg/plgbase/plg_msg_list.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "goutils/utils/default_logger.h"
#include "goutils/utils/ilogger.h"
#include "plg/plgbase/logger_test_util.h"

namespace plgbase {
namespace {

using testutil::RecordingLogger;

class PlgMsgListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX counts offsets westward, so "CST-8" is eight hours ahead of UTC; tzset makes the C
    // library pick the value up.
    setenv("TZ", "CST-8", 1);
    tzset();
    // Must be read before the swap, or TearDown would put the recording logger back instead of the
    // previous one.
    saved_ = utils::CurrILogger();
    utils::SetCurrILogger(logger_);
  }
  void TearDown() override { utils::SetCurrILogger(saved_); }

  // Takes the first argument of each entry as text. An empty entry becomes an empty string, so the
  // result's size still equals the number of entries.
  std::vector<std::string> Entries(const PlgMsgList& m) {
    std::vector<std::string> out;
    m.List()->Range([&](const rt::Args& e) {
      out.push_back(e.empty() ? "" : e[0].AsText());
      return true;
    });
    return out;
  }

  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<utils::ILogger> saved_;
  PlgBase owner_{"plg-7"};
};

TEST_F(PlgMsgListTest, PlainLoggingStampsKeepsAndLogsUnderIdentifier) {
  PlgMsgList m(owner_, false);
  m.MakeList();
  m.LogInfoMessage("hello %d", 5);
  m.LogWarnMessage("bad %s", "x");
  auto e = Entries(m);
  ASSERT_EQ(e.size(), 2u);
  // The time varies, so only its shape is pinned; regex_match must cover the whole string, which
  // rules out extra text on either side.
  EXPECT_TRUE(std::regex_match(e[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]hello 5)")))
      << e[0];
  EXPECT_TRUE(e[1].ends_with("]bad x"));
  ASSERT_EQ(logger_->recs.size(), 2u);
  EXPECT_EQ(logger_->recs[0].type, "plg-7");
  EXPECT_EQ(logger_->recs[0].level, utils::kLevelInfo);
  // The logger gets the bare text; the stamp is only in the list entry.
  EXPECT_EQ(logger_->recs[0].msg, "hello 5");
  EXPECT_EQ(logger_->recs[1].level, utils::kLevelWarn);
}

TEST_F(PlgMsgListTest, ListKeepsTheNewest1024) {
  PlgMsgList m(owner_, false);
  m.MakeList();
  // One message more than the list holds: m1 drops out, leaving m2 as the oldest at the front and
  // m1025 at the back.
  for (int i = 1; i <= 1025; ++i) m.LogInfoMessage("m%d", i);
  auto e = Entries(m);
  ASSERT_EQ(e.size(), 1024u);
  EXPECT_TRUE(e.front().ends_with("]m2"));
  EXPECT_TRUE(e.back().ends_with("]m1025"));
}

TEST_F(PlgMsgListTest, DisplayLevelFiltersListAndLog) {
  PlgMsgList m(owner_, true);
  m.MakeList();
  EXPECT_EQ(m.MsgShowLvl(), 2);
  // With the level at 3, messages of level 2 reach neither the list nor the logger, while level 3
  // itself passes.
  m.ReadMsgShowLvl(wrapper::NewSVObjectFromString(R"({"msgshowlvl":3})"));
  m.LogInfoMessage(2, "hidden");
  m.LogWarnMessage(2, "hidden too");
  m.LogInfoMessage(3, "shown");
  EXPECT_EQ(Entries(m).size(), 1u);
  ASSERT_EQ(logger_->recs.size(), 1u);
  EXPECT_EQ(logger_->recs[0].msg, "shown");

  m.ReadMsgShowLvl(wrapper::NewSVObjectFromString(R"({"other":1})"));  // absent: unchanged
  EXPECT_EQ(m.MsgShowLvl(), 3);
  // Only the low eight bits count, read as signed: 300 - 256 = 44, and 255 below becomes -1.
  m.ReadMsgShowLvl(wrapper::NewSVObjectFromString(R"({"msgshowlvl":300})"));
  EXPECT_EQ(m.MsgShowLvl(), 44);
  m.ReadMsgShowLvl(wrapper::NewSVObjectFromString(R"({"msgshowlvl":255})"));
  EXPECT_EQ(m.MsgShowLvl(), -1);
  m.MakeList();  // a second call keeps the level
  EXPECT_EQ(m.MsgShowLvl(), -1);
}

std::string Page(const rt::Any& a) { return a.AsBytes(); }

TEST_F(PlgMsgListTest, LinkPageExactText) {
  PlgMsgList plain(owner_, false);
  PlgMsgList lvl(owner_, true);
  EXPECT_EQ(Page(StatusRequest(plain, {})),
            "<div><a href=\"status?type=99\">status</a></div>"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>");
  // The standard "lst" entry comes after the other standard ones and
  // before the plug-in's own.
  StatusHooks hooks;
  hooks.list_link = true;
  hooks.extra_links = {{"status?type=2", "more"}};
  EXPECT_EQ(Page(StatusRequest(lvl, {rt::Any("type=5")}, hooks)),
            "<div><a href=\"status?type=99\">status</a></div>"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>"
            "<div><a href=\"status?type=97&lvl=\">msgshowlvl</a></div>"
            "<div><a href=\"status?type=1&n=100&searchval=\">lst</a></div>"
            "<div><a href=\"status?type=2\">more</a></div>");
  // With the same hooks, the plain variant's page differs only in lacking the type 97 link.
  EXPECT_EQ(Page(StatusRequest(plain, {}, hooks)),
            "<div><a href=\"status?type=99\">status</a></div>"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>"
            "<div><a href=\"status?type=1&n=100&searchval=\">lst</a></div>"
            "<div><a href=\"status?type=2\">more</a></div>");
}

TEST_F(PlgMsgListTest, QueriesWithoutAKnownTypeAnswerTheLinkPage) {
  PlgMsgList m(owner_, false);
  m.MakeList();
  // The plain variant does not answer 97.
  for (const char* q : {"type=abc", "type=0", "a=1", "plain text", "{}", "type=97"}) {
    rt::Any r = StatusRequest(m, {rt::Any(std::string(q))});
    ASSERT_TRUE((r.kind() == rt::Kind::kBytes)) << q;
    EXPECT_TRUE(Page(r).starts_with("<div><a href=\"status?type=99\">")) << q;
  }
}

TEST_F(PlgMsgListTest, StatusListAndLevelReplies) {
  PlgMsgList m(owner_, true);
  m.MakeList();
  StatusHooks hooks;
  hooks.status = [](const wrapper::SuperValue& r) { r.SetKeyInt("cnt", 3); };
  // Returning nullopt leaves the type unanswered, so type=2 below gets the link page as bytes.
  hooks.other = [](int64_t type, const wrapper::SuperValue&) -> std::optional<rt::Any> {
    if (type == 1) return rt::Any(std::string("one"));
    return std::nullopt;
  };

  wrapper::SuperValue st =
      wrapper::SuperValue::FromAny(StatusRequest(m, {rt::Any("type=99")}, hooks));
  ASSERT_TRUE(st);
  // The hook's keys come first and "now" is added last; its 19 characters are a 10-character date,
  // a separator and an 8-character time.
  EXPECT_EQ(st.KeyNameByIndex(0), "cnt");
  EXPECT_EQ(st.KeyNameByIndex(st.Length() - 1), "now");
  EXPECT_EQ(st.StringByName("now", "").size(), 19u);
  st.Clear();

  auto lst = StatusRequest(m, {rt::Any("type=98&n=100")}).As<MsgListRef>();
  ASSERT_TRUE(lst);
  // Compares the list handles, not the entries: the reply refers to the message list itself.
  EXPECT_EQ(lst->list, m.List());

  EXPECT_EQ(StatusRequest(m, {rt::Any("type=1")}, hooks).AsText(), "one");
  EXPECT_TRUE((StatusRequest(m, {rt::Any("type=2")}, hooks).kind() == rt::Kind::kBytes));

  struct Case {
    const char* query;
    const char* reply;
  };
  // The cases share m, so order matters: the first three expect the initial level 2 and must
  // precede those that change the reply. Here 255 leaves the level alone, unlike in
  // ReadMsgShowLvl, while 300 again wraps to 44.
  for (const Case& c : std::vector<Case>{{"type=97&lvl=", R"({"code":0,"lvl":2})"},
                                         {"type=97", R"({"code":0,"lvl":2})"},
                                         {"type=97&lvl=255", R"({"code":0,"lvl":2})"},
                                         {"type=97&lvl=-2", R"({"code":0,"lvl":-2})"},
                                         {"type=97&lvl=300", R"({"code":0,"lvl":44})"}}) {
    EXPECT_EQ(StatusRequest(m, {rt::Any(std::string(c.query))}).AsText(), c.reply) << c.query;
  }
}

}  // namespace
}  // namespace plgbase
