// Helpers of this package's tests: configuration trees from text, a status
// page call through a recorded HTTP exchange, counts of journal lines of the
// host's fake plug-in types, and waiting on a condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "MyProj/wrapper/super_value.h"
#include "plg/plgbase/plug_test_util.h"
#include "plg/plgnet/plg_http_rec.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/wait.h"

namespace plgutils::testutil {

inline wrapper::SuperValue Conf(const std::string& text) {
  auto [sv, err] = wrapper::NewSVFromBufCache(text, false);
  EXPECT_FALSE(err) << text;
  return sv;
}

// The body the plug-in's status page writes for the query ("type=1&json=1").
template <class P>
std::string Status(P& plg, const std::string& query, const std::string& body = "") {
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest(body.empty() ? "GET" : "POST", "/plug/x/status?" + query, body);
  auto rec = plgnet::NewPlgHttpRec(&w, r.get());
  (void)rec->DecodeRequestBodyAsJSON();
  plgnet::HttpOpResult res = plg.OnHttpStatus(rec);
  EXPECT_FALSE(res.err);
  (void)rec->Close();
  return w.Body;
}

// Journal lines of a fake plug-in that begin with `prefix`.
inline int JournalCount(const std::string& id, const std::string& prefix) {
  int n = 0;
  for (const auto& l : plgbase::testutil::JournalStore::Get().For(id)) {
    if (l.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

// Waits for the condition (at most 60 s).
inline bool WaitFor(const std::function<bool()>& cond) {
  return testsupport::WaitUntil(cond, std::chrono::seconds(60));
}

}  // namespace plgutils::testutil
