// The CORS deployment of deploy/examples/cors as an operator starts it: the
// shipped server in a copy of the folder whose addresses, names and secrets
// are the test's own, with the loopback MariaDB (the folder's schema.sql in
// a database of the test's own) and Mosquitto, the QuestDB stand-in and a
// sign-on stand-in. The folder's example messages, which the README shows,
// are published as written and followed into QuestDB and MySQL and out of
// the web routes, so that neither the example nor the message formats can
// go stale.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "apps/pkg/cors_tool/cors_test_util.h"
#include "apps/pkg/cors_tool/text_funcs.h"
#include "apps/server_process_test_util.h"
#include "dedure/strmap.h"
#include "goutils/yhttp/client.h"
#include "rt/time.h"
#include "testsupport/httptest/doc_stub.h"
#include "testsupport/mosquitto.h"
#include "testsupport/questdb/standin.h"
#include "testsupport/services.h"
#include "testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using apps::testutil::MakeTempDir;
using apps::testutil::ReadText;
using apps::testutil::ServerProcess;

const fs::path kExample = fs::path(ZUB_SOURCE_DIR) / "deploy/examples/cors";

// The example's messages, as the README shows them.
const char* const kMessages[] = {"enu-solution.json", "baseline-status.json",
                                 "station-status.json"};

// Replaces every `from` in `text`; answers how many there were.
int Replace(std::string& text, const std::string& from, const std::string& to) {
  int n = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++n;
  }
  return n;
}

// The statements of an SQL file: comment lines dropped, cut at each ";".
std::vector<std::string> Statements(const std::string& sql) {
  std::string text;
  size_t start = 0;
  while (start < sql.size()) {
    size_t end = sql.find('\n', start);
    if (end == std::string::npos) end = sql.size();
    const std::string line = sql.substr(start, end - start);
    if (line.rfind("--", 0) != 0) text += line + "\n";
    start = end + 1;
  }
  std::vector<std::string> out;
  start = 0;
  for (size_t semi = text.find(';'); semi != std::string::npos; semi = text.find(';', start)) {
    out.push_back(text.substr(start, semi - start));
    start = semi + 1;
  }
  return out;
}

// A JSON reply as compact UTF-8 (the server writes \u escapes).
std::string Compact(const std::string& body) {
  auto [sv, err] = wrapper::NewSVFromBufCache(body, false);
  if (err || !sv) return "not JSON: " + body;
  return sv.AsJSONBytesEx(false, false);
}

std::string Unescape(const std::string& s) {
  auto [v, err] = dedure::QueryUnescape(s);
  EXPECT_FALSE(err) << s;
  return v;
}

yhttp::Response Get(const std::string& url, const std::string& token = "") {
  static const std::shared_ptr<yhttp::Client> client = [] {
    yhttp::ClientSettings s = yhttp::DefaultClientSettings();
    s.max_redirects = 0;  // the sign-on's redirects are read, not followed
    s.timeout = 60 * rt::kSecond;
    return yhttp::Client::New(s);
  }();
  yhttp::ClientRequest req;
  req.url = url;
  if (!token.empty()) {
    // As the front end sends it: the cookie, and the header the user
    // routes read.
    req.header.Set("Cookie", "cors=" + token);
    req.header.Set("token", token);
  }
  auto [resp, err] = client->Do(req);
  EXPECT_FALSE(err) << url << ": " << err.Message();
  return resp;
}

// The message formats section of the README shows the example messages
// exactly as the files hold them (and the test below publishes the files).
TEST(CorsExample, MessagesAreTheReadmes) {
  const std::string readme = ReadText(fs::path(ZUB_SOURCE_DIR) / "README.md");
  for (const char* name : kMessages) {
    std::string msg = ReadText(kExample / "messages" / name);
    ASSERT_FALSE(msg.empty()) << name;
    EXPECT_NE(readme.find("```json\n" + msg + "```\n"), std::string::npos)
        << name << " is not shown as written in README.md";
  }
}

