// Reading and writing whole files and streams: line-by-line reading with a
// callback, creating a file from a stream or from bytes, copying a file and
// the MD5 digest of a file.
//
// Streams are std::istream objects; files are created with mode 0666 before
// the process's file-creation mask, and an existing file is emptied first.
//
//   std::ifstream in("list.txt");
//   auto [n, err] = utils::ReadPerLine(in, [](int i, std::string_view line) { return true; });
//
// Thread safety: no state of their own; safe from any thread on distinct
// streams.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace utils {

// Size of the read buffer of ReadPerLine: longer lines come in pieces.
inline constexpr int kReadLineBufferSize = 4096;

// Gets the line index (from 0) and the line's bytes, line end ("\n" or
// "\r\n") removed; the bytes are valid only during the call. Answers false to
// stop.
using LineFunc = std::function<bool(int index, std::string_view line)>;

struct CountResult {
  int64_t count = 0;
  rt::Error err;
};

// Calls `fn` for every line of the stream until it answers false or the
// stream ends. A line longer than kReadLineBufferSize bytes comes in pieces,
// each passed as a line of its own with its own index. Returns the number of
// lines accepted (the refused one not counted) and the read error, if any
// ("read error": a stream gives no detail). End of stream is no error.
CountResult ReadPerLine(std::istream& in, const LineFunc& fn);

// As ReadPerLine, but the pieces of a long line are joined before `fn` sees
// it. At the end of the stream or on a read error, a partly collected line
// is still passed (its answer ignored).
CountResult ReadPerLineEx(std::istream& in, const LineFunc& fn);

// Creates (or empties) the file and copies the stream into it in pieces of up
// to 1024 bytes until the stream ends. A read or write error ends the copy
// and is returned with the count written so far. The file is always closed.
CountResult NewFileFromReader(const std::string& path, std::istream& in);

// Creates (or empties) the file and writes all the bytes in one write; a
// short write without an error gives "short write".
CountResult NewFileData(const std::string& path, std::string_view bytes);

// Copies the source file to the destination (created or emptied). An open
// error of either file is returned with 0.
CountResult CopyFile(const std::string& src, const std::string& dst);

// 32 lower-case hexadecimal digits of the MD5 digest of the file, read in
// pieces of 8192 bytes up to the size it had when opened. When the file
// cannot be opened: the open error's text instead of a digest.
std::string MD5SumFile(const std::string& path);

}  // namespace utils
