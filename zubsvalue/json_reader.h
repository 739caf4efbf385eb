// JSON reader of value trees: NewValueFromJson builds a new tree,
// parseJson2Value fills an existing node (for ZubValue::LoadFromJson).
//
// The reader is strict about structure and escapes and lenient elsewhere:
// nan, inf (any case, an optional sign dropped) read as the shared NaN and
// Inf nodes; a number is the longest run of "0-9 + - . e E" (a run that does
// not parse gives 0; an integer beyond 64 bits is read as a double); string
// values of the form "/Date(n)/" or "Date(n)" whose instant fits 64-bit
// nanoseconds become date-times (keys never do); duplicate keys are kept in
// order; nesting deeper than kMaxJsonDepth levels is refused. Failures are
// ErrorParseJson values with a code and a context of up to 32 input bytes,
// or the plain errors "无效的Json" (ErrInvalidJson) and "无效的Json格式".
//
//   auto [root, err] = zubsvalue::NewValueFromJson(R"({"a":[1,2.5,"x"]})", true, false);
//   if (!err) { int64_t a0 = root->ValueByName("a")->IntByIndex(0, 0); zubsvalue::FreeValue(root); }
//
// Thread safety: a parse uses only its own nodes and slab; many threads may
// parse at once, also from one shared input. A tree read with the share flag
// refers to the input, which must stay alive and unchanged while it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "zubsvalue/node.h"

namespace zubsvalue {

// What the reader missed; its text is String().
enum JsonErrType : uint8_t {
  JsonErrObjectEnd = 0,    // "缺少对象的结束返回符}"
  JsonErrArrayEnd = 1,     // "缺少数组结构的结束返回符]"
  JsonErrKeyStart = 2,     // "缺少键值开始的\""
  JsonErrKeyEnd = 3,       // "缺少键值结束的\""
  JsonErrStringStart = 4,  // "缺少字符串开始\""
  JsonErrStringEnd = 5,    // "缺少字符串结束\""
  JsonErrColon = 6,        // "缺少键值分隔符："
  JsonErrComma = 7,        // "缺少值分隔符,"
  JsonErrInvalid = 8,      // "未知的错误" (also every code above 9)
  JsonErrTooDeep = 9,      // "嵌套深度超过1000层" (kMaxJsonDepth)
};

// The text of an error code.
std::string_view String(JsonErrType t);

// Objects and arrays nested deeper than this are refused (JsonErrTooDeep,
// context from the bracket that goes past the bound).
inline constexpr int kMaxJsonDepth = 1000;

// Tag (rt::Error::Tag) of every ErrorParseJson.
inline constexpr std::string_view kErrorParseJsonTag = "zubsvalue.ErrorParseJson";

// The positioned error of the reader, carried inside an rt::Error (get it
// back with AsErrorParseJson). Its message is "解析在数据%s处发生错误：%s"
// with the context (the bytes of parseB from InvalidIndex on, at most 32,
// cut by bytes) and the code's text.
class ErrorParseJson : public rt::Error::Rep {
 public:
  // `parse_b`: the input from the place the error points into; only the
  // bytes up to the end of the context are kept. `offset`: where the context
  // begins in the whole input, in bytes (-1: not known).
  ErrorParseJson(JsonErrType type, int64_t invalid_index, std::string_view parse_b,
                 int64_t offset = -1);

  JsonErrType Type() const { return type_; }
  int64_t InvalidIndex() const { return invalid_index_; }
  // A copy of the input from the place the error points into up to the end
  // of the context (the input itself may be gone when the error is read).
  const std::string& parseB() const { return parse_b_; }
  // The context bytes shown in the message.
  std::string_view Context() const;
  // The byte position in the whole input where the context begins, so a
  // log can point at the error without showing the input (-1: not known).
  int64_t Offset() const { return offset_; }

  // A new error value holding a new ErrorParseJson.
  static rt::Error Make(JsonErrType type, int64_t invalid_index, std::string_view parse_b,
                        int64_t offset = -1);

 private:
  JsonErrType type_;
  int64_t invalid_index_;
  int64_t offset_;
  std::string parse_b_;
};

// The ErrorParseJson inside `err`, or null for success and other errors.
const ErrorParseJson* AsErrorParseJson(const rt::Error& err);

// "无效的Json": the one error value every call answers for a value that
// begins with t, f or n and is none of the literals.
const rt::Error& ErrInvalidJson();

// skipWB: the bytes after the leading white space (exactly space, tab, line
// feed and carriage return) and an index: 0 when nothing was skipped or only
// white space is left, else the number of bytes skipped minus one (so a
// context taken from there starts at the last white-space byte).
struct SkipResult {
  std::string_view rest;
  size_t index = 0;
};
SkipResult skipWB(std::string_view bytes);

struct JsonResult {
  ValueRef value;  // the root, or null on error
  rt::Error err;
};

// Reads one JSON value that must fill the whole text (white space around it
// allowed). With `use_slab` the nodes come from one pooled slab whose root
// is the answered node (release it with FreeValue; a bare true, false,
// null, NaN or Inf answers the shared node and takes no slab). With `share`
// strings without escapes refer into `text` instead of being copied.
// Exactly one of value and err is set.
JsonResult NewValueFromJson(std::string_view text, bool use_slab, bool share);

struct Json2ValueResult {
  std::string_view rest;  // the text after the value
  rt::Error err;
};

// Reads the first JSON value of `text` (no leading white space expected)
// into `node` itself: an object or array resets it and appends the members
// or elements (new nodes from the slab `node` is root of, else made alone);
// a scalar resets it to that kind with the value (so it is never a shared
// node). An unreadable literal gives "无效的Json格式". On an error `node`
// keeps the members or elements read before the failing one.
Json2ValueResult parseJson2Value(std::string_view text, ZubValue* node, bool share);

}  // namespace zubsvalue
