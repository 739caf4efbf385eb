// The formatter: parses the format text verb by verb and prints each argument
// by its kind. Every malformed format and every verb that does not fit a value
// yields a marker in the output ("%!d(string=x)", "%!(NOVERB)", ...), never a
// failure.
#include "rt/fmt.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "rt/fmt_internal.h"
#include "rt/quote.h"
#include "rt/utf8.h"

namespace rt {

namespace {

// Index 16 holds the x of the 0x prefix, so the table handed to a layout settles the case of
// digits and prefix together.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
constexpr char kNil[] = "<nil>";

// Widths and precisions beyond this are taken for garbage.
constexpr int64_t kMaxWidth = 1000000;

// Flags of one directive, reset by DoPrintf at each '%'. Elements of a list share them, so a
// layout that changes one must put it back before it returns.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;     // never set together with minus
  bool plus_v = false;   // %+v
  bool sharp_v = false;  // %#v
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

bool IsStringVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

// Holds the output and the flags of the directive being printed. DoPrintf parses and hands an
// argument to PrintArg, which picks a Print method by kind; that one picks a Fmt layout by verb,
// and the layouts append to buf_, mostly through Pad. Take moves the buffer out, so it comes last.
class Printer {
 public:
  std::string Take() { return std::move(buf_); }

  void DoPrintf(std::string_view format, const Args& args);
  void DoPrint(const Args& args);
  // Prints one argument; depth > 0 inside lists and maps.
  void PrintArg(const Any& arg, char32_t verb, int depth = 0);

 private:
  // Format parsing.
  void ArgNumber(size_t& arg_num, std::string_view format, size_t& i, size_t num_args, bool& found);
  static void ParseNum(std::string_view s, size_t& i, size_t end, int& num, bool& is_num);
  static bool IntFromArg(const Args& args, size_t& arg_num, int& num);

  // Kinds.
  void PrintBool(bool v, char32_t verb, const Any& arg);
  void PrintInteger(uint64_t v, bool is_signed, char32_t verb, const Any& arg);
  void PrintFloat(double v, int bits, char32_t verb, const Any& arg);
  void PrintText(std::string_view s, char32_t verb, const Any& arg);
  void PrintBytes(std::string_view b, char32_t verb, int depth);
  void PrintPointer(const Any& arg, char32_t verb);
  void PrintObject(const Object& obj, char32_t verb, const Any& arg);
  void PrintStringer(std::string_view text, char32_t verb, const Any& arg);
  void BadVerb(char32_t verb, const Any& arg);
  void Marker(char32_t verb, std::string_view what);

  // Padding and the number and text layouts.
  void WritePadding(int64_t n);
  void Pad(std::string_view s);
  std::string_view Truncate(std::string_view s) const;
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void Fmt0x64(uint64_t v, bool leading0x);
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloat(double v, int bits, char verb, int prec);
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtSbx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);

  std::string buf_;
  Flags f_;
  // Set by an explicit index. It turns off the EXTRA report, because arg_num then no longer tells
  // which arguments went unused.
  bool reordered_ = false;
  // Cleared by a bad or misplaced index and set again at each directive; while it is false the
  // verb prints BADINDEX instead of an argument.
  bool good_arg_num_ = true;
};

// ---- Padding and layouts ---------------------------------------------------

void Printer::WritePadding(int64_t n) {
  // Content as wide as the field or wider gives n <= 0; without this test a negative n would
  // become a huge size_t.
  if (n <= 0) return;
  buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_ += s;
    return;
  }
  const int64_t width = f_.wid - static_cast<int64_t>(RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf_ += s;
  } else {
    buf_ += s;
    WritePadding(width);
  }
}

// The first `prec` runes when a precision is set.
std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  for (size_t i = 0; i < s.size();) {
    // With precision 2 and "abc", n runs 1, 0, -1, and the -1 at i = 2 returns "ab". Cutting only
    // where a rune starts keeps multi-byte runes whole.
    if (--n < 0) return s.substr(0, i);
    i += static_cast<size_t>(DecodeRune(s, i).width);
  }
  return s;
}

