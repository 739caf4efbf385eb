// Pages that show JSON data as HTML tables: the table page (an array of row
// objects, optionally with captions per column), its variant with width
// rules per column, and the record page (one object, a row per member).
//
//   prjhttputils::JSON2Table(w, R"({"id":"标识","t":"时间"})", rows_json);
//   prjhttputils::JSON2Table(w, "", rows_json, {"opera"});   // "opera" cells are links
//
// The page carries the captions and rows texts as JavaScript string literals
// (escaped so that no text can end the string or the script) and builds the
// table in the browser. Cell values are shown as text; only the keys named
// in `markup_keys` are inserted as markup, for cells the caller builds
// itself (its links must escape what they insert). Headings are always text.
// Callers set no Content-Type: the server derives "text/html; charset=utf-8"
// from the page.
//
// Thread safety: pure functions of their arguments (and the writer).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "goutils/gohttp/response_writer.h"

namespace prjhttputils {

// Keys whose cell values are caller-built markup.
using MarkupKeys = std::vector<std::string>;

// The table page. `captions` is a JSON object of column key to caption
// (used when longer than 2 characters; else the columns are the keys of the
// first row); `rows` a JSON array of row objects.
void JSON2Table(std::string& out, std::string_view captions, std::string_view rows,
                const MarkupKeys& markup_keys = {});
void JSON2Table(gohttp::ResponseWriter& w, std::string_view captions, std::string_view rows,
                const MarkupKeys& markup_keys = {});

// The table page with one style rule per element of `columns` (objects with
// "id" and optional "width"): "td.title-<id>{max-width:<w>;min-width:<w>;}".
// The captions are used only when the text is longer than 10 bytes.
void JSON2TableEx(std::string& out, std::string_view captions, std::string_view rows,
                  const wrapper::SuperValue& columns, const MarkupKeys& markup_keys = {});
void JSON2TableEx(gohttp::ResponseWriter& w, std::string_view captions, std::string_view rows,
                  const wrapper::SuperValue& columns, const MarkupKeys& markup_keys = {});

// The record page: one row per member of the JSON object `record`, headed by
// its caption from `captions` (when non-empty) or its key.
void JSON2TableRec(std::string& out, std::string_view captions, std::string_view record,
                   const MarkupKeys& markup_keys = {});
void JSON2TableRec(gohttp::ResponseWriter& w, std::string_view captions, std::string_view record,
                   const MarkupKeys& markup_keys = {});

// The text as the inside of a double-quoted JavaScript string literal safe
// in an HTML script: quotes, backslash, "/", "<", ">", "&", "+", "`", control
// characters and U+2028/U+2029 written as escapes.
std::string JsStringEscape(std::string_view text);

}  // namespace prjhttputils
