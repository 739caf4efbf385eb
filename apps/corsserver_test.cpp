// The shipped server under hostile configuration: odd files where the
// identity file, log configuration, plug-in files and list file are looked
// for, out-of-range flags, and secrets in configurations that fail. Each case
// runs the real binary in a temporary directory and waits for the log lines
// that show how start-up dealt with it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "apps/server_process_test_util.h"
#include "testsupport/httptest/server.h"

namespace {

namespace fs = std::filesystem;
using apps::testutil::MakeTempDir;
using apps::testutil::ReadText;
using apps::testutil::ServerProcess;

class CorsServerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories(Path(name).parent_path());
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  void Fifo(const std::string& name) const {
    fs::create_directories(Path(name).parent_path());
    ASSERT_EQ(::mkfifo(Path(name).c_str(), 0644), 0);
  }

  // The port the control plug-in `id` (caption "插件框架控制") listens on,
  // once it does; empty when it never does.
  static std::string ListenPort(ServerProcess& srv, const std::string& id) {
    const std::regex listening("\\[插件框架控制\\]启动成功:127\\.0\\.0\\.1:([0-9]+), " + id +
                               "-addr-port");
    std::smatch m;
    std::string all;
    if (!srv.WaitFor([&] {
          all = srv.All();
          return std::regex_search(all, m, listening);
        })) {
      return {};
    }
    return m[1].str();
  }
  static httptest::RawResponse Get(const std::string& port, const std::string& path) {
    httptest::RawConn c("127.0.0.1:" + port);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
    return c.ReadResponse();
  }

  static httptest::RawResponse Post(const std::string& port, const std::string& path,
                                    const std::string& type, const std::string& body) {
    httptest::RawConn c("127.0.0.1:" + port);
    c.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.ReadResponse();
  }

  fs::path dir_;
};

// An identity file that is a directory, a FIFO or a device is neither read
// nor written: start-up says so and goes on with a new identity.
TEST_F(CorsServerTest, IdentityFileThatIsNotARegularFile) {
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"a-dir", [&] { fs::create_directory(Path("a-dir")); }},
      {"a-fifo", [&] { Fifo("a-fifo"); }},
      {"/dev/zero", [] {}},
  };
  for (const auto& c : cases) {
    c.make();
    ServerProcess srv(dir_, {"-uuidfile=" + c.name});
    const std::regex id_line("appuuid:[0-9A-F]{6}\n");
    ASSERT_TRUE(srv.WaitFor([&] { return std::regex_search(srv.Err(), id_line); }))
        << c.name << "\n" << srv.All();
    EXPECT_TRUE(srv.Alive()) << c.name;
    const std::string err = srv.Err();
    EXPECT_NE(err.find("uuid file " + c.name + " is not a regular file, not read or written\n"),
              std::string::npos)
        << c.name << "\n" << err;
  }
}

// A log.xml that is not a regular file is reported and the console kept.
TEST_F(CorsServerTest, LogConfigurationThatIsNotARegularFile) {
  for (const bool fifo : {false, true}) {
    if (fifo) {
      Fifo("log.xml");
    } else {
      fs::create_directory(Path("log.xml"));
    }
    ServerProcess srv(dir_, {});
    ASSERT_TRUE(srv.WaitForAll({"DefaultWorkers正常触发"})) << fifo << "\n" << srv.All();
    EXPECT_NE(srv.Err().find("LoadConfiguration: Error: Could not read \"./log.xml\""),
              std::string::npos)
        << srv.Err();
    EXPECT_NE(srv.Out().find("DefaultWorkers正常触发"), std::string::npos);  // on the console
    fs::remove(Path("log.xml"));
  }
}

// Entries of "plugs" that are not regular files are skipped with a warning
// naming them, and the other files still load.
TEST_F(CorsServerTest, PlugsEntriesThatAreNotRegularFiles) {
  Fifo("plugs/f.json");
  fs::create_directories(Path("plugs"));
  fs::create_symlink("/dev/zero", Path("plugs/zero.json"));
  fs::create_directory(Path("plugs/sub.json"));
  Write("plugs/good.json", R"({"id":"g","type":"no.such.type","conf":{}})");
  ServerProcess srv(dir_, {});
  ASSERT_TRUE(srv.WaitForAll({"加载[plugs/f.json]配置异常:read plugs/f.json: not a regular file",
                              "加载[plugs/zero.json]配置异常:read plugs/zero.json: not a regular file",
                              "加载[plugs/sub.json]配置异常:read plugs/sub.json: is a directory",
                              "加载插件:0, 文件:plugs/good.json"}))
      << srv.All();
  EXPECT_TRUE(srv.Alive());
}

