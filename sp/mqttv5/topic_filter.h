// The MQTT 5 rules for topic filters and topic names, checked before either
// reaches the broker: a broker drops the whole connection on a SUBSCRIBE or
// PUBLISH it finds malformed, which would cost every session sharing it.
//
//   if (rt::Error err = mqttv5::CheckTopicFilter("line/#")) { ... }   // no error
//   mqttv5::CheckTopicFilter("LINE_#");   // error: "#" must be a level of its own
//   mqttv5::CheckTopicName("pos/a\tb");   // error: holds U+0009
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "rt/error.h"

namespace mqttv5 {

// No error when the broker must take the filter; otherwise an error naming
// the filter and the broken rule: an empty filter, one longer than 65535
// bytes, a NUL, bytes that are not UTF-8, a code point that MQTT 5 forbids in
// its strings (U+0001 to U+001F, U+007F to U+009F, the noncharacters U+FDD0
// to U+FDEF and U+nFFFE, U+nFFFF of every plane), "#" anywhere but alone in
// the last level, "+" not alone in its level.
rt::Error CheckTopicFilter(std::string_view filter);

// The string rules of a topic name given to a PUBLISH: no error, or one
// naming the topic and the rule (longer than 65535 bytes, a NUL, bytes that
// are not UTF-8, a forbidden code point as above).
rt::Error CheckTopicName(std::string_view topic);

}  // namespace mqttv5
