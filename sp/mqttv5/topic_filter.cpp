#include "sp/mqttv5/topic_filter.h"

#include <cstddef>

#include "rt/fmt.h"
#include "rt/utf8.h"

namespace mqttv5 {

namespace {

constexpr size_t kMaxFilterBytes = 65535;  // an MQTT string's length field

rt::Error Invalid(std::string_view filter, std::string_view why) {
  return rt::Error::New(rt::Sprintf("invalid topic filter %q: %s", filter, why));
}

}  // namespace

rt::Error CheckTopicFilter(std::string_view filter) {
  if (filter.empty()) return Invalid(filter, "empty");
  if (filter.size() > kMaxFilterBytes) return Invalid(filter, "longer than 65535 bytes");
  if (filter.find('\0') != std::string_view::npos) return Invalid(filter, "holds a NUL");
  if (!rt::ValidString(filter)) return Invalid(filter, "not UTF-8");
  size_t start = 0;
  for (;;) {
    const size_t end = filter.find('/', start);
    const std::string_view level =
        filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level.find('#') != std::string_view::npos) {
      if (level != "#" || end != std::string_view::npos) {
        return Invalid(filter, "\"#\" must be alone in the last level");
      }
    }
    if (level.find('+') != std::string_view::npos && level != "+") {
      return Invalid(filter, "\"+\" must be alone in its level");
    }
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

}  // namespace mqttv5
