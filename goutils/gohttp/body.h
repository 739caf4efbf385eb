// Body: a request body read as a stream, and reading it whole with a bound.
//
// The server hands each handler the body as a stream that reads from the
// connection as the handler asks (nothing is buffered ahead); a handler that
// wants the whole body reads it with ReadAll and a bound of its choosing.
//
//   auto [bytes, err] = gohttp::ReadAll(r.GetBody(), 1 << 20);
//   if (err == gohttp::ErrBodyTooLarge()) ...
//
// Thread safety: a body belongs to the request's handler; one reader at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace gohttp {

// The end of a body: Read answers it, with 0 bytes, once everything was read.
const rt::Error& ErrEOF();
// ReadAll's answer when the body holds more than the bound.
const rt::Error& ErrBodyTooLarge();

struct ReadResult {
  size_t n = 0;
  rt::Error err;
};

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `len` bytes into `p` (len > 0): at least one byte, or an
  // error (ErrEOF at the end, or the connection's error); blocks until then.
  virtual ReadResult Read(char* p, size_t len) = 0;
};

// A body read from a text held in memory (tests, clients).
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  ReadResult Read(char* p, size_t len) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A body without bytes.
std::shared_ptr<Body> NoBody();

struct BytesResult {
  std::string bytes;
  rt::Error err;
};

// Reads the body to its end. With `limit` >= 0 reading stops after limit + 1
// bytes and, when the body is longer than `limit`, answers the bytes read
// (limit of them) and ErrBodyTooLarge. End of body is not an error.
BytesResult ReadAll(Body& body, int64_t limit);

}  // namespace gohttp
