/*
 * Keeps header names in one canonical spelling, so that a lookup in any letter case finds the same
 * entry, and searches comma-separated values for a token. The methods that take a name convert it
 * before they touch the map; code that goes through RawMap must do so itself. Case is changed for
 * ASCII letters only, whatever the locale.
 */
#include "goutils/gohttp/header.h"

#include <utility>

namespace gohttp {

namespace {

bool IsTokenByte(unsigned char c) {
  // The parameter is unsigned so that bytes from 0x80 up compare as such and do not turn negative.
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

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The canonical name, copied only when it differs from the given one.
std::string Canonical(std::string_view name) { return CanonicalHeaderKey(name); }

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // The whole name is checked before any letter changes, so "foo bar" stays as it is and is found
  // only in that exact spelling.
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  // A letter is raised at the start and after each hyphen: "ETAG" becomes "Etag",
  // "www-authenticate" becomes "Www-Authenticate".
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  const auto* v = Values(name);
  // An absent name and an empty first value both give ""; Has tells them apart.
  return (v == nullptr || v->empty()) ? std::string() : v->front();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = m_.find(Canonical(name));
  return it == m_.end() ? nullptr : &it->second;
}

bool Header::Has(std::string_view name) const { return m_.find(Canonical(name)) != m_.end(); }

void Header::Set(std::string_view name, std::string value) {
  auto& v = m_[Canonical(name)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  m_[Canonical(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  auto it = m_.find(Canonical(name));
  if (it != m_.end()) m_.erase(it);
}

bool HeaderValuesContainsToken(const Header& h, std::string_view name, std::string_view token) {
  const auto* values = h.Values(name);
  if (values == nullptr) return false;
  for (const std::string& v : *values) {
    std::string_view rest = v;
    // For " gzip , br" the first part is trimmed to "gzip", then " br" is left and gives "br", the
    // last part as no comma follows. Commas inside quotes split as well.
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = TrimOWS(rest.substr(0, comma));
      if (EqualFoldASCII(part, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding works byte by byte and never changes the length, so texts of different length cannot
  // match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace gohttp
