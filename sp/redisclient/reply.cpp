/*
 * Converts replies to dynamic values, going down into nested arrays, and supplies the layer's
 * shared errors.
 */
#include "sp/redisclient/reply.h"

#include "rt/fmt.h"

namespace redisclient {

rt::Any Reply::ToAny() const {
  switch (type) {
    case Type::kNil:
      return rt::Any();
    case Type::kString:
    case Type::kStatus:
    case Type::kError:
      return rt::Any(str);
    case Type::kInteger:
      return rt::Any(static_cast<long long>(integer));
    case Type::kArray: {
      rt::List l;
      l.reserve(elements.size());
      for (const auto& e : elements) l.push_back(e.ToAny());
      return rt::Any(std::move(l));
    }
  }
  return rt::Any();
}

// Created on first use, which the language makes thread-safe, and never freed, so the reference
// stays valid even during static destruction at exit.
const rt::Error& ErrNil() {
  static const auto* e = new rt::Error(rt::Error::New("redis: nil"));
  return *e;
}

const rt::Error& ErrClosed() {
  static const auto* e = new rt::Error(rt::Error::New("redis: client is closed"));
  return *e;
}

rt::Error UnexpectedReply(const Reply& r) {
  return rt::Error::New(rt::Sprintf("redis: unexpected reply %v", r.ToAny()));
}

}  // namespace redisclient
