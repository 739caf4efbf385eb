// Text functions of the monitors: comma lists of integers, running-time
// texts in Chinese units, and the names of sharded tables.
//
//   std::vector<int64_t> v = cors_tool::strarr2intarr("3,5,,7");       // 3 5 0 7
//   std::string t = cors_tool::SMakeHashID("cors_line_d", "A001-B002", 2, 100);  //
//   "cors_line_d_17"
//
// Thread safety: pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cors_tool {

// One entry per piece between commas, each read as a whole decimal integer
// (an optional sign, no blanks); a piece that does not read is 0. The empty
// text gives {0}; "1, 2" gives {1, 0}.
std::vector<int64_t> strarr2intarr(std::string_view text);

// Every "RunningTime:" removed, then "days" → "天", "hour" → "时", "min" →
// "分" and "sec" followed by LF → "秒", in this order.
std::string EnglishtoChinese(std::string_view text);

// The shard table of a key: prefix, "_" and CRC-24Q(key) modulo count
// (a count below 1 counts as 1), zero-padded to at least `width` digits.
std::string SMakeHashID(std::string_view prefix, std::string_view key, int width, int64_t count);

}  // namespace cors_tool
