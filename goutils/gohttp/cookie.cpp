/*
 * Converts cookies between header text and Cookie values. On the way out SetCookie takes its line
 * from Cookie::String, which drops bytes not allowed in a value or attribute, and adds nothing
 * when the name is unusable. On the way in ReadCookies splits each Cookie line at semicolons and
 * skips pairs whose name or value fails the byte checks. So writing strips bad bytes from a value,
 * while reading rejects the whole pair.
 */
#include "goutils/gohttp/cookie.h"

#include "goutils/gohttp/response_writer.h"
#include "rt/num.h"

namespace gohttp {

namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

bool ValidValueByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value without its double quotes, or false when a byte is not allowed.
bool ParseValue(std::string_view raw, std::string* out) {
  // A lone quote is too short to count as a pair, so it stays and fails the byte check below.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    if (!ValidValueByte(c)) return false;
  }
  *out = std::string(raw);
  return true;
}

std::string SanitizeValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (ValidValueByte(c)) out += static_cast<char>(c);
  }
  // A value with a blank or a comma is wrapped in quotes, which ParseValue takes off again on
  // reading.
  if (out.find_first_of(" ,") != std::string::npos) out = "\"" + out + "\"";
  return out;
}

// Attribute texts keep only bytes that cannot end the attribute.
std::string SanitizeAttr(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7F && c != ';') out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::string Cookie::String() const {
  if (!ValidName(Name)) return "";
  std::string s = Name + "=" + SanitizeValue(Value);
  if (!Path.empty()) s += "; Path=" + SanitizeAttr(Path);
  if (!Domain.empty()) {
    std::string_view d = Domain;
    if (d.front() == '.') d.remove_prefix(1);
    s += "; Domain=" + SanitizeAttr(d);
  }
  // GMT is fixed text in the layout, so the time must be turned to UTC first.
  if (!Expires.IsZero()) s += "; Expires=" + Expires.UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT");
  // 0 writes no attribute at all; a negative age is sent as 0, which tells the client to drop the
  // cookie at once.
  if (MaxAge > 0) {
    s += "; Max-Age=" + rt::Itoa(MaxAge);
  } else if (MaxAge < 0) {
    s += "; Max-Age=0";
  }
  if (HttpOnly) s += "; HttpOnly";
  if (Secure) s += "; Secure";
  switch (SameSiteMode) {
    case SameSite::kLax: s += "; SameSite=Lax"; break;
    case SameSite::kStrict: s += "; SameSite=Strict"; break;
    case SameSite::kNone: s += "; SameSite=None"; break;
    case SameSite::kDefault: break;
  }
  return s;
}

std::vector<Cookie> ReadCookies(const Header& h, std::string_view name) {
  std::vector<Cookie> out;
  const auto* lines = h.Values("Cookie");
  if (lines == nullptr) return out;
  for (const std::string& line : *lines) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      // Without a semicolon semi is npos, and substr then takes the whole rest.
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view n = Trim(part.substr(0, eq));
      // A part without "=" is kept as a name with an empty value.
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!ValidName(n)) continue;
      if (!name.empty() && n != name) continue;
      Cookie c;
      if (!ParseValue(v, &c.Value)) continue;
      c.Name = std::string(n);
      out.push_back(std::move(c));
    }
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string line = c.String();
  // Add keeps earlier Set-Cookie lines, as each cookie needs a header line of its own.
  if (!line.empty()) w.Header().Add("Set-Cookie", std::move(line));
}

}  // namespace gohttp
