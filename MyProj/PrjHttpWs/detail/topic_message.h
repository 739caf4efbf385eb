// TopicMessage: one message a client sent to a topic service, as the hub
// hands it to every subscriber (private to PrjHttpWs). The parsed tree is
// shared by the deliveries, which run on several threads at once; a tree has
// no lock of its own (reading may resolve escaped texts in place), so every
// use goes through the message's mutex, and the texts sent are made once.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "MyProj/wrapper/super_value.h"
#include "rt/object.h"

namespace prjhttpws::detail {

class TopicMessage : public rt::Object {
 public:
  TopicMessage(wrapper::SuperValue tree, std::string from) : tree_(std::move(tree)), from_(std::move(from)) {}

  // The tree's indented JSON.
  std::string Text() {
    std::lock_guard lock(mu_);
    if (!text_) text_ = tree_.AsJSONBytes(false);
    return *text_;
  }
  // The indented JSON of a copy whose "info" object carries "from-addr"
  // with the sender's address (a non-object "info" replaced); the tree
  // itself is left as it is. Only objects get it.
  std::string TextWithInfo() {
    std::lock_guard lock(mu_);
    if (!infoText_) {
      if (tree_.IsObject()) {
        wrapper::SuperValue copy = tree_.CloneCache(false);
        copy.ForceByPath("info").SetKeyValue("from-addr", from_);
        infoText_ = copy.AsJSONBytes(false);
      } else {
        if (!text_) text_ = tree_.AsJSONBytes(false);
        infoText_ = *text_;
      }
    }
    return *infoText_;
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
  mutable std::mutex mu_;
  wrapper::SuperValue tree_;             // guarded by mu_
  const std::string from_;
  std::optional<std::string> text_;      // guarded by mu_
  std::optional<std::string> infoText_;  // guarded by mu_
};

}  // namespace prjhttpws::detail
