/*
 * Turns JSON text into an HTML page whose script builds a table in the browser. The C++ side does
 * not parse the captions, rows or record: it escapes them into JavaScript string literals, which
 * the script parses once the document has loaded. The page functions differ in the style, rules,
 * data variable and script they hand to one shared assembler. It appends to the caller's string
 * without clearing it; the writer forms start from an empty string and send the result.
 */
#include "MyProj/PrjHttpUtils/json2table.h"

namespace prjhttputils {

namespace {

// Ends inside an open style element, so only CSS may follow until Page writes the closing tag.
constexpr std::string_view kHead =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
    "<title></title>\n<style type=\"text/css\">\n";

constexpr std::string_view kTableStyle =
    "table{padding:0;margin:0;border-collapse:collapse;}\n"
    "td{border:1px solid #009999;padding:6px 6px 6px 12px;color:#4f6b72;text-align:left;}\n"
    "td.title{text-align:center;background:#f0f0f0;}\n";

constexpr std::string_view kRecordStyle =
    "table{padding:0;margin:0;border-collapse:collapse;}\n"
    "td{border-bottom:1px solid #f0f0f0;padding:6px 6px 6px 12px;color:#4f6b72;text-align:left;}\n"
    "td.title{text-align:right;background:#f0f0f0;border-bottom:none;}\n";

// Shared by both pages: reading the literals and making cells.
constexpr std::string_view kCommonScript =
    "function cellText(v){if(v===null||v===undefined)return \"\";"
    "if(typeof v===\"object\")return JSON.stringify(v);return String(v);}\n"
    "function parseOr(t,d){try{return JSON.parse(t);}catch(e){return d;}}\n"
    "function addCell(tr,cls,text,markup){var td=document.createElement(\"td\");"
    "if(cls)td.className=cls;if(markup){td.innerHTML=text;}"
    "else{td.appendChild(document.createTextNode(text));}tr.appendChild(td);}\n"
    "function trustedKeys(){var m={};var a=parseOr(markupKeysText,[]);"
    "if(a instanceof Array){for(var i=0;i<a.length;i++)m[a[i]]=true;}return m;}\n";

// Captions that parse to a plain object fix the columns; otherwise the first row's keys do. For
// rows [{"a":1},{"a":2,"b":3}] without captions, cols is ["a"] and b is not shown. Only caption
// headings get the class "title-" plus key that ColumnRules writes rules for. Text that fails to
// parse counts as no rows or no captions. The ===true test keeps inherited names such as toString
// from counting as markup keys.
constexpr std::string_view kTableScript =
    "window.onload=function(){\n"
    "var rows=parseOr(rowsText,[]);if(!(rows instanceof Array))rows=[];\n"
    "var caps=null;if(captionsText.length>2){caps=parseOr(captionsText,null);"
    "if(caps===null||typeof caps!==\"object\"||caps instanceof Array)caps=null;}\n"
    "var trusted=trustedKeys();var table=document.createElement(\"table\");var cols=[];var k;\n"
    "if(caps){var hr=document.createElement(\"tr\");"
    "for(k in caps){cols.push(k);addCell(hr,\"title title-\"+k,cellText(caps[k]),false);}"
    "table.appendChild(hr);}\n"
    "for(var i=0;i<rows.length;i++){var row=rows[i];"
    "if(row===null||typeof row!==\"object\")row={};\n"
    "if(i===0&&!caps){var th=document.createElement(\"tr\");"
    "for(k in row){cols.push(k);addCell(th,\"title\",k,false);}table.appendChild(th);}\n"
    "var tr=document.createElement(\"tr\");"
    "for(var c=0;c<cols.length;c++){addCell(tr,\"\",cellText(row[cols[c]]),trusted[cols[c]]===true);}"
    "table.appendChild(tr);}\n"
    "document.getElementById(\"data\").appendChild(table);};\n";

// The record alone decides which rows appear; captions only relabel them. A missing or empty
// caption leaves the key as heading, and a caption for an absent member adds no row.
constexpr std::string_view kRecordScript =
    "window.onload=function(){\n"
    "var rec=parseOr(recordText,{});if(rec===null||typeof rec!==\"object\")rec={};\n"
    "var caps={};if(captionsText.length>2){caps=parseOr(captionsText,{});"
    "if(caps===null||typeof caps!==\"object\")caps={};}\n"
    "var trusted=trustedKeys();var table=document.createElement(\"table\");\n"
    "for(var k in rec){var tr=document.createElement(\"tr\");"
    "var cap=cellText(caps[k]);addCell(tr,\"title\",cap!==\"\"?cap:k,false);"
    "addCell(tr,\"\",cellText(rec[k]),trusted[k]===true);table.appendChild(tr);}\n"
    "document.getElementById(\"data\").appendChild(table);};\n";

constexpr std::string_view kTail =
    "</head>\n<body>\n<div id=\"data\"></div>\n</body>\n</html>\n";

std::string KeysLiteral(const MarkupKeys& keys) {
  // A JSON array text, itself escaped as a literal by the caller.
  std::string json = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) json += ',';
    json += '"';
    for (char c : keys[i]) {
      if (c == '"' || c == '\\') json += '\\';
      json += c;
    }
    json += '"';
  }
  json += ']';
  return json;
}

