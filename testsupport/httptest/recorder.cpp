/*
 * Keeps a handler's reply in memory and builds requests without a socket. The first WriteHeader,
 * Write or Flush fixes the status and copies the header map. Result reads that copy, or the live
 * map while nothing has been sent, and may sniff a type from the gathered Body.
 */
#include "testsupport/httptest/recorder.h"

#include "goutils/gohttp/sniff.h"
#include "goutils/gohttp/status.h"
#include "rt/fault.h"

namespace httptest {

void ResponseRecorder::WriteHeader(int status) {
  if (WroteHeader) return;
  WroteHeader = true;
  Code = status;
  // Header() hands out header_ by reference, so this copy keeps the handler's later edits out of
  // Result.
  snapshot_ = header_;
}

gohttp::WriteResult ResponseRecorder::Write(std::string_view data) {
  if (!WroteHeader) WriteHeader(gohttp::StatusOK);
  if (!gohttp::BodyAllowedForStatus(Code)) return {0, gohttp::ErrBodyNotAllowed()};
  Body.append(data);
  return {static_cast<int64_t>(data.size()), {}};
}

rt::Error ResponseRecorder::Flush() {
  if (!WroteHeader) WriteHeader(gohttp::StatusOK);
  Flushed = true;
  return {};
}

gohttp::Header ResponseRecorder::Result() const {
  gohttp::Header h = WroteHeader ? snapshot_ : header_;
  if (!h.Has("Content-Type") && !h.Has("Transfer-Encoding") && !Body.empty() &&
      gohttp::BodyAllowedForStatus(Code)) {
    h.Set("Content-Type", gohttp::DetectContentType(Body));
  }
  return h;
}

std::unique_ptr<gohttp::Request> NewRequest(std::string_view method, std::string_view target,
                                            std::string body) {
  auto r = std::make_unique<gohttp::Request>();
  auto [url, err] = gohttp::ParseRequestURI(target);
  if (err) rt::Panic("httptest.NewRequest: " + err.Message());
  r->Method = std::string(method);
  r->Url = std::move(url);
  r->RequestURI = std::string(target);
  r->Host = "example.com";
  r->RemoteAddr = "192.0.2.1:1234";
  // The size must be taken before the next line moves body away.
  r->ContentLength = static_cast<int64_t>(body.size());
  r->SetBody(std::make_shared<gohttp::StringBody>(std::move(body)));
  return r;
}

}  // namespace httptest