// Builds the number from its last digit backwards, so that zeros, prefix and sign can each be put
// in front without moving what is there, then pads the finished text. When is_signed is set, u is
// the bit pattern of an int64_t.
void Printer::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = ~u + 1;  // magnitude, also for the smallest value

  // Two ways to ask for leading zeros: "%.3d" and "%03d". With both, the
  // precision wins and the padding is blanks.
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // nothing but the padding
      // "%05.0d" of 0 must give five blanks, so zero padding is switched off while the field is
      // filled.
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    // "%05d" of -42: prec is 5 - 1 = 4, the digits become 0042 and the sign makes them -0042.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) prec--;  // room for the sign
  }

  // Filled right to left: the digits (at most 64, or `prec` with the
  // leading zeros), then at most four bytes of prefix and sign.
  std::string buf(static_cast<size_t>(72 + std::max(prec, 0)), '\0');
  size_t i = buf.size();
  const uint64_t b = static_cast<uint64_t>(base);
  while (u >= b) {
    buf[--i] = digits[u % b];
    u /= b;
  }
  buf[--i] = digits[u];
  while (i > 0 && static_cast<int64_t>(buf.size() - i) < prec) buf[--i] = '0';

  if (f_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // A zero in front, from the precision or from the value 0 itself, already marks octal, so
        // "%#o" of 0 stays 0.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
      default:
        break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }
  // Zero padding on the left was done above as precision.
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(std::string_view(buf).substr(i));
  f_.zero = old_zero;
}

// Borrows the sharp flag to tell FmtInteger whether to write the 0x prefix, whatever the directive
// said, and puts the old flag back for the next element. Width and zero padding still apply.
void Printer::Fmt0x64(uint64_t v, bool leading0x) {
  const bool sharp = f_.sharp;
  f_.sharp = leading0x;
  FmtInteger(v, 16, false, 'v', kLowerDigits);
  f_.sharp = sharp;
}

// U+0078, or U+0078 'x' with "#".
void Printer::FmtUnicode(uint64_t u) {
  std::string digits;
  for (uint64_t v = u;; v >>= 4) {
    digits.insert(digits.begin(), kUpperDigits[v & 0xF]);
    if (v < 16) break;
  }
  const int prec = f_.prec_present && f_.prec > 4 ? f_.prec : 4;
  std::string out = "U+";
  if (static_cast<int>(digits.size()) < prec) out.append(prec - digits.size(), '0');
  out += digits;
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    out += " '";
    EncodeRune(out, static_cast<char32_t>(u));
    out += '\'';
  }
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(out);
  f_.zero = old_zero;
}

