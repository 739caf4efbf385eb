/*
 * Does the SQL and text work for station rows (cors_stalst), their coordinate log (cors_xyzlog)
 * and module regions (cors_algmodule), and converts connection settings to and from one
 * URL-encoded string. The list queries collect their filters in a Where, and ReadPage runs the
 * count and the page read with the same conditions and arguments. A station keeps its module codes
 * as a comma-separated list in one column, so lookups by module narrow the rows in SQL and then
 * compare whole elements in C++. Coordinates pass through Round6 both when logged and when
 * compared. Nothing is kept between calls; errors travel in the results, and the first one ends a
 * loop over rows.
 */
#include "apps/pkg/webs/station_records.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "apps/pkg/cors_tool/fetch.h"
#include "dedure/strmap.h"
#include "dedure/timeconv.h"
#include "goutils/gis/geodesy.h"
#include "goutils/utils/paging.h"
#include "rt/fmt.h"
#include "rt/num.h"

namespace webs {

namespace {

// Keeps empty pieces: "a,,b" gives three, "a," gives two and "" gives one empty piece. The result
// therefore has at least one element, and callers can judge the form of a text by the count.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Text after the last `sep` (all of it when there is none).
std::string AfterLast(std::string_view s, char sep) {
  size_t i = s.rfind(sep);
  return std::string(i == std::string_view::npos ? s : s.substr(i + 1));
}

// Starts from a fresh record, so parts read before the failure are not handed out along with the
// error.
ConnParts ConnError(rt::Error err) {
  ConnParts p;
  p.err = std::move(err);
  return p;
}

// The message names only the connection type, not the string itself, which may hold a password.
rt::Error SeparatorError(std::string_view method) {
  return rt::Errorf("非法的连接字符串[%s]", std::string(method));
}

// The second column settles the order of rows with equal times; without it the database may order
// them differently from one page query to the next, and a row could appear twice or not at all.
constexpr char kStalstOrder[] = " ORDER BY fcreatetime DESC, fstationid ASC";
constexpr char kXYZLogOrder[] = " ORDER BY ftime DESC, fid DESC";

// The count is made on `table`, while the rows come from `select`, which brings its own FROM; both
// must name the same table and know the columns used in `where`. `select` must end before any
// WHERE, as the conditions, order and limit are appended to it.
RowsResult ReadPage(dbutils::DBHelper& h, std::string_view table, std::string_view select,
                    const Where& where, std::string_view order, int64_t page, int64_t pagesize) {
  RowsResult out;
  // Set first, so that the error and past-the-end returns also carry an empty array instead of a
  // null value.
  out.rows = wrapper::NewSVArrayCache(false);
  auto [total, cerr] = getCount(h, table, where);
  if (cerr) {
    out.err = cerr;
    return out;
  }
  // A page that has no offset (below 1, a negative size, past int64) is
  // past the end: counted, no rows.
  const std::optional<int64_t> offset = utils::PageOffset(page, pagesize);
  if (!offset) {
    out.total = total;
    return out;
  }
  std::string sql(select);
  if (!where.sql.empty()) sql += " WHERE " + where.sql;
  sql += order;
  // MySQL takes the offset first and the row count second: page 3 with 20 rows a page gives "LIMIT
  // 40, 20". Both are integers, so formatting them into the text is enough.
  sql += rt::Sprintf(" LIMIT %d, %d", *offset, pagesize);
  auto [rows, err] = cors_tool::sqlGetList(h, sql, where.args);
  if (err) {
    out.err = err;
    return out;
  }
  out.rows = rows;
  out.total = total;
  return out;
}

// The candidates of a module code: rows whose list holds its bytes
// somewhere (the exact element test follows in C++).
constexpr char kModuleCandidates[] =
    "SELECT fid, fstationid, falgmodulelabel FROM cors_stalst "
    "WHERE INSTR(CAST(falgmodulelabel AS BINARY), CAST(? AS BINARY)) > 0";

}  // namespace

// Splits at "&" and then at the first "=": "a=1&&b&c=x=y" gives a="1", b="" and c="x=y". One bad
// escape makes the whole text fail with an empty map, so no caller works on half a query.
QueryMap ParseStrictQuery(std::string_view text) {
  QueryMap out;
  for (const std::string& piece : SplitAll(text, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Without a "=", eq is npos and substr takes the whole piece as the key; its value stays
    // empty.
    auto [key, kerr] = dedure::QueryUnescape(std::string_view(piece).substr(0, eq));
    if (kerr) return {{}, kerr};
    std::string value;
    if (eq != std::string::npos) {
      auto [v, verr] = dedure::QueryUnescape(std::string_view(piece).substr(eq + 1));
      if (verr) return {{}, verr};
      value = std::move(v);
    }
    // emplace leaves an existing key alone, so the first of several equal names counts.
    out.m.emplace(std::move(key), std::move(value));
  }
  return out;
}

// Tests for empty text, not for numbers: `keys` is a comma-separated list, and the first field
// that is absent or empty is named in the error. A null request fails on the first key.
rt::Error CheckFieldIsNan(const wrapper::SuperValue& req, std::string_view keys) {
  for (const std::string& key : SplitAll(keys, ',')) {
    if (!req || req.StringByName(key, "").empty()) return rt::Errorf("%s不能为空", key);
  }
  return {};
}

// Rounds through decimal text, so 1.23456789 becomes the double nearest to 1.234568, the same for
// each caller. The largest double needs 309 digits before the point, which fits the buffer with
// sign, point and decimals.
double Round6(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return std::strtod(buf, nullptr);
}

FloatParse ParseDecimal(std::string_view text) {
  // The digits, point, sign and exponent of a decimal number only; the
  // parser takes care of their order.
  bool plain = !text.empty();
  // Refuses "nan", "inf", hexadecimal forms and blanks before the parser sees them; "1e5" and
  // "-.5" pass this step.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) {
      plain = false;
      break;
    }
  }
  if (!plain) return {0, rt::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", std::string(text))};
  auto [v, err] = rt::ParseFloat(text, 64);
  return {v, err};
}

FloatsResult StringArrToFloat(const std::vector<std::string>& texts) {
  FloatsResult out;
  for (const std::string& t : texts) {
    FloatParse p = ParseDecimal(t);
    // One bad text drops the numbers read so far, so a result without an error has one value for
    // each text.
    if (p.err) return {{}, p.err};
    out.values.push_back(p.v);
  }
  return out;
}

// Fills both coordinate forms from three numbers: type "1" takes x,y,z and computes latitude,
// longitude and height, type "2" does the reverse. Any other type returns without an error and
// with the coordinates left at their initial values.
XYZBLH GetXYZBLH(std::string_view type, std::string_view text) {
  XYZBLH out;
  std::vector<std::string> parts = SplitAll(text, ',');
  // Exactly three pieces are required; "1,2,3," has four because the trailing comma adds an empty
  // one.
  if (parts.size() != 3) {
    out.err = rt::Error::New("数据不对");
    return out;
  }
  auto [v, err] = StringArrToFloat(parts);
  if (err) {
    out.err = err;
    return out;
  }
  if (type == "1") {
    out.x = v[0], out.y = v[1], out.z = v[2];
    gis::Geodetic g = gis::EcefXyz2PosiLatLngH(v[0], v[1], v[2]);
    out.lat = g.lat, out.lng = g.lng, out.h = g.height;
  } else if (type == "2") {
    out.lat = v[0], out.lng = v[1], out.h = v[2];
    gis::Ecef e = gis::PosiLatLngH2EcefXyz(v[0], v[1], v[2]);
    out.x = e.x, out.y = e.y, out.z = e.z;
  }
  return out;
}

// Answers a count, not a yes or no: above 0 means the station is stored with exactly these six
// values, 0 means that they differ or the station does not exist, and -1 comes with an error. The
// equality relies on the stored values having the same six-decimal rounding.
CountResult CheckXYZBLHIsChanged(dbutils::DBHelper& h, const std::string& station, double x,
                                 double y, double z, double lat, double lng, double height) {
  auto [n, err] = h.GetFirstValAsInt64(
      "SELECT COUNT(*) FROM cors_stalst WHERE fstationid=? AND fposix=? AND fposiy=? AND "
      "fposiz=? AND fposilat=? AND fposilng=? AND fposiheight=?",
      -1,
      {station, Round6(x), Round6(y), Round6(z), Round6(lat), Round6(lng), Round6(height)});
  if (err) return {-1, err};
  return {n, {}};
}

rt::Error InsertXYZLog(dbutils::DBHelper& h, const std::string& station, const std::string& user,
                       double x, double y, double z) {
  // The time comes from this process's clock, not the database's; getChangedXYZDate filters and
  // sorts by this column.
  auto [n, err] = h.ExecuteEx(
      "INSERT INTO cors_xyzlog (fstationid, fuserid, fx, fy, fz, ftime) VALUES (?,?,?,?,?,?)",
      {station, user, Round6(x), Round6(y), Round6(z), dedure::NowString()});
  return err;
}

// The counterpart of AnalyzeConnectString, which reads the same keys back. For example,
// "tcpclient" with host h1 and port 9000 sets conntype=tcpclient, addr=h1:9000 and maxonline=1. An
// unknown method gives "". "CASTER" is stored as "caster.ntripserv", so that is the name read
// back.
std::string CreateConnectString(std::string_view method, const std::string& ip,
                                const std::string& port, const std::string& topic,
                                const std::string& user, const std::string& password,
                                const std::string& mountpoint, const std::string& gga) {
  dedure::StrMap m;
  if (method == "tcpclient") {
    m.Set("conntype", "tcpclient");
    m.Set("addr", ip + ":" + port);
    m.Set("maxonline", "1");
  } else if (method == "tcpserver") {
    m.Set("conntype", "tcpserver");
    m.Set("addr", ":" + port);
    m.Set("maxonline", "0");
  } else if (method == "caster.ntripserv" || method == "CASTER") {
    m.Set("conntype", "caster.ntripserv");
    m.Set("connstr", ":" + port);
    m.Set("auth", password);
    m.Set("mountpoint", mountpoint);
  } else if (method == "ntripcli") {
    m.Set("conntype", "ntripcli");
    // Both slashes are written even when gga is empty, and the reader depends on this: it wants
    // three pieces after the "@".
    m.Set("connstr", rt::Sprintf("%s:%s@%s:%s/%s/%s", user, password, ip, port, mountpoint, gga));
  } else if (method == "mqtt" || method == "redis") {
    m.Set("conntype", std::string(method));
    m.Set("connstr", ip + ":" + port);
    m.Set("user", user);
    m.Set("pass", password);
    m.Set("topic", topic);
  } else {
    return "";
  }
  return m.URLFormEncode();
}

// An unknown or absent conntype is no error: it gives an empty record, which callers can tell by
// its empty method. A known type whose text lacks a needed separator gives an error.
ConnParts AnalyzeConnectString(std::string_view text) {
  QueryMap q = ParseStrictQuery(text);
  if (q.err) return ConnError(q.err);
  ConnParts p;
  const std::string type = q.Get("conntype");
  if (type == "tcpclient") {
    std::vector<std::string> a = SplitAll(q.Get("addr"), ':');
    if (a.size() < 2) return ConnError(SeparatorError(type));
    p.ip = a[0], p.port = a[1];
  } else if (type == "tcpserver") {
    // Taking the text after the last colon accepts both ":9000" and "9000".
    p.port = AfterLast(q.Get("addr"), ':');
  } else if (type == "caster.ntripserv") {
    p.port = AfterLast(q.Get("connstr"), ':');
    p.mountpoint = q.Get("mountpoint");
    p.password = q.Get("auth");
  } else if (type == "ntripcli") {
    const std::string cs = q.Get("connstr");
    // Cuts at the last "@" and, before it, at the first ":", so a password may contain both.
    // "u:p@q@h1:2101/M/1" gives user "u", password "p@q", host "h1", port "2101", mountpoint "M"
    // and gga "1". A user name must therefore have no colon.
    size_t at = cs.rfind('@');
    if (at == std::string::npos) return ConnError(SeparatorError(type));
    // A view into cs, which has to stay alive and unchanged until the user and password are copied
    // out.
    std::string_view cred = std::string_view(cs).substr(0, at);
    size_t colon = cred.find(':');
    std::vector<std::string> hp = SplitAll(std::string_view(cs).substr(at + 1), '/');
    if (colon == std::string_view::npos || hp.size() < 3) return ConnError(SeparatorError(type));
    std::vector<std::string> host = SplitAll(hp[0], ':');
    if (host.size() < 2) return ConnError(SeparatorError(type));
    p.user = std::string(cred.substr(0, colon));
    p.password = std::string(cred.substr(colon + 1));
    p.ip = host[0], p.port = host[1];
    p.mountpoint = hp[1], p.gga = hp[2];
  } else if (type == "mqtt" || type == "redis") {
    std::vector<std::string> a = SplitAll(q.Get("connstr"), ':');
    if (a.size() < 2) return ConnError(SeparatorError(type));
    p.ip = a[0], p.port = a[1];
    p.user = q.Get("user"), p.password = q.Get("pass"), p.topic = q.Get("topic");
  } else {
    return ConnParts{};
  }
  // Set last, after the checks of every branch, so a filled method means that the parts were read.
  p.method = type;
  return p;
}

// Text and argument are added together, which keeps the "?" marks and args in the same order. Each
// conjunct needs exactly one "?", and one containing OR needs its own parentheses, since the parts
// are joined with AND.
void Where::Add(std::string_view conjunct, rt::Any arg) {
  if (!sql.empty()) sql += " AND ";
  sql += conjunct;
  args.push_back(std::move(arg));
}

// The table name becomes part of the statement, as SQL cannot bind names; the callers here pass
// literals. On failure the count is -1, so it cannot be taken for an empty table.
CountResult getCount(dbutils::DBHelper& h, std::string_view table, const Where& where) {
  std::string sql = "SELECT COUNT(*) AS total FROM " + std::string(table);
  if (!where.sql.empty()) sql += " WHERE " + where.sql;
  auto [n, err] = h.GetFirstValAsInt64(sql, 0, where.args);
  if (err) return {-1, err};
  return {n, {}};
}

// The aliases are the field names of the returned rows, such as b, l and h for latitude, longitude
// and height. The text stops after the table name so that ReadPage can append conditions.
const char kStationListSelect[] =
    "SELECT fid AS id, fstationid AS stationid, fremark AS remark, fpostype AS coordinatetype, "
    "fposix AS x, fposiy AS y, fposiz AS z, fposilat AS b, fposilng AS l, fposiheight AS h, "
    "ftype AS type, frectype AS rectype, frecsn AS recsn, fanttype AS anttype, fantsn AS antsn, "
    "fanth AS anth, fdataformat AS dataformat, flabel AS label, fnrtkflag AS nrtkflag, "
    "fephflag AS ephflag, falgmodulelabel AS algmodulelabel, fconnstring AS connstring, "
    "fstate AS state FROM cors_stalst";

// Empty filters are left out, so with none given all stations are listed. State must match
// exactly; station, label and module match anywhere in the column, so module "A1" also finds a
// list holding "A12".
RowsResult getStatioDate(dbutils::DBHelper& h, std::string_view select, const std::string& station,
                         const std::string& state, const std::string& label,
                         const std::string& module, int64_t page, int64_t pagesize) {
  Where w;
  if (!station.empty()) w.Add("fstationid LIKE CONCAT('%', ?, '%')", rt::Any(station));
  if (!state.empty()) w.Add("fstate = ?", rt::Any(state));
  if (!label.empty()) {
    // Comparing as BINARY makes the match byte by byte, so upper and lower case differ whatever
    // the column's collation.
    w.Add("INSTR(CAST(flabel AS BINARY), CAST(? AS BINARY)) > 0", rt::Any(label));
  }
  if (!module.empty()) w.Add("falgmodulelabel LIKE CONCAT('%', ?, '%')", rt::Any(module));
  return ReadPage(h, "cors_stalst", select, w, kStalstOrder, page, pagesize);
}

// Both time limits are inclusive, and an empty one leaves that end open.
RowsResult getChangedXYZDate(dbutils::DBHelper& h, std::string_view select,
                             const std::string& station, const std::string& start,
                             const std::string& end, int64_t page, int64_t pagesize) {
  Where w;
  if (!station.empty()) w.Add("fstationid LIKE CONCAT('%', ?, '%')", rt::Any(station));
  if (!start.empty()) w.Add("ftime >= ?", rt::Any(start));
  if (!end.empty()) w.Add("ftime <= ?", rt::Any(end));
  return ReadPage(h, "cors_xyzlog", select, w, kXYZLogOrder, page, pagesize);
}

// Drops every occurrence of the code and also empty pieces: "a,b,,a" without "a" becomes "b".
// Removing the only element gives "".
std::string RemoveListElement(std::string_view list, std::string_view code) {
  std::vector<std::string> kept;
  for (std::string& e : SplitAll(list, ',')) {
    if (e != code && !e.empty()) kept.push_back(std::move(e));
  }
  return Join(kept, ",");
}

// Compares whole elements, so "A12" does not contain "A1". An empty code would match an empty
// list, because SplitAll gives one empty piece for it; callers here return early for an empty
// code.
bool ListHasElement(std::string_view list, std::string_view code) {
  for (const std::string& e : SplitAll(list, ',')) {
    if (e == code) return true;
  }
  return false;
}

rt::Error DeleteAlgModuleByModule(dbutils::DBHelper& h, const std::string& code) {
  // INSTR finds an empty text in every non-null list, so an empty code would select nearly the
  // whole table.
  if (code.empty()) return {};
  auto [rows, err] = cors_tool::sqlGetList(h, kModuleCandidates, {code});
  if (err) return err;
  for (int64_t i = 0; i < rows.Length(); ++i) {
    wrapper::SuperValue row = rows.ValueByIndex(i);
    const std::string list = row.StringByName("falgmodulelabel", "");
    // The SQL only looks for the bytes, so searching "A1" also brings rows with just "A12"; these
    // must stay as they are.
    if (!ListHasElement(list, code)) continue;
    // Writes by fid, so exactly the row whose list was read is changed. An error stops the loop
    // after earlier rows have already been updated.
    auto [n, uerr] = h.ExecuteEx("UPDATE cors_stalst SET falgmodulelabel=? WHERE fid=?",
                                 {RemoveListElement(list, code), row.StringByName("fid", "")});
    if (uerr) return uerr;
  }
  return {};
}

rt::Error AddAlgModuleByStations(dbutils::DBHelper& h, const std::string& code,
                                 const std::string& stations) {
  for (const std::string& s : SplitAll(stations, ',')) {
    // The CASE is needed because CONCAT with NULL gives NULL, and an empty list would get a
    // leading comma. The code is bound twice, once for each branch. A station that does not exist
    // matches no row and is not reported as an error.
    auto [n, err] = h.ExecuteEx(
        "UPDATE cors_stalst SET falgmodulelabel = CASE WHEN falgmodulelabel IS NULL OR "
        "falgmodulelabel = '' THEN ? ELSE CONCAT(falgmodulelabel, ',', ?) END "
        "WHERE fstationid = ?",
        {code, code, s});
    if (err) return err;
  }
  return {};
}

rt::Error UpdateRegionByID(dbutils::DBHelper& h, const std::string& code, const std::string& region) {
  // Only a failed statement counts as an error; a code that matches no row still returns success.
  auto [n, err] = h.ExecuteEx("UPDATE cors_algmodule SET fregion=? WHERE fcode=?", {region, code});
  return err;
}

// Uses the same two steps as DeleteAlgModuleByModule, a byte search in SQL and then the element
// test. An empty code, or one that no station holds, gives an empty text without an error. The
// query sets no order, so callers cannot rely on the order of the names.
TextResult GetStationsByAlgId(dbutils::DBHelper& h, const std::string& code) {
  if (code.empty()) return {};
  auto [rows, err] = cors_tool::sqlGetList(h, kModuleCandidates, {code});
  if (err) return {"", err};
  std::vector<std::string> names;
  for (int64_t i = 0; i < rows.Length(); ++i) {
    wrapper::SuperValue row = rows.ValueByIndex(i);
    if (ListHasElement(row.StringByName("falgmodulelabel", ""), code)) {
      names.push_back(row.StringByName("fstationid", ""));
    }
  }
  return {Join(names, ","), {}};
}

}  // namespace webs
