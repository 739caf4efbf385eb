#include "apps/pkg/algs/algs_station_plg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "apps/pkg/algs/register.h"
#include "dedure/gotask/patrol_task.h"
#include "dedure/timeconv.h"
#include "goutils/gis/geodesy.h"
#include "goutils/gnss/gps_time.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/utils/multi_group_task.h"
#include "rt/fmt.h"
#include "rt/sync.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "testsupport/httptest/doc_stub.h"
#include "testsupport/httptest/server.h"
#include "testsupport/services.h"
#include "testsupport/wait.h"

namespace algs {
namespace {

using Lines = std::vector<std::string>;

// Each plug-in gets a cache key of its own, so tests do not share a list.
AlgsStationPlg::Options Opts(size_t max_stations = 100000) {
  static std::atomic<int64_t> key{2'000'000};
  AlgsStationPlg::Options o;
  o.max_stations = max_stations;
  o.nrtk_cache_key = key++;
  o.nrtk_cache_age = rt::kHour;
  o.list_retry = rt::kHour;  // the tests that want the retry shorten it
  return o;
}

std::shared_ptr<AlgsStationPlg> NewPlug(AlgsStationPlg::Options o = Opts(),
                                        const std::string& id = "algs-test") {
  auto p = std::make_shared<AlgsStationPlg>(id, o);
  p->SetPlugID(id);
  return p;
}

gis::Ecef Ecef(double lat, double lng) { return gis::PosiLatLngH2EcefXyz(lat, lng, 50); }

// A list row at a position (lat/lng 0 for no position), with extra members.
std::string Row(const std::string& id, double lat, double lng, const std::string& extra = "") {
  gis::Ecef e = Ecef(lat, lng);
  return rt::Sprintf(R"({"fid":"%s","fx":%.4f,"fy":%.4f,"fz":%.4f%s})", id, e.x, e.y, e.z,
                     extra.empty() ? "" : "," + extra);
}

std::string List(const std::vector<std::string>& rows) {
  std::string s = R"({"code":0,"list":[)";
  for (size_t i = 0; i < rows.size(); ++i) s += (i ? "," : "") + rows[i];
  return s + "]}";
}

void Configure(AlgsStationPlg& p, const std::string& json) {
  wrapper::SuperValue conf = wrapper::NewSVObjectFromString(json);
  EXPECT_FALSE(p.ReloadConf(conf));
}

std::string ListConf(const httptest::DocStub& stub, const std::string& more = "") {
  return R"({"stationUrl":")" + stub.URL("/stations") + "\"" + more + "}";
}

std::string Status(const std::string& id, double lat, double lng, int64_t rtcm_t) {
  gis::Ecef e = Ecef(lat, lng);
  return rt::Sprintf(
      R"({"stationId":"%s","xyz1005":"%.4f %.4f %.4f","rtcmT":%d,"epochN":5,"ephN":7})", id, e.x,
      e.y, e.z, rtcm_t);
}

void Deliver(AlgsStationPlg& p, const std::string& payload) {
  EXPECT_TRUE(p.onSubNotify("s", "sta", {0, rt::Any::FromBytes(payload), "sta"}));
}

int64_t NowSec() { return rt::Time::Now().UnixSec(); }

TEST(AlgsStationPlg, TwoSourcesOfStations) {
  httptest::DocStub stub;
  stub.Set("/stations", 200,
           List({Row("A", 30.0, 110.0, R"("fanttype":"ANT","frectype":"REC")"), Row("B", 0, 0),
                 Row("C", 30.0, 111.0, R"("fstationtype":2)"), R"({"fx":1,"fy":2,"fz":3})"}));
  auto p = NewPlug();
  Configure(*p, ListConf(stub));
  EXPECT_EQ(p->StationCount(), 3u);

  Deliver(*p, Status("A", 35.0, 100.0, NowSec()));  // A keeps its list position
  Deliver(*p, Status("B", 30.5, 110.5, NowSec()));  // B takes the message's
  Deliver(*p, Status("M", 30.2, 110.2, NowSec()));  // known only from messages

  struct Want {
    const char* id;
    double lat, lng;
    int8_t nrtk;
    int64_t type;
  } want[] = {{"A", 30.0, 110.0, 1, 0},
              {"B", 30.5, 110.5, 1, 0},
              {"C", 30.0, 111.0, 1, 2},
              {"M", 30.2, 110.2, 0, 0}};
  for (const Want& w : want) {
    auto f = p->StationSnapshot(w.id);
    ASSERT_TRUE(f.has_value()) << w.id;
    EXPECT_NEAR(f->Blh[0], w.lat, 1e-6) << w.id;
    EXPECT_NEAR(f->Blh[1], w.lng, 1e-6) << w.id;
    EXPECT_EQ(f->NrtkFlag, w.nrtk) << w.id;
    EXPECT_EQ(f->StationType, w.type) << w.id;
    EXPECT_EQ(f->CellID, s2cellutils::CellIDFromLatLng(w.lat, w.lng, 16)) << w.id;
  }
  auto a = *p->StationSnapshot("A");
  EXPECT_EQ(a.AntennaType, "ANT");
  EXPECT_EQ(a.ReceiverType, "REC");
  EXPECT_EQ(a.EpochN, 5);
  EXPECT_EQ(a.EphN, 7);
  EXPECT_NE(a.Xyz1005, a.Xyz);
  EXPECT_TRUE(p->GetStationIsOnline("M", 60 * rt::kSecond));
  EXPECT_FALSE(p->GetStationIsOnline("C", 60 * rt::kSecond));  // never heard from
  // M is online but no NRTK station: A, B and the auxiliary C only.
  EXPECT_EQ(*p->GetNrtkLines(0), Lines{});  // two normal stations: no network
}

TEST(AlgsStationPlg, FailedListsChangeNothing) {
  httptest::DocStub stub;
  stub.Set("/stations", 200, List({Row("A", 30.0, 110.0), Row("B", 31.0, 110.0)}));
  auto p = NewPlug();
  Configure(*p, ListConf(stub));
  ASSERT_EQ(p->StationCount(), 2u);

  // A list that no longer names B keeps it; a list as a bare array works too.
  stub.Set("/stations", 200, "[" + Row("A", 32.0, 110.0) + "]");
  Configure(*p, ListConf(stub));
  EXPECT_EQ(p->StationCount(), 2u);
  EXPECT_NEAR(p->StationSnapshot("A")->Blh[0], 32.0, 1e-6);

  struct Bad {
    int status;
    const char* body;
  } bad[] = {{200, R"({"code":-1,"msg":"down","list":[{"fid":"Z"}]})"},
             {404, R"({"list":[{"fid":"Z"}]})"},
             {503, R"({"list":[{"fid":"Z"}]})"},
             {200, "not json"},
             {200, R"({"code":0,"list":[]})"},
             {200, R"({"code":0,"list":"Z"})"}};
  for (const Bad& b : bad) {
    stub.Set("/stations", b.status, b.body);
    Configure(*p, ListConf(stub));
    EXPECT_EQ(p->StationCount(), 2u) << b.body;
    EXPECT_NEAR(p->StationSnapshot("A")->Blh[0], 32.0, 1e-6) << b.body;
  }
  EXPECT_EQ(stub.Hits("/stations"), 2 + 6);
}

// Returns once the plug-in's worker group (where its retries load) has run
// what was posted to it before the call.
void AfterPlugWork(const AlgsStationPlg& p) {
  auto done = std::make_shared<rt::Signal>();
  auto post = [&] {
    return utils::DefaultWorkers().PostTaskFunc(rt::Any(p.PlugId()), [done] { done->Notify(); });
  };
  // A group being released refuses once; the second post makes a new one.
  if (post()) {
    ASSERT_FALSE(post());
  }
  ASSERT_TRUE(done->WaitFor(std::chrono::seconds(30)));
}

// Returns once the plug-in's retries have settled: what its worker group
// holds has run, the patrol task has taken every command pushed until then
// (a probe job added after them runs), and the group has run what that
// patrol pass posted. A retry job due at every tick has run once more.
void SettleRetries(const AlgsStationPlg& p) {
  AfterPlugWork(p);
  auto passed = std::make_shared<rt::Signal>();
  const rt::Any key(testsupport::UniqueName("probe"));
  ASSERT_FALSE(gotask::DefaultPatrolTask().AddTask(key, rt::Duration::zero(),
                                                   [passed, key](const rt::Any&, const rt::Args&) {
                                                     if (passed->IsSet()) return;
                                                     (void)gotask::DefaultPatrolTask().DelTask(key);
                                                     passed->Notify();
                                                   }));
  ASSERT_TRUE(passed->WaitFor(std::chrono::seconds(30)));
  AfterPlugWork(p);
}

// A list that cannot be had at configuration (its service away) is loaded
// by itself once the service answers, and then no more; a list with no
// rows counts as loaded, at configuration or by a retry.
TEST(AlgsStationPlg, FailedListIsLoadedAgainUntilItComes) {
  struct Case {
    const char* name;
    int first_status;
    std::string first;  // the answer at configuration
    std::string comes;  // the answer from then on
    size_t stations;
  } cases[] = {
      {"rows after a failure", 503, "away", List({Row("A", 30.0, 110.0)}), 1},
      {"no rows after a failure", 503, "away", List({}), 0},
      {"no rows at configuration", 200, List({}), List({Row("A", 30.0, 110.0)}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::DocStub stub;
    stub.Set("/stations", c.first_status, c.first);
    AlgsStationPlg::Options o = Opts();
    o.list_retry = rt::Duration::zero();  // at every patrol tick
    auto p = NewPlug(o, testsupport::UniqueName("algs-retry"));
    Configure(*p, ListConf(stub));
    EXPECT_EQ(p->StationCount(), 0u);
    if (c.first_status != 200) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return stub.Hits("/stations") >= 3; }));
    }
    stub.Set("/stations", 200, c.comes);
    if (c.first_status != 200) {
      // A hit counted after the change was answered with the new document.
      const int before = stub.Hits("/stations");
      ASSERT_TRUE(testsupport::WaitUntil([&] { return stub.Hits("/stations") > before; }));
    }
    const int loaded = stub.Hits("/stations");
    SettleRetries(*p);
    EXPECT_EQ(stub.Hits("/stations"), loaded);
    EXPECT_EQ(p->StationCount(), c.stations);
    EXPECT_FALSE(p->Close());
  }
}

