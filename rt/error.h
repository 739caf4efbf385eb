// Error: a nullable, cheaply copied error value; empty means success.
//
// Operations that can fail return an Error beside their result (a small
// struct or a pair read with structured bindings). An error carries its exact
// message text and an optional tag naming its kind. Errors made once and
// compared by identity serve as sentinels:
//
//   const rt::Error kUnsupported = rt::Error::New("unsupported");
//   if (err == kUnsupported) ...     // same error value, not just same text
//   if (err) std::cerr << err.Message();
//
// Thread safety: immutable once made; copies may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rt/object.h"

namespace rt {

class Error {
 public:
  // The error record; also an Object so an error can travel inside rt::Any.
  class Rep : public Object {
   public:
    Rep(std::string message, std::string tag)
        : message_(std::move(message)), tag_(std::move(tag)) {}
    const std::string& message() const { return message_; }
    const std::string& tag() const { return tag_; }
    std::string TypeName() const override { return "error"; }
    std::string String() const override { return message_; }

   private:
    std::string message_;
    std::string tag_;
  };

  Error() = default;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  // A new error with the message; every call makes a distinct identity.
  static Error New(std::string message, std::string tag = {});

  // True when this holds an error (that is, on failure).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message text; empty for success.
  const std::string& Message() const;
  // The kind tag given at creation; empty for success or untagged errors.
  const std::string& Tag() const;

  // Identity comparison: the same error value (sentinel check).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

  const std::shared_ptr<const Rep>& rep() const { return rep_; }

 private:
  std::shared_ptr<const Rep> rep_;
};

}  // namespace rt