void Printer::FmtC(uint64_t c) {
  std::string out;
  // A negative integer arrives here as a huge unsigned number, so it too exceeds kMaxRune and
  // becomes kRuneError.
  EncodeRune(out, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  Pad(out);
}

void Printer::FmtQc(uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  Pad(QuoteRune(r, f_.plus));
}

// Lays out the text made by internal::FormatFloat. It keeps a sign at num[0] while it works, so
// the digits start at index 1, and drops an unrequested '+' at the end. prec comes in as the
// verb's default, which an explicit precision replaces.
void Printer::FmtFloat(double v, int bits, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // num[0] holds the sign, '+' for positive values.
  std::string num = internal::FormatFloat(v, verb, prec, bits);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';

  // Infinities and NaN are never padded with zeros; NaN shows a sign only
  // when asked to.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }

  // "#": always a decimal point, and for %g the trailing zeros kept.
  if (f_.sharp && verb != 'b') {
    // Counts the digits still owed. For "%#g" and the text "+1.5" it starts at 6, falls to 4, and
    // four zeros give 1.50000.
    int digits = 0;
    if (verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); i++) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      // The exponent is set aside so that the point and the zeros land before it: 1e+06 becomes
      // 1.00000e+06. Under the x verbs e is a digit, so only p ends the mantissa.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      // Leading zeros are not significant: in 0.05 only the 5 counts, so "%#g" puts five zeros
      // after it.
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) digits--;
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') digits--;  // a lone 0 counts once
      num += '.';
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }

  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // "%+07.2f" of 3.14159: num is "+3.14", five characters, so two zeros go after the sign and
      // give +003.14.
      buf_ += num[0];
      WritePadding(f_.wid - static_cast<int64_t>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

// Hexadecimal of the bytes; " " separates them, "#" adds 0x.
void Printer::FmtSbx(std::string_view s, const char* digits) {
  int64_t length = static_cast<int64_t>(s.size());
  // Precision limits the bytes read, not the digits written: "%.2x" of "abc" gives 6162.
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  // The total is worked out first so that left padding can go in before the digits. Three bytes
  // take 6; "#" makes it 8, " " makes it 6 + 2 = 8, and both make it 12 + 2 = 14, as each byte
  // then has its own 0x.
  int64_t width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (int64_t i = 0; i < length; i++) {
    if (f_.space && i > 0) {
      buf_ += ' ';
      if (f_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    // A plain char may be signed; without the conversion a byte of 0x80 or more could give a
    // negative index.
    const auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtQ(std::string_view s) {
  // Cutting before quoting lets the precision count runes of the value and keeps the closing
  // quote: "%.2q" of "abc" gives "ab" in quotes.
  s = Truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    Pad(q);
    return;
  }
  Pad(Quote(s, f_.plus));
}

// ---- Printing by kind --------------------------------------------------------

void Printer::Marker(char32_t verb, std::string_view what) {
  buf_ += "%!";
  EncodeRune(buf_, verb);
  buf_ += '(';
  buf_ += what;
  buf_ += ')';
}

// "%!d(string=abc)": the verb, the type and the value in its default form.
void Printer::BadVerb(char32_t verb, const Any& arg) {
  buf_ += "%!";
  EncodeRune(buf_, verb);
  buf_ += '(';
  if (arg.IsNone()) {
    buf_ += kNil;
  } else {
    buf_ += arg.TypeName();
    buf_ += '=';
    // The directive's flags still apply, so a width pads the value inside the parentheses. 'v'
    // fits each kind, so this call does not lead back to BadVerb.
    PrintArg(arg, 'v');
  }
  buf_ += ')';
}

void Printer::PrintBool(bool v, char32_t verb, const Any& arg) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(verb, arg);
  }
}

void Printer::PrintInteger(uint64_t v, bool is_signed, char32_t verb, const Any& arg) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      }
      break;
    case 'd':
      FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      break;
    case 'b':
      FmtInteger(v, 2, is_signed, verb, kLowerDigits);
      break;
    case 'o':
    case 'O':
      FmtInteger(v, 8, is_signed, verb, kLowerDigits);
      break;
    case 'x':
      FmtInteger(v, 16, is_signed, verb, kLowerDigits);
      break;
    case 'X':
      FmtInteger(v, 16, is_signed, verb, kUpperDigits);
      break;
    case 'c':
      FmtC(v);
      break;
    case 'q':
      FmtQc(v);
      break;
    case 'U':
      FmtUnicode(v);
      break;
    default:
      BadVerb(verb, arg);
      break;
  }
}

void Printer::PrintFloat(double v, int bits, char32_t verb, const Any& arg) {
  switch (verb) {
    case 'v':
      FmtFloat(v, bits, 'g', -1);
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloat(v, bits, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
      FmtFloat(v, bits, static_cast<char>(verb), 6);
      break;
    case 'F':
      FmtFloat(v, bits, 'f', 6);
      break;
    default:
      BadVerb(verb, arg);
      break;
  }
}

void Printer::PrintText(std::string_view s, char32_t verb, const Any& arg) {
  switch (verb) {
    case 'v':
      // For 'v' DoPrintf has moved "#" and "+" into sharp_v and plus_v, so FmtQ finds both clear
      // and uses Quote; only "%#q" can give backquotes.
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      break;
    case 's':
      FmtS(s);
      break;
    case 'x':
      FmtSbx(s, kLowerDigits);
      break;
    case 'X':
      FmtSbx(s, kUpperDigits);
      break;
    case 'q':
      FmtQ(s);
      break;
    default:
      BadVerb(verb, arg);
      break;
  }
}

void Printer::PrintBytes(std::string_view b, char32_t verb, int depth) {
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharp_v) {
        buf_ += "[]byte{";
        for (size_t i = 0; i < b.size(); i++) {
          if (i > 0) buf_ += ", ";
          Fmt0x64(static_cast<unsigned char>(b[i]), true);
        }
        buf_ += '}';
      } else {
        buf_ += '[';
        for (size_t i = 0; i < b.size(); i++) {
          if (i > 0) buf_ += ' ';
          // Width applies to each number rather than to the whole list: "%3d" of the bytes "ab"
          // gives [ 97  98].
          FmtInteger(static_cast<unsigned char>(b[i]), 10, false, verb, kLowerDigits);
        }
        buf_ += ']';
      }
      break;
    case 's':
      FmtS(b);
      break;
    case 'x':
      FmtSbx(b, kLowerDigits);
      break;
    case 'X':
      FmtSbx(b, kUpperDigits);
      break;
    case 'q':
      FmtQ(b);
      break;
    default:
      // Any other verb applies to each byte as a number.
      buf_ += '[';
      for (size_t i = 0; i < b.size(); i++) {
        if (i > 0) buf_ += ' ';
        PrintArg(Any::U8(static_cast<uint8_t>(b[i])), verb, depth + 1);
      }
      buf_ += ']';
      break;
  }
}