// A retry of an earlier configuration's address that succeeds once the
// plug-in has a new address, whose load failed too, leaves the new
// address's retry in place: its list comes once its service answers.
TEST(AlgsStationPlg, EarlierRetryLeavesTheNewerOne) {
  // The earlier service: 503 until the test holds it; then a request waits
  // until let go and is answered with a list.
  struct Gate {
    std::mutex mu;  // guards the rest
    std::condition_variable cv;
    bool hold = false, open = false;
    int waiting = 0;
  };
  auto gate = std::make_shared<Gate>();
  httptest::TestServer earlier(
      gohttp::HandlerFunc([gate](gohttp::ResponseWriter& w, gohttp::Request&) {
        std::unique_lock lock(gate->mu);
        if (!gate->hold) {
          lock.unlock();
          w.WriteHeader(503);
          w.Write("away");
          return;
        }
        ++gate->waiting;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
        lock.unlock();
        w.WriteHeader(200);
        w.Write(List({Row("OLD", 30.0, 110.0)}));
      }));
  auto let_go = [gate] {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  };
  auto opened = rt::MakeScopeGuard(let_go);  // never leaves a request held

  AlgsStationPlg::Options o = Opts();
  o.list_retry = 20 * rt::kMillisecond;
  auto p = NewPlug(o, testsupport::UniqueName("algs-race"));
  Configure(*p, R"({"stationUrl":")" + earlier.URL() + R"(/stations"})");
  {
    std::unique_lock lock(gate->mu);
    gate->hold = true;
    ASSERT_TRUE(
        gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->waiting == 1; }));
  }
  // The earlier address's retry is under way; the new address fails too.
  httptest::DocStub stub;
  stub.Set("/stations", 503, "away");
  Configure(*p, ListConf(stub));
  let_go();
  SettleRetries(*p);
  EXPECT_TRUE(p->StationSnapshot("OLD").has_value());  // the earlier retry did succeed

  stub.Set("/stations", 200, List({Row("NEW", 31.0, 110.0)}));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return p->StationSnapshot("NEW").has_value(); }));
  EXPECT_FALSE(p->Close());
}

