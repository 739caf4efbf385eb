// Path and file helpers of the base runtime.
//
//   dedure::PathBase("c:\\x\\y.txt");                       // "y.txt"
//   dedure::ExtractFileNameWithOutPathAndExt("/opt/srv/server.bin");  // "server"
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "rt/error.h"

namespace dedure {

// The path separator.
inline constexpr const char* kPathSeparator = "/";

// Absolute directory of the program file as started (from the first
// command-line word, made absolute against the working directory); empty when
// that fails. Not the working directory.
std::string GetCurrentDirectory();

// The last element of a path; "/" and "\" both separate. "" gives ".",
// trailing separators are dropped, a path of separators only gives "/".
std::string PathBase(const std::string& path);

// PathBase without its extension (from the last "."): a.tar.gz gives a.tar.
std::string ExtractFileNameWithOutPathAndExt(const std::string& path);

// Creates the directory with its missing parents (mode 0777 before umask).
// True when it exists afterwards.
bool ForceCreatePath(const std::string& dir);

// True when the path (file or directory) can be examined.
bool FileIsExists(const std::string& path);

// A buffered file.
struct CacheFile {
  std::string filename;
  std::FILE* fh = nullptr;  // the open file, buffered by the C library (the writer)
  int64_t cachesize = 0;
  int64_t filesize = 0;

  // Flushes and closes the file when open; always answers no error.
  rt::Error Close();
};

}  // namespace dedure