// Shows where the payload lies: the object, list or map itself, or the first byte of a bytes
// value. The other kinds, text among them, get the bad-verb marker.
void Printer::PrintPointer(const Any& arg, char32_t verb) {
  uintptr_t u = 0;
  switch (arg.kind()) {
    case Kind::kObject:
      u = reinterpret_cast<uintptr_t>(arg.AsObject().get());
      break;
    case Kind::kList:
      u = reinterpret_cast<uintptr_t>(&arg.AsList());
      break;
    case Kind::kMap:
      u = reinterpret_cast<uintptr_t>(&arg.AsMap());
      break;
    case Kind::kBytes:
      u = reinterpret_cast<uintptr_t>(arg.AsBytes().data());
      break;
    default:
      BadVerb(verb, arg);
      return;
  }
  // "%p" has the 0x by default and "#" takes it away, the reverse of the integer verbs.
  Fmt0x64(u, !f_.sharp);
}

void Printer::PrintObject(const Object& obj, char32_t verb, const Any& arg) {
  if (!IsStringVerb(verb)) {
    BadVerb(verb, arg);
    return;
  }
  std::string text;
  try {
    // The text is complete before anything is written, so a throw leaves no partial output.
    // rt::Fault derives from std::exception and is caught here too.
    text = obj.String();
  } catch (const std::exception& e) {
    // A failing String() is reported in place, in the default layout.
    const Flags old = f_;
    f_ = Flags{};
    Marker(verb, std::string("PANIC=String method: ") + e.what());
    f_ = old;
    return;
  }
  PrintStringer(text, verb, arg);
}

// The text form of a value that has one: like a text, but never quoted by %#v.
void Printer::PrintStringer(std::string_view text, char32_t verb, const Any& arg) {
  if (verb == 'v') {
    FmtS(text);
  } else {
    PrintText(text, verb, arg);
  }
}