TEST(AlgsStationPlg, OnlineTest) {
  auto p = NewPlug();
  Configure(*p, "{}");
  EXPECT_FALSE(p->GetStationIsOnline("nobody", rt::kHour));
  EXPECT_EQ(p->StationCount(), 0u);  // asking adds nothing

  Deliver(*p, Status("F", 30.0, 110.0, NowSec() + 3600));  // ahead of our clock
  Deliver(*p, R"({"stationId":"Z"})");                     // "rtcmT" missing: 1970
  EXPECT_TRUE(p->GetStationIsOnline("F", 60 * rt::kSecond));
  EXPECT_FALSE(p->GetStationIsOnline("Z", 60 * rt::kSecond));
  EXPECT_EQ(p->StationSnapshot("Z")->GnssT.UnixSec(), 0);

  // Refused or ignored deliveries.
  EXPECT_FALSE(p->onSubNotify("s", "t", {0}));
  EXPECT_TRUE(p->onSubNotify("s", "t", {2, rt::Any::FromBytes(Status("E", 1, 1, 1))}));
  EXPECT_TRUE(p->onSubNotify("s", "t", {0, Status("T", 1, 1, 1)}));  // text, not bytes
  for (const char* payload : {"not json", R"({"xyz1005":"1 2 3"})", R"({"stationId":""})", "[1]"}) {
    Deliver(*p, payload);
  }
  EXPECT_EQ(p->StationCount(), 2u);
}

