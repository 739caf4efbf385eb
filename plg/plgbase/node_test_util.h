// Test double of the node transports: shared objects made under "subnode."
// factory names from a dedure::ConnectObjectRefStorage keyed by the
// settings' "connstr", recording subscriptions, publications and starts,
// and firing events to the subscribed callbacks.
//
//   plgbase::testutil::RegisterNodeTransports();
//   node.ReloadConnConfString("conntype=test&connstr=" + UniqueId("c"), cb);
//   auto t = plgbase::testutil::Transports().Get(connstr);  t->Fire("evt", {20, "hi"});
//
// Factory names: "subnode.test" (ISubA, IPub and CheckEngineStarter),
// "subnode.testns" (ISubA and IPub, no CheckStart), "subnode.testpub" (IPub
// only), "subnode.testsub" (ISubA only), "subnode.testbare" (an object that
// is no ObjectInnerRef).
//
// Thread safety: every method may be called from any thread; Fire calls the
// callbacks outside the transport's lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dedure/connect_object.h"
#include "dedure/factory/factory.h"
#include "dedure/strmap.h"
#include "dedure/subpub/interfaces.h"
#include "rt/any.h"
#include "rt/sync.h"

namespace plgbase::testutil {

// One publication.
struct Published {
  std::string channel;
  rt::Args args;
};

class FakeTransport : public rt::Object, public dedure::Closer {
 public:
  // Journal lines: "sub:<id>:<channel>", "unsub:<id>:<channel>", "start".
  std::vector<std::string> Journal() const {
    std::lock_guard<std::mutex> lock(mu_);
    return journal_;
  }
  std::vector<Published> Publications() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pubs_;
  }
  // Calls the callbacks subscribed to the channel with (id, channel, args);
  // answers how many accepted.
  int Fire(const std::string& channel, const rt::Args& args) {
    std::vector<std::pair<std::string, subpub::SubFunc>> subs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [key, fn] : subs_) {
        if (key.second == channel) subs.emplace_back(key.first, fn);
      }
    }
    int n = 0;
    for (const auto& [id, fn] : subs) n += fn(id, channel, args) ? 1 : 0;
    return n;
  }
  size_t SubCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return subs_.size();
  }
  rt::Error Close() override {
    closed.Notify();
    return {};
  }
  rt::Signal closed;

 protected:
  void DoSub(const std::string& id, const std::string& channel, subpub::SubFunc fn) {
    std::lock_guard<std::mutex> lock(mu_);
    journal_.push_back("sub:" + id + ":" + channel);
    subs_[{id, channel}] = std::move(fn);
  }
  bool DoUnsub(const std::string& id, const std::string& channel) {
    std::lock_guard<std::mutex> lock(mu_);
    journal_.push_back("unsub:" + id + ":" + channel);
    return subs_.erase({id, channel}) != 0;
  }
  int DoPub(const std::string& channel, const rt::Args& args) {
    std::lock_guard<std::mutex> lock(mu_);
    pubs_.push_back({channel, args});
    return 1;
  }
  void Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    journal_.push_back(line);
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::vector<std::string> journal_;
  std::map<std::pair<std::string, std::string>, subpub::SubFunc> subs_;
  std::vector<Published> pubs_;
};

class SubPubTransport : public FakeTransport, public virtual subpub::ISubPub {
 public:
  void Sub(const std::string& id, const std::string& channel, subpub::SubFunc fn) override {
    DoSub(id, channel, std::move(fn));
  }
  bool Unsub(const std::string& id, const std::string& channel) override {
    return DoUnsub(id, channel);
  }
  int Pub(const std::string& channel, int, const rt::Args& args) override {
    return DoPub(channel, args);
  }
};

class StarterTransport : public SubPubTransport, public dedure::CheckEngineStarter {
 public:
  rt::Error CheckStart() override {
    Note("start");
    return {};
  }
};

class PubOnlyTransport : public FakeTransport, public subpub::IPub {
 public:
  int Pub(const std::string& channel, int, const rt::Args& args) override {
    return DoPub(channel, args);
  }
};

class SubOnlyTransport : public FakeTransport, public virtual subpub::ISubA {
 public:
  void Sub(const std::string& id, const std::string& channel, subpub::SubFunc fn) override {
    DoSub(id, channel, std::move(fn));
  }
  bool Unsub(const std::string& id, const std::string& channel) override {
    return DoUnsub(id, channel);
  }
};

// The transports made so far, by connection string, with their storage
// entries and the settings each factory name was last asked with.
class TransportRegistry {
 public:
  std::shared_ptr<FakeTransport> Get(const std::string& connstr) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = made_.find(connstr);
    return it == made_.end() ? nullptr : it->second;
  }
  std::shared_ptr<dedure::ObjectInnerRef> Entry(const std::string& connstr) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(connstr);
    return it == entries_.end() ? nullptr : it->second;
  }
  // The settings of the latest request for the factory name (URL form text,
  // keys sorted), "" when it was never asked.
  std::string LastSettings(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = settings_.find(name);
    return it == settings_.end() ? "" : it->second;
  }

  template <class T>
  factory::t_createfun Creator(const std::string& name) {
    auto storage = dedure::NewConnectObjectRefStorage([this](const std::string& connstr) {
      auto t = std::make_shared<T>();
      std::lock_guard<std::mutex> lock(mu_);
      made_[connstr] = t;
      return rt::ObjectPtr(t);
    });
    return [this, name, storage](const rt::Args& args) -> factory::CreateResult {
      auto settings = args.at(0).As<dedure::StrMap>();
      const std::string* connstr = settings->Find("connstr");
      auto entry = storage->CheckGetRef(connstr ? *connstr : "");
      std::lock_guard<std::mutex> lock(mu_);
      settings_[name] = settings->URLFormEncode();
      entries_[connstr ? *connstr : ""] = entry;
      return {entry, {}};
    };
  }

 private:
  std::mutex mu_;  // guards the maps
  std::map<std::string, std::shared_ptr<FakeTransport>> made_;
  std::map<std::string, std::shared_ptr<dedure::ObjectInnerRef>> entries_;
  std::map<std::string, std::string> settings_;
};

inline TransportRegistry& Transports() {
  static auto* r = new TransportRegistry();
  return *r;
}

inline void RegisterNodeTransports() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& r = Transports();
    factory::RegisterCreateFunc("subnode.test", r.Creator<StarterTransport>("subnode.test"));
    factory::RegisterCreateFunc("subnode.testns", r.Creator<SubPubTransport>("subnode.testns"));
    factory::RegisterCreateFunc("subnode.testpub", r.Creator<PubOnlyTransport>("subnode.testpub"));
    factory::RegisterCreateFunc("subnode.testsub", r.Creator<SubOnlyTransport>("subnode.testsub"));
    factory::RegisterCreateFunc("subnode.testbare", [](const rt::Args&) {
      return factory::CreateResult{std::make_shared<SubPubTransport>(), {}};
    });
    // Records the settings of a request without making anything.
    factory::RegisterCreateFunc("subnode.x", [](const rt::Args& args) {
      auto settings = args.at(0).As<dedure::StrMap>();
      return factory::CreateResult{nullptr, rt::Error::New("x:" + settings->URLFormEncode())};
    });
  });
}

}  // namespace plgbase::testutil
