// The file systems the file server reads: FileSystem opens a slash-separated
// name and gives a File (read, seek, file information, directory entries);
// Dir is the one every publisher uses, a directory tree of the local disk.
//
//   auto root = std::make_shared<httpfs::Dir>("www");
//   auto [file, err] = root->Open("/docs/a.txt");
//   if (httpfs::IsNotExist(err)) ...   // 404
//   if (httpfs::IsPermission(err)) ... // 403
//
// Dir cleans the name as a rooted slash path before it joins it under its
// directory, so "." and ".." segments never leave the directory (an
// absolute-looking name is taken as relative to it); a name holding a NUL
// byte is refused with an error that is neither "missing" nor "denied".
// Symbolic links inside the tree are followed wherever they point.
//
// Thread safety: a FileSystem may be used from any number of threads at once
// (Dir holds only its directory text); a File belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/gohttp/body.h"
#include "rt/error.h"
#include "rt/time.h"

namespace httpfs {

// What the file server knows of a file or directory.
struct FileInfo {
  std::string name;   // the last path element
  int64_t size = 0;   // bytes
  rt::Time mod_time;  // modification time (local zone)
  bool is_dir = false;
};

// The kinds of open and information errors the server maps to replies: a
// missing file (also through a path component that is a regular file) and a
// denied permission. Any other error is neither.
bool IsNotExist(const rt::Error& err);
bool IsPermission(const rt::Error& err);
// An error of the kind, with the message (for other file systems).
rt::Error NotExistError(std::string message);
rt::Error PermissionError(std::string message);

struct SeekResult {
  int64_t offset = 0;  // the new position from the start
  rt::Error err;
};

struct StatResult {
  FileInfo info;
  rt::Error err;
};

struct ReadDirResult {
  std::vector<FileInfo> entries;  // the entries read, also before a failure
  rt::Error err;
};

// An open file or directory; the destructor closes it.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `len` bytes (len > 0): at least one byte, or an error
  // (gohttp::ErrEOF at the end).
  virtual gohttp::ReadResult Read(char* p, size_t len) = 0;
  // Positions the next read; whence is SEEK_SET, SEEK_CUR or SEEK_END.
  virtual SeekResult Seek(int64_t offset, int whence) = 0;
  virtual StatResult Stat() = 0;
  // Every entry of a directory ("." and ".." left out), in no fixed order.
  virtual ReadDirResult ReadDir() = 0;
};

struct OpenResult {
  std::unique_ptr<File> file;  // null on error
  rt::Error err;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens the slash-separated name.
  virtual OpenResult Open(std::string_view name) const = 0;
};

using FileSystemPtr = std::shared_ptr<const FileSystem>;

// A directory of the local disk; the empty text means the working directory.
class Dir : public FileSystem {
 public:
  explicit Dir(std::string dir) : dir_(std::move(dir)) {}
  OpenResult Open(std::string_view name) const override;
  const std::string& Path() const { return dir_; }

 private:
  const std::string dir_;
};

// The path Dir opens for `name` under `dir`, "" when the name holds a NUL
// byte (exposed for tests).
std::string JoinUnder(std::string_view dir, std::string_view name);

}  // namespace httpfs
