/*
 * Renders log records through %-formats and cuts compiler signature texts down to a qualified
 * function name. FormatLogRecord walks the format from one % to the next, taking each verb's text
 * from the Fmt helpers, LogLevelName or a field of the record. ShortFunctionName narrows a view of
 * its input step by step and answers the whole input when a step finds nothing usable.
 */
#include "goutils/utils/log_record.h"

#include <array>

#include "rt/fmt.h"

namespace utils {

std::string FmtLongDate(const rt::Time& t) {
  return rt::Sprintf("%04d-%02d-%02d", t.Year(), t.Month(), t.Day());
}

std::string FmtELongDate(const rt::Time& t) {
  return rt::Sprintf("%04d%02d%02d", t.Year(), t.Month(), t.Day());
}

std::string FmtShortDate(const rt::Time& t) {
  return rt::Sprintf("%02d-%02d-%02d", t.Year() % 100, t.Month(), t.Day());
}

std::string FmtEShortDate(const rt::Time& t) {
  // The width 2 is only a minimum: 2024 prints in full, and 905 as three digits.
  return rt::Sprintf("%02d%02d%02d", t.Year(), t.Month(), t.Day());
}

std::string FmtLongTime(const rt::Time& t) {
  return rt::Sprintf("%02d:%02d:%02d %s", t.Hour(), t.Minute(), t.Second(), t.ZoneName());
}

std::string FmtShortTime(const rt::Time& t) {
  return rt::Sprintf("%02d:%02d", t.Hour(), t.Minute());
}

std::string FormatLogRecord(std::string_view format, const LogRecord* record) {
  if (record == nullptr || format.empty()) return {};
  std::string out;
  out.reserve(format.size() + record->Msg.size() + 32);
  size_t pos = format.find('%');
  // Without a % pos is npos, so this copies the whole format and the loop is skipped.
  out.append(format.substr(0, pos));
  while (pos != std::string_view::npos) {
    size_t next = format.find('%', pos + 1);
    // A piece is the verb letter and the literal text up to the next %: "log-%P-%E.txt" gives "P-"
    // and "E.txt".
    std::string_view piece = format.substr(
        pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    // pos has moved on already, so skipping an empty piece ("%%" or a final %) still ends the
    // loop.
    if (piece.empty()) continue;
    const rt::Time& t = record->Created;
    switch (piece.front()) {
      case 'D':
        out += FmtLongDate(t);
        break;
      case 'E':
        out += FmtELongDate(t);
        break;
      case 'd':
        out += FmtShortDate(t);
        break;
      case 'e':
        out += FmtEShortDate(t);
        break;
      case 'T':
        out += FmtLongTime(t);
        break;
      case 't':
        out += FmtShortTime(t);
        break;
      case 'L':
        out += LogLevelName(record->Level);
        break;
      case 'M':
        out += record->Msg;
        break;
      case 'P':
        out += record->Typestr;
        break;
      case 'S':
        out += record->Source;
        break;
      case 's': {
        const std::string& src = record->Source;
        size_t slash = src.rfind('/');
        out.append(slash == std::string::npos ? src : src.substr(slash + 1));
        break;
      }
      default:
        break;  // not a verb: the character is dropped
    }
    out.append(piece.substr(1));
  }
  return out;
}

namespace {

bool ConsumeSuffix(std::string_view& s, std::string_view suffix) {
  if (s.size() < suffix.size() || s.substr(s.size() - suffix.size()) != suffix) return false;
  s.remove_suffix(suffix.size());
  return true;
}

}  // namespace

std::string ShortFunctionName(std::string_view sig) {
  std::string_view s = sig;
  // Template arguments of the signature: "f(T) [with T = int]".
  if (size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  static constexpr std::array<std::string_view, 5> kQualifiers = {" const", " volatile", " &&",
                                                                  " &", " noexcept"};
  // Each round strips at most one qualifier, as || stops calling after a hit, so they may stand in
  // any order: "f() const noexcept" loses " noexcept", then " const".
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : kQualifiers) again = again || ConsumeSuffix(s, q);
  }
  if (s.empty() || s.back() != ')') return std::string(sig);
  // The parameter list: the "(" matching the final ")".
  int depth = 0;
  size_t open = std::string_view::npos;
  // Counting from the right passes over nested pairs: in "void f(void (*)(int))" depth returns to
  // 0 only at the "(" after f.
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos || open == 0) return std::string(sig);
  std::string_view name = s.substr(0, open);
  // The return type ends at the last blank outside brackets.
  size_t start = 0;
  int nest = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(') ++nest;
    // The nest > 0 test keeps an unmatched closer, as in operator>, from driving the count
    // negative, which would hide later blanks.
    if ((c == '>' || c == ')') && nest > 0) --nest;
    if (c == ' ' && nest == 0) start = i + 1;
  }
  name = name.substr(start);
  return name.empty() ? std::string(sig) : std::string(name);
}

}  // namespace utils
