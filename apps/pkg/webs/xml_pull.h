// A pull reader over one XML document held in memory, for the workbook
// reader: it hands out start tags (with their attributes), end tags and
// text one event at a time and builds no tree, so what reading a part
// costs beyond its bytes is what the caller keeps. Text and attribute
// values are decoded (the five named entities and character references;
// CDATA as it is; line ends as LF); comments and processing instructions
// are skipped. A document type declaration, a tag left open, an end tag
// that does not match, nesting deeper than 1000 levels, or a tag with more
// than 10,000 attributes ends the reading with kBad: what the reader holds
// besides the text it hands out stays small whatever the document.
//
//   webs::internal::XmlPull x(bytes);
//   for (auto ev = x.Next(); ev != XmlPull::kDone; ev = x.Next()) {
//     if (ev == XmlPull::kBad) return Bad();
//     if (ev == XmlPull::kStart && x.Depth() == 2 && x.Local() == "sheets") ...
//   }
//
// Thread safety: a reader is used by one thread at a time; it reads the
// bytes in place, so they must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace webs::internal {

class XmlPull {
 public:
  enum Event { kStart, kEnd, kText, kDone, kBad };
  static constexpr size_t kMaxDepth = 1000;
  // Each attribute is kept until the next tag (32 bytes for as little as
  // four of input, a=''), so a tag may hold only this many.
  static constexpr size_t kMaxAttributes = 10000;

  explicit XmlPull(std::string_view doc);

  // The next event; kDone at the end of a well-formed document, kBad (and
  // from then on) at the first fault.
  Event Next();

  // kStart and kEnd: the element's name without its prefix. A self-closing
  // element gives kStart and then kEnd.
  std::string_view Local() const;
  // The depth of the element of kStart or kEnd (the root is 1); for kText
  // that of the element holding the text.
  size_t Depth() const { return depth_; }
  // kStart: the value of the attribute named exactly `name` (decoded), ""
  // when absent; `found` says whether it was there.
  std::string Attr(std::string_view name, bool* found = nullptr) const;
  // kStart: the value of the first attribute with a prefix whose own name
  // is `local` ("r:id" for "id"), "" when none.
  std::string PrefixedAttr(std::string_view local) const;
  // kText: the text (a run of character data or one CDATA section).
  const std::string& Text() const { return text_; }

 private:
  struct Attribute {
    std::string_view name;
    std::string_view raw;  // between the quotes, undecoded
  };
  Event Fail();
  Event ReadTag();
  Event ReadText();
  bool SkipPast(std::string_view end);
  static void Decode(std::string_view raw, bool attribute, std::string& out);

  std::string_view doc_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  std::vector<std::string_view> open_;  // qualified names of the open elements
  std::string_view name_;               // of the current start or end tag
  std::vector<Attribute> attrs_;
  std::string text_;
  bool pending_end_ = false;  // a self-closing tag owes its kEnd
  bool bad_ = false;
};

}  // namespace webs::internal