TEST(CorsExample, DeploymentStoresTheMessagesAndAnswersSignedOn) {
  cors_tool::testutil::TestDatasource db;
  ZUB_NEED_SERVICE(db.ok, "MariaDB");
  const std::string mqtt_url = testsupport::MqttUrl();
  ZUB_NEED_SERVICE(!mqtt_url.empty(), "Mosquitto");
  for (const std::string& sql : Statements(ReadText(kExample / "schema.sql"))) {
    if (sql.find_first_not_of(" \n") != std::string::npos) db.Exec(sql);
  }
  // The baseline's stations are registered before the start, when the web
  // service loads its station cache.
  db.Exec(
      "INSERT INTO cors_stalst (fid, fstationid, fposilng, fposilat, fposiheight, flabel) VALUES "
      "('A001000000000000', 'A001', 116.3, 39.9, 50, 'north'), "
      "('A002000000000000', 'A002', 116.6, 40.1, 60, 'north')");

  questdbtest::QuestDbStandIn qdb;
  httptest::DocStub sso;
  sso.Set("/sdk/ticket/valid", 200, R"({"code":0,"data":{"userid":"operator"}})");
  sso.Set("/userconf", 200, R"({"menus":["stations"]})");

  // The copy, with everything an operator replaces replaced. A text of the
  // example that is no longer there fails here, not later.
  const fs::path dir = MakeTempDir();
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  fs::copy(kExample, dir, fs::copy_options::recursive);
  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  std::string prefix = testsupport::UniqueName("cors");
  for (char& c : prefix) c = c == '_' ? 'x' : c;  // the VRS id follows the topic's first "_"
  const auto s = *testsupport::MySql();
  const struct {
    std::string from, to;
  } replacements[] = {
      {"127.0.0.1:8610", "127.0.0.1:" + port},
      {"tcp://127.0.0.1:1883", mqtt_url},
      {"\"clientid\": \"cors-server-1\"", "\"clientid\": \"" + prefix + "\""},
      {"\"topic\": \"cors/", "\"topic\": \"" + prefix + "/"},
      {"cors:<password>@tcp(127.0.0.1:3306)/cors?", cors_tool::testutil::Dsn(s, db.id) + "?"},
      {"127.0.0.1:9009", qdb.IlpAddr()},
      {"127.0.0.1:9000", qdb.HttpAddr()},
      {"https://sso.example.org", sso.URL("")},
      {"\"token-key\": \"\"", "\"token-key\": \"" + testsupport::UniqueName("key") + "\""},
  };
  std::vector<int> found(std::size(replacements));
  for (const auto& f : fs::directory_iterator(dir / "plugs")) {
    std::string text = ReadText(f.path());
    for (size_t i = 0; i < std::size(replacements); ++i) {
      found[i] += Replace(text, replacements[i].from, replacements[i].to);
    }
    std::ofstream(f.path(), std::ios::binary | std::ios::trunc) << text;
  }
  for (size_t i = 0; i < std::size(replacements); ++i) {
    ASSERT_GT(found[i], 0) << "no " << replacements[i].from << " in the example's plug-in files";
  }

  ServerProcess srv(dir, {});
  ASSERT_TRUE(srv.WaitForAll({"启动成功:127.0.0.1:" + port})) << srv.All();
  const std::string base = "http://127.0.0.1:" + port;

  mqtt::async_client pub(mqtt_url, prefix + "-pub", mqtt::create_options(MQTTVERSION_5), nullptr);
  pub.connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).finalize())->wait();
  const std::string station_status = ReadText(kExample / "messages/station-status.json");
  const struct {
    std::string topic, payload;
  } messages[] = {
      {prefix + "/enu/A001", ReadText(kExample / "messages/enu-solution.json")},
      {prefix + "/line/LINE_VRS01", ReadText(kExample / "messages/baseline-status.json")},
      {prefix + "/station/A001", station_status},
  };
  // A002 reports now, so that the web service finds it online.
  auto live_status = [&] {
    std::string m = station_status;
    EXPECT_EQ(Replace(m, "\"A001\"", "\"A002\""), 1);
    EXPECT_EQ(Replace(m, "1714552200", std::to_string(rt::Time::Now().UnixSec())), 1);
    return m;
  };

  // What has not arrived yet ("" once everything has). The ENU monitor
  // flushes QuestDB and writes its day rows every 30 s, the baseline monitor
  // its rows every 10 s, and the archiver stores baselines heard from in the
  // 30 s before its pass, every 30 s.
  std::string day_row;
  auto missing = [&]() -> std::string {
    bool in_questdb = false;
    for (const auto& row : qdb.Rows("cors_enu")) {
      in_questdb |= row.Str("base") == "A001" && row.Str("time") == "2024-05-01 08:30:00" &&
                    row.Str("sat_sys").find("\"GPS\"") != std::string::npos;
    }
    if (!in_questdb) return "the solution in QuestDB";
    if (db.Int("SELECT COUNT(*) FROM cors_enu_msg_m WHERE fbaseid = 'A001' AND "
               "ftime = '2024-05-01 00:00:00' AND ABS(fe_ave - 0.012) < 1e-9 AND "
               "ABS(fu_95 - 0.021) < 1e-9") != 1) {
      return "the ENU day row";
    }
    day_row = db.Str(
        "SELECT fid FROM cors_line_m WHERE fbase = 'A001' AND frove = 'A002' AND "
        "fvrsid = 'VRS01' AND ftime = '2024-05-01' AND fdata LIKE '%linestatus%'");
    if (day_row == "<none>") return "the baseline day row";
    const std::string segments = cors_tool::SMakeHashID("cors_line_d", "VRS01_A001_A002", 2, 5);
    if (db.Int("SELECT COUNT(*) FROM " + segments +
               " WHERE fid = 'VRS01_A001_A002' AND fmasterid = '" + day_row +
               "' AND fdata LIKE '%satelList%'") != 1) {
      return "the current segment row in " + segments;
    }
    const std::string real = cors_tool::SMakeHashID("cors_line_real", day_row, 2, 5);
    if (db.Int("SELECT COUNT(*) FROM " + real + " WHERE fmasterid = '" + day_row +
               "' AND fuptime = '2024-05-01 08:30:00' AND fdata LIKE '%C23%'") < 1) {
      return "the satellites in " + real;
    }
    const std::string stations = Compact(Get(base + "/plug/algs/status?type=1&json=1").Body);
    if (stations.find(R"("id":"A001","epochN":3600,"ephN":42)") == std::string::npos ||
        stations.find(R"("id":"A002")") == std::string::npos) {
      return "the station status: " + stations;
    }
    return "";
  };
  // The subscriptions are made asynchronously, and the archiver wants a
  // baseline heard from lately: the messages go out again every 3 s.
  auto next_publish = std::chrono::steady_clock::now();
  std::string still;
  srv.WaitFor(
      [&] {
        if (std::chrono::steady_clock::now() >= next_publish) {
          for (const auto& m : messages) {
            pub.publish(m.topic, m.payload.data(), m.payload.size(), 1, false)->wait();
          }
          const std::string live = live_status();
          pub.publish(prefix + "/station/A002", live.data(), live.size(), 1, false)->wait();
          next_publish += std::chrono::seconds(3);
        }
        still = missing();
        return still.empty();
      },
      std::chrono::minutes(3));
  pub.disconnect()->wait();
  ASSERT_EQ(still, "") << srv.All();

  // Signing on as a browser does: to the sign-on server's page, back to the
  // callback with a ticket, which the service checks with the sign-on server.
  yhttp::Response login = Get(base + "/api/sso/login?redirecturl=/");
  ASSERT_EQ(login.StatusCode, 307) << login.Body;
  const std::string page = sso.URL("/ui/valid?appid=cors&redirecturl=");
  const std::string location = login.Header.Get("Location");
  ASSERT_EQ(location.substr(0, page.size()), page);
  yhttp::Response signed_on = Get(Unescape(location.substr(page.size())) + "&ticket=T1");
  ASSERT_EQ(signed_on.StatusCode, 307) << signed_on.Body;
  const std::string cookie = signed_on.Header.Get("Set-Cookie");
  ASSERT_EQ(cookie.rfind("cors=", 0), 0u) << cookie;
  const std::string token = cookie.substr(5, cookie.find(';') - 5);

  // Routes over every table and setting the web service uses.
  const std::string utc_day = rt::Time::Now().In(rt::Zone::UTC()).Format("2006-01-02");
  const std::string window = "&starttime=" + dedure::QueryEscape(utc_day + " 00:00:00") +
                             "&endtime=" + dedure::QueryEscape(utc_day + " 23:59:59");
  const struct {
    std::string route, expect;
  } routes[] = {
      {"sys/user/info", R"({"code":0,"username":"operator"})"},
      {"sys/user/config", R"("data":{"menus":["stations"]})"},
      {"vrs/service/add?code=VRS01&name=VRS01&algtype=cors&state=0&vrsnum=1&nrtk=1", R"("code":0)"},
      {"vrs/service/list", R"("code":"VRS01")"},
      {"algmodule/list", R"(VRS01)"},
      {"conf/list", R"("code":0)"},
      {"xyz/log/list?page=1" + window, R"("code":0)"},
      {"baseline/detail?vrsid=VRS01&base=A001&rove=A002", R"("cprn":"C23")"},
      {"baseline/monitor?datenow=2024-05-01&sys=CGRE&vrsid=VRS01",
       R"("name":"VRS01-A001-A002-2024-05-01")"},
      {"base/enu/statistics?time=2024-05-01&ez=0&nz=0&uz=0", R"("fbaseid":"A001")"},
      {"base/enu/analysis?name=A001" + window, R"("fsite":"A001")"},
  };
  for (const auto& r : routes) {
    yhttp::Response resp = Get(base + "/api/" + r.route, token);
    EXPECT_EQ(resp.StatusCode, 200) << r.route;
    const std::string body = Compact(resp.Body);
    EXPECT_NE(body.find(r.expect), std::string::npos) << r.route << ": " << body;
  }
  // The station that reported now is online for the web service (0; -1
  // offline or without the station status plug-in).
  auto [list, perr] =
      wrapper::NewSVFromBufCache(Get(base + "/api/station/list", token).Body, false);
  ASSERT_FALSE(perr);
  std::map<std::string, int64_t> online;
  for (int64_t i = 0; list && i < list.Find("list").Length(); ++i) {
    wrapper::SuperValue row = list.Find("list").ValueByIndex(i);
    online[row.StringByName("stationid", "")] = row.AsInt64("online", 1);
  }
  EXPECT_EQ(online, (std::map<std::string, int64_t>{{"A001", -1}, {"A002", 0}}));
  // The module added above reaches the operation log (written after the
  // reply).
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return db.Int(
               "SELECT COUNT(*) FROM cors_weblogs WHERE fuserid = 'operator' AND "
               "fmsg LIKE '%vrs/service/add%'") == 1;
  }));
}

}  // namespace
