/*
 * Makes error records and reads them, returning a reference to one long-lived empty string when
 * there is no record.
 */
#include "rt/error.h"

namespace rt {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message, std::string tag) {
  return Error(std::make_shared<const Rep>(std::move(message), std::move(tag)));
}

const std::string& Error::Message() const { return rep_ ? rep_->message() : kEmpty; }

const std::string& Error::Tag() const { return rep_ ? rep_->tag() : kEmpty; }

}  // namespace rt
