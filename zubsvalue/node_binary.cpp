// Byte payloads of binary and extension nodes, and their files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "zubsvalue/node.h"

namespace zubsvalue {
namespace {

// "<op> <name>: <reason>", the reason as the C library words it with a
// lower-case first letter ("open a.bin: no such file or directory").
rt::Error FileError(std::string_view op, std::string_view name, int errnum) {
  std::string why = std::strerror(errnum);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  std::string msg;
  msg.append(op).append(" ").append(name).append(": ").append(why);
  return rt::Error::New(std::move(msg));
}

// A path that names something other than a regular file: a directory keeps
// the reason a read of it gives ("read d: is a directory").
rt::Error NotRegularFileError(std::string_view name, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FileError("read", name, EISDIR);
  std::string msg;
  msg.append("read ").append(name).append(": not a regular file");
  return rt::Error::New(std::move(msg));
}

// The type byte followed by a copy of the bytes.
Text WithTypeByte(char type, std::string_view bytes) {
  char* data = nullptr;
  Text t = Text::Allocate(bytes.size() + 1, &data);
  data[0] = type;
  if (!bytes.empty()) std::memcpy(data + 1, bytes.data(), bytes.size());
  return t;
}

}  // namespace

uint8_t ZubValue::BinExtType() const {
  if (type_ != KindExt || payload_.empty()) return 0;
  return static_cast<uint8_t>(payload_.data()[0]);
}

int64_t ZubValue::BinLen() const {
  if (type_ == KindBinary) return static_cast<int64_t>(payload_.size());
  if (type_ == KindExt && !payload_.empty()) return static_cast<int64_t>(payload_.size() - 1);
  return 0;
}

void ZubValue::SetExtType(uint8_t t) {
  if (type_ != KindExt) return;
  const std::string_view rest = payload_.empty() ? std::string_view() : payload_.view().substr(1);
  payload_ = WithTypeByte(static_cast<char>(t), rest);
}

std::string_view ZubValue::Binary() const {
  if (type_ == KindBinary) return payload_.view();
  if (type_ == KindExt && !payload_.empty()) return payload_.view().substr(1);
  return {};
}

void ZubValue::SetBinary(std::string_view bytes, bool copy) {
  if (type_ == KindExt) {
    if (!payload_.empty()) {
      payload_ = WithTypeByte(payload_.data()[0], bytes);
      return;
    }
    Reset(KindBinary);
  }
  if (type_ != KindBinary) return;
  const char* own = payload_.data();
  if (!copy && own != nullptr && bytes.data() >= own && bytes.data() < own + payload_.size()) {
    // Bytes of the node's own payload: keep its storage alive by slicing.
    payload_ = payload_.Slice(static_cast<size_t>(bytes.data() - own), bytes.size());
    return;
  }
  payload_ = copy ? Text::Copy(bytes) : Text::Borrow(bytes);
}

rt::Error ZubValue::SaveBinaryToFile(const std::string& name) const {
  if (type_ != KindBinary && type_ != KindExt) return {};
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return FileError("open", name, errno);
  rt::Error err;
  const std::string_view bytes = Binary();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = FileError("write", name, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return err;
}

rt::Error ZubValue::SetBinaryFromFile(const std::string& name) {
  if (type_ != KindBinary && type_ != KindExt) return {};
  ReadFileResult r = ReadFile(name);
  if (r.err) return r.err;
  // The node keeps its own copy: the read buffer goes away with this call.
  SetBinary(r.data, true);
  return {};
}

ReadFileResult ReadFile(const std::string& name) {
  ReadFileResult r;
  // Only regular files: a FIFO would block the open or the reads for ever
  // and a device such as /dev/zero never ends. Checked before opening (so a
  // FIFO is not opened at all) and again on the opened file, which the
  // non-blocking open keeps from waiting in the meantime.
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    r.err = FileError("open", name, errno);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.err = NotRegularFileError(name, st);
    return r;
  }
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    r.err = FileError("open", name, errno);
    return r;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r.err = NotRegularFileError(name, st);
    ::close(fd);
    return r;
  }
  size_t room = 512;
  if (st.st_size > 0) {
    room = std::max(room, static_cast<size_t>(st.st_size) + 1);
  }
  r.data.resize(room);
  size_t used = 0;
  for (;;) {
    if (used == r.data.size()) r.data.resize(r.data.size() * 2);
    const ssize_t n = ::read(fd, r.data.data() + used, r.data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = FileError("read", name, errno);
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  r.data.resize(used);
  ::close(fd);
  return r;
}

}  // namespace zubsvalue
