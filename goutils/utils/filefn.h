// Path and file-system functions of the utilities: directory and file-name
// parts of paths, existence and sizes, directory creation, directory
// listings and walks, file sizes for people and the rotation of log files.
//
// Paths are byte texts; "/" is the separator these functions produce, and
// some of them also accept "\" in what they are given, as each one says.
// Files and directories are made with the POSIX modes stated per function
// (before the process's file-creation mask).
//
//   std::string dir = utils::ExtractFilePath("logs/./app//x.log");   // "logs/app"
//   rt::Error err = utils::CheckRotateFile("log/app.log");  // app.log -> app.log.1
//
// Thread safety: no state of their own; safe from any thread. What they do
// to the file system is not locked: callers sharing a file serialise
// themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "dedure/paths.h"
#include "rt/error.h"
#include "rt/time.h"

namespace utils {

// Shared with the base runtime, same behaviour (see dedure/paths.h).
using dedure::ExtractFileNameWithOutPathAndExt;
using dedure::FileIsExists;
using dedure::ForceCreatePath;
using dedure::GetCurrentDirectory;
using dedure::PathBase;

// The absolute directory of the program file (not the working directory);
// the same as GetCurrentDirectory.
inline std::string GetExecuteFileDirectory() { return dedure::GetCurrentDirectory(); }

// ---- Paths -----------------------------------------------------------------

// The directory part of the path, every "\" read as "/": everything before
// the last "/", cleaned lexically (repeated separators become one, "."
// elements are dropped, ".." removes the element before it and is dropped at
// the root, a trailing separator is removed); "/" when the only separator is
// the first character; "." when the path has no "/".
std::string ExtractFilePath(std::string_view path);

// The cleaning of ExtractFilePath applied to a whole path ("" gives ".";
// leading ".." of a relative path are kept: "../a/.." gives "..").
std::string CleanPath(std::string_view path);

// A path cut in two.
struct PathAndFileName {
  std::string dir;  // keeps its final separator; empty when there was none
  std::string name;
};

// Splits after the last "/": ("up/", "a.txt"); ("", "a.txt") for "a.txt". A
// path holding "\" is split after its last "/" or "\", and the directory part
// is written with "\" only: "c:\dir\a.txt" gives ("c:\dir\", "a.txt").
PathAndFileName Split2PathAndFileName(std::string_view path);

// The path without its extension (from the last "." after the last "/");
// unchanged without one. "\" is not a separator here.
std::string DeleteFileNameExt(std::string_view path);

// The non-empty parts joined with "/": ("plugs", "", "x.json") gives
// "plugs/x.json". Nothing else is normalised.
std::string CombineFilePathList(std::initializer_list<std::string_view> parts);
template <class... T>
std::string CombineFilePath(const T&... parts) {
  return CombineFilePathList({std::string_view(parts)...});
}

// Directory (as Split2PathAndFileName), prefix, file stem, suffix and the
// file's extension (from its last "."): ("up/a.txt", "p-", "-s") gives
// "up/p-a-s.txt".
std::string FileNameAddfix(std::string_view path, std::string_view prefix, std::string_view suffix);

// The path itself when nothing exists there; otherwise the first free name
// among <dir>/<stem>.1<ext>, <dir>/<stem>.2<ext>, ... where <dir> is
// ExtractFilePath of the path: "a.txt" may give "./a.1.txt".
std::string NewFileNameIfExistsThenIncSN(std::string_view path);

// ---- Existence and size ----------------------------------------------------

struct ExistsResult {
  bool exists = false;
  rt::Error err;
};
// (true, none) when the path (links followed) can be examined; (false, none)
// when it does not exist; (false, error) for any other failure.
ExistsResult PathExists(const std::string& path);

struct SizeResult {
  int64_t size = 0;
  rt::Error err;
};
// The file's size in bytes (links followed).
SizeResult FileSize(const std::string& path);

// Makes the directory with all missing parents (mode 0777). Returns the first
// failure ("mkdir a/b: permission denied"; "mkdir a: not a directory" when a
// file is in the way); none when it already exists.
rt::Error MkdirAll(const std::string& dir);

// Makes the directory part of the file path (ExtractFilePath) with MkdirAll,
// unless PathExists says it exists.
rt::Error ForceCreateFilePath(const std::string& file_path);

// ---- Directories -----------------------------------------------------------

// One directory entry, as examined without following links.
struct FileInfo {
  std::string name;   // the entry's own name
  int64_t size = 0;   // in bytes
  mode_t mode = 0;    // st_mode: type and permission bits
  rt::Time mod_time;  // last modification, local time
  bool is_dir = false;
};

struct ReadDirResult {
  std::vector<FileInfo> entries;
  rt::Error err;
};
// Every entry of the directory ("." and ".." excepted) in the order the file
// system gives them (not sorted). An open or read error comes with no entries.
ReadDirResult ReadDir(const std::string& dir);

// Callbacks of rangeFiles: answer false to stop the current directory's loop.
using RangeEntryFunc = std::function<bool(const std::string& dir, const FileInfo& info)>;
using RangeErrorFunc = std::function<bool(const std::string& path, const rt::Error& err)>;

// Walks a directory tree depth first, entered with depth 0. With max_depth > 0
// nothing is listed at depth >= max_depth (1: the top directory only). Each
// entry goes to `on_entry` (when given); a directory entry is then entered
// as dir + name + "/" (so `dir` should end with "/" when the walk may
// descend); an error from below goes to `on_error` (when given) with that
// child path. Returns the top directory's read error, else none.
rt::Error rangeFiles(const std::string& dir, int depth, int max_depth,
                     const RangeEntryFunc& on_entry, const RangeErrorFunc& on_error);

// ---- Sizes for people --------------------------------------------------------

// "%.2f TB ", "%.2f GB ", "%.2f MB " or "%.2f KB " for the first unit (of 1024
// steps) that the count exceeds, else "%d B": 1024 gives "1024 B", 1025
// "1.00 KB ", 1048576 "1024.00 KB ".
std::string HumanFilesizeU(uint64_t count);

// ---- Rotation ----------------------------------------------------------------

// Moves a file aside before a writer opens a new one: name.99 -> name.100
// (replacing it), ..., name.1 -> name.2, then name -> name.1. A missing file
// is no error. Failed renames of older generations are counted and reported
// on standard error in one line; a failure of the last rename is returned as
// "CheckRotateFile Rename: <error>\n".
rt::Error CheckRotateFile(const std::string& name);

}  // namespace utils
