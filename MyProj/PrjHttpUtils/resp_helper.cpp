/*
 * Writes replies straight to a response writer: text pages, pages of ring entries, JSON and
 * cross-origin headers. The ring pages are collected into one string and leave through the same
 * function as other HTML text. The JSON functions set their header before the body.
 */
#include "MyProj/PrjHttpUtils/resp_helper.h"

#include <string>

#include "goutils/utils/json_builder.h"

namespace prjhttputils {

gohttp::WriteResult ResponseBodyHtml(gohttp::ResponseWriter& w, std::string_view text) {
  w.Header().Set("Context-Type", "text/html; charset=utf-8");
  return w.Write(text);
}

void ResponseCycleList(gohttp::ResponseWriter& w, const utils::SyncCycleList& list,
                       std::string_view search, int64_t n) {
  std::string page;
  int64_t lines = 0;
  list.RangeDesc([&](const rt::Args& entry) {
    if (entry.empty()) return true;
    const rt::Any& v = entry.front();
    std::string_view text;
    if (v.kind() == rt::Kind::kText) {
      text = v.AsText();
    } else if (v.kind() == rt::Kind::kBytes) {
      text = v.AsBytes();
    }
    // Covers more than empty texts: a first value of another kind leaves the view empty and is
    // skipped here too.
    if (text.empty()) return true;
    if (!search.empty() && text.find(search) == std::string_view::npos) return true;
    page.append(text);
    page += '\n';
    ++lines;
    // False ends the walk. Skipped entries returned earlier and do not count towards n. With n = 2
    // it stops after the second line; with n = -1 the test 1 < -1 already fails after the first.
    return n == 0 || lines < n;
  });
  ResponseBodyHtml(w, page);
}

void ResponseWarningList(gohttp::ResponseWriter& w, const utils::SyncCycleList& list,
                         std::string_view search) {
  ResponseCycleList(w, list, search, 0);
}

void ResponseAsJSONBuf(gohttp::ResponseWriter* w, std::string_view json) {
  if (w == nullptr) return;
  w->Header().Set("Content-Type", "application/json");
  w->Write(json);
}

void ResponseJSON2(gohttp::ResponseWriter* w, const wrapper::SuperValue& tree) {
  if (w == nullptr) return;
  w->Header().Set("Content-Type", "application/json");
  w->Write(tree.AsJSONBytes(true));
}

void ResponseJSONValuesArgs(gohttp::ResponseWriter* w, const rt::Args& kv) {
  if (w == nullptr) return;
  utils::JSONBuilder b;
  // Done before the header is set, so the fault for an odd count leaves the reply untouched.
  b.AddObject(kv);
  w->Header().Set("Content-Type", "application/json");
  w->Write(b.String());
}

void AllowCrossAccessSet(gohttp::ResponseWriter* w) {
  if (w == nullptr) return;
  gohttp::Header& h = w->Header();
  h.Set("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept");
  h.Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE");
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Credentials", "true");
}

}  // namespace prjhttputils
