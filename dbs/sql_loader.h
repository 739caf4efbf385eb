// SQLFileloader: SQL files of the database service, read below a home
// directory or a directory chosen by type, decoded to UTF-8 and cached until
// Reload.
//
//   loader.ReloadConf(conf);   // {"home": "sql/", "typemap": {"rep": "sql/rep/"}}
//   auto [sql, err] = loader.GetSQL("rep", "daily.sql");
//
// A name is joined to its directory without a separator (directories end
// with "/"): first the type's directory, else the home, and when no such file
// exists there, the home. Names that are absolute or hold a ".." element are
// refused before any file is touched ("非法的文件名:%s"). A leading UTF-8
// byte-order mark is dropped; valid UTF-8 is used as it is; any other text
// is decoded from GBK when its first non-ASCII byte that begins a GBK pair is
// found (bytes that begin none are passed over), else used as it is.
//
// Thread safety: every operation may be called from any thread; the
// settings and the cache each have a lock.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"
#include "rt/error.h"

namespace dbs {

struct SqlLoadResult {
  std::string sql;
  rt::Error err;
};

class SQLFileloader {
 public:
  // "home" (read when present) and "typemap" (members added or replaced).
  // None changes nothing.
  void ReloadConf(const wrapper::SuperValue& conf);
  // Empties the cache.
  void Reload();
  SqlLoadResult GetSQL(std::string_view type, std::string_view file);

 private:
  mutable std::mutex mu_;  // guards sqlhome_ and sqltypemap_
  std::string sqlhome_;
  std::map<std::string, std::string, std::less<>> sqltypemap_;
  std::mutex cacheMu_;  // guards sqllst_
  std::map<std::string, std::string, std::less<>> sqllst_;
};

// Whether a file name may be read below a directory: not empty, not
// absolute, no ".." element ("/" and "\" both separate elements).
bool IsSafeRelativeName(std::string_view name);

// The whole file; the read error.
struct BytesResult {
  std::string bytes;
  rt::Error err;
};
BytesResult ReadAll(const std::string& path);

// GBK bytes decoded to UTF-8 (glibc iconv); the decoding error.
BytesResult GBK2Utf8(std::string_view bytes);

// The text of a loaded SQL file: BOM dropped, valid UTF-8 kept, GBK decoded
// (empty when the decoding fails).
std::string DecodeSqlFileText(std::string_view bytes);

// The file's text with a leading UTF-8 byte-order mark removed; "" when it
// cannot be read. No GBK detection.
std::string LoadStringFromFile(const std::string& path);

}  // namespace dbs
