/*
 * Path helpers that work on the text, plus a few that ask the file system. GetCurrentDirectory
 * builds on CleanPath, and ExtractFileNameWithOutPathAndExt on PathBase. PathBase takes both
 * slashes as separators, while the cleaning and directory-creating code splits at / only.
 */
#include "dedure/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "rt/proc.h"

namespace dedure {

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

// Lexically cleans an absolute or relative "/" path: no ".", "..", doubled
// or trailing separators.
std::string CleanPath(const std::string& path) {
  // For example /a/./b/../c/ keeps a, pushes b, drops it again at .., pushes c and gives /a/c.
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        // A relative path may climb above its start, so ../x stays as it is; in an absolute one,
        // .. at the root is dropped.
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string GetCurrentDirectory() {
  auto args = rt::ProcessArgs();
  if (args.empty()) return {};
  std::string prog = args.front();
  size_t slash = prog.rfind('/');
  // The slash is kept so that a program in the root directory, such as /server, gives / and not an
  // empty text.
  std::string dir = slash == std::string::npos ? "." : prog.substr(0, slash + 1);
  if (dir.empty() || dir.front() != '/') {
    std::vector<char> buf(4096);
    if (!::getcwd(buf.data(), buf.size())) return {};
    dir = std::string(buf.data()) + "/" + dir;
  }
  return CleanPath(dir);
}

std::string PathBase(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && IsSep(path[end - 1])) --end;
  if (end == 0) return "/";
  size_t start = end;
  while (start > 0 && !IsSep(path[start - 1])) --start;
  return path.substr(start, end - start);
}

std::string ExtractFileNameWithOutPathAndExt(const std::string& path) {
  std::string base = PathBase(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

bool ForceCreatePath(const std::string& dir) {
  if (dir.empty()) return false;
  // Starting at 1 skips the root slash. For /a/b the loop makes /a at i = 2 and /a/b at i = 4.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    ::mkdir(dir.substr(0, i).c_str(), 0777);  // failures show in the check below
  }
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileIsExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

rt::Error CacheFile::Close() {
  if (fh) {
    std::fflush(fh);
    std::fclose(fh);
    fh = nullptr;
  }
  return {};
}

}  // namespace dedure
