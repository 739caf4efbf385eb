/*
 * Keeps named configurations in one process-wide table and builds SQL from them. Registration
 * narrows step by step: a file is parsed into a document, the document yields its list of entries,
 * and each entry is stored as a private copy under its prefixed name. Lookups hand out that shared
 * copy, and the SQL functions pick an entry from it and fill in the arguments. Downloading only
 * writes a file; its content reaches the table once that file is registered.
 */
#include "MyProj/PrjHttpServ/dbcomm_service.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "goutils/db-utils/sql_placeholder.h"
#include "goutils/utils/file_rw.h"
#include "goutils/utils/group_map.h"
#include "goutils/yhttp/fetch.h"
#include "rt/fmt.h"

namespace prjhttpserv {

namespace {

// The resource table: name → dbresRec. Made on first use, never destroyed.
utils::GSyncMapGroup& ResTable() {
  // The table is left allocated on purpose, so code that runs during static destruction can still
  // use it. The language makes the first initialization thread-safe.
  static auto* table = new utils::GSyncMapGroup();
  return *table;
}

// Reads every text of the tree once, so that a text still holding JSON
// escapes is resolved now and later readers on other threads only read.
void ResolveTexts(const wrapper::SuperValue& node) {
  if (node.IsString()) {
    node.String();
    return;
  }
  if (!node.IsObject() && !node.IsArray()) return;
  // Answering true keeps the walk going; stopping early would leave later texts unresolved.
  node.Range([](const std::string&, const wrapper::SuperValue& child) {
    ResolveTexts(child);
    return true;
  });
}

// A private copy of the configuration for shared reading.
wrapper::SuperValue SharedCopy(const wrapper::SuperValue& conf) {
  // Both a null handle and a handle without a value become the null handle, so an entry can exist
  // with no configuration.
  if (!conf || conf.Val() == nullptr) return {};
  wrapper::SuperValue copy = conf.CloneCache(false);
  // Must happen before the copy is stored, while no other thread can see it.
  ResolveTexts(copy);
  return copy;
}

// The placeholder values of the arguments, the first of each name kept.
std::unordered_map<std::string, std::string> ArgValues(const wrapper::SuperValue& args) {
  std::unordered_map<std::string, std::string> out;
  const bool array = args.IsArray();
  args.Range([&](const std::string& name, const wrapper::SuperValue& child) {
    if (array) {
      const std::string id = child.IsObject() ? child.StringByName("id", "") : std::string();
      // emplace does nothing when the name is present, which is what makes the first argument win.
      if (!id.empty()) out.emplace(id, child.StringByName("val", ""));
    } else if (child.IsObject()) {
      out.emplace(name, child.StringByName("val", ""));
    } else {
      out.emplace(name, child.String());
    }
    return true;
  });
  return out;
}

}  // namespace

void RegisterDBResEx(std::string_view name, const wrapper::SuperValue& conf, int type,
                     std::string_view group) {
  // The copy is complete before Store publishes it, so a reader finds either the old entry or the
  // finished new one.
  ResTable().Store(std::string(name),
                   rt::Any(std::make_shared<dbresRec>(type, std::string(group), SharedCopy(conf))));
}

int RegisterDBResListEx(std::string_view prefix, const wrapper::SuperValue& entries, int type,
                        std::string_view group) {
  if (!entries.IsObject() && !entries.IsArray()) return 0;
  const bool array = entries.IsArray();
  const std::string pre(prefix);
  int n = 0;
  entries.Range([&](const std::string& key, const wrapper::SuperValue& entry) {
    const std::string id = entry.IsObject() ? entry.StringByName("id", "") : std::string();
    if (!id.empty()) {
      RegisterDBResEx(pre + id, entry.ValueByName("conf"), type, group);
    } else if (array) {
      return true;
    } else {
      // The member's name serves as the id: with prefix "plg1/", a member "stations" is stored
      // whole as "plg1/stations".
      RegisterDBResEx(pre + key, entry, type, group);
    }
    // Counts registrations, not distinct names: two elements with the same id add 2, although the
    // later one replaces the earlier.
    ++n;
    return true;
  });
  return n;
}

RegisterResult RegisterDBResFromJson(std::string_view prefix, const wrapper::SuperValue& doc,
                                     int type, std::string_view group) {
  wrapper::SuperValue entries = doc;
  if (!doc.IsArray()) {
    // "list" is preferred, so a document with both members has its "plugins" ignored. With
    // neither, the document's own members are the entries.
    if (doc.Exists("list")) {
      entries = doc.ValueByName("list");
    } else if (doc.Exists("plugins")) {
      entries = doc.ValueByName("plugins");
    }
  }
  return {RegisterDBResListEx(prefix, entries, type, group), {}};
}

RegisterResult RegisterDBResFromFile(std::string_view prefix, const std::string& file, int type,
                                     std::string_view group) {
  auto [doc, err] = wrapper::NewSVFromFile(file);
  if (err) return {0, err};
  RegisterResult r = RegisterDBResFromJson(prefix, doc, type, group);
  // The table holds copies by now, so the parsed document can be released.
  doc.Clear();
  return r;
}

rt::Error DownResFromServ(std::string_view url, const std::string& file) {
  return DownResFromServ(yhttp::DefaultClient(), url, file);
}

rt::Error DownResFromServ(yhttp::Client& client, std::string_view url, const std::string& file) {
  auto [resp, err] = client.Get(url);
  if (err) return err;
  if (yhttp::IsFetchFailureStatus(resp.StatusCode)) return rt::Error::New(resp.Status);
  if (resp.BodyErr) return resp.BodyErr;
  static std::atomic<int64_t> seq{0};
  // Process id and counter keep simultaneous downloads apart, for example "dbres.json.4120-1.tmp".
  // Being in the same directory as the target lets rename replace it in one step.
  const std::string tmp = rt::Sprintf("%s.%d-%d.tmp", file, ::getpid(), ++seq);
  if (rt::Error werr = utils::NewFileData(tmp, resp.Body).err) {
    std::remove(tmp.c_str());
    return werr;
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    // Saved at once, because the remove below may overwrite errno before the message is built.
    const int e = errno;
    std::remove(tmp.c_str());
    return rt::Errorf("rename %s %s: %s", tmp, file, std::strerror(e));
  }
  return {};
}

wrapper::SuperValue GetDBRes(std::string_view name) {
  const rt::Any v = ResTable().Get(std::string(name), rt::Any());
  const auto rec = v.As<dbresRec>();
  // Covers an unknown name; an entry registered without a configuration also answers the null
  // handle, so callers cannot tell the two apart.
  if (!rec) return {};
  return rec->conf;
}

dbutils::SqlFill GetDBResSQLEx(const wrapper::SuperValue& conf, std::string_view entry,
                               const wrapper::SuperValue& args) {
  const wrapper::SuperValue item = conf.ValueByName(entry);
  if (!item) return {};
  std::string sql = item.IsObject() ? item.StringByName("sql", "") : item.String();
  // Without arguments the SQL is returned as written, with its placeholders still in it.
  if (args.Count() == 0) return {std::move(sql), {}};
  const std::unordered_map<std::string, std::string> values = ArgValues(args);
  return dbutils::FillSqlPlaceholders(
      sql,
      [&](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        // Tells a name without an argument apart from an argument whose value is the empty text.
        if (it == values.end()) return std::nullopt;
        return it->second;
      },
      dbutils::WriteSqlPlaceholderValue);
}

dbutils::SqlFill GetDBResSQL(std::string_view name, std::string_view entry,
                             const wrapper::SuperValue& args) {
  return GetDBResSQLEx(GetDBRes(name), entry, args);
}

void DBResClean(std::string_view group) {
  ResTable().Range([&](const rt::Any& key, const rt::Any& value) {
    const auto rec = value.As<dbresRec>();
    // Goes by the group stored in the entry, not by the name's prefix. A name registered again by
    // another group therefore stays when the first group is cleaned.
    if (rec && rec->groupid == group) ResTable().Remove(key);
    return true;
  });
}

void DBResCleanEx(int type, std::string_view group) {
  ResTable().Range([&](const rt::Any& key, const rt::Any& value) {
    const auto rec = value.As<dbresRec>();
    // Both must match, so a group can drop its file entries and keep those given inline.
    if (rec && rec->restype == type && rec->groupid == group) ResTable().Remove(key);
    return true;
  });
}

}  // namespace prjhttpserv
