/*
 * Checks the generated pages as text, without running their scripts. A small reader pulls a named
 * variable's string literal out of the page and undoes its escapes, so a test can compare the
 * result with the JSON that went in. Other checks search the page for style rules and script
 * fragments, or look at the content type derived from it.
 */
#include "MyProj/PrjHttpUtils/json2table.h"

#include <gtest/gtest.h>

#include "goutils/gohttp/sniff.h"
#include "rt/utf8.h"
#include "testsupport/httptest/recorder.h"

namespace {

// The value of `var <name>="...";` in the page, with its escapes resolved as
// a browser would.
std::string Literal(const std::string& page, const std::string& name) {
  std::string start = "var " + name + "=\"";
  size_t at = page.find(start);
  if (at == std::string::npos) return "<missing>";
  at += start.size();
  std::string out;
  for (size_t i = at; i < page.size(); ++i) {
    char c = page[i];
    if (c == '"') return out;
    // The escaper writes both characters as escapes, so a raw one inside the literal means the
    // escaping failed. The marker returned then makes the comparison fail.
    if (c == '\n' || c == '<') return "<unescaped break>";
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = page[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(std::stoul(page.substr(i + 1, 4), nullptr, 16));
        rt::EncodeRune(out, static_cast<char32_t>(cp));
        // Leaves i on the last of the four hex digits; the loop's ++i then moves past it.
        i += 4;
        break;
      }
      default: out += e;  // \\ \/ \"
    }
  }
  return "<unterminated>";
}

// The literal is split before "end" because a \x escape takes every hex digit that follows, and
// the "e" would be read as part of \xA8.
const std::string kNasty = "a\"b'c\\d</script><!--x\ny\r\tz &+`\xE2\x80\xA8" "end\xE2\x80\xA9 中文";

TEST(JSON2Table, CaptionsAndRowsSurviveTheScriptLiterals) {
  std::string captions = R"({"id":"标识)" + std::string("</script>") + R"("})";
  std::string rows = R"([{"id":")" + std::string("x</script><script>alert(1)</script>") + R"(","v":"q\"\\\n"}])";
  std::string page;
  prjhttputils::JSON2Table(page, captions, rows);
  EXPECT_EQ(Literal(page, "captionsText"), captions);
  EXPECT_EQ(Literal(page, "rowsText"), rows);
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);

  // Any text at all round-trips, whatever it holds.
  std::string raw;
  prjhttputils::JSON2Table(raw, kNasty, kNasty);
  EXPECT_EQ(Literal(raw, "captionsText"), kNasty);
  EXPECT_EQ(Literal(raw, "rowsText"), kNasty);

  // Served without a type of its own, the page is HTML.
  httptest::ResponseRecorder w;
  prjhttputils::JSON2Table(w, "", "[]");
  EXPECT_EQ(w.Result().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.Body.find("<div id=\"data\"></div>"), std::string::npos);
}

TEST(JSON2Table, CellsAreTextUnlessTheirKeyIsNamedAsMarkup) {
  std::string page;
  // The second key holds a quote, so it passes through both the JSON escaping and the literal
  // escaping; Literal undoes just the outer one.
  prjhttputils::JSON2Table(page, "", R"([{"opera":"<a href=\"x\">x</a>"}])", {"opera", "o\"k"});
  EXPECT_EQ(Literal(page, "markupKeysText"), R"(["opera","o\"k"])");
  std::string plain;
  prjhttputils::JSON2Table(plain, "", "[]");
  EXPECT_EQ(Literal(plain, "markupKeysText"), "[]");
  // Text cells go in as text nodes; markup only for trusted keys.
  EXPECT_NE(page.find("createTextNode"), std::string::npos);
  EXPECT_NE(page.find("trusted[cols[c]]===true"), std::string::npos);
}

TEST(JSON2Table, ExtraColumnRulesAndShortCaptions) {
  auto cols = wrapper::NewSVObjectFromString(R"([{"id":"sn","width":"40px"},{"id":"conf"}])");
  std::string page;
  prjhttputils::JSON2TableEx(page, R"({"a":"b"})", "[]", cols);  // 9 bytes: dropped
  // Also pins the order: the column rules are the last thing before the style element closes, and
  // a column without a width still gets its empty rule.
  EXPECT_NE(page.find("td.title-sn{max-width:40px;min-width:40px;}\ntd.title-conf{}\n</style>"),
            std::string::npos);
  EXPECT_EQ(Literal(page, "captionsText"), "");
  std::string kept;
  // Each of the two Chinese characters takes three bytes, which makes this text 15 bytes long and
  // puts it over the limit.
  prjhttputils::JSON2TableEx(kept, R"({"sn":"序号"})", "[]", cols);
  EXPECT_EQ(Literal(kept, "captionsText"), R"({"sn":"序号"})");
}

TEST(JSON2Table, RecordPage) {
  std::string page;
  prjhttputils::JSON2TableRec(page, R"({"id":"标识"})", R"({"id":"p1","note":"</b>"})");
  EXPECT_EQ(Literal(page, "recordText"), R"({"id":"p1","note":"</b>"})");
  EXPECT_EQ(Literal(page, "captionsText"), R"({"id":"标识"})");
  EXPECT_NE(page.find("text-align:right;background:#f0f0f0;border-bottom:none;"), std::string::npos);
  EXPECT_EQ(gohttp::DetectContentType(page), "text/html; charset=utf-8");
}

}  // namespace
