#include "apps/pkg/webs/xml_pull.h"

#include <gtest/gtest.h>

#include <string>

namespace webs::internal {
namespace {

// The events of a document as one line: "<name@depth a=value>", "text@depth",
// "</name@depth>", then "done" or "BAD".
std::string Trace(const std::string& doc, const char* attr = "x") {
  XmlPull x(doc);
  std::string out;
  for (;;) {
    switch (x.Next()) {
      case XmlPull::kStart: {
        bool found = false;
        const std::string v = x.Attr(attr, &found);
        out += "<" + std::string(x.Local()) + "@" + std::to_string(x.Depth()) +
               (found ? std::string(" ") + attr + "=" + v : "") + ">";
        break;
      }
      case XmlPull::kEnd:
        out += "</" + std::string(x.Local()) + "@" + std::to_string(x.Depth()) + ">";
        break;
      case XmlPull::kText:
        out += x.Text() + "@" + std::to_string(x.Depth());
        break;
      case XmlPull::kDone:
        return out + "done";
      case XmlPull::kBad:
        return out + "BAD";
    }
  }
}

TEST(XmlPull, Events) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c --><a "
       "x='1&amp;2'><b/>t&lt;&#x4E2D;&#20013;</a>\n",
       "<a@1 x=1&2><b@2></b@2>t<中中@1</a@1>done"},
      {"<p:a q:x=\"v\" x=\" s\tp\r\nq\"><![CDATA[<b>&amp;\r\n]]>&bogus; &#0; &#xD800;</p:a>",
       "<a@1 x= s p q><b>&amp;\n@1&bogus; &#0; &#xD800;@1</a@1>done"},
      {"<a>\r\nx\ry<!-- <b> --><?pi?></a>", "<a@1>\nx\ny@1</a@1>done"},
      {"<a>x</a><b/>", "<a@1>x@1</a@1><b@1></b@1>done"},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "BAD"},
      {"<a><b></a>", "<a@1><b@2>BAD"},
      {"<a>", "<a@1>BAD"},
      {"<a x=1/>", "BAD"},
      {"<a x=\"1></a>", "BAD"},
      {"<a><![CDATA[x</a>", "<a@1>BAD"},
      {"<>", "BAD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Trace(c.doc), c.want) << c.doc;

  // Nesting deeper than the bound is refused.
  std::string deep;
  for (size_t i = 0; i < XmlPull::kMaxDepth; ++i) deep += "<a>";
  for (size_t i = 0; i < XmlPull::kMaxDepth; ++i) deep += "</a>";
  EXPECT_EQ(Trace(deep).substr(Trace(deep).size() - 4), "done");
  EXPECT_EQ(Trace("<a>" + deep + "</a>").substr(Trace("<a>" + deep + "</a>").size() - 3), "BAD");

  // A tag may hold the bound's number of attributes (a='' needs four bytes
  // and no blank); one more is refused before it is kept.
  auto tag = [](size_t n) {
    std::string doc = "<a x='1'";
    doc.reserve(doc.size() + 4 * n + 2);
    for (size_t i = 1; i < n; ++i) doc += "b=''";
    return doc + "/>";
  };
  EXPECT_EQ(Trace(tag(XmlPull::kMaxAttributes)), "<a@1 x=1></a@1>done");
  EXPECT_EQ(Trace(tag(XmlPull::kMaxAttributes + 1)), "BAD");
  EXPECT_EQ(Trace("<r>" + tag(XmlPull::kMaxAttributes + 1) + "</r>"), "<r@1>BAD");

  // A prefixed attribute by its own name.
  XmlPull x(R"(<s name="n" r:id="rId7"/>)");
  ASSERT_EQ(x.Next(), XmlPull::kStart);
  EXPECT_EQ(x.PrefixedAttr("id"), "rId7");
  EXPECT_EQ(x.PrefixedAttr("name"), "");
}

}  // namespace
}  // namespace webs::internal