// A list file that is not a regular file is refused with an error naming it.
TEST_F(CorsServerTest, ListFileThatIsNotARegularFile) {
  Fifo("list.json");
  struct Case {
    std::vector<std::string> args;
    std::string file;
  } cases[] = {{{"list.json"}, "list.json"}, {{"-config-file=/dev/zero"}, "/dev/zero"}};
  for (const auto& c : cases) {
    ServerProcess srv(dir_, c.args);
    ASSERT_TRUE(srv.WaitForAll({"列表文件[" + c.file + "]不是普通文件"})) << c.file << "\n"
                                                                       << srv.All();
    EXPECT_TRUE(srv.Alive());
  }
}

// Flags that would stop DefaultWorkers (and with it the console) are refused
// with the value given; the server keeps logging.
TEST_F(CorsServerTest, OutOfRangeWorkerFlagsAreRefused) {
  struct Case {
    std::string flag, refusal;
  } cases[] = {
      {"-worktype=7", "worktype:7 无效(只能是0、1或2),使用默认值:2\n"},
      {"-work-n=2147483648", "work-n:2147483648 超出范围,已忽略\n"},
      {"-work-n=9223372036854775807", "work-n:9223372036854775807 超出范围,已忽略\n"},
  };
  for (const auto& c : cases) {
    ServerProcess srv(dir_, {c.flag});
    // Refused on standard error; the console (standard output) goes on,
    // with the default work type.
    ASSERT_TRUE(srv.WaitFor([&] {
      const std::string out = srv.Out();
      return srv.Err().find(c.refusal) != std::string::npos &&
             out.find("DefaultWorkers正常触发") != std::string::npos &&
             out.find("] worktype:2 (") != std::string::npos;
    })) << c.flag << "\n" << srv.All();
  }
}

// Passwords in plug-in files that fail reach no log line: neither an item
// nested in an array nor the context of a parse error.
TEST_F(CorsServerTest, SecretsOfFailingPlugFilesAreMasked) {
  Write("plugs/nested.json", R"([[{"id":"n","type":"t","conf":{"pass":"NESTEDSECRET"}}]])");
  Write("plugs/broken.json", R"({"id":"b","type":"t","conf":{"pass" "BROKENSECRET"}})");
  ServerProcess srv(dir_, {});
  ASSERT_TRUE(srv.WaitForAll({"忽略,没有指定id", "加载插件:0, 文件:plugs/nested.json",
                              "加载[plugs/broken.json]配置异常:"}))
      << srv.All();
  const std::string all = srv.All();
  EXPECT_EQ(all.find("NESTEDSECRET"), std::string::npos) << all;
  EXPECT_EQ(all.find("BROKENSECRET"), std::string::npos) << all;
  EXPECT_NE(all.find(R"(配置[[{"id":"n","type":"t","conf":"****"}]]忽略)"), std::string::npos)
      << all;
  EXPECT_NE(all.find("加载[plugs/broken.json]配置异常:解析在数据****(位置35)处发生错误："),
            std::string::npos)
      << all;
}

// The host's own plug-in types are registered in the shipped server.
TEST_F(CorsServerTest, HostPlugTypesLoad) {
  Write("plugs/host.json", R"([{"id":"h","type":"plg.hello","conf":{}},
    {"id":"f","type":"plg.fileloader","conf":{}},
    {"id":"ri","type":"plg.request.impl.ex","conf":{}},
    {"id":"rf","type":"plg.request.from.ex","conf":{}},
    {"id":"b","type":"plgs.subpubnode","conf":{}}])");
  ServerProcess srv(dir_, {});
  ASSERT_TRUE(srv.WaitForAll({"加载插件:5, 文件:plugs/host.json"})) << srv.All();
}

// The monitoring and web service plug-in types are registered in the
// shipped server.
TEST_F(CorsServerTest, MonitoringPlugTypesLoad) {
  Write("plugs/cors.json", R"([{"id":"algs","type":"plgs.algs.station","conf":{}},
    {"id":"region","type":"plgs.jix.region","conf":{}},
    {"id":"algconf","type":"plgs.algs.config.loader","conf":{}},
    {"id":"modules","type":"plgs.modules.loader","conf":{}},
    {"id":"line","type":"cors.line","conf":{"confs":{}}},
    {"id":"line-real","type":"cors.line.real","conf":{}},
    {"id":"webs","type":"plgs.zol.cors.webs","conf":{"api-prefix":"/api"}}])");
  ServerProcess srv(dir_, {});
  ASSERT_TRUE(srv.WaitForAll({"加载插件:7, 文件:plugs/cors.json"})) << srv.All();
}

