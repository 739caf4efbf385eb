/*
 * Works on paths as text and on the file system behind them: cleaning and splitting names, picking
 * unused names, making and walking directories, formatting sizes and rotating numbered files. The
 * text functions do not touch the disk; those that split off a directory first turn backslashes
 * into slashes. The creating functions build on them, with ForceCreateFilePath taking the
 * directory part and handing it to MkdirAll. System failures come back as errors carrying the
 * operation and the path, so errno is read right after the failing call.
 */
#include "goutils/utils/filefn.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "dedure/timeconv.h"
#include "goutils/utils/detail/sys_io.h"
#include "rt/fmt.h"

namespace utils {

namespace {

std::string Slashed(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

// The extension: from the last "." after the last "/" to the end.
std::string_view ExtOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace

// Works on the text alone, copying elements into `out` and taking one back for each ".." that has
// something to remove. Symbolic links are not looked at. "a/./b//../c" becomes "a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element together with the slash before it: "a/b" becomes "a", while "/a"
        // keeps its root slash because dotdot is 1.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // A ".." with nothing to remove is dropped for a rooted path, so "/../a" is "/a".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Moves the limit behind the kept "..", so that a following ".." is added to it and does
        // not cancel it: "../../x" stays as it is.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  // Everything has cancelled out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string ExtractFilePath(std::string_view path) {
  std::string p = Slashed(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept in the part to clean, so "/x" gives "/"; without it the part would be empty
  // and give ".".
  return CleanPath(std::string_view(p).substr(0, slash + 1));
}

PathAndFileName Split2PathAndFileName(std::string_view path) {
  const bool backslashed = path.find('\\') != std::string_view::npos;
  std::string p = Slashed(path);
  size_t slash = p.rfind('/');
  PathAndFileName out;
  if (slash == std::string::npos) {
    out.name = p;
  } else {
    out.dir = p.substr(0, slash + 1);
    out.name = p.substr(slash + 1);
  }
  // One backslash in the input turns all separators of the directory into backslashes: "a/b\c"
  // gives "a\b\" and "c". The name has no separator left to change.
  if (backslashed) {
    for (char& c : out.dir) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

std::string DeleteFileNameExt(std::string_view path) {
  return std::string(path.substr(0, path.size() - ExtOf(path).size()));
}

std::string CombineFilePathList(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    // Skipping empty parts avoids a leading or doubled slash: "", "a", "b" give "a/b". Slashes
    // inside the parts stay, so "a/" and "b" give "a//b".
    if (part.empty()) continue;
    if (!first) out += '/';
    out.append(part);
    first = false;
  }
  return out;
}

std::string FileNameAddfix(std::string_view path, std::string_view prefix,
                           std::string_view suffix) {
  PathAndFileName parts = Split2PathAndFileName(path);
  std::string_view name = parts.name;
  // Searched in the name alone, so dots in the directory do not count. "d/a.txt" with "p_" and
  // "_s" becomes "d/p_a_s.txt".
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string out = parts.dir;
  out.append(prefix).append(stem).append(suffix).append(ext);
  return out;
}

std::string NewFileNameIfExistsThenIncSN(std::string_view path) {
  std::string p(path);
  if (!FileIsExists(p)) return p;
  std::string dir = ExtractFilePath(path);
  std::string stem = ExtractFileNameWithOutPathAndExt(p);
  std::string ext(ExtOf(path));
  for (int64_t i = 1;; ++i) {
    // Directory "logs", stem "a" and extension ".txt" give "logs/a.1.txt", then "logs/a.2.txt". A
    // path without a directory comes back with "./" in front, as its directory is ".".
    std::string candidate = rt::Sprintf("%s/%s.%d%s", dir, stem, i, ext);
    if (!FileIsExists(candidate)) return candidate;
  }
}

ExistsResult PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, {}};
  // stat follows links, so a link to a missing target counts as absent. Other failures leave the
  // question open and are returned as errors.
  if (errno == ENOENT) return {false, {}};
  return {false, detail::PathError("stat", path, errno)};
}

SizeResult FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, detail::PathError("stat", path, errno)};
  return {static_cast<int64_t>(st.st_size), {}};
}

