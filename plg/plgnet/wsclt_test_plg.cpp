/*
 * Turns a configuration's "do" object or an HTTP action into WsLoadParams, which StartTest checks
 * and fans out into StartClient calls. A client then lives in two detached threads and a delayed
 * stop task; these hold shared pointers to the client and to WsLoadShared, not to the plug-in
 * object. The stop task ends the client, which in turn lets the publisher loop finish. The status
 * page reads the same counters and monitors while tests run. mu_ guards just the plug-in's own
 * settings and is released before clients are started.
 */
#include "plg/plgnet/wsclt_test_plg.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "MyProj/PrjHttpUtils/json2table.h"
#include "MyProj/PrjHttpWs/proj_ws_clt.h"
#include "dedure/text.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/text.h"
#include "goutils/utils/time_wheel.h"
#include "goutils/utils/timefn.h"
#include "rt/fmt.h"
#include "rt/proc.h"

namespace plgnet {

namespace {

std::string MonitorText(const utils::MonitorSpeedSizeRec& m) {
  return rt::Sprintf("%s, %s", m.SpeedSize(), m.SpeedIO());
}

// One test client: its loop thread, its publisher thread, its stop task.
void StartClient(const std::shared_ptr<WsLoadShared>& shared, const std::string& url,
                 const std::shared_ptr<const std::vector<std::string>>& topics, int64_t data_n,
                 rt::Duration dura, int64_t sleepms) {
  auto c = prjhttpws::NewWsHttpClt(url, "");
  c->ConfigMonitor(shared->monitor_send, shared->monitor_recv);
  // Counted on the caller's thread, so start_n is complete when StartTest returns, before a
  // connection need exist.
  shared->start_n.fetch_add(1);
  // The callbacks capture shared but not c: a client whose own callback held it would keep itself
  // alive.
  c->SetOnConnectedFunc([shared](prjhttpws::WsHttpClt&) { shared->online_n.fetch_add(1); });
  c->ConfigWsOnDis([shared](prjhttpws::WsClient&) { shared->online_n.fetch_sub(1); });
  // Needs a non-empty list, since the modulo divides by its size; StartTest puts in at least one
  // topic. With 3 topics a draw of 7 gives index 1.
  auto pick = [topics] {
    return (*topics)[static_cast<size_t>(rt::RandomInt(10000)) % topics->size()];
  };
  // Both threads are added before either is launched, so a waiter cannot see the count reach zero
  // between them and no Done can come before its Add.
  shared->threads.Add(2);
  utils::GoFunc2([c, shared] {
    c->Start();
    shared->threads.Done();
  }).detach();
  utils::GoFunc2([c, shared, pick, data_n, sleepms] {
    c->SubScribleTopic(pick());
    // The flag is looked at once per round, so after Stop the publisher may need up to one more
    // sleep to end, about 100 ms with the default.
    while (!c->GetTerminated()) {
      wrapper::SuperValue sv = wrapper::NewSVObjectCache(false);
      sv.SetKeyValues("text", dedure::RandKeyString(static_cast<int>(data_n)), "t",
                      rt::Time::Now().UnixSec());
      (void)c->PublishMessage(pick(), sv);
      // Zero or a negative pause publishes without a break.
      if (sleepms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepms));
    }
    shared->threads.Done();
  }).detach();
  // The time runs from here, not from the moment of connection. stop_n goes up before Stop, so
  // whoever waits for the threads that Stop ends finds this client already counted.
  utils::AfterExecute(rt::Any(""), dura, [c, shared] {
    shared->stop_n.fetch_add(1);
    c->Stop();
  });
}

}  // namespace

ProjWsCltTestPlug::ProjWsCltTestPlug(std::string id) : PlgBase(std::move(id)) {}

// Gives the duration of the last test StartTest accepted, zero before the first one.
rt::Duration ProjWsCltTestPlug::TestDura() const {
  std::lock_guard lock(mu_);
  return test_dura_;
}

