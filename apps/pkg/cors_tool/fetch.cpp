/*
 * Runs queries and an HTTP fetch into value trees. The two sql functions share one helper, which
 * reads the whole result before it returns, so asking for the first row reads every row as well.
 */
#include "apps/pkg/cors_tool/fetch.h"

#include "MyProj/PrjDBUtils/db_utils.h"
#include "goutils/db-utils/db_config.h"

namespace cors_tool {

namespace {

// Every row of the query as an unpooled array of lower-cased objects.
SVAnswer QueryRows(dbutils::DBHelper& h, std::string_view sql, const rt::Args& args) {
  dbutils::QueryResult q = h.Query(sql, args);
  if (q.err) return {{}, q.err};
  wrapper::SuperValue list = wrapper::NewSVArrayCache(false);
  // The read's error is held until the rows are closed, so a failed read closes them too.
  rt::Error err = prjdbutils::Rows2SV(*q.rows, list, true);
  (void)q.rows->Close();
  if (err) return {{}, err};
  return {list, {}};
}

}  // namespace

prjhttpclt::TreeResult GetUrlAsJsonEx(std::string_view url) {
  return prjhttpclt::GetUrlAsJSON(url);
}

SVAnswer sqlGetFirstRow(dbutils::DBHelper& h, std::string_view sql, const rt::Args& args) {
  SVAnswer r = QueryRows(h, sql, args);
  if (r.err) return r;
  // Length is checked first, so an empty result becomes an empty object and not an error.
  if (r.sv.Length() > 0) return {r.sv.ValueByIndex(0), {}};
  return {wrapper::NewSVObjectCache(false), {}};
}

SVAnswer sqlGetList(dbutils::DBHelper& h, std::string_view sql, const rt::Args& args) {
  return QueryRows(h, sql, args);
}

std::string DatasourceState(std::string_view datasource) {
  auto r = dbutils::OpenDBConnWithChangeDNA(datasource);
  if (r.err) return r.err.Message();
  return r.db ? r.db->LinkState() : std::string("unknown");
}

}  // namespace cors_tool
