/*
 * Holds text pairs in a hash map and converts them to and from query strings, separated lists and
 * command-line arguments. The parsers add to what the map already holds and overwrite equal keys,
 * so repeated calls accumulate. The encoders take their order from SortedKeys, which makes equal
 * maps give equal text, unless the caller supplies a key list. The typed getters read through Find
 * and fall back to the caller's default, with the narrower integers and the time built on
 * IntByName.
 */
#include "dedure/strmap.h"

#include <algorithm>

#include "rt/fmt.h"
#include "rt/num.h"
#include "rt/utf8.h"

namespace dedure {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// True for the bytes a query component keeps as they are.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Unicode simple lower-casing rune by rune; invalid bytes are kept.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = rt::DecodeRune(s, i);
    // A width of 1 marks a bad byte; a genuine U+FFFD takes three bytes in UTF-8 and goes through
    // the other branch. Re-encoding a bad byte would turn it into three.
    if (r == rt::kRuneError && w == 1) {
      out.push_back(s[i]);
    } else {
      rt::EncodeRune(out, rt::ToLowerRune(r));
    }
    i += static_cast<size_t>(w);
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  size_t spaces = 0;
  size_t hex = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) continue;
    if (c == ' ') {
      ++spaces;
    } else {
      ++hex;
    }
  }
  if (spaces == 0 && hex == 0) return std::string(text);
  std::string out;
  // An escaped byte grows from one to three, a blank stays one: "a b+c" needs 5 + 2 = 7 bytes for
  // "a+b%2Bc".
  out.reserve(text.size() + 2 * hex);
  for (char ch : text) {
    // The unsigned value keeps c >> 4 within 0 to 15 for bytes of 0x80 and above, where a signed
    // char could give a negative index.
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

StrResult QueryUnescape(std::string_view text) {
  bool has_plus = false;
  size_t escapes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // This first pass checks every escape, so the second can read two bytes ahead without a
      // bounds test. For "a%2", i is 1 and i + 2 reaches the size 3, so the error carries "%2".
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return {std::string(), EscapeError::Make(std::string(text.substr(i, 3)))};
      }
      ++escapes;
      i += 2;
    } else if (text[i] == '+') {
      has_plus = true;
    }
  }
  if (escapes == 0 && !has_plus) return {std::string(text), rt::Error()};
  std::string out;
  out.reserve(text.size() - 2 * escapes);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // "%2B" gives 2 << 4 | 11 = 43, a "+". It goes straight to the output and is not read again
      // as a blank.
      out.push_back(static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return {std::move(out), rt::Error()};
}

// The base is initialised before escape_, so the message is formatted while the argument still
// holds its text; the move comes last.
EscapeError::EscapeError(std::string escape)
    : Rep(rt::Sprintf("invalid URL escape %q", escape), std::string(kEscapeErrorTag)),
      escape_(std::move(escape)) {}

rt::Error EscapeError::Make(std::string escape) {
  return rt::Error(std::make_shared<const EscapeError>(std::move(escape)));
}

InvalidHostError::InvalidHostError(std::string text)
    : Rep(rt::Sprintf("invalid character %q in host name", text),
          std::string(kInvalidHostErrorTag)),
      text_(std::move(text)) {}

rt::Error InvalidHostError::Make(std::string text) {
  return rt::Error(std::make_shared<const InvalidHostError>(std::move(text)));
}

