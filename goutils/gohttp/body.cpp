/*
 * Holds an in-memory body and the loop that drains any body into a string, telling the normal end
 * from a failure by comparing with the shared ErrEOF.
 */
#include "goutils/gohttp/body.h"

#include <algorithm>
#include <cstring>

namespace gohttp {

const rt::Error& ErrEOF() {
  static const rt::Error* e = new rt::Error(rt::Error::New("EOF"));
  return *e;
}

const rt::Error& ErrBodyTooLarge() {
  static const rt::Error* e = new rt::Error(rt::Error::New("http: request body too large"));
  return *e;
}

ReadResult StringBody::Read(char* p, size_t len) {
  if (pos_ >= data_.size()) return {0, ErrEOF()};
  size_t n = std::min(len, data_.size() - pos_);
  std::memcpy(p, data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

std::shared_ptr<Body> NoBody() { return std::make_shared<StringBody>(std::string()); }

BytesResult ReadAll(Body& body, int64_t limit) {
  BytesResult r;
  char chunk[16 * 1024];
  for (;;) {
    size_t want = sizeof(chunk);
    if (limit >= 0) {
      // Asks for one byte past the limit: with limit 10, an 11th byte proves the body too long.
      // Room does not drop to 0, because passing the limit returns below, so Read gets a length
      // above 0 as it requires.
      int64_t room = limit + 1 - static_cast<int64_t>(r.bytes.size());
      want = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(want)));
    }
    ReadResult rr = body.Read(chunk, want);
    r.bytes.append(chunk, rr.n);
    if (limit >= 0 && static_cast<int64_t>(r.bytes.size()) > limit) {
      r.bytes.resize(static_cast<size_t>(limit));
      r.err = ErrBodyTooLarge();
      return r;
    }
    if (rr.err) {
      if (rr.err != ErrEOF()) r.err = rr.err;
      return r;
    }
  }
}

}  // namespace gohttp