// data_name must be the variable the given script reads: rowsText for kTableScript, recordText for
// kRecordScript. extra_rules goes into the style element as it stands, while captions, data and
// keys are escaped. The div the scripts fill comes after them in the page, which is why they wait
// for window.onload.
void Page(std::string& out, std::string_view style, std::string_view extra_rules,
          std::string_view captions, std::string_view data_name, std::string_view data,
          const MarkupKeys& keys, std::string_view script) {
  out.append(kHead);
  out.append(style);
  out.append(extra_rules);
  out += "</style>\n<script type=\"text/javascript\">\n";
  out += "var captionsText=\"" + JsStringEscape(captions) + "\";\n";
  out += "var " + std::string(data_name) + "=\"" + JsStringEscape(data) + "\";\n";
  out += "var markupKeysText=\"" + JsStringEscape(KeysLiteral(keys)) + "\";\n";
  out += "</script>\n<script type=\"text/javascript\">\n";
  out.append(kCommonScript);
  out.append(script);
  out += "</script>\n";
  out.append(kTail);
}

// The id must equal a caption key for its rule to match a heading cell. Without a width the rule
// is empty, as in td.title-conf{}.
std::string ColumnRules(const wrapper::SuperValue& columns) {
  std::string rules;
  columns.Range([&](const std::string&, const wrapper::SuperValue& col) {
    rules += "td.title-" + col.StringByName("id", "") + "{";
    if (col.Exists("width")) {
      std::string width = col.StringByName("width", "");
      rules += "max-width:" + width + ";min-width:" + width + ";";
    }
    rules += "}\n";
    return true;
  });
  return rules;
}

void WriteAll(gohttp::ResponseWriter& w, const std::string& page) { w.Write(page); }

}  // namespace

std::string JsStringEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // One pass over the input bytes, so the backslashes added to out are not themselves escaped
  // again.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\f': out += "\\f"; continue;
      case '/': out += "\\/"; continue;
      case '"': case '\'': case '&': case '+': case '<': case '>': case '`':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    // U+2028 and U+2029 end a line in older JavaScript: E2 80 A8 / E2 80 A9.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // With the loop's own ++i this passes all three bytes. A sequence cut short by the end of
      // the text fails the length test and is copied unchanged.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

void JSON2Table(std::string& out, std::string_view captions, std::string_view rows,
                const MarkupKeys& markup_keys) {
  Page(out, kTableStyle, "", captions, "rowsText", rows, markup_keys, kTableScript);
}

void JSON2Table(gohttp::ResponseWriter& w, std::string_view captions, std::string_view rows,
                const MarkupKeys& markup_keys) {
  std::string page;
  JSON2Table(page, captions, rows, markup_keys);
  WriteAll(w, page);
}

void JSON2TableEx(std::string& out, std::string_view captions, std::string_view rows,
                  const wrapper::SuperValue& columns, const MarkupKeys& markup_keys) {
  // The 9-byte {"a":"b"} is replaced by an empty text, so the script takes its columns from the
  // first row, whose headings the column rules do not match.
  std::string_view caps = captions.size() > 10 ? captions : std::string_view();
  Page(out, kTableStyle, ColumnRules(columns), caps, "rowsText", rows, markup_keys, kTableScript);
}

void JSON2TableEx(gohttp::ResponseWriter& w, std::string_view captions, std::string_view rows,
                  const wrapper::SuperValue& columns, const MarkupKeys& markup_keys) {
  std::string page;
  JSON2TableEx(page, captions, rows, columns, markup_keys);
  WriteAll(w, page);
}

void JSON2TableRec(std::string& out, std::string_view captions, std::string_view record,
                   const MarkupKeys& markup_keys) {
  Page(out, kRecordStyle, "", captions, "recordText", record, markup_keys, kRecordScript);
}

void JSON2TableRec(gohttp::ResponseWriter& w, std::string_view captions, std::string_view record,
                   const MarkupKeys& markup_keys) {
  std::string page;
  JSON2TableRec(page, captions, record, markup_keys);
  WriteAll(w, page);
}

}  // namespace prjhttputils
