// The small interfaces of the in-process publish/subscribe package, through
// which other components hold any hub or transport client without knowing
// its kind, and the subscriber callback they share.
//
// Main types: SubFunc (subscriber callback), ISub, IUnsub, IPub, ISubA
// (Sub + Unsub), ISubPub (Pub + Sub + Unsub), PubSessionIntf and
// SubSessionIntf (sessions made by the session hubs). They are data-free
// capability classes: an object offers one by deriving from it, and callers
// test for it with dynamic_cast on the rt::Object they hold:
//
//   if (auto pub = std::dynamic_pointer_cast<subpub::IPub>(obj))
//     pub->Pub("sys/config/changed", 0, {"reason"});
//
// Thread safety: stated by each implementation; the hubs of this package may
// be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "rt/any.h"
#include "rt/error.h"

namespace subpub {

// A subscriber callback: (subscriber identifier, channel or topic as
// published, the publisher's arguments unchanged) -> true when it accepted
// the publication.
using SubFunc =
    std::function<bool(const std::string& id, const std::string& channel, const rt::Args& args)>;

class ISub {
 public:
  virtual ~ISub() = default;
  // Registers `fn` for the subscriber on the channel (or filter), replacing
  // an earlier callback of the same subscriber there.
  virtual void Sub(const std::string& id, const std::string& channel, SubFunc fn) = 0;
};

class IUnsub {
 public:
  virtual ~IUnsub() = default;
  // Removes the subscriber from the channel (or filter); the meaning of the
  // answer is the implementation's.
  virtual bool Unsub(const std::string& id, const std::string& channel) = 0;
};

class IPub {
 public:
  virtual ~IPub() = default;
  // Publishes `args` on the channel (or topic); answers how many callbacks
  // accepted. `max` > 0 stops after that many acceptances; 0 or less calls
  // every callback.
  virtual int Pub(const std::string& channel, int max, const rt::Args& args) = 0;
};

// Subscribe and unsubscribe.
class ISubA : public virtual ISub, public virtual IUnsub {};

// Publish, subscribe and unsubscribe; every ISubPub is also an ISubA.
class ISubPub : public virtual ISubA, public virtual IPub {};

// A publishing session made by PubHub from a "pub.<conntype>" creator.
class PubSessionIntf {
 public:
  virtual ~PubSessionIntf() = default;
  virtual rt::Error Close() = 0;
  virtual int Pub(const std::string& channel, int max, const rt::Args& args) = 0;
  virtual void Start() = 0;
};

// A subscribing session made by SubHub from a "sub.<conntype>" creator.
class SubSessionIntf {
 public:
  virtual ~SubSessionIntf() = default;
  virtual rt::Error Close() = 0;
  virtual rt::Error PostData(const rt::Args& args) = 0;
  virtual void Start() = 0;
};

}  // namespace subpub