rt::Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return detail::PathError("mkdir", dir, ENOTDIR);
  }
  // Make the parent first: skip trailing separators, then the last element.
  size_t i = dir.size();
  while (i > 0 && dir[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && dir[j - 1] != '/') --j;
  // "a/b/c/" makes "a/b" first. With j at 1 the parent is the root, and with 0 there is none, so
  // the recursion ends.
  if (j > 1) {
    rt::Error err = MkdirAll(dir.substr(0, j - 1));
    if (err) return err;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    // Saved because the lstat below may change errno. A directory that is there by now, made by
    // another process or through a path ending in "/.", counts as success.
    int e = errno;
    struct stat again;
    if (::lstat(dir.c_str(), &again) == 0 && S_ISDIR(again.st_mode)) return {};
    return detail::PathError("mkdir", dir, e);
  }
  return {};
}

rt::Error ForceCreateFilePath(const std::string& file_path) {
  std::string dir = ExtractFilePath(file_path);
  if (PathExists(dir).exists) return {};
  return MkdirAll(dir);
}

ReadDirResult ReadDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return {{}, detail::PathError("open", dir, errno)};
  ReadDirResult out;
  const int dfd = ::dirfd(d.get());
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so it
    // must be cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return {{}, detail::PathError("readdirent", dir, errno)};
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Describes a link itself and not its target, so a link to a directory has is_dir false and
    // rangeFiles does not follow it.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      return {{}, detail::PathError("lstat", dir + "/" + name, errno)};
    }
    FileInfo info;
    info.name = std::move(name);
    info.size = static_cast<int64_t>(st.st_size);
    info.mode = st.st_mode;
    info.mod_time = rt::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    info.is_dir = S_ISDIR(st.st_mode);
    out.entries.push_back(std::move(info));
  }
  return out;
}

// `dir` must end with "/", since child paths are made by plain appending. A max_depth of 0 or less
// sets no limit; starting at depth 0, 1 lists just `dir` itself.
rt::Error rangeFiles(const std::string& dir, int depth, int max_depth,
                     const RangeEntryFunc& on_entry, const RangeErrorFunc& on_error) {
  if (max_depth > 0 && depth >= max_depth) return {};
  ReadDirResult listing = ReadDir(dir);
  if (listing.err) return listing.err;
  for (const FileInfo& info : listing.entries) {
    // Ends this directory only: the caller sees no error and goes on with its next entry.
    if (on_entry && !on_entry(dir, info)) break;
    if (!info.is_dir) continue;
    std::string child = dir + info.name + "/";
    rt::Error err = rangeFiles(child, depth + 1, max_depth, on_entry, on_error);
    // A child's listing error goes to on_error and is not returned; without on_error the walk
    // carries on.
    if (err && on_error && !on_error(child, err)) break;
  }
  return {};
}

std::string HumanFilesizeU(uint64_t count) {
  constexpr double kKB = 1024.0;
  constexpr double kMB = 1024.0 * kKB;
  constexpr double kGB = 1024.0 * kMB;
  constexpr double kTB = 1024.0 * kGB;
  const double c = static_cast<double>(count);
  // The comparison is strict, so exactly 1024 gives "1024 B" and 1536 gives "1.50 KB ".
  if (c / kTB > 1) return rt::Sprintf("%.2f TB ", c / kTB);
  if (c / kGB > 1) return rt::Sprintf("%.2f GB ", c / kGB);
  if (c / kMB > 1) return rt::Sprintf("%.2f MB ", c / kMB);
  if (c / kKB > 1) return rt::Sprintf("%.2f KB ", c / kKB);
  return rt::Sprintf("%d B", count);
}

rt::Error CheckRotateFile(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) return {};
  int failed = 0;
  rt::Error last;
  // Goes from high to low so that each target name has been vacated before it is used; upwards,
  // ".1" would replace ".2" before that had moved. rename replaces an existing target, so an old
  // ".100" is lost to ".99".
  for (int n = 99; n >= 1; --n) {
    std::string from = rt::Sprintf("%s.%d", name, n);
    if (::lstat(from.c_str(), &st) != 0) continue;
    std::string to = rt::Sprintf("%s.%d", name, n + 1);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      ++failed;
      last = detail::LinkError("rename", from, to, errno);
    }
  }
  // Failed shifts are reported on descriptor 2 and do not stop the rotation; only the final rename
  // decides the result.
  if (failed > 0) {
    detail::WriteWhole(2, rt::Sprintf("[%s]CheckRotateFile, errcnt:%d, last err:%v\r\n",
                                      dedure::NowString(), failed, last));
  }
  std::string to = name + ".1";
  if (::rename(name.c_str(), to.c_str()) != 0) {
    rt::Error err = detail::LinkError("rename", name, to, errno);
    return rt::Errorf("CheckRotateFile Rename: %s\n", err);
  }
  return {};
}

}  // namespace utils
