/*
 * Turns configuration text into loaded plug-ins and keeps one record per identifier, so that a
 * later pass loads just what changed and closes what is no longer listed. The public load calls
 * lead through Reload to reload, which fills in placeholders, parses the item, compares its text
 * with the record and loads it if needed. Between BeginUpdate and EndUpdate the items met are
 * marked, and the last EndUpdate closes the records without a mark. The records are guarded by
 * mu_, which is not held while a plug-in is loaded or closed.
 */
#include "plg/plgbase/plg_base_loader.h"

#include <algorithm>
#include <vector>

#include "dedure/gojson/json_builder.h"
#include "dedure/text.h"
#include "dedure/valueconv.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "rt/fmt.h"

namespace plgbase {

// One left-to-right pass: a known placeholder is replaced where it stands and
// the scan goes on behind the inserted value, so a value that names its own
// placeholder is never expanded again.
std::string ReplaceLoaderPlaceholders(std::string text) {
  constexpr std::string_view kObj = ".object";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t p = text.find("$$", pos);
    if (p == std::string::npos) break;
    const size_t q = text.find("$$", p + 2);
    // Without a closing "$$" the scan ends and the rest is copied unchanged.
    if (q == std::string::npos || q == p + 2) break;
    const std::string name = text.substr(p + 2, q - p - 2);
    const bool obj = name.size() > kObj.size() &&
                     name.compare(name.size() - kObj.size(), kObj.size(), kObj) == 0;
    const std::string var = obj ? name.substr(0, name.size() - kObj.size()) : name;
    // The object form stands for a whole JSON value, so it counts only with a quote directly on
    // both sides; otherwise it is not looked up.
    const bool quoted = p > 0 && text[p - 1] == '"' && q + 2 < text.size() && text[q + 2] == '"';
    utils::VarLookup v;
    if (!obj || quoted) v = utils::InvokeFactoryVarFunc(var, rt::Any());
    if (!v.found) {
      // An unknown name is copied with its closing "$$", so that closer is not taken as the start
      // of the next placeholder.
      out.append(text, pos, q + 2 - pos);
      pos = q + 2;
      continue;
    }
    const std::string value = dedure::GetStrValue(v.value, "");
    if (obj) {
      // With cfg standing for {"x":1}, the text {"a":"$$cfg.object$$"} has p = 6 and q = 18: five
      // characters are copied, the value goes in unescaped, and the scan resumes at 21, giving
      // {"a":{"x":1}}.
      out.append(text, pos, p - 1 - pos);  // drops the opening quote
      out += value;
      pos = q + 3;                         // behind the closing quote
    } else {
      out.append(text, pos, p - pos);
      out += dedure::EscapeJsonStrSimple(value);
      pos = q + 2;
    }
  }
  out.append(text, pos, std::string::npos);
  return out;
}

LoaderCounts PlgBaseLoader::ReloadJSONStr(std::string_view text, const ErrCallback& cb) {
  auto [sv, err] = wrapper::NewSVFromBufCache(text, false);
  if (err) {
    if (cb) {
      cb(rt::Error::New(rt::Sprintf("非法的插件配置格式 %s, \n%s", PlugItemLogTextOf(text),
                                    LoadErrLogText(err))));
    }
    return {};
  }
  return Reload(sv, cb);
}

LoaderCounts PlgBaseLoader::Reload(const wrapper::SuperValue& value, const ErrCallback& cb) {
  LoaderCounts counts;
  if (!value) return counts;
  std::vector<wrapper::SuperValue> items;
  // Accepts an array, an object with a "list" array, or a single item.
  wrapper::SuperValue list = value.IsArray() ? value : value.Find("list");
  if (list && list.IsArray()) {
    for (int64_t i = 0; i < list.Length(); ++i) items.push_back(list.ValueByIndex(i));
  } else {
    items.push_back(value);
  }
  for (const auto& item : items) {
    if (!item) continue;
    // Only the low byte counts, so 257 disables as 1 does. A disabled item is not marked either,
    // so an update closes the plug-in it loaded earlier.
    if ((item.AsInt64("__plug_disable", 0) & 0xFF) == 1) continue;
    reload(CompactJSON(item), counts, cb);
  }
  return counts;
}

PlgBaseLoader::AllCounts PlgBaseLoader::ReloadAll(const wrapper::SuperValue& value,
                                                  const ErrCallback& cb) {
  BeginUpdate();
  // An empty value marks nothing, so the EndUpdate that ends the last open update then closes
  // every record.
  const LoaderCounts c = Reload(value, cb);
  const int64_t released = EndUpdate();
  return {c.seen, c.loaded, released};
}

void PlgBaseLoader::BeginUpdate() { updateflag_.fetch_add(1); }

int64_t PlgBaseLoader::EndUpdate() {
  // fetch_sub answers the value before the subtraction: 1 means this call ended the last open
  // update. An inner EndUpdate closes nothing and answers 0.
  if (updateflag_.fetch_sub(1) == 1) return checkClosePlug(false);
  return 0;
}

void PlgBaseLoader::CloseAll() { checkClosePlug(true); }

rt::Error PlgBaseLoader::Close() {
  CloseAll();
  return {};
}

