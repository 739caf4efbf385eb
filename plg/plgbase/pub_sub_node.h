// Publish and subscribe nodes: BasePubNode and BaseSubNode let a plug-in
// publish to, or subscribe from, a shared transport object.
//
// A node reads a connection configuration (URL form text, or an object of
// settings whose "url" member holds URL form text), asks the factory for the
// shared object under "subnode." + "conntype" (the settings map is the only
// argument; the creator answers a dedure::ObjectInnerRef), keeps the
// object's IPub (publish node) or ISubA (subscribe node), subscribes the
// owner's callback to the object's event topics under a session identifier
// of its own ("<prefix>-pub-<n>" / "<prefix>-sub-<n>") and records each step
// in a step text for status pages. Settings read by the nodes: "conntype",
// "topic" (publish: the default topic; subscribe: the data topic, default
// "sub"), "templ" (publish only); the rest belongs to the transport.
//
//   plgbase::BasePubNode pub("bridge-1");
//   rt::Error err = pub.ReloadConf(conf.Find("pubconf"), on_event);
//   pub.Pub("", 0, {rt::Any::FromBytes(payload)});   // -1 without a transport
//
// A set-up that cannot have the object (factory error, an object that is no
// ObjectInnerRef or lacks the node's capability) answers the error, keeps it
// in the step text and holds nothing. The same configuration applied again
// does nothing; only a different one (or a close first) retries.
//
// Thread safety: ReloadConf, ReloadConnConfString and Close are serialised
// by a configuration mutex of the node and call the transport outside the
// field mutex; the status readers and Pub may be called from any thread at
// any time (Pub takes a snapshot of the capability and publishes outside the
// lock). The owner's callback runs on the transport's threads and must not
// reconfigure or close the node it belongs to.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "MyProj/wrapper/super_value.h"
#include "dedure/connect_object.h"
#include "dedure/strmap.h"
#include "dedure/subpub/interfaces.h"
#include "rt/any.h"
#include "rt/error.h"

namespace plgbase {

// Prefix of the factory names of node transports.
inline constexpr char kSubNodePrefix[] = "subnode.";

// The shared object of a set-up, or the error why there is none.
struct NodeObjResult {
  std::shared_ptr<dedure::ObjectInnerRef> ref;
  rt::Error err;
};

// Asks the factory for "subnode." + settings' "conntype" with the settings
// as the only argument. Errors: the factory's; "%s不是dedure.ObjectInnerRef对象"
// (the name) for another kind of object. A reference answered together with
// an error is given back.
NodeObjResult GetNodeObject(const std::shared_ptr<dedure::StrMap>& settings);

class BasePubNode {
 public:
  // `prefix` starts the session identifier (the owner's plug-in identifier).
  explicit BasePubNode(std::string prefix) : prefix_(std::move(prefix)) {}
  BasePubNode(const BasePubNode&) = delete;
  BasePubNode& operator=(const BasePubNode&) = delete;
  ~BasePubNode();

  // An empty handle closes the node and succeeds; an unchanged text form
  // does nothing; otherwise close, then set up with the new settings.
  // `fn`, when given, is subscribed to "evt-pub" and "evt" of the object.
  rt::Error ReloadConf(const wrapper::SuperValue& conf, subpub::SubFunc fn);
  // The same for URL form text.
  rt::Error ReloadConnConfString(const std::string& text, subpub::SubFunc fn);
  // -1 without a publish capability; else the object's Pub with the topic
  // (empty: the configured "topic"), the limit and the arguments.
  int Pub(const std::string& topic, int limit, const rt::Args& args);
  // The "templ" setting parsed as JSON, else a new empty object.
  wrapper::SuperValue CreateTemplateJSON(bool pooled) const;
  // ErrClosedPipe() without a session identifier; else closes and succeeds.
  rt::Error Close();

  // "%s, step:%s": the connection text and the step text.
  std::string StatusText() const;
  std::string GetStepMsg() const;
  std::string ConfString() const;
  // The publish session identifier ("" before the first set-up and after a
  // close that gave an object back).
  std::string GetSubSessionID() const;
  // Whether a transport is held.
  bool Valid() const;

 private:
  rt::Error Apply(const std::string& text, std::shared_ptr<dedure::StrMap> settings,
                  subpub::SubFunc fn);
  rt::Error checkPubNode(const std::shared_ptr<dedure::StrMap>& settings, subpub::SubFunc fn);
  void closePub();
  void SetStep(const std::string& text);

  const std::string prefix_;
  std::mutex conf_mu_;  // serialises configuration and close

  mutable std::mutex mu_;  // guards every field below
  std::string session_id_;
  std::string conn_;
  std::string step_;
  std::string templ_;
  std::string topic_;
  std::shared_ptr<dedure::ObjectInnerRef> ref_;
  std::shared_ptr<subpub::ISubA> sub_;  // held while the events are subscribed
  std::shared_ptr<subpub::IPub> pub_;
};

class BaseSubNode {
 public:
  explicit BaseSubNode(std::string prefix) : prefix_(std::move(prefix)) {}
  BaseSubNode(const BaseSubNode&) = delete;
  BaseSubNode& operator=(const BaseSubNode&) = delete;
  ~BaseSubNode();

  // As BasePubNode::ReloadConf; `fn` is subscribed to "evt-sub", "evt" and
  // the data topic ("topic", default "sub").
  rt::Error ReloadConf(const wrapper::SuperValue& conf, subpub::SubFunc fn);
  rt::Error ReloadConnConfString(const std::string& text, subpub::SubFunc fn);
  rt::Error Close();

  std::string StatusText() const;
  std::string GetStepMsg() const;
  std::string ConfString() const;
  std::string GetSubSessionID() const;
  bool Valid() const;

 private:
  rt::Error Apply(const std::string& text, std::shared_ptr<dedure::StrMap> settings,
                  subpub::SubFunc fn);
  rt::Error checkSub(const std::shared_ptr<dedure::StrMap>& settings, subpub::SubFunc fn);
  void closeSub();
  void SetStep(const std::string& text);

  const std::string prefix_;
  std::mutex conf_mu_;  // serialises configuration and close

  mutable std::mutex mu_;  // guards every field below
  std::string session_id_;
  std::string conn_;
  std::string step_;
  std::shared_ptr<dedure::ObjectInnerRef> ref_;
  std::shared_ptr<subpub::ISubA> sub_;
  std::set<std::string> topics_;
};

}  // namespace plgbase
