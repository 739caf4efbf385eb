/*
 * Loads datasource lists through the plug-in and reads the outcome back from the library's
 * registry, which is shared by the process. The first test is one sequence in which later steps
 * rely on what earlier ones left registered. The second uses a captured logger to check what a
 * failed parse reports.
 */
#include "plg/plgdb/datasource_plg.h"

#include <gtest/gtest.h>

#include "dedure/factory/factory.h"
#include "goutils/db-utils/db_config.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgdb/plgdb_test_util.h"
#include "plg/plgdb/register.h"
#include "testsupport/services.h"

namespace plgdb {
namespace {

std::string ConnOf(const std::string& id) {
  auto c = dbutils::getDatasourceConfig(id);
  return c ? c->connstring : "<none>";
}

TEST(PlgDataSourceMgr, ListsAsArrayObjectOrText) {
  RegisterPlgDB();
  auto [obj, err] = factory::CreateInstance("db.datasource", {std::string("ds-plg")});
  ASSERT_FALSE(err);
  auto plg = std::dynamic_pointer_cast<PlgDataSourceMgr>(obj);
  ASSERT_TRUE(plg);
  EXPECT_EQ(plg->GetPlugID(), "ds-plg");

  const std::string a = testsupport::UniqueName("ds");
  const std::string b = testsupport::UniqueName("ds");
  const std::string var = testsupport::UniqueName("dsnvar");
  utils::RegisterFactoryVar(var, "u:p@tcp(10.0.0.1:3306)/x");
  const std::string list = R"([{"id": ")" + a + R"(", "connstring": "$$)" + var +
                           R"($$"}, {"id": ")" + b + R"(", "connstring": "$$nosuchvar_zz$$"}])";
  // The list as an array, and as a text holding it: the same datasources.
  ASSERT_FALSE(plg->ReloadConf(testutil::Json(R"({"datasource": )" + list + "}")));
  EXPECT_EQ(ConnOf(a), "u:p@tcp(10.0.0.1:3306)/x");
  // The name was not registered as a variable, so the text stays, including its "$$" marks.
  EXPECT_EQ(ConnOf(b), "$$nosuchvar_zz$$");
  // Both are removed so that the next load has to register them again; otherwise its checks would
  // pass on leftovers.
  dbutils::RemoveDatasource(a);
  dbutils::RemoveDatasource(b);

  wrapper::SuperValue text_conf = wrapper::NewSVObjectCache(false);
  // The list is parsed as member "l" of an object and written out again, which gives the array as
  // JSON text.
  text_conf.SetKeyValue(
      "datasource", testutil::Json(R"({"l": )" + list + "}").ValueByName("l").AsJSONBytes(true));
  // Makes sure that the member really is a text, so that the reload takes the text path.
  ASSERT_TRUE(text_conf.ValueByName("datasource").IsString());
  ASSERT_FALSE(plg->ReloadConf(text_conf));
  EXPECT_EQ(ConnOf(a), "u:p@tcp(10.0.0.1:3306)/x");
  EXPECT_EQ(ConnOf(b), "$$nosuchvar_zz$$");

  // An object of items; a list that leaves one out keeps it; an empty
  // connection text removes it.
  ASSERT_FALSE(plg->ReloadConf(testutil::Json(R"({"datasource": {"x": {"id": ")" + a +
                                              R"(", "connstring": "u:p@tcp(h:1)/y"}}})")));
  // The item's "id" names the datasource, not its member key "x", and the new connection text
  // replaces the old one.
  EXPECT_EQ(ConnOf(a), "u:p@tcp(h:1)/y");
  EXPECT_EQ(ConnOf(b), "$$nosuchvar_zz$$");
  ASSERT_FALSE(plg->ReloadConf(
      testutil::Json(R"({"datasource": [{"id": ")" + b + R"(", "connstring": ""}]})")));
  EXPECT_EQ(ConnOf(b), "<none>");

  // Release leaves the datasources.
  EXPECT_FALSE(plg->Close());
  EXPECT_TRUE(plg->IsRelease());
  EXPECT_EQ(ConnOf(a), "u:p@tcp(h:1)/y");
  // Closing left it registered, so the test has to remove it itself.
  dbutils::RemoveDatasource(a);

  // Creators without a text first argument give an empty identifier.
  EXPECT_EQ(
      std::dynamic_pointer_cast<PlgDataSourceMgr>(CreatePlgDBDataSourceFunc({}).obj)->GetPlugID(),
      "");
  // An integer argument is not turned into the text "5"; it counts as no identifier.
  EXPECT_EQ(std::dynamic_pointer_cast<PlgDataSourceMgr>(CreatePlgDBDataSourceFunc({int64_t{5}}).obj)
                ->GetPlugID(),
            "");
}

TEST(PlgDataSourceMgr, UnparsableTextWarnsWithoutTheText) {
  testutil::LoggerScope logs;
  PlgDataSourceMgr plg("ds-bad");
  const std::string id = testsupport::UniqueName("ds");
  wrapper::SuperValue conf = wrapper::NewSVObjectCache(false);
  // The first item is complete and the stray word after it breaks the array, so this also shows
  // that a list is loaded whole or not at all.
  conf.SetKeyValue("datasource",
                   R"([{"id": ")" + id + R"(", "connstring": "root:S3cret!@tcp(h:1)/x"} oops])");
  EXPECT_FALSE(plg.ReloadConf(conf));
  EXPECT_EQ(ConnOf(id), "<none>");
  const auto lines = logs.logger->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The line must begin with the plug-in's identifier, which the logger received as the type.
  EXPECT_EQ(lines[0].rfind("ds-bad|解析数据源异常:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("byte:"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("S3cret"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("oops"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace plgdb