// Stores "url" before looking at "do", so one configuration can set the default URL and start a
// test that uses it.
rt::Error ProjWsCltTestPlug::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf) return {};
  {
    // This scope must end before StartTest, which locks mu_ itself; a std::mutex cannot be taken
    // twice by one thread.
    std::lock_guard lock(mu_);
    // The monitors join the centre at the first configuration, and later ones do not add them
    // again.
    if (!configured_) {
      configured_ = true;
      utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(shared_->monitor_send), shared_->monitor_send);
      utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(shared_->monitor_recv), shared_->monitor_recv);
    }
    std::string url = conf.StringByName("url", "");
    if (!url.empty()) url_ = std::move(url);
  }
  wrapper::SuperValue d = conf.ValueByName("do");
  if (!d) return {};
  WsLoadParams p;
  p.url = d.StringByName("url", "");
  p.client_n = d.AsInt64("client-n", p.client_n);
  p.topic_n = d.AsInt64("topic-n", p.topic_n);
  p.data_n = d.AsInt64("data-n", p.data_n);
  p.secs = d.AsInt64("secs", p.secs);
  p.sleepms = d.AsInt64("sleepms", p.sleepms);
  return StartTest(std::move(p));
}

// Returns as soon as the clients are launched; the test itself goes on in their threads. The one
// error reported here is a missing URL.
rt::Error ProjWsCltTestPlug::StartTest(WsLoadParams p) {
  std::string url = p.url;
  const rt::Duration dura = p.secs * rt::kSecond;
  {
    std::lock_guard lock(mu_);
    // A test's own URL applies to that test alone and leaves url_ unchanged.
    if (url.empty()) url = url_;
    if (url.empty()) return rt::Error::New("缺少url");
    // Set after the URL check, so a refused test keeps the former duration on the status page.
    test_dura_ = dura;
  }
  // The publisher needs a topic to pick and a length to make.
  const int64_t topic_n = p.topic_n < 1 ? 1 : p.topic_n;
  const int64_t data_n = p.data_n < 0 ? 0 : p.data_n;
  // One list serves all clients of this test, which is how a publisher can hit a topic another
  // client subscribed.
  auto topics = std::make_shared<std::vector<std::string>>();
  for (int64_t i = 0; i < topic_n; i++) topics->push_back(utils::RandHexString(24));
  for (int64_t i = 0; i < p.client_n; i++) StartClient(shared_, url, topics, data_n, dura, p.sleepms);
  return {};
}

utils::ValueResult ProjWsCltTestPlug::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  if (code == utils::kObjectNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), rt::Error::New("非法的JSON配置")};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == utils::kObjectNotifyRelease) {
    // The monitor centre samples what it holds for the life of the process.
    utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(shared_->monitor_send));
    utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(shared_->monitor_recv));
    Release();
  }
  return {};
}

HttpOpResult ProjWsCltTestPlug::OnHttpDo(const PlgHttpRecPtr& rec) {
  if (rec->QryAsInt("action", 0) == 1) {
    WsLoadParams p;
    p.url = rec->QryAsStringEx("url", "", false);
    p.client_n = rec->QryAsInt("client-n", p.client_n);
    p.topic_n = rec->QryAsInt("topic-n", p.topic_n);
    p.data_n = rec->QryAsInt("data-n", p.data_n);
    p.secs = rec->QryAsInt64("secs", p.secs);
    p.sleepms = rec->QryAsInt64("sleepms", p.sleepms);
    (void)StartTest(std::move(p));
    rec->ResponseJSONValues("code", 0, "msg", "测试开始", "t", utils::NowString());
    return {};
  }
  wrapper::SuperValue help = wrapper::NewSVObjectCache(false);
  help.SetKeyValue("action-1", "开始测试");
  if (rec->RespW != nullptr) prjhttputils::JSON2TableRec(*rec->RespW, "", help.AsJSONBytesEx(false, false));
  return {};
}

// The counters are loaded one after the other, so the figures may be moments apart while clients
// come and go.
HttpOpResult ProjWsCltTestPlug::OnHttpStatus(const PlgHttpRecPtr& rec) {
  wrapper::SuperValue sv = wrapper::NewSVObjectCache(false);
  sv.SetKeyValues("send-info", MonitorText(*shared_->monitor_send), "recv-info",
                  MonitorText(*shared_->monitor_recv), "online-n",
                  static_cast<int64_t>(shared_->online_n.load()), "start-n",
                  static_cast<int64_t>(shared_->start_n.load()), "stop-n",
                  static_cast<int64_t>(shared_->stop_n.load()), "dura", rt::DurationString(TestDura()));
  if (rec->RespW != nullptr) prjhttputils::JSON2TableRec(*rec->RespW, "", sv.AsJSONBytesEx(false, false));
  return {};
}

// A missing or non-text first argument leaves the identifier empty.
factory::CreateResult CreateProjWsCltTestPlugFunc(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<ProjWsCltTestPlug>(std::move(id)), {}};
}

}  // namespace plgnet
