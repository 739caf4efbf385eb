// Header: the header map of HTTP requests and replies, keyed by canonical
// names ("content-type" is kept as "Content-Type"), each name holding its
// values in the order they were added.
//
//   gohttp::Header h;
//   h.Set("content-type", "application/json");   // stored as "Content-Type"
//   h.Add("Set-Cookie", "a=1"); h.Add("Set-Cookie", "b=2");
//   std::string t = h.Get("Content-Type");        // "application/json"
//
// Names are walked in ascending byte order (the order replies are written
// in). Thread safety: none; a header belongs to one request or reply.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gohttp {

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper-cased, the other letters lower-cased
// ("x-forwarded-for" → "X-Forwarded-For"). A name holding a byte that is not
// a token character (a blank, a colon, a control or non-ASCII byte) is
// answered unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of the name, or "" when it has none.
  std::string Get(std::string_view name) const;
  // All values of the name, or null when absent. Valid until the header
  // changes.
  const std::vector<std::string>* Values(std::string_view name) const;
  // True when the name is present (also with no values).
  bool Has(std::string_view name) const;
  // Replaces the values of the name by the one value.
  void Set(std::string_view name, std::string value);
  // Appends a value to the name.
  void Add(std::string_view name, std::string value);
  // Removes the name and its values.
  void Del(std::string_view name);

  bool Empty() const { return m_.empty(); }
  size_t Len() const { return m_.size(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  const Map& map() const { return m_; }

  // Direct access by a name already in canonical form (no conversion).
  Map& RawMap() { return m_; }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  Map m_;
};

// True when the comma-separated list in the header values of `name` holds
// `token` (compared without regard to case), as "Connection: keep-alive,
// Upgrade" holds "upgrade".
bool HeaderValuesContainsToken(const Header& h, std::string_view name, std::string_view token);

// True when the texts are equal with ASCII letter case ignored (header
// tokens such as "chunked" or "100-continue"); other bytes must match.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace gohttp