// The Redis plug-in types are registered in the shipped server (none is
// given an address: nothing is contacted).
TEST_F(CorsServerTest, RedisPlugTypesLoad) {
  Write("plugs/redis.json", R"([{"id":"rex","type":"yredis.ex","conf":{}},
    {"id":"rpub","type":"yredis.pub","conf":{}},
    {"id":"rsub","type":"yredis.sub","conf":{}},
    {"id":"rtest","type":"yredis.test","conf":{}}])");
  ServerProcess srv(dir_, {});
  ASSERT_TRUE(srv.WaitForAll({"加载插件:4, 文件:plugs/redis.json"})) << srv.All();
}

// The shipped log.xml writes each record to its file at once, so an idle
// server's log file is not left empty.
TEST_F(CorsServerTest, ShippedLogXmlWritesRecordsAtOnce) {
  fs::copy_file(fs::path(ZUB_SOURCE_DIR) / "deploy/log.xml", Path("log.xml"));
  ServerProcess srv(dir_, {});
  ASSERT_TRUE(srv.WaitFor([&] {
    return ReadText(Path("log/app-STATE.log")).find("DefaultWorkers正常触发") != std::string::npos;
  })) << srv.All();
}

// A list file as sole argument: its plug-ins are loaded at start-up, and an
// edit of the file is followed (about every 20 s).
TEST_F(CorsServerTest, SoleListFileIsFollowed) {
  Write("list.json", R"([{"id":"h1","type":"plg.hello","conf":{}}])");
  ServerProcess srv(dir_, {"list.json"});
  ASSERT_TRUE(srv.WaitForAll({"配置有效插件:1, 加载更新插件:1, 关闭插件:0"})) << srv.All();
  Write("list.json", R"([{"id":"h2","type":"plg.hello","conf":{}}])");
  ASSERT_TRUE(srv.WaitForAll({"配置有效插件:1, 加载更新插件:1, 关闭插件:1"})) << srv.All();
  EXPECT_TRUE(srv.Alive());
}

// The shipped control plug-in item (deploy/plugs/ctrl.json, moved to a port
// the system chooses) listens and serves the shipped web root; -cmd-addr
// brings the start-up's own control plug-in beside it.
TEST_F(CorsServerTest, ShippedControlPlugInAnswers) {
  fs::copy(fs::path(ZUB_SOURCE_DIR) / "deploy/www", Path("www"), fs::copy_options::recursive);
  std::string item = ReadText(fs::path(ZUB_SOURCE_DIR) / "deploy/plugs/ctrl.json");
  const size_t at = item.find("127.0.0.1:8610");
  ASSERT_NE(at, std::string::npos) << item;
  item.replace(at, 14, "127.0.0.1:0");
  Write("plugs/ctrl.json", item);
  ServerProcess srv(dir_, {"-cmd-addr=127.0.0.1:0"});
  const std::regex shipped(
      "\\[插件框架控制\\]启动成功:127\\.0\\.0\\.1:([0-9]+), ctrl-local-addr-port");
  const std::regex startup("启动成功:127\\.0\\.0\\.1:([0-9]+), net\\.http\\.plgctrl-addr-port");
  std::smatch m1, m2;
  std::string all;
  ASSERT_TRUE(srv.WaitFor([&] {
    all = srv.All();
    return std::regex_search(all, m1, shipped) && std::regex_search(all, m2, startup);
  })) << srv.All();
  httptest::RawConn page("127.0.0.1:" + m1[1].str());
  page.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = page.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("The CORS platform server is running."), std::string::npos) << r.body;
  EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
  httptest::RawConn other("127.0.0.1:" + m2[1].str());
  other.Send("GET /no/such/route HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.ReadResponse().status, 404);
}

