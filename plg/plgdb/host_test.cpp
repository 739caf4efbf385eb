// The database plug-ins as the shipped server runs them: created by type
// name through the host's item loader, reached through the control
// plug-in's listener (the resource route, and the status page and "do"
// action through the control API), released by the host.
#include <gtest/gtest.h>

#include "MyProj/PrjDBUtils/dao_test_fixture.h"
#include "MyProj/PrjHttpServ/dbcomm_service.h"
#include "MyProj/wrapper/super_value.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgdb/db_base.h"
#include "plg/plgdb/db_block.h"
#include "plg/plgdb/register.h"
#include "plg/plgnet/register_plgnet.h"
#include "testsupport/httptest/server.h"

namespace plgdb {
namespace {

class HostTest : public prjdbutils::testutil::DaoTest {};

// Load order matters: the control plug-in comes first because its listener carries the requests,
// then the datasource, then the "db.base" item that names it. Unloading runs the other way round,
// so the listener can still answer once the route is gone.
TEST_F(HostTest, ItemsThroughTheHostAndTheControlListener) {
  plgnet::RegisterPlgNet();
  RegisterPlgDB();
  // Registration makes the counter once per process; the fixture cleared it.
  (void)ResetDBBlockCounter(kDefaultDBBlockMax);
  const std::string u = testsupport::UniqueName("host");
  const std::string t = MakeTable("fid INT PRIMARY KEY, fname VARCHAR(32)");
  // A failed load is reported here but does not stop the test; the caller has to check the
  // returned object where it needs one.
  auto load = [](const std::string& item) {
    auto r = plgbase::PlgCheckReloadFromJSONStr(item);
    EXPECT_FALSE(r.err) << item << ": " << r.err.Message();
    return r.obj;
  };
  load(R"({"id": ")" + u + R"(-ctl", "type": "net.http.plgctrl",
           "conf": {"addr": "127.0.0.1:0", "ratelimit": "0/0", "ratelimit-per": "0/0"}})");
  // The listener is bound to port 0, so the system picks a free port; the real one is read from
  // the factory variable named after the item's id plus "-addr-port".
  auto port = utils::InvokeFactoryVarFunc(rt::Any(u + "-ctl-addr-port"), rt::Any());
  ASSERT_TRUE(port.found);
  const std::string addr = "127.0.0.1:" + port.value.AsText();

  const std::string ds = u + "-ds";
  load(R"({"id": ")" + u + R"(-ds", "type": "db.datasource",
           "conf": {"datasource": [{"id": ")" +
       ds + R"(", "connstring": ")" + prjdbutils::testutil::Dsn(server_) + R"("}]}})");
  rt::ObjectPtr obj = load(R"({"id": ")" + u + R"(-db", "type": "db.base",
           "conf": {"default-datasource": ")" +
                           ds + R"(", "api-prefix": "/)" + u + R"(/",
                    "dbres": {"add": {"$exec": "insert into )" +
                           t + R"x( values ($id$, '$name$')",
                                      "$sql": "delete from )x" +
                           t + R"x( where fname = '$name$'"}}}})x");
  // This reference keeps the object alive after the host lets go of it, so its release state can
  // be asked at the end.
  auto base = std::dynamic_pointer_cast<PlgDBBase>(obj);
  ASSERT_TRUE(base);

  const std::string body = R"({"args": {"id": 1, "name": "host"}})";
  // One connection serves the requests in turn, so each response must be read before the next is
  // sent, and each Content-Length must match its body or the next request would be misread.
  httptest::RawConn c(addr);
  c.Send("POST /" + u + "/add/exec HTTP/1.1\r\nHost: " + addr +
         "\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  httptest::RawResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"upcnt":1,"code":0})");
  EXPECT_EQ(Str("SELECT fname FROM " + t), "host");

  // The status page and the "do" action through the control API.
  auto send = [&c, &addr](const std::string& method, const std::string& path,
                          const std::string& body) {
    c.Send(method + " " + path + " HTTP/1.1\r\nHost: " + addr +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    return c.ReadResponse();
  };
  r = send("GET", "/plug/" + u + "-db/status?type=1", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("max:32, block cnt:")) << r.body;
  // The item's default datasource does not stand in for the missing parameter here: the action
  // refuses.
  r = send("POST", "/plug/do?id=" + u + "-db&exec_resid=add", R"({"args": {"name": "host"}})");
  wrapper::SuperValue refused = wrapper::NewSVObjectFromString(r.body);
  EXPECT_EQ(refused.IntByName("errcode", 0), 503) << r.body;
  EXPECT_EQ(refused.StringByName("msg", ""), "请指定datasource");
  // The same resource now runs its "$sql" text, the delete, where the route ran "$exec". One
  // affected row also shows that the refused call above had left the row in place.
  r = send("POST", "/plug/" + u + "-db/do?datasource=" + ds + "&exec_resid=add",
           R"({"args": {"name": "host"}})");
  EXPECT_EQ(r.body, R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + t), 0);

  // Loading type "NONE" under an existing id removes that item: the object is released, its
  // resource can no longer be found and its route answers 404.
  load(R"({"id": ")" + u + R"(-db", "type": "NONE"})");
  EXPECT_TRUE(base->IsRelease());
  EXPECT_FALSE(prjhttpserv::GetDBRes("add"));
  c.Send("POST /" + u + "/add/exec HTTP/1.1\r\nHost: " + addr + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().status, 404);

  load(R"({"id": ")" + u + R"(-ds", "type": "NONE"})");
  EXPECT_TRUE(dbutils::getDatasourceConfig(ds).has_value());  // datasources stay
  // Unloading the datasource item leaves its configuration registered, so the test removes it by
  // hand.
  dbutils::RemoveDatasource(ds);
  load(R"({"id": ")" + u + R"(-ctl", "type": "NONE"})");
}

}  // namespace
}  // namespace plgdb