TEST(AlgsStationPlg, NonFiniteCoordinatesGiveNoPosition) {
  auto p = NewPlug();
  Configure(*p, "{}");
  Deliver(*p, R"({"stationId":"N","xyz1005":"nan inf -inf","rtcmT":1})");
  Deliver(*p, R"({"stationId":"H","xyz1005":"1e400 -1e999 3","rtcmT":1})");
  for (const char* id : {"N", "H"}) {
    auto f = *p->StationSnapshot(id);
    EXPECT_EQ(f.CellID, 0u) << id;
    EXPECT_EQ(f.Blh[0], 0) << id;
  }
}

TEST(AlgsStationPlg, TableBound) {
  httptest::DocStub stub;
  stub.Set("/stations", 200, List({Row("A", 30, 110), Row("B", 31, 110), Row("C", 32, 110)}));
  auto p = NewPlug(Opts(2));
  Configure(*p, ListConf(stub));
  EXPECT_EQ(p->StationCount(), 3u);  // list rows are always added
  Deliver(*p, Status("NEW", 30, 110, NowSec()));
  Deliver(*p, Status("A", 30, 110, NowSec()));
  EXPECT_EQ(p->StationCount(), 3u);
  EXPECT_FALSE(p->StationSnapshot("NEW").has_value());
  EXPECT_TRUE(p->GetStationIsOnline("A", rt::kMinute));
}

rt::Any StatusQuery(AlgsStationPlg& p, const std::string& query) {
  return p.DoStatusRequestRequest({rt::Any(query)});
}