bool PlgBaseLoader::LoadPlugCloseConf(const std::string& id) {
  int8_t changedlst = 1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = lstPlg_.find(id);
    if (it == lstPlg_.end()) return false;
    changedlst = it->second.changedlst;
    // Erased before the plug-in is closed, so of two concurrent calls for one identifier only one
    // closes it.
    lstPlg_.erase(it);
  }
  PlgLoadCloseConfEx(id, static_cast<uint8_t>(changedlst));
  return true;
}

PlgBaseLoader::PlugResult PlgBaseLoader::CheckLoadPlugin(const std::string& id,
                                                         const std::string& type,
                                                         const rt::Args& kv) {
  return CheckLoadPluginConfig(id, type, gojson::BuildJSONString(kv));
}

PlgBaseLoader::PlugResult PlgBaseLoader::CheckLoadPluginConfig(const std::string& id,
                                                               const std::string& type,
                                                               const std::string& conf) {
  rt::Error last;
  // Identifier and type are JSON-escaped, so a quote in either cannot add
  // or replace keys of the item; the configuration text goes in as written.
  const std::string text = BuildPlugItemText(id, type, conf);
  ReloadJSONStr(text, [&last](const rt::Error& e) { last = e; });
  if (last) return {nullptr, last};
  // An item with an empty identifier or type is passed over without an error, so a null plug-in
  // can come back with no error set.
  return {FindPlugin(id), {}};
}

std::string PlgBaseLoader::DumpPlugsConfig() {
  std::vector<std::pair<uint64_t, std::string>> recs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, r] : lstPlg_) recs.emplace_back(r.createidx, r.confstr);
  }
  // Sorts by creation index, which restores the order in which the records were made. The texts
  // are those after placeholder replacement.
  std::sort(recs.begin(), recs.end());
  std::string out = "[";
  for (size_t i = 0; i < recs.size(); ++i) {
    if (i > 0) out += ",\n";
    out += recs[i].second;
  }
  return out + "]";
}

size_t PlgBaseLoader::RecordCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return lstPlg_.size();
}

void PlgBaseLoader::reload(const std::string& raw, LoaderCounts& counts, const ErrCallback& cb) {
  // Placeholders go first, since both the parse and the comparison with the record need the final
  // text: a changed variable value alone causes a reload.
  const std::string text = ReplaceLoaderPlaceholders(raw);
  auto [item, perr] = wrapper::NewSVFromBufCache(text, false);
  if (perr) {
    if (cb) {
      cb(rt::Error::New(
          rt::Sprintf("解析插件异常:%s\r\n%s", LoadErrLogText(perr), PlugItemLogTextOf(text))));
    }
    return;
  }
  const std::string id = item.StringByName("id", "");
  const std::string type = item.StringByName("type", "");
  if (id.empty() || type.empty()) return;
  bool load = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = lstPlg_.find(id);
    if (it == lstPlg_.end()) {
      plugItem rec;
      rec.id = id;
      // Drawn once per record and kept across reloads; it decides the closing order.
      rec.createidx = createidx_.fetch_add(1) + 1;
      it = lstPlg_.emplace(id, std::move(rec)).first;
    }
    load = it->second.confstr != text;
  }
  // Unchanged text is still loaded again when the plug-in is missing from the registry, except for
  // type "NONE".
  if (!load) load = type != "NONE" && FindPlugin(id) == nullptr;
  if (load) {
    const int8_t changedlst = static_cast<int8_t>(item.Int64ByPath("changedlst", 1));
    auto r = PlgCheckReloadFromJSON(item);
    if (r.err && cb) {
      cb(rt::Error::New(
          rt::Sprintf("加载插件异常:%s\r\n%s", LoadErrLogText(r.err), PlugItemLogText(item))));
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Looked up again because the record may have been removed while the lock was free during the
    // load.
    auto it = lstPlg_.find(id);
    if (it != lstPlg_.end()) {
      it->second.changedlst = changedlst;
      // Stored even after a failed load; the registry check above then brings about the retry
      // while the plug-in is missing.
      it->second.confstr = text;
      it->second.uptime = rt::Time::Now();
    }
    ++counts.loaded;
  }
  if (updateflag_.load() == 1) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = lstPlg_.find(id);
    if (it != lstPlg_.end()) it->second.loadflag = 1;
  }
  ++counts.seen;
}

int64_t PlgBaseLoader::checkClosePlug(bool force) {
  std::vector<std::pair<uint64_t, std::pair<std::string, int8_t>>> close;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = lstPlg_.begin(); it != lstPlg_.end();) {
      // A record loaded outside an update carries no mark, so the next update closes it unless it
      // lists it.
      if (force || it->second.loadflag != 1) {
        close.push_back({it->second.createidx, {it->first, it->second.changedlst}});
        it = lstPlg_.erase(it);
      } else {
        // Cleared so that the next update has to mark the record anew.
        it->second.loadflag = 0;
        ++it;
      }
    }
  }
  // Newest first: records 1, 2 and 3 are closed as 3, 2, 1, so a later plug-in goes while the
  // earlier ones still stand.
  std::sort(close.begin(), close.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& c : close) PlgLoadCloseConfEx(c.second.first, static_cast<uint8_t>(c.second.second));
  return static_cast<int64_t>(close.size());
}

}  // namespace plgbase
