// Replies of the Redis server and the errors of the client layer.
//
// A reply is copied out of hiredis into a Reply as soon as it is read, so it
// owns its data. A server error reply becomes an rt::Error with the server's
// text unchanged (tag kServerErrorTag); a nil reply (an absent key, an empty
// list popped) is reported as ErrNil(), one process-wide error compared by
// identity, so callers tell it apart from failures:
//
//   auto [v, err] = clt->Get("k");
//   if (err == redisclient::ErrNil()) ...   // no such key
//   else if (err) ...                       // a failure
//
// Thread safety: values; the errors are immutable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/any.h"
#include "rt/error.h"

namespace redisclient {

struct Reply {
  enum class Type : uint8_t { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  int64_t integer = 0;          // kInteger
  std::string str;              // kString, kStatus, kError
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
  // The reply as a dynamic value: none for nil, text for a string, status or
  // error, the plain int for an integer, a list for an array.
  rt::Any ToAny() const;
};

struct Result {
  Reply reply;
  rt::Error err;
};
struct StringResult {
  std::string value;
  rt::Error err;
};
struct IntResult {
  int64_t value = 0;
  rt::Error err;
};
struct BoolResult {
  bool value = false;
  rt::Error err;
};
struct StringsResult {
  std::vector<std::string> value;
  rt::Error err;
};

// "redis: nil": the reply was nil.
const rt::Error& ErrNil();
// "redis: client is closed": the client or subscription was closed.
const rt::Error& ErrClosed();

// Tags of the layer's errors (rt::Error::Tag()).
inline constexpr std::string_view kServerErrorTag = "redisclient.ServerError";  // an error reply
inline constexpr std::string_view kTimeoutTag = "redisclient.Timeout";  // a time-out of any step
inline constexpr std::string_view kNetErrorTag =
    "redisclient.NetError";  // connecting, I/O, protocol

inline bool IsTimeout(const rt::Error& err) { return err && err.Tag() == kTimeoutTag; }
inline bool IsServerError(const rt::Error& err) { return err && err.Tag() == kServerErrorTag; }

// The error "redis: unexpected reply %v" for a reply of an unexpected type.
rt::Error UnexpectedReply(const Reply& r);

}  // namespace redisclient
