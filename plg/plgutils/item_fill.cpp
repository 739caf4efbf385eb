/*
 * Turns a template and a row into text by plain string replacement on one buffer, field after
 * field, so a value that holds a later field's placeholder is filled as well. Process variables
 * come in a separate second step, delegated to the plug-in loader's routine.
 */
#include "plg/plgutils/item_fill.h"

#include "plg/plgbase/plg_base_loader.h"

namespace plgutils {

namespace {

// Every occurrence of `from` replaced by `to`, exactly as written; inserted
// text is not searched again.
void ReplaceEvery(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, the end included, so the loop would never finish.
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string FillItemTemplate(std::string_view templ, const wrapper::SuperValue& row,
                             int64_t syntax) {
  std::string out(templ);
  if (!row) return out;
  row.Range([&](const std::string& name, const wrapper::SuperValue& child) {
    if (name.empty()) return true;
    const std::string value = child.String();
    if (syntax <= 0) {
      ReplaceEvery(out, "$$" + name + "$$", value);
      ReplaceEvery(out, "\"$$[" + name + "]$$\"", value.empty() ? std::string("{}") : value);
    } else {
      ReplaceEvery(out, "[" + name + "]", value);
    }
    return true;
  });
  return out;
}

std::string FillItemPlaceholders(std::string text) {
  return plgbase::ReplaceLoaderPlaceholders(std::move(text));
}

}  // namespace plgutils
