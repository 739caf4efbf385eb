/*
 * Serves names from a slash-separated tree as files of the local disk and turns failed system
 * calls into tagged errors. Dir::Open passes the name through JoinUnder, opens the resulting path
 * and hands the descriptor to a DiskFile, which owns it until destruction. The errno of a failed
 * open, read, seek or stat goes through PathError, whose tag is what IsNotExist and IsPermission
 * compare later. Read and Seek share the descriptor's offset, so their order matters.
 */
#include "goutils/httpfs/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "goutils/gohttp/url.h"
#include "rt/fmt.h"

namespace httpfs {

namespace {

constexpr char kTagNotExist[] = "fs.notexist";
constexpr char kTagPermission[] = "fs.permission";

// Uses the strerror_r that returns a char*: the text may be a static string outside buf, so the
// returned pointer is what gets copied.
std::string ErrnoText(int e) {
  char buf[128];
  return std::string(strerror_r(e, buf, sizeof(buf)));
}

// The error of a failed system call on a path, of the kind its errno names.
rt::Error PathError(std::string_view op, std::string_view path, int e) {
  std::string msg = rt::Sprintf("%s %s: %s", op, path, ErrnoText(e));
  if (e == ENOENT || e == ENOTDIR) return NotExistError(std::move(msg));
  if (e == EACCES || e == EPERM) return PermissionError(std::move(msg));
  return rt::Error::New(std::move(msg));
}

FileInfo InfoOf(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mod_time = rt::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  fi.is_dir = S_ISDIR(st.st_mode);
  return fi;
}

// Drops trailing slashes first, so "www/docs/" gives "docs"; a path made only of slashes shrinks
// to "/".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

class DiskFile : public File {
 public:
  DiskFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~DiskFile() override { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  gohttp::ReadResult Read(char* p, size_t len) override {
    for (;;) {
      ssize_t n = ::read(fd_, p, len);
      if (n > 0) return {static_cast<size_t>(n), {}};
      // A count of 0 is taken as the end, which is why len must be above 0: an empty request would
      // look like the end of the file.
      if (n == 0) return {0, gohttp::ErrEOF()};
      if (errno == EINTR) continue;
      return {0, PathError("read", path_, errno)};
    }
  }

  SeekResult Seek(int64_t offset, int whence) override {
    off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (at < 0) return {0, PathError("seek", path_, errno)};
    return {static_cast<int64_t>(at), {}};
  }

  StatResult Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return {{}, PathError("stat", path_, errno)};
    return {InfoOf(BaseName(path_), st), {}};
  }

  ReadDirResult ReadDir() override {
    ReadDirResult r;
    // closedir closes the descriptor it was given, so the listing runs on a duplicate and fd_
    // stays open. Both share one offset, hence the rewind below: without it a second call would
    // start where the first one stopped.
    int dup_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
      r.err = PathError("readdirent", path_, errno);
      return r;
    }
    DIR* d = ::fdopendir(dup_fd);
    if (d == nullptr) {
      // The error is built before the close, which could overwrite errno.
      r.err = PathError("readdirent", path_, errno);
      ::close(dup_fd);
      return r;
    }
    ::rewinddir(d);
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared in each round because a failed fstatat below may have set it.
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) r.err = PathError("readdirent", path_, errno);
        break;
      }
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      // Links are shown as what they point to; a dangling one as itself.
      struct stat st;
      if (::fstatat(::dirfd(d), ent->d_name, &st, 0) != 0 &&
          ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // gone since it was listed
      }
      r.entries.push_back(InfoOf(std::string(name), st));
    }
    ::closedir(d);
    return r;
  }

 private:
  const int fd_;
  const std::string path_;
};

}  // namespace

bool IsNotExist(const rt::Error& err) { return err && err.Tag() == kTagNotExist; }
bool IsPermission(const rt::Error& err) { return err && err.Tag() == kTagPermission; }
rt::Error NotExistError(std::string message) {
  return rt::Error::New(std::move(message), kTagNotExist);
}
rt::Error PermissionError(std::string message) {
  return rt::Error::New(std::move(message), kTagPermission);
}

std::string JoinUnder(std::string_view dir, std::string_view name) {
  // c_str() would end at the NUL and name a shorter path, so the name is refused; Open reads the
  // empty result as that refusal.
  if (name.find('\0') != std::string_view::npos) return {};
  // Cleaned as a rooted path first: ".." stops at the root, and the result
  // is always below `dir`, never an absolute path of its own.
  std::string clean = gohttp::CleanPath(name);
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::string out = dir.empty() ? std::string(".") : std::string(dir);
  // The root name gives the directory as it was written. Otherwise slashes are trimmed so that one
  // separates the two: "www/" and "/a.txt" give "www/a.txt", and "/" is emptied to give "/a.txt",
  // not "//a.txt".
  if (clean == "/") return out;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out == "/") out.clear();
  return out + clean;
}

OpenResult Dir::Open(std::string_view name) const {
  std::string path = JoinUnder(dir_, name);
  if (path.empty()) return {nullptr, rt::Error::New("http: invalid character in file path")};
  // Non-blocking so that a FIFO in the tree cannot hold the request thread.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {nullptr, PathError("open", path, errno)};
  return {std::make_unique<DiskFile>(fd, std::move(path)), {}};
}

}  // namespace httpfs
