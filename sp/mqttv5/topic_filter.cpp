#include "sp/mqttv5/topic_filter.h"

#include <cstddef>
#include <string>

#include "rt/fmt.h"
#include "rt/utf8.h"

namespace mqttv5 {

namespace {

constexpr size_t kMaxStringBytes = 65535;  // an MQTT string's length field

// Code points an MQTT 5 string must not hold besides NUL (control
// characters and noncharacters): a broker drops the connection on them.
bool Forbidden(char32_t r) {
  return (r >= 0x01 && r <= 0x1F) || (r >= 0x7F && r <= 0x9F) || (r >= 0xFDD0 && r <= 0xFDEF) ||
         (r & 0xFFFE) == 0xFFFE;
}

// Why the text breaks the rules of an MQTT 5 string; empty when it does not.
std::string StringRule(std::string_view s) {
  if (s.size() > kMaxStringBytes) return "longer than 65535 bytes";
  if (s.find('\0') != std::string_view::npos) return "holds a NUL";
  if (!rt::ValidString(s)) return "not UTF-8";
  for (size_t i = 0; i < s.size();) {
    const rt::DecodedRune d = rt::DecodeRune(s, i);
    if (Forbidden(d.rune)) return rt::Sprintf("holds U+%04X", static_cast<uint32_t>(d.rune));
    i += static_cast<size_t>(d.width);
  }
  return {};
}

rt::Error Invalid(std::string_view what, std::string_view text, std::string_view why) {
  return rt::Error::New(rt::Sprintf("invalid %s %q: %s", what, text, why));
}

}  // namespace

rt::Error CheckTopicFilter(std::string_view filter) {
  if (filter.empty()) return Invalid("topic filter", filter, "empty");
  if (std::string why = StringRule(filter); !why.empty()) {
    return Invalid("topic filter", filter, why);
  }
  size_t start = 0;
  for (;;) {
    const size_t end = filter.find('/', start);
    const std::string_view level =
        filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level.find('#') != std::string_view::npos) {
      if (level != "#" || end != std::string_view::npos) {
        return Invalid("topic filter", filter, "\"#\" must be alone in the last level");
      }
    }
    if (level.find('+') != std::string_view::npos && level != "+") {
      return Invalid("topic filter", filter, "\"+\" must be alone in its level");
    }
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

rt::Error CheckTopicName(std::string_view topic) {
  if (std::string why = StringRule(topic); !why.empty()) {
    return Invalid("topic name", topic, why);
  }
  return {};
}

}  // namespace mqttv5
