// The JSON reader: one recursive pass over the bytes with no tokenizer.
//
// Speed matters here (every request body, message and configuration comes
// through), so the reader
//   - scans strings 16 bytes at a time for the quote, the backslash and
//     control bytes, and copies a string only once: into the input-backed
//     text (share flag) or into a block shared by many short strings;
//   - appends members straight to their node, whose list storage a pooled
//     slab keeps from one tree to the next (a lone node starts with room for
//     8 entries);
//   - without a slab, takes its nodes from node blocks (node_block.h) rather
//     than one heap allocation each;
//   - reads short integers and decimals (with an exponent, too) while
//     scanning them, digits eight at a time, with the very arithmetic of the
//     general number parser, and builds error values
//     only after a failure, from a few recorded facts.
#include "zubsvalue/json_reader.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ZubCommonLib/fastnum.h"
#include "ZubCommonLib/json_date.h"
#include "rt/utf8.h"
#include "zubsvalue/node_block.h"
#include "zubsvalue/slab.h"

namespace zubsvalue {
namespace {

// Byte classes: white space, and the bytes a number run is made of.
constexpr uint8_t kWs = 1;
constexpr uint8_t kNum = 2;

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = kWs;
  for (int c = '0'; c <= '9'; ++c) t[c] = kNum;
  t['+'] = t['-'] = t['.'] = t['e'] = t['E'] = kNum;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

inline bool IsWs(char c) { return (kClasses[static_cast<unsigned char>(c)] & kWs) != 0; }
inline bool IsNumByte(char c) { return (kClasses[static_cast<unsigned char>(c)] & kNum) != 0; }

// Bytes of input an error message shows.
constexpr size_t kContextBytes = 32;

// Room a lone object or array node gets for its first entries.
constexpr size_t kInitialRoom = 8;

// Mantissas up to 2^53 convert to a double exactly.
constexpr uint64_t kMaxExactMantissa = uint64_t{1} << 53;

// Powers of ten a double holds exactly: 10^22 is the largest.
constexpr int kMaxExactPow = 22;
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Ten to the powers 0 to 8 as integers, for digits read eight at a time.
constexpr uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Accumulates the decimal digits at q into *v (v = v*10 + digit each, which
// wraps past 19 digits) and answers the first byte after them. Reads eight
// bytes at a time while eight are left: a number's digits come in runs that
// a byte loop mispredicts at its end.
inline const char* ReadDigits(const char* q, const char* end, uint64_t* v) {
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  uint64_t acc = *v;
  while (end - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    // A byte is a digit when its high nibble is 3 and its low nibble at
    // most 9 (adding 6 keeps it below 16); no test carries across bytes.
    const uint64_t other = ((w & (0xF0 * kOnes)) ^ (0x30 * kOnes)) |
                           (((w & (0x0F * kOnes)) + 0x06 * kOnes) & (0xF0 * kOnes));
    const unsigned n = other == 0 ? 8 : static_cast<unsigned>(std::countr_zero(other)) / 8;
    if (n == 0) break;
    // The first n bytes as digit values, in the high bytes with zeros (as
    // leading zeros) before them; a borrow from a later byte only reaches
    // the bytes shifted out.
    w -= 0x30 * kOnes;
    if (n < 8) w <<= 8 * (8 - n);
    // Pairs, then quadruples, then the eight digits as one number.
    w = w * 10 + (w >> 8);
    w = (((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    acc = acc * kPow10Int[n] + w;
    q += n;
    if (n < 8) {
      *v = acc;
      return q;
    }
  }
  while (q < end && static_cast<unsigned>(*q - '0') < 10) {
    acc = acc * 10 + static_cast<unsigned>(*q - '0');
    ++q;
  }
  *v = acc;
  return q;
}

// Strings up to this size are copied into shared blocks of this size; longer
// ones get a text of their own.
constexpr size_t kBlockBytes = 4096;
constexpr size_t kOwnTextAbove = kBlockBytes / 4;

// The first byte at or after p that is a quotation mark, a backslash or
// below 0x20; `end` when there is none.
inline const char* ScanPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i max_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // v <= 0x1F (unsigned) exactly when min(v, 0x1F) == v.
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmpeq_epi8(_mm_min_epu8(v, max_control), v));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

// The first byte at or after p that is not white space, or `end`.
inline const char* SkipBlanks(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    const unsigned other = static_cast<unsigned>(_mm_movemask_epi8(ws)) ^ 0xFFFFu;
    if (other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p < end && IsWs(*p)) ++p;
  return p;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16-bit unit of four hex digits at p, or -1. REQUIRES: 4 bytes at p.
int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Three bytes at p equal the lower-case word ignoring ASCII case.
bool EqualFold3(const char* p, const char* lower) {
  for (int i = 0; i < 3; ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Cheap test before the date parser: only "Date(...)" and "/Date(...)/"
// can be dates.
bool MayBeJsonDate(std::string_view s) {
  return (s.size() >= 5 && s[0] == 'D' && s.back() == ')') ||
         (s.size() >= 6 && s[0] == '/' && s.back() == '/');
}

// A well-formed integer (an optional minus, then digits only) that
// TryParseInt64 refused: one beyond the signed 64-bit range.
bool IsIntegerBeyond64Bits(std::string_view run) {
  if (!run.empty() && run[0] == '-') run.remove_prefix(1);
  if (run.empty()) return false;
  for (char c : run) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether the instant's nanoseconds since 1970 fit a signed 64-bit count.
bool FitsUnixNano(const rt::Time& t) {
  const __int128 n = static_cast<__int128>(t.UnixSec()) * 1000000000 + t.Nanosecond();
  return n >= std::numeric_limits<int64_t>::min() && n <= std::numeric_limits<int64_t>::max();
}

std::string BuildMessage(JsonErrType type, std::string_view context) {
  std::string msg = "解析在数据";
  msg.append(context);
  msg.append("处发生错误：");
  msg.append(String(type));
  return msg;
}

// Where the context of an error at `at` + `index` begins in the input that
// starts at `begin` (the index is cut to the input as ContextOf cuts it).
int64_t ContextOffset(const char* begin, const char* at, const char* end, size_t index) {
  return static_cast<int64_t>(at - begin) +
         static_cast<int64_t>(std::min(index, static_cast<size_t>(end - at)));
}

std::string_view ContextOf(std::string_view parse_b, int64_t index) {
  const size_t from = index < 0 ? 0 : std::min(static_cast<size_t>(index), parse_b.size());
  return parse_b.substr(from, kContextBytes);
}

// What a number or special literal reads as.
struct Number {
  ValueType kind;  // KindInt, KindDouble, KindNaN or KindInf
  uint64_t bits;   // the scalar of KindInt and KindDouble
};

}  // namespace

std::string_view String(JsonErrType t) {
  switch (t) {
    case JsonErrObjectEnd:
      return "缺少对象的结束返回符}";
    case JsonErrArrayEnd:
      return "缺少数组结构的结束返回符]";
    case JsonErrKeyStart:
      return "缺少键值开始的\"";
    case JsonErrKeyEnd:
      return "缺少键值结束的\"";
    case JsonErrStringStart:
      return "缺少字符串开始\"";
    case JsonErrStringEnd:
      return "缺少字符串结束\"";
    case JsonErrColon:
      return "缺少键值分隔符：";
    case JsonErrComma:
      return "缺少值分隔符,";
    case JsonErrTooDeep:
      static_assert(kMaxJsonDepth == 1000, "the text names the bound");
      return "嵌套深度超过1000层";
    default:
      return "未知的错误";
  }
}

// ---- ErrorParseJson ----

ErrorParseJson::ErrorParseJson(JsonErrType type, int64_t invalid_index, std::string_view parse_b,
                               int64_t offset)
    : rt::Error::Rep(BuildMessage(type, ContextOf(parse_b, invalid_index)),
                     std::string(kErrorParseJsonTag)),
      type_(type),
      invalid_index_(invalid_index),
      offset_(offset) {
  const size_t keep =
      std::min(parse_b.size(), static_cast<size_t>(invalid_index < 0 ? 0 : invalid_index) +
                                   kContextBytes);
  parse_b_.assign(parse_b.data(), keep);
}

std::string_view ErrorParseJson::Context() const { return ContextOf(parse_b_, invalid_index_); }

rt::Error ErrorParseJson::Make(JsonErrType type, int64_t invalid_index, std::string_view parse_b,
                               int64_t offset) {
  return rt::Error(std::make_shared<const ErrorParseJson>(type, invalid_index, parse_b, offset));
}

const ErrorParseJson* AsErrorParseJson(const rt::Error& err) {
  return dynamic_cast<const ErrorParseJson*>(err.rep().get());
}

const rt::Error& ErrInvalidJson() {
  static const rt::Error* err = new rt::Error(rt::Error::New("无效的Json"));
  return *err;
}

SkipResult skipWB(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && IsWs(bytes[i])) ++i;
  const size_t index = (i == 0 || i == bytes.size()) ? 0 : i - 1;
  return {bytes.substr(i), index};
}

// ---- The reader ----

namespace internal {

class JsonReader {
 public:
  JsonReader(std::string_view input, bool share)
      : begin_(input.data()), end_(input.data() + input.size()), share_(share) {}

  // New nodes come from `slab` (made alone when null).
  void UseSlab(ValueCache* slab) { slab_ = slab; }
  // A slab is taken when the first node is made, which becomes its root.
  void TakeSlabOnFirstNode() { take_slab_ = true; }

  const char* end() const { return end_; }

  // Skips white space; answers skipWB's index.
  size_t Skip(const char*& p) const {
    if (p == end_ || !IsWs(*p)) return 0;  // compact text: nothing to skip
    const char* start = p;
    p = SkipBlanks(p + 1, end_);
    return p == end_ ? 0 : static_cast<size_t>(p - start - 1);
  }

  // The steps of the parse take the position and answer the position after
  // what they read, or null on failure (the error recorded), so that the
  // position stays in a register rather than behind a reference.

  // parseJsonValue: one value at p (white space already skipped).
  const char* Value(const char* p, ValueRef* out, int depth);

  // parseJson2Value: one value at p into `node` itself.
  bool Fill(const char*& p, ZubValue* node);

  // The error of the failed parse.
  rt::Error TakeError() const;

 private:
  enum class Fail : uint8_t { kNone, kPositioned, kInvalidJson, kInvalidFormat };

  // The failures record where the parse stood (`at`, what parseJson2Value
  // answers as the rest) and answer null.
  const char* Positioned(const char* at, JsonErrType type, const char* parse_b, size_t index) {
    fail_at_ = at;
    fail_ = Fail::kPositioned;
    err_type_ = type;
    err_at_ = parse_b;
    err_index_ = index;
    return nullptr;
  }
  const char* InvalidJson(const char* at) {
    fail_at_ = at;
    fail_ = Fail::kInvalidJson;
    return nullptr;
  }
  const char* InvalidFormat(const char* at) {
    fail_at_ = at;
    fail_ = Fail::kInvalidFormat;
    return nullptr;
  }

  ValueRef NewNode(ValueType kind) {
    if (slab_ != nullptr) return slab_->getValue(kind);
    if (take_slab_) {
      slab_ = getCache();
      return slab_->getValue(kind);
    }
    return blocks_.New(kind);
  }

  // Containers: p is after the bracket (at `bracket`). With `into` the
  // members go into that node (already reset to the kind); otherwise a new
  // node is made and answered in *out.
  const char* Object(const char* p, const char* bracket, ZubValue* into, ValueRef* out, int depth);
  const char* Array(const char* p, const char* bracket, ZubValue* into, ValueRef* out, int depth);

  // parseJsonString: p is after the opening quotation mark; on success p is
  // after the closing one and *out holds the string's bytes: in the input,
  // or in scratch_ when it had escapes (*escaped; valid until the next
  // string is read).
  // Inlined where strings are read: most have no escapes, and their bytes
  // then stay in registers.
  [[gnu::always_inline]] inline const char* StringBytes(const char* p, std::string_view* out,
                                                        bool* escaped);
  // The rest of StringBytes once the scan stopped at q: escapes, a control
  // byte or the end.
  const char* EscapedStringBytes(const char* p, const char* q, std::string_view* out,
                                 bool* escaped);
  // Resolves the escapes of the string starting at `start` into scratch_;
  // false for a bad escape or a missing closing quotation mark.
  bool Unescape(const char* start, const char** after);
  // The kind of a string value: a date-time for the JSON date forms (with
  // its nanoseconds), else a text.
  static ValueType StringKind(std::string_view bytes, int64_t* nanos);
  // Gives `node` (of the kind StringKind answered) the value.
  void SetString(ZubValue* node, ValueType kind, std::string_view bytes, bool escaped,
                 int64_t nanos);

  // parseJsonNum: a number run, or inf/nan with an optional sign.
  const char* ReadNumber(const char* p, Number* out);

  // The string bytes as a text: into the input with the share flag, else
  // copied into the current block.
  Text Store(const char* s, size_t n);
  Text Copy(const char* s, size_t n);

  const char* const begin_;
  const char* const end_;
  const bool share_;
  bool take_slab_ = false;
  ValueCache* slab_ = nullptr;
  // Without a slab, nodes come from blocks (node_block.h).
  NodeBlocks blocks_;

  // A text the strings are cut from, with references reserved for them.
  struct Source {
    Text text;
    uint32_t reserved = 0;

    Text Cut(size_t pos, size_t n) {
      if (reserved == 0) {
        text.RetainMany(kReserveBatch);
        reserved = kReserveBatch;
      }
      --reserved;
      return text.SliceReserved(pos, n);
    }
    // Gives the unused references back and lets go of the text.
    void Reset(Text next = Text()) {
      if (reserved != 0) text.ReleaseMany(reserved);
      reserved = 0;
      text = std::move(next);
    }
    ~Source() { Reset(); }
  };
  static constexpr uint32_t kReserveBatch = 1024;

  Source input_;  // the whole input, borrowed, for shared strings
  Source block_;  // the current block of copied strings
  char* block_data_ = nullptr;
  size_t block_used_ = 0;
  size_t block_size_ = 0;

  std::string scratch_;  // an unescaped string

  Fail fail_ = Fail::kNone;
  const char* fail_at_ = nullptr;
  JsonErrType err_type_ = JsonErrInvalid;
  const char* err_at_ = nullptr;
  size_t err_index_ = 0;
};

rt::Error JsonReader::TakeError() const {
  switch (fail_) {
    case Fail::kPositioned:
      return ErrorParseJson::Make(err_type_, static_cast<int64_t>(err_index_),
                                  std::string_view(err_at_, static_cast<size_t>(end_ - err_at_)),
                                  ContextOffset(begin_, err_at_, end_, err_index_));
    case Fail::kInvalidJson:
      return ErrInvalidJson();
    case Fail::kInvalidFormat:
    case Fail::kNone:
    default:
      return rt::Error::New("无效的Json格式");
  }
}

Text JsonReader::Copy(const char* s, size_t n) {
  if (n > kOwnTextAbove) return Text::Copy(std::string_view(s, n));
  if (n > block_size_ - block_used_) {
    // Strings still to come fit in what is left of the input, so a short
    // input does not get a whole block.
    const size_t left = static_cast<size_t>(end_ - s);
    const size_t size = std::max(n, std::min(kBlockBytes, left));
    block_.Reset(Text::Allocate(size, &block_data_));
    block_size_ = size;
    block_used_ = 0;
  }
  std::memcpy(block_data_ + block_used_, s, n);
  Text t = block_.Cut(block_used_, n);
  block_used_ += n;
  return t;
}

Text JsonReader::Store(const char* s, size_t n) {
  if (n == 0) return Text();
  if (!share_) {
    // A short string with 16 bytes of input from its start and of room in
    // the block: one fixed 16-byte copy instead of a call (the bytes past
    // the string belong to no text yet; the next string overwrites them).
    if (n <= 16 && block_size_ - block_used_ >= 16 && end_ - s >= 16) {
      std::memcpy(block_data_ + block_used_, s, 16);
      Text t = block_.Cut(block_used_, n);
      block_used_ += n;
      return t;
    }
    return Copy(s, n);
  }
  if (input_.text.empty()) {
    input_.Reset(Text::Borrow(std::string_view(begin_, static_cast<size_t>(end_ - begin_))));
  }
  return input_.Cut(static_cast<size_t>(s - begin_), n);
}

bool JsonReader::Unescape(const char* start, const char** after) {
  scratch_.clear();
  const char* q = start;
  for (;;) {
    const char* r = q;
    while (r < end_ && *r != '"' && *r != '\\') ++r;  // control bytes are kept
    scratch_.append(q, r);
    if (r == end_) return false;
    if (*r == '"') {
      *after = r + 1;
      return true;
    }
    if (++r == end_) return false;
    const char e = *r++;
    switch (e) {
      case '"':
      case '/':
      case '\\':
        scratch_.push_back(e);
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        if (end_ - r <= 4) return false;  // four digits and at least the closing quote
        const int unit = Hex4(r);
        if (unit < 0) return false;
        r += 4;
        char32_t code = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          code = rt::kRuneError;
          // A high unit followed at once by an escaped low unit is one code
          // point; any other surrogate unit stands alone as U+FFFD.
          if (unit <= 0xDBFF && end_ - r >= 6 && r[0] == '\\' && r[1] == 'u') {
            const int low = Hex4(r + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                     (static_cast<char32_t>(low) - 0xDC00);
              r += 6;
            }
          }
        }
        rt::EncodeRune(scratch_, code);
        break;
      }
      default:
        return false;
    }
    q = r;
  }
}

const char* JsonReader::StringBytes(const char* p, std::string_view* out, bool* escaped) {
  const char* q = ScanPlain(p, end_);
  if (q != end_ && *q == '"') [[likely]] {
    *out = std::string_view(p, static_cast<size_t>(q - p));
    *escaped = false;
    return q + 1;
  }
  return EscapedStringBytes(p, q, out, escaped);
}

const char* JsonReader::EscapedStringBytes(const char* p, const char* q, std::string_view* out,
                                           bool* escaped) {
  const char* start = p;
  if (q != end_ && static_cast<unsigned char>(*q) < 0x20) {
    return Positioned(p, JsonErrInvalid, start, static_cast<size_t>(q - start));
  }
  const char* after = nullptr;
  if (q == end_ || !Unescape(start, &after)) return Positioned(p, JsonErrKeyStart, start, 0);
  *out = scratch_;
  *escaped = true;
  return after;
}

ValueType JsonReader::StringKind(std::string_view bytes, int64_t* nanos) {
  if (MayBeJsonDate(bytes)) {
    rt::TimeResult t = zubcommonlib::ParserJsonTime(bytes);
    // A count beyond what 64-bit nanoseconds hold stays a text, as a
    // malformed one does, rather than wrapping to another date.
    if (!t.err && FitsUnixNano(t.value)) {
      *nanos = t.value.UnixNano();
      return KindDateTime;
    }
  }
  return KindString;
}

void JsonReader::SetString(ZubValue* node, ValueType kind, std::string_view bytes, bool escaped,
                           int64_t nanos) {
  if (node->ReadOnly()) return;
  if (node->type_ != kind) node->Reset(kind);
  if (kind == KindDateTime) {
    node->scalar_ = static_cast<uint64_t>(nanos);
  } else {
    // Unescaped bytes live in scratch_ and are always copied.
    node->payload_ = escaped ? Copy(bytes.data(), bytes.size()) : Store(bytes.data(), bytes.size());
  }
}

const char* JsonReader::ReadNumber(const char* p, Number* out) {
  const char* const start = p;
  const char* q = p;
  // Fast paths, read while scanning: an optional minus and up to 17 digits
  // for an integer; for a double also a point with digits after it and an
  // exponent, together at most 18 digits that make at most 2^53, and ten to
  // the power the point and exponent give at most 10^22 either way. The
  // general parsers give the very same values for these forms: the integer
  // accumulated exactly; the double as those digits multiplied or divided
  // by an exact power of ten, which rounds once to the nearest double.
  const bool minus = q < end_ && *q == '-';
  if (minus) ++q;
  const char* const digits = q;
  uint64_t v = 0;
  q = ReadDigits(q, end_, &v);
  const size_t int_digits = static_cast<size_t>(q - digits);
  if (int_digits > 0 && int_digits <= 17) {
    if (q == end_ || !IsNumByte(*q)) {
      const auto i = static_cast<int64_t>(v);
      out->kind = KindInt;
      out->bits = static_cast<uint64_t>(minus ? -i : i);
      return q;
    }
    const char* f = q;
    size_t frac_digits = 0;
    bool plain = true;  // a form the fast path takes, so far
    if (*f == '.') {
      const char* const first = f + 1;
      f = ReadDigits(first, end_, &v);
      frac_digits = static_cast<size_t>(f - first);
      plain = frac_digits > 0;
    }
    int exp = 0;
    if (plain && f < end_ && (*f | 0x20) == 'e') {
      ++f;
      const bool exp_minus = f < end_ && *f == '-';
      if (f < end_ && (*f == '-' || *f == '+')) ++f;
      const char* const first = f;
      // Three digits are plenty here; longer exponents take the general path.
      while (f < end_ && f - first < 3 && static_cast<unsigned>(*f - '0') < 10) {
        exp = exp * 10 + (*f - '0');
        ++f;
      }
      plain = f != first;
      if (exp_minus) exp = -exp;
    }
    const int pow = exp - static_cast<int>(frac_digits);
    if (plain && int_digits + frac_digits <= 18 && v <= kMaxExactMantissa && pow >= -kMaxExactPow &&
        pow <= kMaxExactPow && (f == end_ || !IsNumByte(*f))) {
      const auto m = static_cast<double>(v);
      const double d = pow < 0 ? m / kExactPow10[-pow] : m * kExactPow10[pow];
      out->kind = KindDouble;
      out->bits = std::bit_cast<uint64_t>(minus ? -d : d);
      return f;
    }
  }
  // The general rules: the longest run of number bytes.
  bool floating = false;
  for (q = start; q < end_ && IsNumByte(*q); ++q) {
    floating |= (*q == '.' || *q == 'e' || *q == 'E');
  }
  const std::string_view run(start, static_cast<size_t>(q - start));
  if (run.empty() || (run.size() == 1 && (run[0] == '+' || run[0] == '-'))) {
    if (end_ - q >= 3) {
      if (EqualFold3(q, "inf")) {
        out->kind = KindInf;
        return q + 3;
      }
      if (EqualFold3(q, "nan")) {
        out->kind = KindNaN;
        return q + 3;
      }
    }
    return InvalidFormat(p);
  }
  if (floating) {
    out->kind = KindDouble;
    out->bits = std::bit_cast<uint64_t>(zubcommonlib::StrToFloatDef(run, 0));
  } else {
    int64_t i = 0;
    if (zubcommonlib::TryParseInt64(run, &i)) {
      out->kind = KindInt;
      out->bits = static_cast<uint64_t>(i);
    } else if (IsIntegerBeyond64Bits(run)) {
      // The writers print large doubles without an exponent (1e22 as 1 and
      // 22 zeros): such a run is the double it stands for, not 0.
      out->kind = KindDouble;
      out->bits = std::bit_cast<uint64_t>(zubcommonlib::StrToFloatDef(run, 0));
    } else {
      out->kind = KindInt;
      out->bits = 0;
    }
  }
  return q;
}

const char* JsonReader::Value(const char* p, ValueRef* out, int depth) {
  if (p == end_) return Positioned(p, JsonErrObjectEnd, end_, 0);
  const size_t left = static_cast<size_t>(end_ - p);
  switch (*p) {
    case '{':
      return Object(p + 1, p, nullptr, out, depth + 1);
    case '[':
      return Array(p + 1, p, nullptr, out, depth + 1);
    case '"': {
      std::string_view bytes;
      bool escaped = false;
      p = StringBytes(p + 1, &bytes, &escaped);
      if (p == nullptr) return nullptr;
      int64_t nanos = 0;
      const ValueType kind = StringKind(bytes, &nanos);
      ValueRef node = NewNode(kind);
      SetString(node.get(), kind, bytes, escaped, nanos);
      *out = std::move(node);
      return p;
    }
    case 't':
      if (left >= 4 && std::memcmp(p, "true", 4) == 0) {
        *out = TrueValue();
        return p + 4;
      }
      return InvalidJson(p);
    case 'f':
      if (left >= 5 && std::memcmp(p, "false", 5) == 0) {
        *out = FalseValue();
        return p + 5;
      }
      return InvalidJson(p);
    case 'n':
      if (left >= 4 && std::memcmp(p, "null", 4) == 0) {
        *out = NullValue();
        return p + 4;
      }
      if (left >= 3 && std::memcmp(p, "nan", 3) == 0) {
        *out = NaNValue();
        return p + 3;
      }
      return InvalidJson(p);
    default: {
      Number num;
      p = ReadNumber(p, &num);
      if (p == nullptr) return nullptr;
      if (IsSharedKind(num.kind)) {
        *out = SharedValue(num.kind);
        return p;
      }
      ValueRef node = NewNode(num.kind);
      node->scalar_ = num.bits;
      *out = std::move(node);
      return p;
    }
  }
}

const char* JsonReader::Object(const char* p, const char* bracket, ZubValue* into, ValueRef* out,
                               int depth) {
  if (depth > kMaxJsonDepth) return Positioned(p, JsonErrTooDeep, bracket, 0);
  const char* const after_open = p;
  size_t index = Skip(p);
  if (p == end_) return Positioned(p, JsonErrObjectEnd, after_open, 0);
  ValueRef made;
  ZubValue* obj = into;
  if (obj == nullptr) {
    made = NewNode(KindObject);
    obj = made.get();
  }
  // Only this node's list grows here; nested values fill their own nodes,
  // so a value can be read straight into its pair. On an error a node being
  // filled keeps the members completed before it.
  std::vector<strkv>& pairs = obj->fobject_.strkvs;
  if (*p == '}') {
    ++p;
  } else {
    if (pairs.capacity() == 0) pairs.reserve(kInitialRoom);
    const char* member_start = after_open;  // the text after "{" or ","
    for (;;) {
      if (p == end_ || *p != '"') return Positioned(p, JsonErrKeyStart, member_start, index);
      std::string_view key;
      bool escaped = false;
      p = StringBytes(p + 1, &key, &escaped);
      if (p == nullptr) return nullptr;
      const char* after_key = p;
      index = Skip(p);
      if (p == end_ || *p != ':') return Positioned(p, JsonErrColon, after_key, index);
      ++p;
      Skip(p);
      strkv& pair = pairs.emplace_back(key, nullptr);
      p = Value(p, &pair.V, depth);
      if (p == nullptr) {
        pairs.pop_back();
        return nullptr;
      }
      const char* after_value = p;
      index = Skip(p);
      if (p == end_) return Positioned(p, JsonErrObjectEnd, after_value, 0);
      if (*p == ',') {
        member_start = ++p;
        index = Skip(p);
        continue;
      }
      if (*p == '}') {
        ++p;
        break;
      }
      return Positioned(p, JsonErrComma, after_value, index);
    }
  }
  if (out != nullptr) *out = std::move(made);
  return p;
}

const char* JsonReader::Array(const char* p, const char* bracket, ZubValue* into, ValueRef* out,
                              int depth) {
  if (depth > kMaxJsonDepth) return Positioned(p, JsonErrTooDeep, bracket, 0);
  const char* const after_open = p;
  Skip(p);
  if (p == end_) return Positioned(p, JsonErrArrayEnd, after_open, 0);
  ValueRef made;
  ZubValue* arr = into;
  if (arr == nullptr) {
    made = NewNode(KindArray);
    arr = made.get();
  }
  std::vector<ValueRef>& elems = arr->farr_;
  if (*p == ']') {
    ++p;
  } else {
    if (elems.capacity() == 0) elems.reserve(kInitialRoom);
    for (;;) {
      ValueRef& elem = elems.emplace_back();
      p = Value(p, &elem, depth);
      if (p == nullptr) {
        elems.pop_back();
        return nullptr;
      }
      const char* after_value = p;
      const size_t index = Skip(p);
      if (p == end_) return Positioned(p, JsonErrArrayEnd, after_value, 0);
      if (*p == ',') {
        ++p;
        Skip(p);
        continue;
      }
      if (*p == ']') {
        ++p;
        break;
      }
      return Positioned(p, JsonErrComma, after_value, index);
    }
  }
  if (out != nullptr) *out = std::move(made);
  return p;
}

bool JsonReader::Fill(const char*& p, ZubValue* node) {
  if (p == end_) return Positioned(p, JsonErrObjectEnd, end_, 0) != nullptr;
  const size_t left = static_cast<size_t>(end_ - p);
  auto literal = [&](const char* word, size_t n, ValueType kind) {
    if (left < n || std::memcmp(p, word, n) != 0) return false;
    p += n;
    node->Reset(kind);
    return true;
  };
  // Moves p on to what a step answers; false when it failed.
  auto step = [this, &p](const char* after) {
    if (after == nullptr) {
      p = fail_at_;
      return false;
    }
    p = after;
    return true;
  };
  switch (*p) {
    case '{':
      node->Reset(KindObject);
      return step(Object(p + 1, p, node, nullptr, 1));
    case '[':
      node->Reset(KindArray);
      return step(Array(p + 1, p, node, nullptr, 1));
    case '"': {
      std::string_view bytes;
      bool escaped = false;
      if (!step(StringBytes(p + 1, &bytes, &escaped))) return false;
      int64_t nanos = 0;
      const ValueType kind = StringKind(bytes, &nanos);
      node->Reset(kind);
      SetString(node, kind, bytes, escaped, nanos);
      return true;
    }
    case 't':
      return literal("true", 4, KindTrue) || InvalidFormat(p);
    case 'f':
      return literal("false", 5, KindFalse) || InvalidFormat(p);
    case 'n':
      return literal("null", 4, KindNull) || literal("nan", 3, KindNaN) || InvalidFormat(p);
    default: {
      Number num;
      if (!step(ReadNumber(p, &num))) return false;
      node->Reset(num.kind);
      if (!node->ReadOnly() && !IsSharedKind(num.kind)) node->scalar_ = num.bits;
      return true;
    }
  }
}

}  // namespace internal

// ---- Entry points ----

JsonResult NewValueFromJson(std::string_view text, bool use_slab, bool share) {
  internal::JsonReader reader(text, share);
  if (use_slab) reader.TakeSlabOnFirstNode();
  const char* p = text.data();
  reader.Skip(p);
  ValueRef root;
  // On failure the nodes read so far are dropped on the way out; a slab
  // root dropped that way returns its slab to the pool.
  p = reader.Value(p, &root, 0);
  if (p == nullptr) return {nullptr, reader.TakeError()};
  const char* after = p;
  const size_t index = reader.Skip(p);
  if (p != reader.end()) {
    FreeValue(root.get());
    return {nullptr, ErrorParseJson::Make(
                         JsonErrInvalid, static_cast<int64_t>(index),
                         std::string_view(after, static_cast<size_t>(reader.end() - after)),
                         ContextOffset(text.data(), after, reader.end(), index))};
  }
  return {std::move(root), {}};
}

Json2ValueResult parseJson2Value(std::string_view text, ZubValue* node, bool share) {
  // A shared node cannot change: read into a throwaway node so that the
  // caller still learns whether the text was readable.
  ValueRef scratch;
  if (node == nullptr || node->ReadOnly()) {
    scratch = GetValueFrom(nullptr, KindNull);
    node = scratch.get();
  }
  internal::JsonReader reader(text, share);
  reader.UseSlab(node->ValueCache());
  const char* p = text.data();
  const bool ok = reader.Fill(p, node);
  const std::string_view rest(p, static_cast<size_t>(reader.end() - p));
  if (!ok) return {rest, reader.TakeError()};
  return {rest, {}};
}

}  // namespace zubsvalue
