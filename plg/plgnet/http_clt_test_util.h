// Helpers of the tests of the outside-HTTP and relay plug-ins: configuration
// trees from text, a status page call through a recorded exchange, and a
// sink plug-in type that records what other plug-ins hand it.
//
//   auto sink = testutil::LoadSink("sink-1");          // in the instance registry
//   plug->ReloadConf(testutil::Conf(R"({"output":"sink-1"})"));
//   EXPECT_EQ(sink->Texts().size(), 1u);
//
// Thread safety: the sink locks its records; the rest is for the test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgnet/plg_http_rec.h"
#include "rt/fmt.h"
#include "testsupport/httptest/recorder.h"

namespace plgnet::testutil {

inline wrapper::SuperValue Conf(const std::string& text) {
  auto [sv, err] = wrapper::NewSVFromBufCache(text, false);
  EXPECT_FALSE(err) << text;
  return sv;
}

// The reply the plug-in's status page writes for the query ("type=1&json=1").
template <class P>
httptest::ResponseRecorder Status(P& plg, const std::string& query) {
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", "/plug/x/status?" + query);
  auto rec = NewPlgHttpRec(&w, r.get());
  HttpOpResult res = plg.OnHttpStatus(rec);
  EXPECT_FALSE(res.err);
  (void)rec->Close();
  return w;
}

// Records each value handed over: value trees as compact JSON (and the handle
// itself, to see what the sender does with it afterwards), bytes and texts
// as "bytes:"/"text:" lines.
class Sink : public plgbase::PlgBase, public plgbase::IDispatchData {
 public:
  using PlgBase::PlgBase;
  std::string TypeName() const override { return "*testutil.Sink"; }
  rt::Error DispatchData(const std::string& topic, const rt::Any&, const rt::Any& data,
                         const rt::Any&) override {
    std::lock_guard<std::mutex> lock(mu_);
    topics_.push_back(topic);
    if (auto sv = wrapper::SuperValue::FromAny(data)) {
      texts_.push_back(sv.AsJSONBytesEx(false, false));
      kept_.push_back(sv);
    } else if (data.kind() == rt::Kind::kBytes) {
      texts_.push_back("bytes:" + data.AsBytes());
    } else {
      texts_.push_back("text:" + rt::Sprint(data));
    }
    return {};
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }
  std::vector<std::string> Topics() const {
    std::lock_guard<std::mutex> lock(mu_);
    return topics_;
  }
  std::vector<wrapper::SuperValue> Kept() const {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_;
  }

 private:
  mutable std::mutex mu_;  // guards the lists
  std::vector<std::string> topics_;
  std::vector<std::string> texts_;
  std::vector<wrapper::SuperValue> kept_;
};

inline constexpr char kSinkType[] = "test.plgnet.sink";

inline void RegisterSinkType() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc(kSinkType, [](const rt::Args& a) -> factory::CreateResult {
      return {std::make_shared<Sink>(!a.empty() && a[0].IsText() ? a[0].AsText() : ""), {}};
    });
  });
}

// Loads a sink under the identifier through the host.
inline std::shared_ptr<Sink> LoadSink(const std::string& id) {
  RegisterSinkType();
  auto r =
      plgbase::PlgCheckReloadFromJSONStr(rt::Sprintf(R"({"id":"%s","type":"%s"})", id, kSinkType));
  EXPECT_FALSE(r.err);
  return std::dynamic_pointer_cast<Sink>(r.obj);
}

// Releases a plug-in of the registry.
inline void Unload(const std::string& id) { plgbase::PlgLoadCloseConfEx(id, 0); }

}  // namespace plgnet::testutil
