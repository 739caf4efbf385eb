// The MQTT 5 rules for topic filters, checked before a filter reaches the
// broker: a broker drops the whole connection on a SUBSCRIBE it finds
// malformed, which would cost every session sharing it.
//
//   if (rt::Error err = mqttv5::CheckTopicFilter("line/#")) { ... }   // no error
//   mqttv5::CheckTopicFilter("LINE_#");   // error: "#" must be a level of its own
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

#include "rt/error.h"

namespace mqttv5 {

// No error when the broker must take the filter; otherwise an error naming
// the filter and the broken rule: an empty filter, one longer than 65535
// bytes, a NUL, bytes that are not UTF-8, "#" anywhere but alone in the last
// level, "+" not alone in its level.
rt::Error CheckTopicFilter(std::string_view filter);

}  // namespace mqttv5
