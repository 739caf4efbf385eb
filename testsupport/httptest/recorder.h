// Test doubles for code that serves HTTP: an in-memory response recorder that
// frames replies as the server does (status, headers as of the first write,
// the content type sniffed from the body when none was set), and requests
// built without a connection.
//
//   httptest::ResponseRecorder w;
//   auto r = httptest::NewRequest("POST", "/api?id=1", R"({"a":1})");
//   handler->ServeHTTP(w, *r);
//   EXPECT_EQ(w.Code, 200);
//   EXPECT_EQ(w.Result().Get("Content-Type"), "application/json");
//
// Thread safety: none; a recorder belongs to one test thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"

namespace httptest {

class ResponseRecorder : public gohttp::ResponseWriter, public gohttp::Flusher {
 public:
  gohttp::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  gohttp::WriteResult Write(std::string_view data) override;
  rt::Error Flush() override;

  // The reply headers as the client would see them: the header map as it was
  // when the status was sent, with the sniffed Content-Type added when the
  // handler set none and wrote a body.
  gohttp::Header Result() const;

  int Code = 200;            // the status sent (200 when only Write was called)
  std::string Body;          // every byte written
  bool WroteHeader = false;  // a status was sent
  bool Flushed = false;

 private:
  gohttp::Header header_;    // the handler's map
  gohttp::Header snapshot_;  // header_ when the status was sent
};

// A server-side request for the target ("/path?query"), with Host
// "example.com", RemoteAddr "192.0.2.1:1234", HTTP/1.1 and the body.
std::unique_ptr<gohttp::Request> NewRequest(std::string_view method, std::string_view target,
                                            std::string body = {});

}  // namespace httptest
