/*
 * Turns texts into integer lists, Chinese time units and shard table names. Malformed input is not
 * reported: a bad number reads as 0 and unmatched text stays as it is.
 */
#include "apps/pkg/cors_tool/text_funcs.h"

#include "MyProj/PrjConf/crc24q.h"
#include "rt/num.h"

namespace cors_tool {

namespace {

// The search resumes behind each hit, so inserted text is not searched again. `from` must not be
// empty, or the position would never advance.
std::string Replace(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::vector<int64_t> strarr2intarr(std::string_view text) {
  std::vector<int64_t> out;
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    std::string_view piece =
        text.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    rt::IntResult r = rt::ParseInt(piece, 10, 64);
    out.push_back(r.err ? 0 : r.value);
    // The check follows the push, so the piece after a trailing comma counts: "3," gives {3, 0}.
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::string EnglishtoChinese(std::string_view text) {
  std::string s = Replace(text, "RunningTime:", "");
  s = Replace(s, "days", "天");
  s = Replace(s, "hour", "时");
  s = Replace(s, "min", "分");
  return Replace(s, "sec\n", "秒");
}

std::string SMakeHashID(std::string_view prefix, std::string_view key, int width, int64_t count) {
  // Keeps the modulo below from dividing by zero.
  if (count < 1) count = 1;
  const int64_t index = static_cast<int64_t>(prjconf::Crc24Q(key)) % count;
  std::string digits = std::to_string(index);
  // With width 2, index 7 becomes "07" while 123 keeps its three digits.
  if (width > 0 && digits.size() < static_cast<size_t>(width)) {
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  }
  std::string name(prefix);
  name += '_';
  return name + digits;
}

}  // namespace cors_tool