// Prints arg under the flags in f_. Lists and maps call back in with the same verb and flags, so
// "%03d" of the list 1, 2 gives [001 002]. None, "%T" and "%p" are settled first since they do not
// depend on the verbs a kind accepts.
void Printer::PrintArg(const Any& arg, char32_t verb, int depth) {
  if (arg.IsNone()) {
    if (depth > 0) {
      buf_ += kNil;  // inside a list or map: never padded
    } else if (verb == 'T' || verb == 'v') {
      Pad(kNil);
    } else {
      BadVerb(verb, arg);
    }
    return;
  }
  if (verb == 'T') {
    FmtS(arg.TypeName());
    return;
  }
  if (verb == 'p') {
    PrintPointer(arg, verb);
    return;
  }
  switch (arg.kind()) {
    case Kind::kNone:
      break;
    case Kind::kBool:
      PrintBool(arg.AsBool(), verb, arg);
      break;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      PrintInteger(static_cast<uint64_t>(arg.AsInt()), true, verb, arg);
      break;
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      PrintInteger(arg.AsUint(), false, verb, arg);
      break;
    case Kind::kFloat32:
      PrintFloat(arg.AsFloat(), 32, verb, arg);
      break;
    case Kind::kFloat64:
      PrintFloat(arg.AsFloat(), 64, verb, arg);
      break;
    case Kind::kText:
      PrintText(arg.AsText(), verb, arg);
      break;
    case Kind::kBytes:
      PrintBytes(arg.AsBytes(), verb, depth);
      break;
    case Kind::kTime:
      if (IsStringVerb(verb)) {
        PrintStringer(arg.AsTime().String(), verb, arg);
      } else {
        BadVerb(verb, arg);
      }
      break;
    case Kind::kDuration:
      // The text form for the text verbs, the nanosecond count for the others.
      if (IsStringVerb(verb) && !f_.sharp_v) {
        // x and X are text verbs as well, so "%x" gives the hex of the text, not of the count.
        PrintText(DurationString(arg.AsDuration()), verb, arg);
      } else {
        PrintInteger(static_cast<uint64_t>(arg.AsDuration().count()), true, verb, arg);
      }
      break;
    case Kind::kList: {
      buf_ += '[';
      bool first = true;
      for (const Any& e : arg.AsList()) {
        if (!first) buf_ += ' ';
        first = false;
        PrintArg(e, verb, depth + 1);
      }
      buf_ += ']';
      break;
    }
    case Kind::kMap: {
      buf_ += "map[";
      bool first = true;
      for (const auto& [k, v] : arg.AsMap()) {  // std::map: keys in order
        if (!first) buf_ += ' ';
        first = false;
        // Keys go through the same verb as the values, so "%d" of {"a": 1} gives
        // map[%!d(string=a):1].
        PrintArg(Any(k), verb, depth + 1);
        buf_ += ':';
        PrintArg(v, verb, depth + 1);
      }
      buf_ += ']';
      break;
    }
    case Kind::kObject:
      PrintObject(*arg.AsObject(), verb, arg);
      break;
  }
}

// ---- Format parsing --------------------------------------------------------

// Reads a decimal number at s[i..end). On a number too large to be meant,
// reports none and moves i to end.
void Printer::ParseNum(std::string_view s, size_t& i, size_t end, int& num, bool& is_num) {
  num = 0;
  is_num = false;
  int64_t n = 0;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; i++) {
    // Tested before the multiplication, so n can reach at most 1000000 * 10 + 9 = 10000009, which
    // fits an int.
    if (n > kMaxWidth) {
      i = end;
      return;
    }
    n = n * 10 + (s[i] - '0');
    is_num = true;
  }
  num = static_cast<int>(n);
}

// Takes the argument for a "*": an integer within the width limit.
bool Printer::IntFromArg(const Args& args, size_t& arg_num, int& num) {
  num = 0;
  if (arg_num >= args.size()) return false;
  // The argument is used up even if it proves unfit, so the verb takes the one after it.
  const Any& a = args[arg_num++];
  int64_t n;
  if (a.IsSigned()) {
    n = a.AsInt();
  } else if (a.kind() == Kind::kDuration) {
    n = a.AsDuration().count();
  } else if (a.IsUnsigned() && a.AsUint() <= static_cast<uint64_t>(kMaxWidth)) {
    n = static_cast<int64_t>(a.AsUint());
  } else {
    return false;
  }
  if (n > kMaxWidth || n < -kMaxWidth) return false;
  num = static_cast<int>(n);
  return true;
}

// An explicit argument index "[n]" (1-based) at format[i].
void Printer::ArgNumber(size_t& arg_num, std::string_view format, size_t& i, size_t num_args,
                        bool& found) {
  // Moves i past the brackets. On success arg_num points at the chosen argument, index 1 for
  // "[2]"; otherwise arg_num is left as it was and the directive is marked bad.
  found = false;
  if (i >= format.size() || format[i] != '[') return;
  reordered_ = true;
  const std::string_view rest = format.substr(i);
  // With no closing bracket only the '[' is skipped, so "%[d" goes on to the verb d and prints
  // %!d(BADINDEX).
  size_t skip = 1;
  bool ok = false;
  int index = 0;
  if (rest.size() >= 3) {
    for (size_t k = 1; k < rest.size(); k++) {
      if (rest[k] != ']') continue;
      size_t j = 1;
      int n = 0;
      bool is_num = false;
      ParseNum(rest, j, k, n, is_num);
      skip = k + 1;
      if (is_num && j == k) {
        ok = true;
        index = n - 1;
      }
      break;
    }
  }
  i += skip;
  if (ok && index >= 0 && static_cast<size_t>(index) < num_args) {
    arg_num = static_cast<size_t>(index);
    found = true;
    return;
  }
  good_arg_num_ = false;
  // A well-formed index that is out of range still counts as found, so DoPrintf does not look for
  // a second one before the verb.
  found = ok;
}

