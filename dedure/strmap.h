// StrMap: the text-to-text map in which connection settings, query strings,
// key/value lists and command-line arguments travel, with its codecs, and the
// URL query escaping they use.
//
// The map has no order of its own; the encoders write keys in ascending byte
// order, so their texts can be stored and compared. A StrMap is an rt::Object
// so that it can travel inside an rt::Any (as a std::shared_ptr<StrMap>).
//
//   dedure::StrMap m;  m.URLFormDecode("a=1&b=x+y");
//   std::string q = m.URLFormEncode();                 // "a=1&b=x+y"
//
// Thread safety: no lock. Several threads may read one map at once, but it
// must not be written while any other thread reads or writes it. The free
// functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dedure/text.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace dedure {

// Query-component escaping: letters, digits and "-_.~" unchanged, a blank as
// "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

// The inverse of QueryEscape: "%hh" (either case) gives that byte, "+" a
// blank, every other byte is copied. A "%" not followed by two hexadecimal
// digits gives the empty text and an EscapeError holding the text from that
// "%" on, cut to three bytes.
StrResult QueryUnescape(std::string_view text);

// The error of a bad "%" escape: message "invalid URL escape " followed by the
// escape as a quoted literal ("invalid URL escape \"%2\"").
class EscapeError : public rt::Error::Rep {
 public:
  explicit EscapeError(std::string escape);
  static rt::Error Make(std::string escape);
  const std::string& escape() const { return escape_; }
  std::string TypeName() const override { return "dedure.EscapeError"; }

 private:
  std::string escape_;
};

// The error of a bad character in a host name: message "invalid character "
// followed by the quoted text and " in host name". The query functions here
// never return it.
class InvalidHostError : public rt::Error::Rep {
 public:
  explicit InvalidHostError(std::string text);
  static rt::Error Make(std::string text);
  const std::string& text() const { return text_; }
  std::string TypeName() const override { return "dedure.InvalidHostError"; }

 private:
  std::string text_;
};

// Tags of the two errors (rt::Error::Tag()).
inline constexpr std::string_view kEscapeErrorTag = "dedure.EscapeError";
inline constexpr std::string_view kInvalidHostErrorTag = "dedure.InvalidHostError";

class StrMap : public rt::Object {
 public:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Container = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
  using const_iterator = Container::const_iterator;
  // Filter and walk callbacks: (key, value) -> go on / keep.
  using PairFunc = std::function<bool(const std::string& key, const std::string& value)>;

  StrMap() = default;
  StrMap(std::initializer_list<Container::value_type> pairs) : m_(pairs) {}
  StrMap(const StrMap&) = default;
  StrMap& operator=(const StrMap&) = default;
  StrMap(StrMap&&) = default;
  StrMap& operator=(StrMap&&) = default;

  // Plain map access.
  size_t Len() const { return m_.size(); }
  bool Empty() const { return m_.empty(); }
  bool Has(std::string_view key) const { return m_.find(key) != m_.end(); }
  // The value of the key, or null when absent. Valid until the map changes.
  const std::string* Find(std::string_view key) const;
  void Set(std::string key, std::string value) {
    m_.insert_or_assign(std::move(key), std::move(value));
  }
  std::string& operator[](const std::string& key) { return m_[key]; }
  // Removes the key; true when it was present.
  bool Delete(std::string_view key);
  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }
  const Container& items() const { return m_; }
  // The keys in ascending byte order.
  std::vector<std::string> SortedKeys() const;

  // Every pair as escaped key "=" escaped value, keys ascending, joined by "&".
  std::string URLFormEncode() const;
  // As URLFormEncode, but only the listed keys that are present, in the
  // list's order (a key listed twice is written twice).
  std::string URLFormEncodeKeylst(const std::vector<std::string>& keys) const;
  // Adds the pairs of a query text: pieces between "&" split at their first
  // "=", key and value unescaped; pairs whose unescaped key is empty are
  // skipped, a value with a bad escape is stored empty, later pairs win.
  void URLFormDecode(std::string_view text);

  // Every pair as key, kvsep, value, unescaped; keys ascending; joined by
  // pairsep (written before a pair whenever text was already written).
  std::string Encode(std::string_view kvsep, std::string_view pairsep) const;
  // As Encode, only the pairs the filter answers true for.
  std::string SortRangeEncode(std::string_view kvsep, std::string_view pairsep,
                              const PairFunc& filter) const;
  // Calls `fn` for each pair in ascending key order until it answers false.
  void SortRange(const PairFunc& fn) const;

  // Adds the pairs of a text cut at every pairsep, each piece split at its
  // first kvsep; keys trimmed of blanks, CR, LF and tabs (values untouched),
  // pairs with an empty trimmed key skipped.
  void ParseKVPairs(std::string_view text, std::string_view kvsep, std::string_view pairsep);
  // As ParseKVPairs, but keys are taken unchanged (lower-cased when `lower`)
  // and only pairs with an empty key are skipped.
  void ParseKVPairsEx(std::string_view text, std::string_view kvsep, std::string_view pairsep,
                      bool lower);
  // Adds command-line arguments "name=value" (one leading "-" dropped from
  // the name, a value of more than two bytes in double quotes unquoted); an
  // argument without value stores its name as its value, except at position
  // 0, whose name is stored under the key "0".
  void ParseCmdArgs(const std::vector<std::string>& args);

  // The text with every key, ignoring case, replaced by its value (pairs in
  // no fixed order, each working on the result of the one before).
  std::string ExecReplace(std::string_view text) const;

  // Sets every pair of `other` into this map.
  void CopyFrom(const StrMap& other);
  // Removes each listed key; answers the number of keys in the list.
  int DeleteByKeylst(const std::vector<std::string>& keys);
  void Reset() { m_.clear(); }

  // The value when present (also when empty), else `def`.
  std::string StringByName(std::string_view key, std::string_view def) const;
  // The value as a signed decimal integer; `def` when absent, empty or not a
  // decimal integer.
  int64_t IntByName(std::string_view key, int64_t def) const;
  // IntByName with the default widened, the result cut to the width.
  uint8_t U8ByName(std::string_view key, uint8_t def) const;
  int8_t Int8ByName(std::string_view key, int8_t def) const;
  int16_t Int16ByName(std::string_view key, int16_t def) const;
  // The value as a 64-bit float; `def` when absent or not a number.
  double Float64ByName(std::string_view key, double def) const;
  // IntByName with default -99999: that number gives `def`, any other the
  // local time that many seconds after the Unix epoch.
  rt::Time UnixTimeByName(std::string_view key, const rt::Time& def) const;

  std::string TypeName() const override { return "dedure.StrMap"; }
  // "map[k1:v1 k2:v2]", keys ascending.
  std::string String() const override;

  friend bool operator==(const StrMap& a, const StrMap& b) { return a.m_ == b.m_; }

 private:
  Container m_;
};

// A new empty map.
inline StrMap NewStrMap() { return StrMap(); }

}  // namespace dedure
