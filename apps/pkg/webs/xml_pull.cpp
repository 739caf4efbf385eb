/*
 * Turns the bytes of an XML document into events by scanning forward from one position, pos_.
 * Next() picks ReadTag or ReadText by the character found there; both return kDone after consuming
 * something that yields no event, and Next() then reads on. The stack open_ holds the names of the
 * open elements: it checks end tags, gives depths and decides whether text lies inside the root.
 * Names and raw attribute values are views into the document, and an attribute is decoded only
 * when its value is asked for.
 */
#include "apps/pkg/webs/xml_pull.h"

#include <charconv>
#include <utility>

#include "rt/utf8.h"

namespace webs::internal {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A character that ends a name inside a tag.
bool EndsName(char c) { return IsSpace(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

// The character a reference names ("lt", "#60", "#x3C"), or none.
bool ReferenceRune(std::string_view ref, char32_t& r) {
  static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
      {"lt", U'<'}, {"gt", U'>'}, {"amp", U'&'}, {"apos", U'\''}, {"quot", U'"'}};
  for (const auto& [name, rune] : kNamed) {
    if (ref == name) {
      r = rune;
      return true;
    }
  }
  if (ref.size() < 2 || ref[0] != '#') return false;
  int base = 10;
  ref.remove_prefix(1);
  // One character at least is left here, as the size was checked to be 2 or more. Only a
  // lower-case x selects base 16: "#X3C" is read as decimal and refused.
  if (ref[0] == 'x') {
    base = 16;
    ref.remove_prefix(1);
  }
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), v, base);
  // The digits must reach the end of the reference: "#60a" stops early and is refused, and "#x"
  // leaves nothing to parse.
  if (ec != std::errc() || end != ref.data() + ref.size() || ref.empty()) return false;
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  r = static_cast<char32_t>(v);
  return true;
}

}  // namespace