// Alternates between copying plain text and reading one directive in the order flags, index,
// width, precision, index, verb. arg_num is the next argument: '*' and the verbs move it on, an
// index sets it.
void Printer::DoPrintf(std::string_view format, const Args& args) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  for (size_t i = 0; i < end;) {
    good_arg_num_ = true;
    const size_t start = i;
    while (i < end && format[i] != '%') i++;
    buf_.append(format.substr(start, i - start));
    if (i >= end) break;
    i++;  // the '%'

    f_ = Flags{};
    for (; i < end; i++) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        // Together with the test for '0' above, this makes the order of the two flags irrelevant:
        // "%-05d" and "%0-5d" both pad with blanks on the right.
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    ArgNumber(arg_num, format, i, args.size(), after_index);

    // Width.
    if (i < end && format[i] == '*') {
      i++;
      f_.wid_present = IntFromArg(args, arg_num, f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {  // a negative width pads on the right
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      // The '*' has used the index, so another may follow: "%[2]*[1]d" takes the width from
      // argument 2 and the value from argument 1.
      after_index = false;
    } else {
      ParseNum(format, i, end, f_.wid, f_.wid_present);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      i++;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      ArgNumber(arg_num, format, i, args.size(), after_index);
      if (i < end && format[i] == '*') {
        i++;
        f_.prec_present = IntFromArg(args, arg_num, f_.prec);
        // Unlike a negative width this has no meaning; it is dropped, reported as BADPREC below,
        // and the value prints without a precision.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        ParseNum(format, i, end, f_.prec, f_.prec_present);
        if (!f_.prec_present) {  // "%.d": precision 0
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    if (!after_index) ArgNumber(arg_num, format, i, args.size(), after_index);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }
    const DecodedRune d = DecodeRune(format, i);
    const char32_t verb = d.rune;
    i += static_cast<size_t>(d.width);

    if (verb == '%') {  // takes no argument, ignores width and precision
      buf_ += '%';
    } else if (!good_arg_num_) {
      Marker(verb, "BADINDEX");
    } else if (arg_num >= args.size()) {
      Marker(verb, "MISSING");
    } else {
      if (verb == 'v') {
        // For 'v' these two ask for a style, not for a prefix or a sign; left in place, "%+v" of 5
        // would print +5.
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[arg_num], verb);
      arg_num++;
    }
  }

  // Unused arguments, unless the format picked them by index.
  if (!reordered_ && arg_num < args.size()) {
    // Clears what the last directive left, so its width does not pad the report: "%5d" with 1 and
    // "x" ends in %!(EXTRA string=x).
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); k++) {
      if (k > arg_num) buf_ += ", ";
      const Any& a = args[k];
      if (a.IsNone()) {
        buf_ += kNil;
      } else {
        buf_ += a.TypeName();
        buf_ += '=';
        PrintArg(a, 'v');
      }
    }
    buf_ += ')';
  }
}

// A blank goes only between two neighbours that are both not texts: 1, 2, "a", 3 gives 1 2a3.
void Printer::DoPrint(const Args& args) {
  bool prev_text = false;
  for (size_t k = 0; k < args.size(); k++) {
    const bool is_text = args[k].IsText();
    if (k > 0 && !is_text && !prev_text) buf_ += ' ';
    PrintArg(args[k], 'v');
    prev_text = is_text;
  }
}

}  // namespace

std::string Format(std::string_view format, const Args& args) {
  Printer p;
  p.DoPrintf(format, args);
  return p.Take();
}

std::string SprintArgs(const Args& args) {
  Printer p;
  p.DoPrint(args);
  return p.Take();
}

// Gives the same text as a plain "%v"; Fault uses it to build its what() text.
std::string ToString(const Any& v) {
  Printer p;
  p.PrintArg(v, 'v');
  return p.Take();
}

}  // namespace rt
