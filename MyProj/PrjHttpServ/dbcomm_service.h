// The database resource registry: named pieces of JSON configuration (SQL
// templates with "$name$" placeholders, paging and update rules) that the
// database plug-ins register from their configuration, from resource
// documents and from files, and look up when a request names a resource.
//
// The table is process-wide: every plug-in sees every resource; each puts
// its own prefix before the names it registers and drops its entries (by
// its identifier as group) when it is reconfigured or released.
//
// Resource documents: an array of entries, or an object standing for its
// "list", else its "plugins", else its own members. An entry with a
// non-empty "id" is named prefix + id with its "conf" as configuration; an
// object member without "id" is named prefix + the member's name with the
// whole member; an array element without "id" is passed over.
//
//   prjhttpserv::RegisterDBResFromFile("plg1/", "dbres.json", 0, "plg1");
//   dbutils::SqlFill f = prjhttpserv::GetDBResSQL("plg1/stations", "$sql", args);
//   prjhttpserv::DBResClean("plg1");
//
// A configuration holds named SQL entries: a text (the SQL) or an object
// whose "sql" is the SQL. Placeholders are filled from request arguments
// (goutils/db-utils/sql_placeholder.h): each value is escaped for the place
// of its placeholder, so values never change the statement's structure.
//
// Registration keeps a copy of the configuration, made ready for shared
// reading: lookups on any thread share that copy and must not change it.
//
// Thread safety: every function may be called from any thread at any time.
#pragma once

#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"
#include "goutils/db-utils/sql_placeholder.h"
#include "goutils/yhttp/client.h"
#include "rt/error.h"
#include "rt/object.h"

namespace prjhttpserv {

// Registration kinds the database plug-ins use.
inline constexpr int kResFromFile = 0;    // read from a resource file or URL
inline constexpr int kResFromConfig = 1;  // given inline in a configuration

// One entry of the table.
class dbresRec : public rt::Object {
 public:
  dbresRec(int type, std::string group, wrapper::SuperValue conf)
      : restype(type), groupid(std::move(group)), conf(std::move(conf)) {}
  std::string TypeName() const override { return "*dbcomm.dbresRec"; }

  const int restype;
  const std::string groupid;       // the plug-in that registered it
  const wrapper::SuperValue conf;  // read only; none for an entry without one
};

// Stores a copy of the configuration under the name, replacing any entry of
// that name.
void RegisterDBResEx(std::string_view name, const wrapper::SuperValue& conf, int type,
                     std::string_view group);
// Registers the entries of an array or object; answers how many (0 for
// none or an empty list).
int RegisterDBResListEx(std::string_view prefix, const wrapper::SuperValue& entries, int type,
                        std::string_view group);

struct RegisterResult {
  int n = 0;
  rt::Error err;
};
// A resource document (see the header comment). Never fails.
RegisterResult RegisterDBResFromJson(std::string_view prefix, const wrapper::SuperValue& doc,
                                     int type, std::string_view group);
// The document of a JSON file; its read or parse error with nothing
// registered.
RegisterResult RegisterDBResFromFile(std::string_view prefix, const std::string& file, int type,
                                     std::string_view group);

// Downloads a resource document into a file with the process default HTTP
// client (yhttp::DefaultClient(); 120 s time-out). A transport failure is
// answered as it is; a 404 or 503 reply answers its status line ("404 Not
// Found") and leaves the file as it was; any other reply's body (an error
// page included) replaces the file's content, mode 0666 less the umask. The
// body is written to a new file beside it that then takes the file's name,
// so a failed write or a broken-off body leaves the old file whole.
rt::Error DownResFromServ(std::string_view url, const std::string& file);
rt::Error DownResFromServ(yhttp::Client& client, std::string_view url, const std::string& file);

// The configuration registered under the name, or the null handle.
wrapper::SuperValue GetDBRes(std::string_view name);

// The SQL of the entry of a configuration with the arguments filled in;
// empty when the configuration or the entry is missing, empty with the
// error when the fill is refused (dbutils::ErrGatedComment). Arguments:
// object members (placeholder "$<name>$", value the member's text, or an
// object member's "val") or array elements (placeholder "$<id>$", value
// "val"; elements without "id" passed over); the first argument of a name
// wins.
dbutils::SqlFill GetDBResSQLEx(const wrapper::SuperValue& conf, std::string_view entry,
                               const wrapper::SuperValue& args);
// GetDBResSQLEx on GetDBRes(name).
dbutils::SqlFill GetDBResSQL(std::string_view name, std::string_view entry,
                             const wrapper::SuperValue& args);

// Removes every entry of the group (of the type and the group).
void DBResClean(std::string_view group);
void DBResCleanEx(int type, std::string_view group);

}  // namespace prjhttpserv
