// The station register's tables (`cors_stalst`, `cors_xyzlog`) and the
// functions the station routes, the imports and the module routes share:
// required request keys, coordinate conversion and rounding, the change
// detector, connection strings, paged row readers and the module lists kept
// on stations.
//
//   auto c = webs::GetXYZBLH("2", "30.5,114.25,20");      // c.x, c.y, c.z, c.lat, ...
//   std::string cs = webs::CreateConnectString("tcpclient", "10.0.0.1", "9000", "", "", "", "", "");
//   webs::ConnParts p = webs::AnalyzeConnectString(cs);   // p.ip "10.0.0.1", p.port "9000"
//   auto [rows, total, err] = webs::getStatioDate(h, webs::kStationListSelect, "", "", "", "", 1, 20);
//
// Every value is bound as a statement parameter; the functions work inside
// the caller's transaction when it began one and return every failure.
//
// Thread safety: pure functions and functions of the caller's handle; no
// state, no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "goutils/db-utils/db_helper.h"
#include "rt/error.h"

namespace webs {

// ---- Request keys and numbers ----

// No error when every key of the comma-separated list has a non-empty text
// in the request body; else "<first missing key>不能为空".
rt::Error CheckFieldIsNan(const wrapper::SuperValue& req, std::string_view keys);

// The value every writer stores and every comparison uses: rounded to six
// decimal places (the number of its "%.6f" text).
double Round6(double v);

// A decimal number: optional sign, digits with an optional point, an
// optional exponent; anything else (blanks, "nan", "inf", hexadecimal,
// underscores) is the number parser's "invalid syntax" error.
struct FloatParse {
  double v = 0;
  rt::Error err;
};
FloatParse ParseDecimal(std::string_view text);

struct FloatsResult {
  std::vector<double> values;
  rt::Error err;  // the first part that does not parse
};
FloatsResult StringArrToFloat(const std::vector<std::string>& texts);

// ---- Coordinates ----

struct XYZBLH {
  double x = 0, y = 0, z = 0, lat = 0, lng = 0, h = 0;
  rt::Error err;
};
// Type "1": the text holds X,Y,Z (metres); type "2": latitude,longitude
// (degrees),height; the other side is converted. Not exactly three parts:
// "数据不对"; a bad part: its parse error; any other type: zeros, no error.
XYZBLH GetXYZBLH(std::string_view type, std::string_view text);

// The number of `cors_stalst` rows of the station holding exactly these six
// coordinates (rounded by Round6); -1 and the error when the query fails.
struct CountResult {
  int64_t n = -1;
  rt::Error err;
};
CountResult CheckXYZBLHIsChanged(dbutils::DBHelper& h, const std::string& station, double x,
                                 double y, double z, double lat, double lng, double height);

// Inserts one `cors_xyzlog` row (station, user, X, Y, Z rounded, now).
rt::Error InsertXYZLog(dbutils::DBHelper& h, const std::string& station, const std::string& user,
                       double x, double y, double z);

// ---- Connection strings ----

// A URL query text whose pairs are split at "&" and their first "=", key and
// value unescaped; a key's first value counts; a bad "%" escape is the error
// (with no pairs).
struct QueryMap {
  std::map<std::string, std::string, std::less<>> m;
  rt::Error err;
  std::string Get(std::string_view k) const {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  }
  bool Has(std::string_view k) const { return m.find(k) != m.end(); }
};
QueryMap ParseStrictQuery(std::string_view text);

// The URL-form text of the method's keys ("CASTER" names the caster
// method); "" for an unknown method.
std::string CreateConnectString(std::string_view method, const std::string& ip,
                                const std::string& port, const std::string& topic,
                                const std::string& user, const std::string& password,
                                const std::string& mountpoint, const std::string& gga);

struct ConnParts {
  std::string method, user, password, ip, port, mountpoint, gga, topic;
  rt::Error err;  // a bad "%" escape, or a separator the method needs is missing
};
// The parts of a stored connection string (all empty on error). The
// separator error names the method only, never the text (it holds the
// password).
ConnParts AnalyzeConnectString(std::string_view text);

// ---- Row readers ----

// A condition of bound conjuncts ("a=? AND b LIKE ?") and its arguments.
struct Where {
  std::string sql;
  rt::Args args;
  void Add(std::string_view conjunct, rt::Any arg);
};

// SELECT COUNT(*) AS total FROM table [WHERE ...]; -1 and the error on failure.
CountResult getCount(dbutils::DBHelper& h, std::string_view table, const Where& where);

struct RowsResult {
  wrapper::SuperValue rows;  // an array of row objects; empty array on error
  int64_t total = 0;
  rt::Error err;
};

// The columns of the station list reply.
extern const char kStationListSelect[];

// One page of `cors_stalst` under the filters (each only when not empty):
// station contains, state equals, label contains (bytes, case counts),
// module list contains; newest first, then by station. `select` names the
// columns and ends with "FROM cors_stalst". A page without an offset (page
// below 1, negative size, offset past int64) is past the end: the count
// and no rows.
RowsResult getStatioDate(dbutils::DBHelper& h, std::string_view select, const std::string& station,
                         const std::string& state, const std::string& label,
                         const std::string& module, int64_t page, int64_t pagesize);

// One page of `cors_xyzlog`: station contains, ftime within [start, end]
// (each bound when not empty); newest first, then by fid descending; pages
// as getStatioDate.
RowsResult getChangedXYZDate(dbutils::DBHelper& h, std::string_view select,
                             const std::string& station, const std::string& start,
                             const std::string& end, int64_t page, int64_t pagesize);

// ---- Module lists on stations ----

// The list without the whole elements equal to `code` (bytes); the others
// in order, joined by single commas.
std::string RemoveListElement(std::string_view list, std::string_view code);
// True when the comma-separated list holds `code` as a whole element.
bool ListHasElement(std::string_view list, std::string_view code);

// Removes the code from every station's module list (fuptime untouched).
rt::Error DeleteAlgModuleByModule(dbutils::DBHelper& h, const std::string& code);
// Appends the code to the module lists of the named stations.
rt::Error AddAlgModuleByStations(dbutils::DBHelper& h, const std::string& code,
                                 const std::string& stations);
// Sets `fregion` of the module's `cors_algmodule` rows.
rt::Error UpdateRegionByID(dbutils::DBHelper& h, const std::string& code, const std::string& region);
struct TextResult {
  std::string text;
  rt::Error err;
};
// The stations whose module list holds the code, joined by ","; "" for an
// empty code (no query).
TextResult GetStationsByAlgId(dbutils::DBHelper& h, const std::string& code);

}  // namespace webs