XmlPull::XmlPull(std::string_view doc) : doc_(doc) {
  if (doc_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

XmlPull::Event XmlPull::Fail() {
  bad_ = true;
  return kBad;
}

std::string_view XmlPull::Local() const {
  const size_t colon = name_.find(':');
  return colon == std::string_view::npos ? name_ : name_.substr(colon + 1);
}

std::string XmlPull::Attr(std::string_view name, bool* found) const {
  std::string out;
  for (const Attribute& a : attrs_) {
    if (a.name != name) continue;
    if (found != nullptr) *found = true;
    Decode(a.raw, true, out);
    return out;
  }
  if (found != nullptr) *found = false;
  return out;
}

std::string XmlPull::PrefixedAttr(std::string_view local) const {
  std::string out;
  for (const Attribute& a : attrs_) {
    const size_t colon = a.name.find(':');
    if (colon != std::string_view::npos && a.name.substr(colon + 1) == local) {
      Decode(a.raw, true, out);
      break;
    }
  }
  return out;
}

void XmlPull::Decode(std::string_view raw, bool attribute, std::string& out) {
  out.clear();
  // Decoded text is never longer than its source (the shortest reference, four bytes, gives one),
  // so this one reservation is enough.
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // CR LF counts as one line end: "p\r\nq" becomes "p q" with a single space in an attribute,
    // and one LF in text.
    if (c == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out.push_back(attribute ? ' ' : '\n');
    } else if (attribute && (c == '\n' || c == '\t')) {
      out.push_back(' ');
    } else if (c == '&') {
      const size_t semi = raw.find(';', i + 1);
      char32_t r = 0;
      // At most 11 characters may stand between '&' and ';', so a distant semicolon does not end a
      // reference. In "&#x4E2D;" the distance is 7.
      if (semi != std::string_view::npos && semi - i <= 12 &&
          ReferenceRune(raw.substr(i + 1, semi - i - 1), r)) {
        rt::EncodeRune(out, r);
        i = semi;
      } else {
        out.push_back(c);  // not a reference: kept as written
      }
    } else {
      out.push_back(c);
    }
  }
}

bool XmlPull::SkipPast(std::string_view end) {
  const size_t at = doc_.find(end, pos_);
  if (at == std::string_view::npos) return false;
  pos_ = at + end.size();
  return true;
}

XmlPull::Event XmlPull::Next() {
  if (bad_) return kBad;
  // A self-closing element stays on open_ until this call removes it, so its kEnd reports the same
  // depth as its kStart.
  if (pending_end_) {
    pending_end_ = false;
    open_.pop_back();
    return kEnd;  // name_ and depth_ are the start tag's
  }
  while (pos_ < doc_.size()) {
    const Event ev = doc_[pos_] == '<' ? ReadTag() : ReadText();
    if (ev != kDone) return ev;  // kDone here: nothing to hand out, read on
  }
  if (!open_.empty()) return Fail();
  return kDone;
}

XmlPull::Event XmlPull::ReadText() {
  size_t end = doc_.find('<', pos_);
  if (end == std::string_view::npos) end = doc_.size();
  const std::string_view raw = doc_.substr(pos_, end - pos_);
  pos_ = end;
  // pos_ has already moved on, so the loop in Next() continues behind the skipped text.
  if (open_.empty()) return kDone;  // outside the root: nothing of the document
  Decode(raw, false, text_);
  depth_ = open_.size();
  return kText;
}

XmlPull::Event XmlPull::ReadTag() {
  const std::string_view rest = doc_.substr(pos_);
  if (rest.substr(0, 2) == "<?") return SkipPast("?>") ? kDone : Fail();
  if (rest.substr(0, 4) == "<!--") return SkipPast("-->") ? kDone : Fail();
  if (rest.substr(0, 9) == "<![CDATA[") {
    pos_ += 9;
    const size_t end = doc_.find("]]>", pos_);
    if (end == std::string_view::npos || open_.empty()) return Fail();
    const std::string_view raw = doc_.substr(pos_, end - pos_);
    pos_ = end + 3;
    text_.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\r') {
        text_.push_back(raw[i]);
      } else if (i + 1 >= raw.size() || raw[i + 1] != '\n') {
        text_.push_back('\n');
      }
    }
    depth_ = open_.size();
    return kText;
  }
  // Must follow the comment and CDATA tests, because those openers begin with "<!" too.
  if (rest.substr(0, 2) == "<!") return Fail();  // a document type, or broken

  const bool closing = rest.substr(0, 2) == "</";
  size_t p = pos_ + (closing ? 2 : 1);
  const size_t name_start = p;
  while (p < doc_.size() && !EndsName(doc_[p])) ++p;
  name_ = doc_.substr(name_start, p - name_start);
  if (name_.empty()) return Fail();
  auto skip_space = [&] {
    while (p < doc_.size() && IsSpace(doc_[p])) ++p;
  };

  if (closing) {
    skip_space();
    if (p >= doc_.size() || doc_[p] != '>') return Fail();
    // Qualified names are compared, prefix included: "</q:a>" does not close "<p:a>".
    if (open_.empty() || open_.back() != name_) return Fail();
    pos_ = p + 1;
    // Taken before the pop, so an end tag has the depth of its start tag.
    depth_ = open_.size();
    open_.pop_back();
    return kEnd;
  }

  attrs_.clear();
  for (;;) {
    skip_space();
    if (p >= doc_.size()) return Fail();
    if (doc_[p] == '>') {
      ++p;
      break;
    }
    if (doc_[p] == '/') {
      if (p + 1 >= doc_.size() || doc_[p + 1] != '>') return Fail();
      p += 2;
      pending_end_ = true;
      break;
    }
    const size_t attr_start = p;
    while (p < doc_.size() && !EndsName(doc_[p])) ++p;
    const std::string_view attr = doc_.substr(attr_start, p - attr_start);
    skip_space();
    // The name is empty when a stray '=' or '<' stands where an attribute should begin.
    if (attr.empty() || p >= doc_.size() || doc_[p] != '=') return Fail();
    ++p;
    skip_space();
    if (p >= doc_.size() || (doc_[p] != '"' && doc_[p] != '\'')) return Fail();
    const size_t close = doc_.find(doc_[p], p + 1);
    // The bound is tested before the attribute is stored, so attrs_ never grows past
    // kMaxAttributes.
    if (close == std::string_view::npos || attrs_.size() >= kMaxAttributes) return Fail();
    attrs_.push_back({attr, doc_.substr(p + 1, close - p - 1)});
    p = close + 1;
  }
  // With 1000 elements open the next start tag fails; the 1000th itself still passes, as 999 are
  // open then.
  if (open_.size() >= kMaxDepth) return Fail();
  open_.push_back(name_);
  depth_ = open_.size();
  pos_ = p;
  return kStart;
}

}  // namespace webs::internal
