/*
 * Finds SQL files by type and name, turns their bytes into UTF-8 and keeps the results in memory.
 * GetSQL looks in the cache first, then checks the name, picks a path from the settings and passes
 * the bytes through ReadAll and DecodeSqlFileText. Settings and cache have separate locks, and
 * neither is held while a file is read. ReloadConf leaves the cache alone, so new directories
 * reach cached entries after Reload.
 */
#include "dbs/sql_loader.h"

#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rt/fmt.h"
#include "rt/utf8.h"

namespace dbs {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// stat follows symbolic links, so a link to a regular file counts; a directory or a missing path
// makes GetSQL fall back to home.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first non-ASCII byte that begins a GBK pair, passing over those that
// begin none; npos when there is none.
size_t FirstGBKPair(std::string_view b) {
  for (size_t i = 0; i < b.size(); ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) continue;
    if (i + 1 >= b.size()) return std::string_view::npos;
    const auto n = static_cast<unsigned char>(b[i + 1]);
    if (c >= 0x81 && c <= 0xFE && n >= 0x40 && n <= 0xFE && n != 0xF7) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool IsSafeRelativeName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() > 1 && name[1] == ':') return false;  // a drive letter
  size_t start = 0;
  // The bound includes name.size(), so a trailing separator yields one last empty element. Whole
  // elements are compared: "a/../b" is refused, "a..b" passes.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

BytesResult ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {{}, rt::Error::New(rt::Sprintf("open %s: %s", path, std::strerror(errno)))};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {{}, rt::Error::New(rt::Sprintf("read %s: 读取失败", path))};
  return {ss.str(), {}};
}

BytesResult GBK2Utf8(std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return {{}, rt::Error::New(rt::Sprintf("iconv GBK: %s", std::strerror(errno)))};
  }
  std::string out;
  // A two-byte GBK character takes up to three UTF-8 bytes, hence 3/2: 100 input bytes get a
  // 166-byte buffer.
  out.resize(bytes.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  size_t done = 0;
  rt::Error err;
  while (in_left > 0) {
    // Recomputed each round because resize may move the buffer; done counts the bytes already
    // written, while iconv itself advances in and in_left.
    char* dst = out.data() + done;
    size_t out_left = out.size() - done;
    const size_t rc = ::iconv(cd, &in, &in_left, &dst, &out_left);
    done = out.size() - out_left;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    err = rt::Error::New(rt::Sprintf("GBK解码异常:%s(位置%d)", std::strerror(errno),
                                     static_cast<int64_t>(bytes.size() - in_left)));
    break;
  }
  ::iconv_close(cd);
  if (err) return {{}, err};
  out.resize(done);
  return {std::move(out), {}};
}

std::string DecodeSqlFileText(std::string_view bytes) {
  // Tested first because a byte-order mark is itself valid UTF-8 and the next test would keep it.
  // substr clamps, so shorter texts simply do not match.
  if (bytes.substr(0, kBom.size()) == kBom) return std::string(bytes.substr(kBom.size()));
  if (rt::ValidString(bytes)) return std::string(bytes);
  if (FirstGBKPair(bytes) == std::string_view::npos) return std::string(bytes);
  auto [text, err] = GBK2Utf8(bytes);
  if (err) return {};
  return text;
}

std::string LoadStringFromFile(const std::string& path) {
  auto [bytes, err] = ReadAll(path);
  if (err) return {};
  if (std::string_view(bytes).substr(0, kBom.size()) == kBom) return bytes.substr(kBom.size());
  return bytes;
}

void SQLFileloader::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf.IsObject()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // An absent "home" keeps the former one. Type entries are merged, so a type missing from the new
  // settings keeps its old directory.
  if (conf.Exists("home")) sqlhome_ = conf.StringByName("home", "");
  const wrapper::SuperValue types = conf.ValueByName("typemap");
  if (types.IsObject()) {
    types.Range([&](const std::string& key, const wrapper::SuperValue& dir) {
      sqltypemap_[key] = dir.String();
      return true;
    });
  }
}

void SQLFileloader::Reload() {
  std::lock_guard<std::mutex> lock(cacheMu_);
  sqllst_.clear();
}

SqlLoadResult SQLFileloader::GetSQL(std::string_view type, std::string_view file) {
  const std::string key = rt::Sprintf("%s-%s", type, file);
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    if (auto it = sqllst_.find(key); it != sqllst_.end() && !it->second.empty()) {
      return {it->second, {}};
    }
  }
  if (!IsSafeRelativeName(file)) {
    return {{}, rt::Error::New(rt::Sprintf("非法的文件名:%s", file))};
  }
  std::string home;
  std::string dir;
  {
    // Both directories are copied under one lock, so they belong to the same configuration even if
    // ReloadConf runs meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    home = sqlhome_;
    auto it = sqltypemap_.find(type);
    dir = it != sqltypemap_.end() ? it->second : sqlhome_;
  }
  std::string path = dir + std::string(file);
  // With home "sql/" and type "rep" mapped to "sql/rep/", "daily.sql" is tried as
  // "sql/rep/daily.sql", then as "sql/daily.sql".
  if (!IsRegularFile(path)) path = home + std::string(file);
  auto [bytes, err] = ReadAll(path);
  if (err) return {{}, err};
  std::string sql = DecodeSqlFileText(bytes);
  // Empty text is not stored, so such a file is read again at the next call.
  if (!sql.empty()) {
    std::lock_guard<std::mutex> lock(cacheMu_);
    sqllst_[key] = sql;
  }
  return {std::move(sql), {}};
}

}  // namespace dbs
