// Private helpers of package utils: whole-line writes to a descriptor and
// error values from errno in the usual "<op> <path>: <reason>" form.
//
//   utils::detail::WriteWhole(2, "[..]some problem\r\n");   // one write call
//   rt::Error err = utils::detail::PathError("open", "a.txt", errno);
//
// Thread safety: pure functions.
#pragma once

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace utils::detail {

// Writes the whole text with one write call (more only after a partial
// write), so a line is not split among other threads' output. Errors are
// ignored.
inline void WriteWhole(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The reason text of an errno value, first letter in lower case
// ("no such file or directory").
inline std::string ErrnoText(int errnum) {
  std::string why = std::strerror(errnum);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

// An error for a failed system call on a path: "open a.txt: permission denied".
inline rt::Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return rt::Error::New(std::move(msg));
}

// An error for a failed system call on two paths:
// "rename a b: no such file or directory".
inline rt::Error LinkError(std::string_view op, std::string_view from, std::string_view to,
                           int errnum) {
  std::string msg;
  msg.append(op).append(" ").append(from).append(" ").append(to).append(": ").append(
      ErrnoText(errnum));
  return rt::Error::New(std::move(msg));
}

// An error holding only the reason text of the errno value.
inline rt::Error SysError(int errnum) { return rt::Error::New(ErrnoText(errnum)); }

}  // namespace utils::detail
