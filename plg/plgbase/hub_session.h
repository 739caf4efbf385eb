// Hub session bases: PlgBasePub and PlgBaseSub let a plug-in own one session
// on the process-wide publish hub or subscribe hub. They read a connection
// configuration (URL form text, or an object of settings), open the session
// under an identifier "<prefix>-<n>", keep a status code (0 made, 1 open,
// -1 closed, -2 opening failed) and a step text for status pages, and close
// the session again.
//
//   plgbase::PlgBaseSub sub("loader-1");
//   rt::Error err = sub.ReloadConf(conf, [](auto& id, auto& ch, auto& args) { return true; });
//
// Thread safety: none; the owner configures and closes a record on its own
// configuration path. Callbacks run on the session's and the hub's threads.
// The two session-number counters are atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MyProj/wrapper/super_value.h"
#include "dedure/strmap.h"
#include "dedure/subpub/interfaces.h"
#include "rt/any.h"
#include "rt/error.h"

namespace plgbase {

// The closed-pipe error answered by Close without a session: the process's
// one closed-pipe error, dedure::ErrClosedPipe().
rt::Error ErrClosedPipe();

// The settings of a connection configuration: an object's "url" member (a
// non-empty text) decoded as URL form text, then every member under its name
// with its text form; a text value decoded as URL form text; else none.
std::shared_ptr<dedure::StrMap> SessionSettings(const wrapper::SuperValue& conf);

// The text form of a connection configuration, compared to tell a changed
// one: the text of a text value, else compact JSON.
std::string SessionConfText(const wrapper::SuperValue& conf);

// Settings from URL form text.
std::shared_ptr<dedure::StrMap> SessionURLSettings(const std::string& text);

// The template "templ" parsed as JSON when set and parseable, else a new
// empty object; from the pooled store when `pooled` is set.
wrapper::SuperValue SessionTemplateJSON(const std::string& templ, bool pooled);

class PlgBasePub {
 public:
  explicit PlgBasePub(std::string prefix, int32_t status = 0)
      : statuscode_(status), prefix_(std::move(prefix)) {}

  rt::Error ReloadConf(const wrapper::SuperValue& conf, subpub::SubFunc fn = nullptr);
  rt::Error ReloadConnConfString(const std::string& text, subpub::SubFunc fn = nullptr);
  // -1 without an open session; else the session's Pub (empty topic: the
  // configured "topic").
  int Pub(const std::string& topic, int limit, const rt::Args& args);
  // The "templ" setting parsed, or a new empty object.
  wrapper::SuperValue CreateTemplateJSON(bool pooled) const;
  bool Valid() const { return pub_ != nullptr; }
  rt::Error Close();
  void closePub();

  int32_t StatusCode() const { return statuscode_; }
  // "valid:%v(%d), %s, step:%s"
  std::string StatusText() const;
  const std::string& GetStepMsg() const { return step_msg_; }
  const std::string& ConfString() const { return conf_; }
  const std::string& GetTopic() const { return topic_; }
  const std::string& GetPubSessionID() const { return session_id_; }

 private:
  rt::Error Open(const std::string& text, std::shared_ptr<dedure::StrMap> settings,
                 subpub::SubFunc fn, bool log_failure);

  int32_t statuscode_;
  std::string prefix_;
  std::string session_id_;
  std::string conf_;
  std::string templ_;
  std::shared_ptr<subpub::PubSessionIntf> pub_;
  std::string topic_;
  std::string step_msg_;
};

class PlgBaseSub {
 public:
  explicit PlgBaseSub(std::string prefix, int32_t status = 0)
      : statuscode_(status), prefix_(std::move(prefix)) {}

  rt::Error ReloadConf(const wrapper::SuperValue& conf, subpub::SubFunc fn);
  rt::Error ReloadConnConfString(const std::string& text, subpub::SubFunc fn);
  rt::Error Close();
  void closeSub();

  int32_t StatusCode() const { return statuscode_; }
  // "%d:%s, step:%s"
  std::string StatusText() const;
  const std::string& GetStepMsg() const { return step_msg_; }
  const std::string& ConfString() const { return conf_; }
  const std::string& GetSubSessionID() const { return session_id_; }

 private:
  rt::Error Open(const std::string& text, std::shared_ptr<dedure::StrMap> settings,
                 subpub::SubFunc fn);

  int32_t statuscode_;
  std::string prefix_;
  std::string session_id_;
  std::string conf_;
  std::string step_msg_;
};

}  // namespace plgbase
