/*
 * Turns loosely typed rt::Any values into bool, integer and floating-point results, and adds
 * helpers for URL escaping, UTF-8 trimming and value lists. GetBoolValue hands texts to
 * TryStrToBool, and GetIdxIntValFromVars hands a list element to GetInt64Value. The caller's
 * default covers different failures in each conversion, so check the branch for a kind before
 * relying on it.
 */
#include "goutils/utils/values.h"

#include "rt/fault.h"
#include "rt/fmt.h"
#include "rt/num.h"
#include "rt/utf8.h"

namespace utils {

namespace {

int64_t RoundToInt64(double f) { return rt::FloatToInt64Saturating(rt::RoundHalfAwayFromZero(f)); }

}  // namespace

// The default applies only to empty text. Matching is exact, so any other word, "True" included,
// gives false even when the default is true.
bool TryStrToBool(std::string_view text, bool def) {
  if (text.empty()) return def;
  return text == "true" || text == "TRUE" || text == "1" || text == "YES" || text == "yes" ||
         text == "是";
}

bool GetBoolValue(const rt::Any& v, bool def) {
  switch (v.kind()) {
    case rt::Kind::kText:
      return TryStrToBool(v.AsText(), def);
    case rt::Kind::kBytes: {
      const rt::Bytes& b = v.AsBytes();
      // A single byte is taken as a number, not a character: 0x00 is false and everything else
      // true. Other lengths are read as text.
      if (b.size() == 1) return b[0] != 0;
      return TryStrToBool(b, def);
    }
    default:
      // The default travels as 1 or 0, and only a result of exactly 1 is true, so an integer 2
      // gives false.
      return GetInt32Value(v, def ? 1 : 0) == 1;
  }
}

int64_t GetInt64Value(const rt::Any& v, int64_t def) {
  switch (v.kind()) {
    case rt::Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case rt::Kind::kInt:
    case rt::Kind::kInt8:
    case rt::Kind::kInt16:
    case rt::Kind::kInt32:
    case rt::Kind::kInt64:
      return v.AsInt();
    case rt::Kind::kUint:
    case rt::Kind::kUint8:
    case rt::Kind::kUint16:
    case rt::Kind::kUint32:
    case rt::Kind::kUint64:
      return static_cast<int64_t>(v.AsUint());  // wraps above INT64_MAX
    case rt::Kind::kFloat32:
    case rt::Kind::kFloat64:
      return RoundToInt64(v.AsFloat());
    case rt::Kind::kText: {
      // Text is parsed as a floating-point number and then rounded, so "2.6" gives 3; the default
      // is used only when parsing fails.
      auto [f, err] = rt::ParseFloat(v.AsText(), 64);
      return err ? def : RoundToInt64(f);
    }
    case rt::Kind::kTime:
      return v.AsTime().UnixNano();
    default: {
      auto [n, err] = rt::ParseInt(rt::ToString(v), 10, 64);
      // Remaining kinds are parsed from their printed form, and a failure here gives 0, not the
      // default.
      return err ? 0 : n;
    }
  }
}

double GetFloat64Value(const rt::Any& v, double def) {
  switch (v.kind()) {
    case rt::Kind::kInt:
    case rt::Kind::kInt8:
    case rt::Kind::kInt16:
    case rt::Kind::kInt32:
    case rt::Kind::kInt64:
      return static_cast<double>(v.AsInt());
    case rt::Kind::kFloat32:
    case rt::Kind::kFloat64:
      return v.AsFloat();
    case rt::Kind::kText: {
      auto [f, err] = rt::ParseFloat(v.AsText(), 64);
      return err ? def : f;
    }
    // Bools, unsigned integers and times end here and give the default, unlike in GetInt64Value.
    default:
      return def;
  }
}

int64_t GetIdxIntValFromVars(const rt::Any& v, int index, int64_t def) {
  if (v.kind() != rt::Kind::kList) return def;
  const rt::List& lst = v.AsList();
  if (index < 0 || static_cast<size_t>(index) >= lst.size()) return def;
  return GetInt64Value(lst[static_cast<size_t>(index)], def);
}

// Letters, digits and "-._~" are copied in every mode; the mode decides about the reserved
// characters and the space. "a/b c" becomes "a/b%20c" in mode 1, "a%2Fb%20c" in mode 2 and
// "a%2Fb+c" in mode 3.
std::string EscapeExUrl(std::string_view s, int mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto copied = [mode](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
        return true;
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
        switch (mode) {
          case 1:
            return c != '?';
          case 2:
            return c != '@' && c != '/' && c != ':';
          case 4:
            return true;
          default:
            return false;
        }
      default:
        return false;
    }
  };
  std::string out;
  out.reserve(s.size() * 3);
  for (char c : s) {
    if (copied(c)) {
      out.push_back(c);
    } else if (c == ' ' && mode == 3) {
      out.push_back('+');
    } else {
      // char may be signed, so a byte such as 0xE6 must become unsigned before the shift, or the
      // table index could be negative. It is written as "%E6".
      const auto b = static_cast<uint8_t>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string TrimUtf8Buf(std::string_view bytes, int limit) {
  std::string out;
  if (limit < 1) return out;
  const auto max = static_cast<size_t>(limit);
  for (size_t i = 0; i < bytes.size();) {
    const rt::DecodedRune d = rt::DecodeRune(bytes, i);
    const auto w = static_cast<size_t>(d.width);
    // A byte outside ASCII decoded with width 1 is malformed and is skipped without using up the
    // limit.
    const bool valid = static_cast<unsigned char>(bytes[i]) < rt::kRuneSelf || w > 1;
    if (valid) {
      // The limit counts bytes, and the first character that does not fit ends the copy: "a是b"
      // with limit 3 gives "a", because "是" needs three more bytes.
      if (out.size() + w > max) break;
      out.append(bytes.substr(i, w));
    }
    i += w;
  }
  return out;
}

VarList& VarList::RandVars(int n, const std::function<rt::Any(int)>& fn) {
  lst.clear();
  // The guard keeps a negative count from turning into a huge size; such a count leaves the list
  // empty.
  if (n > 0) lst.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) lst.push_back(fn(i));
  return *this;
}

rt::Any VarList::GetValueCycle(int64_t index) const {
  // The sign is checked first, so a negative index panics even on an empty list. Otherwise the
  // index wraps: with three values, index 7 returns the one at 1.
  if (index < 0) rt::Panic(rt::Sprintf("GetValueCycle: negative index %d", index));
  if (lst.empty()) return rt::Any();
  return lst[static_cast<size_t>(index) % lst.size()];
}

VarList NewVarList() { return VarList(); }

}  // namespace utils
