// TopicMessage: one message a client sent to a topic service, as the hub
// hands it to every subscriber (private to PrjHttpWs). The parsed tree is
// shared by the deliveries, which run on several threads at once; a tree has
// no lock of its own (reading may resolve escaped texts in place), so every
// use goes through the message's mutex. The texts sent are made once and
// their bytes shared by every connection they are queued on.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "MyProj/PrjHttpWs/ws_conn.h"
#include "MyProj/wrapper/super_value.h"
#include "rt/object.h"

namespace prjhttpws::detail {

class TopicMessage : public rt::Object {
 public:
  TopicMessage(wrapper::SuperValue tree, std::string from) : tree_(std::move(tree)), from_(std::move(from)) {}

  // The tree's indented JSON. Once made it is read without the lock, so
  // that the deliveries of one message on many threads do not meet on it;
  // the pointer is never changed once made, and a delivery that only writes
  // it at once takes no reference of its own.
  const prjhttpws::FrameBytes& Text() {
    if (textReady_.load(std::memory_order_acquire)) return text_;
    std::lock_guard lock(mu_);
    return TextLocked();
  }
  // The indented JSON of a copy whose "info" object carries "from-addr"
  // with the sender's address (a non-object "info" replaced); the tree
  // itself is left as it is. Only objects get it. Never changed once made.
  const prjhttpws::FrameBytes& TextWithInfo() {
    std::lock_guard lock(mu_);
    if (!infoText_) {
      if (tree_.IsObject()) {
        wrapper::SuperValue copy = tree_.CloneCache(false);
        copy.ForceByPath("info").SetKeyValue("from-addr", from_);
        infoText_ = std::make_shared<const std::string>(copy.AsJSONBytes(false));
      } else {
        infoText_ = TextLocked();
      }
    }
    return infoText_;
  }
  // Runs fn with the tree under the message's lock.
  template <class F>
  auto WithTree(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(tree_);
  }

  std::string TypeName() const override { return "*ws.TopicMessage"; }
  std::string String() const override {
    std::lock_guard lock(mu_);
    return tree_.AsJSONBytes(true);
  }

 private:
  const prjhttpws::FrameBytes& TextLocked() {
    if (!text_) {
      text_ = std::make_shared<const std::string>(tree_.AsJSONBytes(false));
      textReady_.store(true, std::memory_order_release);
    }
    return text_;
  }

  mutable std::mutex mu_;
  wrapper::SuperValue tree_;             // guarded by mu_
  const std::string from_;
  prjhttpws::FrameBytes text_;  // guarded by mu_; never changed once textReady_
  std::atomic<bool> textReady_{false};
  prjhttpws::FrameBytes infoText_;  // guarded by mu_; never changed once made
};

}  // namespace prjhttpws::detail