std::string JsonOf(const rt::Any& v) {
  wrapper::SuperValue sv = wrapper::SuperValue::FromAny(v);
  std::string s = sv.AsJSONBytes(true);
  sv.Clear();
  return s;
}

TEST(AlgsStationPlg, StatusPage) {
  auto p = NewPlug();
  Configure(*p, "{}");
  EXPECT_EQ(JsonOf(StatusQuery(*p, "type=1&n=0&searchval=")), "[]");
  Deliver(*p, R"({"stationId":"b2","rtcmT":0})");
  Deliver(*p, R"({"stationId":"a1","rtcmT":0})");
  Deliver(*p, R"({"stationId":"B1","rtcmT":0})");

  // "n" below 1 lists one; identifiers in byte order; 1970 in local time.
  std::string first = JsonOf(StatusQuery(*p, "type=1&n=0&searchval="));
  const std::string head = R"([{"sn":1,"id":"B1","epochN":0,"ephN":0,"gnssT":")" +
                           dedure::DateTimeString(rt::Time::Unix(0).Local()) + "(";
  EXPECT_EQ(first.substr(0, head.size()), head) << first;
  EXPECT_EQ(first.substr(first.size() - 5), "s)\"}]") << first;
  EXPECT_EQ(JsonOf(StatusQuery(*p, "type=1&searchval=zzz")), "[]");
  std::string two = JsonOf(StatusQuery(*p, "type=1&searchval=1"));
  EXPECT_NE(two.find(R"("sn":2,"id":"a1")"), std::string::npos) << two;
  EXPECT_EQ(two.find("b2"), std::string::npos);

  // A station from the list never heard from.
  httptest::DocStub stub;
  stub.Set("/stations", 200, List({Row("A0", 30, 110)}));
  Configure(*p, ListConf(stub));
  EXPECT_EQ(JsonOf(StatusQuery(*p, "type=1&n=1&searchval=A0")),
            R"j([{"sn":1,"id":"A0","epochN":0,"ephN":0,"gnssT":"0001-01-01 00:00:00(9999.0s)"}])j");

  std::string st = JsonOf(StatusQuery(*p, "type=99"));
  EXPECT_EQ(st.find(R"({"stationN":4,"subconf":)"), 0u) << st;
  EXPECT_NE(st.find(R"("msgShowLvl":2,"now":)"), std::string::npos) << st;
  EXPECT_EQ(StatusQuery(*p, "type=97&lvl="), rt::Any(R"({"code":0,"lvl":2})"));
  EXPECT_EQ(StatusQuery(*p, "type=97&lvl=3"), rt::Any(R"({"code":0,"lvl":3})"));
  rt::Any page = p->DoStatusRequestRequest({});
  EXPECT_EQ(page.AsBytes(),
            "<div><a href=\"status?type=99\">status</a></div>"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>"
            "<div><a href=\"status?type=97&lvl=\">msgshowlvl</a></div>"
            "<div><a href=\"status?type=1&n=100&searchval=\">lst</a></div>");
}

TEST(AlgsStationPlg, NrtkLinesFromTheTable) {
  httptest::DocStub stub;
  stub.Set("/stations", 200,
           List({Row("C", 30.0, 110.0), Row("a", 30.0, 111.0), Row("B", 30.8, 110.5),
                 Row("X", 30.3, 110.5, R"("fstationtype":2)"),
                 Row("N", 30.4, 110.4, R"("fnrtkflag":0)"), Row("P", 0, 0)}));
  auto p = NewPlug();
  Configure(*p, ListConf(stub, R"(,"nrtkLinesAsMaxDis":200000)"));
  NrtkLineList lines = p->GetNrtkLines(0);
  EXPECT_EQ(*lines, (Lines{"B-C", "B-X", "B-a", "C-X", "C-a", "X-a"}));
  // Cached: the same list, shared, whatever changes meanwhile.
  stub.Set("/stations", 200, List({Row("C", 10.0, 10.0)}));
  Configure(*p, ListConf(stub));
  EXPECT_EQ(p->GetNrtkLines(0).get(), lines.get());

  // With an age limit only stations heard from recently take part.
  auto q = NewPlug();
  stub.Set("/stations", 200,
           List({Row("C", 30.0, 110.0), Row("a", 30.0, 111.0), Row("B", 30.8, 110.5),
                 Row("D", 30.9, 111.5)}));
  Configure(*q, ListConf(stub, R"(,"nrtkOfflineSecs":30)"));
  for (const char* id : {"C", "a", "B"}) Deliver(*q, Status(id, 1, 1, NowSec()));
  Deliver(*q, Status("D", 1, 1, NowSec() - 600));
  EXPECT_EQ(*q->GetNrtkLines(0), (Lines{"B-C", "B-a", "C-a"}));
}

