/*
 * Supplies the out-of-line parts of the handler interface: socket ownership for hijacked
 * connections, the shared error values, and a Handler that wraps a plain function. Each error
 * accessor builds its value on the first call and returns the same object afterwards.
 */
#include "goutils/gohttp/response_writer.h"

#include <unistd.h>

#include <utility>

namespace gohttp {

namespace {

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFn fn_;
};

// The value is never freed, so references to it stay valid even while other statics are destroyed
// at exit.
const rt::Error& Once(const char* text) {
  // Each caller keeps its own static; this only builds the value.
  return *new rt::Error(rt::Error::New(text));
}

}  // namespace

HijackedConn::HijackedConn(HijackedConn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buffered_(std::move(o.buffered_)) {}

HijackedConn& HijackedConn::operator=(HijackedConn&& o) noexcept {
  // Without this test a self-move would close the very socket it should keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buffered_ = std::move(o.buffered_);
  }
  return *this;
}

HijackedConn::~HijackedConn() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves fd_ at -1, so the destructor closes nothing and a second call returns -1.
int HijackedConn::Release() { return std::exchange(fd_, -1); }

const rt::Error& ErrBodyNotAllowed() {
  static const rt::Error& e =
      Once("http: request method or response status code does not allow body");
  return e;
}

const rt::Error& ErrContentLength() {
  static const rt::Error& e = Once("http: wrote more than the declared Content-Length");
  return e;
}

const rt::Error& ErrHijacked() {
  static const rt::Error& e = Once("http: connection has been hijacked");
  return e;
}

const rt::Error& ErrReplyMemoryFull() {
  static const rt::Error& e = Once("http: the server's memory for unsent replies is full");
  return e;
}

const rt::Error& ErrBodySent() {
  static const rt::Error& e = Once("http: write after the body was handed over");
  return e;
}

HandlerPtr HandlerFunc(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

}  // namespace gohttp