const std::string* StrMap::Find(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

bool StrMap::Delete(std::string_view key) {
  auto it = m_.find(key);
  if (it == m_.end()) return false;
  m_.erase(it);
  return true;
}

// The keys are copies, compared as unsigned bytes, so "B" sorts before "a" and non-ASCII text
// after ASCII.
std::vector<std::string> StrMap::SortedKeys() const {
  std::vector<std::string> keys;
  keys.reserve(m_.size());
  for (const auto& [k, v] : m_) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string StrMap::URLFormEncode() const {
  std::string out;
  for (const auto& k : SortedKeys()) {
    // Every pair writes at least its "=", so non-empty output means that a pair came before.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(m_.find(k)->second);
  }
  return out;
}

std::string StrMap::URLFormEncodeKeylst(const std::vector<std::string>& keys) const {
  std::string out;
  for (const auto& k : keys) {
    const std::string* v = Find(k);
    if (v == nullptr) continue;
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(*v);
  }
  return out;
}

void StrMap::URLFormDecode(std::string_view text) {
  for (std::string_view piece : SplitN(text, "&", -1)) {
    // Cutting comes before unescaping, so an escaped "=" or "&" stays inside its key or value:
    // "k%3D=v%26" gives key "k=" and value "v&".
    auto [raw_key, raw_value] = Split2Str(piece, "=");
    auto key = QueryUnescape(raw_key);
    if (key.value.empty()) continue;  // also covers a key with a bad escape
    auto value = QueryUnescape(raw_value);
    m_.insert_or_assign(std::move(key.value), std::move(value.value));
  }
}

std::string StrMap::Encode(std::string_view kvsep, std::string_view pairsep) const {
  // A null filter becomes an empty std::function, which tests false in SortRangeEncode and lets
  // every pair through.
  return SortRangeEncode(kvsep, pairsep, nullptr);
}

std::string StrMap::SortRangeEncode(std::string_view kvsep, std::string_view pairsep,
                                    const PairFunc& filter) const {
  std::string out;
  for (const auto& k : SortedKeys()) {
    const std::string& v = m_.find(k)->second;
    if (filter && !filter(k, v)) continue;
    // A pair that wrote nothing, with key, kvsep and value all empty, causes no separator before
    // the next one.
    if (!out.empty()) out += pairsep;
    out += k;
    out += kvsep;
    out += v;
  }
  return out;
}

void StrMap::SortRange(const PairFunc& fn) const {
  // The walk uses keys listed beforehand, so fn must not remove pairs from this map.
  for (const auto& k : SortedKeys()) {
    if (!fn(k, m_.find(k)->second)) return;
  }
}

void StrMap::ParseKVPairs(std::string_view text, std::string_view kvsep, std::string_view pairsep) {
  for (std::string_view piece : SplitN(text, pairsep, -1)) {
    auto [key, value] = Split2Str(piece, kvsep);
    std::string trimmed = Trim(key);
    if (trimmed.empty()) continue;
    m_.insert_or_assign(std::move(trimmed), std::move(value));
  }
}

void StrMap::ParseKVPairsEx(std::string_view text, std::string_view kvsep, std::string_view pairsep,
                            bool lower) {
  for (std::string_view piece : SplitN(text, pairsep, -1)) {
    auto [key, value] = Split2Str(piece, kvsep);
    if (lower) key = ToLower(key);
    if (key.empty()) continue;
    m_.insert_or_assign(std::move(key), std::move(value));
  }
}

void StrMap::ParseCmdArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    auto [name, value] = Split2Str(args[i], "=");
    if (name.empty()) continue;
    if (name[0] == '-') name.erase(0, 1);
    // The size test leaves a bare pair of quotes as it is, so unquoting never yields an empty
    // value.
    if (value.size() > 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // An empty value after "=" is treated like no "=" at all: past position 0, "v=" stores "v"
    // under "v".
    if (!value.empty()) {
      m_.insert_or_assign(std::move(name), std::move(value));
    } else if (i == 0) {
      m_.insert_or_assign("0", std::move(name));
    } else {
      m_.insert_or_assign(name, name);
    }
  }
}

std::string StrMap::ExecReplace(std::string_view text) const {
  std::string out(text);
  for (const auto& [k, v] : m_) out = ReplaceAll(out, k, v);
  return out;
}

void StrMap::CopyFrom(const StrMap& other) {
  if (&other == this) return;
  for (const auto& [k, v] : other.m_) m_.insert_or_assign(k, v);
}

int StrMap::DeleteByKeylst(const std::vector<std::string>& keys) {
  for (const auto& k : keys) Delete(k);
  return static_cast<int>(keys.size());
}

std::string StrMap::StringByName(std::string_view key, std::string_view def) const {
  const std::string* v = Find(key);
  return v != nullptr ? *v : std::string(def);
}

int64_t StrMap::IntByName(std::string_view key, int64_t def) const {
  const std::string* v = Find(key);
  if (v == nullptr || v->empty()) return def;
  auto [n, err] = rt::ParseInt(*v, 10, 64);
  return err ? def : n;
}

uint8_t StrMap::U8ByName(std::string_view key, uint8_t def) const {
  // The cast keeps the low eight bits: 300 becomes 300 - 256 = 44. The default already fits and
  // comes back unchanged.
  return static_cast<uint8_t>(IntByName(key, def));
}

int8_t StrMap::Int8ByName(std::string_view key, int8_t def) const {
  return static_cast<int8_t>(IntByName(key, def));
}

int16_t StrMap::Int16ByName(std::string_view key, int16_t def) const {
  return static_cast<int16_t>(IntByName(key, def));
}

double StrMap::Float64ByName(std::string_view key, double def) const {
  const std::string* v = Find(key);
  if (v == nullptr) return def;
  auto [f, err] = rt::ParseFloat(*v, 64);
  return err ? def : f;
}

rt::Time StrMap::UnixTimeByName(std::string_view key, const rt::Time& def) const {
  // Text that IntByName rejects also ends up as this marker and so gives def, while "0" is a real
  // time.
  constexpr int64_t kAbsent = -99999;
  const int64_t secs = IntByName(key, kAbsent);
  if (secs == kAbsent) return def;
  return rt::Time::Unix(secs, 0);
}

std::string StrMap::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& k : SortedKeys()) {
    // The prefix is already in out, so testing out for emptiness, as the encoders do, could not
    // tell the first pair.
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += m_.find(k)->second;
  }
  out.push_back(']');
  return out;
}

}  // namespace dedure