TEST(AlgsStationPlg, NrtkWarningAndNoCacheOfEmptyLists) {
  httptest::DocStub stub;
  stub.Set("/stations", 200,
           List({Row("S1", 10.0, 0.0001), Row("S2", 10.5, 0.0001), Row("S3", 11.0, 0.0001),
                 Row("S4", 11.5, 0.0001)}));
  auto p = NewPlug();
  Configure(*p, ListConf(stub));
  EXPECT_TRUE(p->GetNrtkLines(0)->empty());
  auto list = p->MsgList();
  ASSERT_TRUE(list);
  std::string all;
  list->Range([&](const rt::Args& entry) {
    for (const rt::Any& v : entry) all += rt::Sprintf("%v", v);
    all += "\n";
    return true;
  });
  EXPECT_NE(all.find("(S2CellUnion2Delaunay)组网计算异常:"), std::string::npos) << all;
  // An empty answer is not kept: the next call sees the new table.
  stub.Set("/stations", 200, List({Row("S2", 10.5, 0.5)}));
  Configure(*p, ListConf(stub));
  EXPECT_FALSE(p->GetNrtkLines(0)->empty());
}

TEST(AlgsStationPlg, RegisteredAsHelper) {
  RegisterAlgsPlugTypes();
  auto [obj, err] = factory::CreateInstance("plgs.algs.station", {"algs-1"});
  ASSERT_FALSE(err);
  auto helper = std::dynamic_pointer_cast<AlgsStationHelper>(obj);
  ASSERT_TRUE(helper);
  EXPECT_FALSE(helper->GetStationIsOnline("x", rt::kHour));
  EXPECT_EQ(std::dynamic_pointer_cast<AlgsStationPlg>(obj)->PlugId(), "algs-1");
}

TEST(AlgsStationPlg, StatusMessagesOverMqtt) {
  std::string url = testsupport::MqttUrl();
  ZUB_NEED_SERVICE(!url.empty(), "Mosquitto");
  mqttv5::RegisterMqttV5Client();
  const std::string topic = testsupport::UniqueName("algs");
  const std::string port = url.substr(url.rfind(':') + 1);
  auto p = NewPlug();
  Configure(*p, R"({"statusSub":"conntype=mqtt&connstr=127.0.0.1:)" + port + "&topic=" + topic +
                    "&clientid=" + topic + "\"}");
  const std::string payload = Status("MQ1", 30, 110, NowSec());
  const std::string cmd = "mosquitto_pub -V mqttv5 -h 127.0.0.1 -p " + port + " -t '" + topic +
                          "' -m '" + payload + "'";
  // Publish until the session's subscription is in place and a message came
  // (the station is listed first, then its fields are filled).
  bool got = false;
  for (int i = 0; i < 60 && !got; ++i) {
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    got = testsupport::WaitUntil([&] { return p->GetStationIsOnline("MQ1", rt::kMinute); },
                                 std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(p->StationCount(), 1u);
  EXPECT_FALSE(p->Close());
}

}  // namespace
}  // namespace algs