// Plug-ins whose routes come before the control plug-in (the files are
// taken in byte order of their names, the control plug-in's last) publish
// them when it makes the route table; an API withdrawn by an empty
// "api-prefix" stays withdrawn.
TEST_F(CorsServerTest, RoutesOfPlugInsLoadedBeforeTheControlPlugInAnswer) {
  Write("pub/x.txt", "served");
  Write("plugs/a-webs.json",
        R"([{"id":"webs","type":"plgs.zol.cors.webs","conf":{"api-prefix":"/api"}},
      {"id":"off","type":"plgs.zol.cors.webs","conf":{"api-prefix":"/off"}},
      {"id":"off","type":"plgs.zol.cors.webs","conf":{"api-prefix":""}}])");
  Write("plugs/b-db.json", R"({"id":"db","type":"db.base","conf":{"api-prefix":"/dbapi/"}})");
  Write("plugs/b-files.json",
        R"({"id":"files","type":"net.http.filesvr","conf":{"pattern":"/files/","path":"pub"}})");
  Write("plugs/ctrl.json", R"({"id":"ctrl","type":"net.http.plgctrl",
      "conf":{"caption":"插件框架控制","addr":"127.0.0.1:0"}})");
  ServerProcess srv(dir_, {});
  const std::string port = ListenPort(srv, "ctrl");
  ASSERT_FALSE(port.empty()) << srv.All();
  EXPECT_NE(srv.All().find("路由表未建立, 接口等待http插件启用后发布:/api/"), std::string::npos);
  struct Case {
    std::string path;
    int status;
    std::string body;  // a part of it
  } cases[] = {
      {"/api/station/list", 200, R"("code")"},
      {"/dbapi/sys/res/reload", 200, R"("code")"},
      {"/files/x.txt", 200, "served"},
      {"/off/station/list", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = Get(port, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.path << ": " << r.body;
  }
}

// One file listing the web service before the control plug-in.
TEST_F(CorsServerTest, WebServiceListedBeforeTheControlPlugInAnswers) {
  Write("plugs/all.json",
        R"([{"id":"webs","type":"plgs.zol.cors.webs","conf":{"api-prefix":"/api"}},
      {"id":"ctrl","type":"net.http.plgctrl","conf":{"caption":"插件框架控制","addr":"127.0.0.1:0"}}])");
  ServerProcess srv(dir_, {});
  const std::string port = ListenPort(srv, "ctrl");
  ASSERT_FALSE(port.empty()) << srv.All();
  auto r = Get(port, "/api/station/list");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("code")"), std::string::npos) << r.body;
}

}  // namespace

namespace {

// What operators post to "/sys/cmd" by mistake is answered as a failure: a
// type one letter short leaves the running web service answering, a
// configuration that faults is a configuration error in the reply and the
// change list, and a form-encoded body is refused.
TEST_F(CorsServerTest, SysCmdAnswersFailuresAndKeepsTheRunningPlugIn) {
  Write("plugs/all.json",
        R"([{"id":"webs","type":"plgs.zol.cors.webs","conf":{"api-prefix":"/api"}},
      {"id":"ctrl","type":"net.http.plgctrl","conf":{"caption":"插件框架控制","addr":"127.0.0.1:0"}}])");
  ServerProcess srv(dir_, {});
  const std::string port = ListenPort(srv, "ctrl");
  ASSERT_FALSE(port.empty()) << srv.All();
  ASSERT_EQ(Get(port, "/api/station/list").status, 200);

  auto typo =
      Post(port, "/sys/cmd", "application/json", R"({"id":"webs","type":"plgs.zol.cors.web"})");
  EXPECT_NE(typo.body.find(R"("code":-1,"errcode":0,"msg":"[plgs.zol.cors.web])"),
            std::string::npos)
      << typo.body;
  EXPECT_EQ(Get(port, "/api/station/list").status, 200);

  auto fault =
      Post(port, "/sys/cmd", "application/json", R"({"id":"enu","type":"cors.enu","conf":{}})");
  EXPECT_NE(fault.body.find(R"("code":-1,"errcode":503,"msg":")"), std::string::npos) << fault.body;
  auto changed = Get(port, "/plug/changed?json=1&searchval=enu");
  EXPECT_NE(changed.body.find(R"("err")"), std::string::npos) << changed.body;

  auto form = Post(port, "/sys/cmd", "application/x-www-form-urlencoded",
                   R"({"id":"h","type":"plg.hello"})");
  EXPECT_NE(form.body.find(R"("code":-1,"errcode":503)"), std::string::npos) << form.body;
  EXPECT_EQ(Post(port, "/sys/cmd", "application/json", R"({"id":"h","type":"plg.hello"})").body,
            "");
}

}  // namespace
