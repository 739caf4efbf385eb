/*
 * Keeps named polygons loaded from a JSON file, answers which one contains a point, and serves
 * status pages. ReloadConf, Reload and the status requests take reloadMu_ and go through
 * ReloadLocked, which tries the local file and turns to Download when that does not load. LoadFile
 * merges the rows into the records of regionlst_, drops records the file no longer has, and
 * publishes a sorted list in order_. GetValue takes only that pointer under mu_ and scans without
 * a lock. Where reloadMu_ is needed it is taken before mu_ or a record's own mutex, and those two
 * are not held together.
 */
#include "plg/plgutils/gis_region.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "MyProj/PrjHttpUtils/json2table.h"
#include "dedure/text.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/file_rw.h"
#include "goutils/utils/filefn.h"
#include "goutils/utils/timefn.h"
#include "goutils/yhttp/fetch.h"
#include "plg/plgutils/plg_common.h"
#include "rt/fmt.h"

namespace plgutils {

namespace {

constexpr int8_t kMsgLvl = 1;

// Covers both a missing value and one that wraps a null.
bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

bool FileExists(const std::string& path) { return utils::PathExists(path).exists; }

// The result is a view into the argument, so the underlying text must outlive it. Text of blanks
// alone gives an empty view.
std::string_view TrimWS(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A decimal number, 0 when it does not parse.
double Num(std::string_view s) {
  // strtod needs a terminated string, which a view does not guarantee, hence the copy.
  std::string t(TrimWS(s));
  if (t.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The whole text has to be consumed: "12x" gives 0, not 12.
  return end == t.c_str() + t.size() ? v : 0;
}

// The polygon of a region text; null when it has fewer than three points or
// a point without a second number.
std::shared_ptr<gis::Polygon> ParseRegion(const std::string& text) {
  auto p = std::make_shared<gis::Polygon>();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string_view pt = TrimWS(std::string_view(text).substr(start, end - start));
    start = end + 1;
    // Empty pieces are skipped, so a trailing comma as in "0 0, 10 0, 10 10," adds no point and
    // does not reject the region.
    if (pt.empty()) continue;
    const size_t sp = pt.find_first_of(" \t");
    // One bad point rejects the whole text: "1 2, 3" yields null because "3" has no second number.
    if (sp == std::string_view::npos) return nullptr;
    std::string_view y = TrimWS(pt.substr(sp + 1));
    if (y.empty()) return nullptr;
    p->xlist.push_back(Num(pt.substr(0, sp)));
    p->ylist.push_back(Num(y));
  }
  if (p->xlist.size() < 3) return nullptr;
  // GetValue compares points with the polygon's bounds before the full test, so they are worked
  // out here, before the polygon is shared.
  p->SearchBoundRect();
  return p;
}

// Gives attributes a text form that LoadFile can compare with the previous load; a missing value
// becomes "".
std::string AttrText(const wrapper::SuperValue& a) {
  if (!a) return "";
  if (a.IsObject() || a.IsArray()) return a.AsJSONBytesEx(false, false);
  return a.String();
}

// Accepts both spellings of attributes: {"Name":"x"} and "Name=x" end up under the key "name".
// Nested objects and arrays are kept as JSON text.
std::shared_ptr<dedure::StrMap> AttrMap(const wrapper::SuperValue& a) {
  auto m = std::make_shared<dedure::StrMap>();
  if (a.IsObject()) {
    a.Range([&](const std::string& k, const wrapper::SuperValue& v) {
      std::string key = k;
      // Going through unsigned char matters for UTF-8 keys, since tolower is undefined for
      // negative values other than EOF.
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      m->Set(key, v.IsObject() || v.IsArray() ? v.AsJSONBytesEx(false, false) : v.String());
      return true;
    });
  } else {
    m->ParseKVPairsEx(a.String(), "=", ";", true);
  }
  return m;
}

}  // namespace

// Copies the texts but shares the polygon and the map, which works because loads replace those
// objects and do not edit them. The values must stay in the order in which Snapshot declares its
// members.
GisRegionItem::Snapshot GisRegionItem::Get() const {
  std::lock_guard<std::mutex> lock(mu);
  return {sn, state, typelst, regionstr, attrstr, warn, region, attr};
}

// order_ starts as an empty vector, so GetValue can dereference it before the first load.
GisRegionPlg::GisRegionPlg(std::string id)
    : PlgBase(std::move(id)),
      msgs_(*this, true, 0),
      regionlst_(std::make_shared<utils::GSyncMapGroup>()),
      order_(std::make_shared<const std::vector<LookupEntry>>()) {}

void GisRegionPlg::SetLastWarn(const std::string& s) {
  std::lock_guard<std::mutex> lock(mu_);
  last_warn_ = s;
}
std::string GisRegionPlg::LastWarn() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_warn_;
}
std::string GisRegionPlg::LastReloadMsg() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_reload_msg_;
}
std::string GisRegionPlg::Md5() const {
  std::lock_guard<std::mutex> lock(mu_);
  return md5sumstr_;
}
// Counts the stored records, including inactive ones and those without a polygon, so it can exceed
// what lookups see. Callers such as StatusMain hold mu_, so this must not lock it.
int64_t GisRegionPlg::RegionCount() const { return regionlst_->Count(); }

// Applies only settings that are present and non-empty; a missing "url" or "local-file" keeps its
// former value. A load follows only when one of them changed. Load failures are not returned: they
// show up in the message list and the last warning.
rt::Error GisRegionPlg::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  std::lock_guard<std::mutex> serial(reloadMu_);
  msgs_.MakeList();
  // Read before the load so that the level already applies to the load's own messages.
  msgs_.ReadMsgShowLvl(conf);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string url = conf.StringByName("url", "");
    if (!url.empty()) {
      url = utils::ReplacePlaceholder(url, "$$", "$$");
      // url_ holds the text after replacement, so the comparison uses that form too; comparing the
      // raw setting would report a change whenever a placeholder is present.
      if (url != url_) {
        url_ = url;
        changed = true;
      }
    }
    std::string file = conf.StringByName("local-file", "");
    if (!file.empty() && file != localfile_) {
      localfile_ = file;
      changed = true;
    }
  }
  // Runs after the mu_ block has ended, because ReloadLocked takes that non-recursive mutex
  // itself.
  if (changed) ReloadLocked();
  return {};
}

void GisRegionPlg::Reload() {
  std::lock_guard<std::mutex> serial(reloadMu_);
  ReloadLocked();
}

// The caller must hold reloadMu_. A local file that loads ends the search; a missing or unusable
// one leads to a download, provided a URL is set. If that fails as well, the regions stay as they
// were.
void GisRegionPlg::ReloadLocked() {
  const auto t0 = std::chrono::steady_clock::now();
  std::string file, url;
  {
    // The settings are copied so that mu_ is not held during file and network work.
    std::lock_guard<std::mutex> lock(mu_);
    file = localfile_;
    url = url_;
  }
  int64_t count = 0;
  bool done = false;
  if (!file.empty() && FileExists(file)) {
    LoadResult r = LoadFile(file);
    count = r.count;
    if (r.ok) {
      std::lock_guard<std::mutex> lock(mu_);
      md5sumstr_ = utils::MD5SumFile(file);
      done = true;
    }
  }
  if (!done && !url.empty()) {
    if (rt::Error err = Download()) {
      msgs_.LogWarnMessage(kMsgLvl, "%s", err.Message());
      SetLastWarn(err.Message());
    } else {
      // The path cannot be empty here, as Download fails without one. It is also the path just
      // written, since ReloadConf cannot change it while reloadMu_ is held.
      LoadResult r = LoadFile(file);
      count = r.count;
      std::lock_guard<std::mutex> lock(mu_);
      md5sumstr_ = utils::MD5SumFile(file);
    }
  }
  const std::string took = utils::DurationStr(std::chrono::steady_clock::now() - t0);
  std::lock_guard<std::mutex> lock(mu_);
  // The two numbers can differ: count is the rows accepted by this load, RegionCount the records
  // now held. Two rows with the same identifier give 2 and 1; after a failed load count is 0 while
  // the old records remain.
  last_reload_msg_ = rt::Sprintf("[%s]执行重载, 成功加载:%d, 有效区域数据:%d，耗时:%s",
                                 utils::NowString(), count, RegionCount(), took);
}

// Merges a file into the records and then publishes the lookup list. Both early returns come
// before any record is touched, so a file that does not parse or holds no objects leaves the
// current regions in place.
GisRegionPlg::LoadResult GisRegionPlg::LoadFile(const std::string& path) {
  auto [doc, err] = wrapper::NewSVFromFileCache(path, false);
  if (err) {
    SetLastWarn(rt::Sprintf("[%s]数据解析异常:%s, 忽略加载", utils::NowString(), err.Message()));
    return {};
  }
  std::vector<wrapper::SuperValue> objs;
  wrapper::SuperValue list = doc.IsObject() ? doc.Find("list") : doc;
  if (list && (list.IsArray() || list.IsObject())) {
    const int64_t n = list.Length();
    for (int64_t i = 0; i < n; ++i) {
      wrapper::SuperValue o = list.ValueByIndex(i);
      if (o && o.IsObject()) objs.push_back(o);
    }
  }
  if (objs.empty()) {
    SetLastWarn(rt::Sprintf("[%s]区域数据为空, 忽略加载", utils::NowString()));
    return {};
  }
  int64_t count = 0;
  int64_t nextSn = 0;
  std::vector<GisRegionItemPtr> marked;
  for (const auto& o : objs) {
    const std::string id = o.StringByName("id", "");
    if (id.empty()) continue;
    // An existing record is reused, which lets an unchanged region text keep its parsed polygon.
    // If an identifier occurs twice, the later row overwrites the earlier one.
    auto item = regionlst_
                    ->LoadOrStoreFunc(
                        rt::Any(id),
                        [&] { return rt::Any(rt::ObjectPtr(std::make_shared<GisRegionItem>(id))); })
                    .As<GisRegionItem>();
    // A row without "sn" follows the row before it: after rows with 5, 2 and 0, the next one gets
    // 1. The first row defaults to 0.
    const int64_t sn = o.Exists("sn") ? o.AsInt64("sn", nextSn) : nextSn;
    {
      std::lock_guard<std::mutex> lock(item->mu);
      item->state = o.Int8ByName("state", 1);
      item->sn = sn;
      item->typelst = o.StringByName("typelst", "");
    }
    // Called without the record's lock, because SetRegionText takes it.
    SetRegionText(*item, o.StringByName("region", ""));
    wrapper::SuperValue a = o.Find("attr");
    const std::string at = AttrText(a);
    std::shared_ptr<dedure::StrMap> newAttr;
    bool attrChanged = false;
    {
      std::lock_guard<std::mutex> lock(item->mu);
      attrChanged = at != item->attrstr;
    }
    // The map is built outside the lock so readers do not wait for parsing; the gap is harmless
    // because only loads write attributes, one at a time. A region that loses its attributes gets
    // an empty map, while one that had none keeps null.
    if (attrChanged) newAttr = a ? AttrMap(a) : std::make_shared<dedure::StrMap>();
    {
      std::lock_guard<std::mutex> lock(item->mu);
      if (attrChanged) {
        item->attrstr = at;
        item->attr = std::move(newAttr);
      }
    }
    item->loadflag = 1;
    marked.push_back(item);
    nextSn = sn + 1;
    ++count;
  }
  std::vector<GisRegionItemPtr> keep;
  regionlst_->Range([&](const rt::Any& k, const rt::Any& v) {
    auto item = v.As<GisRegionItem>();
    if (!item) return true;
    // Flag 0 means that this load did not name the record, so it is dropped. Survivors are reset
    // to 0, ready for the next load.
    if (item->loadflag == 0) {
      regionlst_->Remove(k);
    } else {
      item->loadflag = 0;
      keep.push_back(item);
    }
    return true;
  });
  std::vector<std::pair<std::pair<int64_t, std::string>, GisRegionItemPtr>> sorted;
  // The key is read once per record, and the identifier breaks ties, so regions with equal "sn"
  // still have a fixed order.
  for (auto& it : keep) sorted.push_back({{it->Get().sn, it->Id}, it});
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto order = std::make_shared<std::vector<LookupEntry>>();
  for (auto& [k, it] : sorted) {
    std::lock_guard<std::mutex> lock(it->mu);
    // Inactive regions and those without a polygon are left out here, which is why GetValue uses
    // the polygon without a null check.
    if (it->state != 1 || !it->region) continue;
    order->push_back({it, it->typelst, it->region, it->attr});
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Only the pointer is swapped: a lookup already under way finishes on the list it took, and
  // later ones see the complete new load.
  order_ = std::move(order);
  return {true, count};
}

// Takes the record's lock itself. The same text does nothing and an empty text drops the polygon.
// An invalid text is stored but leaves the old polygon active, so repeating it in the next load
// neither parses nor warns again.
void GisRegionPlg::SetRegionText(GisRegionItem& item, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(item.mu);
    if (text == item.regionstr) return;
    item.regionstr = text;
    if (text.empty()) {
      item.region.reset();
      return;
    }
  }
  // Parsed without the lock, so Get does not wait for a long region text.
  std::shared_ptr<gis::Polygon> p = ParseRegion(text);
  if (!p) {
    msgs_.LogWarnMessage(kMsgLvl, "[%s]区域数据非法！", item.Id);
    return;
  }
  std::lock_guard<std::mutex> lock(item.mu);
  item.region = std::move(p);
}

rt::Error GisRegionPlg::Download() {
  const auto t0 = std::chrono::steady_clock::now();
  std::string file, url;
  {
    std::lock_guard<std::mutex> lock(mu_);
    file = localfile_;
    url = url_;
  }
  if (file.empty() || url.empty()) return rt::Error::New("缺少参数, 不能进行下载");
  auto [body, err] = yhttp::GetUrl(url);
  if (err) return err;
  // Rejected before any file is touched, so an empty answer cannot replace the current data.
  if (body.empty()) return rt::Error::New(rt::Sprintf("%s, 返回数据为空", url));
  // Written beside the target, so the final step is a rename in the same directory and an
  // incomplete write never appears under the real name.
  const std::string tmp = file + ".tmp";
  if (rt::Error e = utils::ForceCreateFilePath(tmp)) return e;
  if (utils::CountResult w = utils::NewFileData(tmp, body); w.err) return w.err;
  if (FileExists(file) && std::rename(file.c_str(), (file + ".bk").c_str()) != 0) {
    return rt::Error::New(rt::Sprintf("备份正式文件异常:%s", std::string(std::strerror(errno))));
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    return rt::Error::New(
        rt::Sprintf("重命名到正式配置文件异常:%s", std::string(std::strerror(errno))));
  }
  msgs_.LogInfoMessage(kMsgLvl, "[%s]执行下载内插基础数据，耗时:%s", utils::NowString(),
                       utils::DurationStr(std::chrono::steady_clock::now() - t0));
  return {};
}

// Answers kind 1 only, with x, y and an optional type filter. The first match in ascending "sn"
// wins, so overlapping regions are resolved by their order.
rt::Any GisRegionPlg::GetValue(int kind, const rt::Args& args) {
  if (kind != 1 || args.size() < 2) return {};
  // Integers are not converted: an int 5 counts as 0, and a zero in either coordinate gives no
  // answer.
  const double x = args[0].kind() == rt::Kind::kFloat64 ? args[0].AsFloat() : 0;
  const double y = args[1].kind() == rt::Kind::kFloat64 ? args[1].AsFloat() : 0;
  if (x == 0 || y == 0) return {};
  const std::string filter = args.size() > 2 && args[2].IsText() ? args[2].AsText() : "";
  std::shared_ptr<const std::vector<LookupEntry>> order;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // This copy keeps the list and its polygons alive for the scan even if a load publishes
    // another one.
    order = order_;
  }
  for (const LookupEntry& e : *order) {
    // A plain substring test: "c" matches "city" but not "town".
    if (!filter.empty() && e.typelst.find(filter) == std::string::npos) continue;
    const gis::Polygon* poly = e.region.get();
    // A cheap box test spares most points the full polygon test; "top" is the larger y. For a
    // square from 0 to 10, the point (15, 5) stops here.
    if (x < poly->leftTopX || x > poly->rightBottomX || y < poly->rightBottomY ||
        y > poly->leftTopY) {
      continue;
    }
    if (!poly->Contain(x, y)) continue;
    // The map is handed out by pointer, not copied. Later loads put a new map in the record, so
    // the caller's one does not change under it.
    return rt::Any(
        rt::List{rt::Any(e.item->Id), e.attr ? rt::Any(rt::ObjectPtr(e.attr)) : rt::Any()});
  }
  return {};
}

rt::Error GisRegionPlg::Close() {
  (void)PlgBase::Close();
  return {};
}

// Chooses the action by the "type" parameter; a missing or unknown one gives a page of links.
// Answers are written to the request record, and the return value is left at its default.
plgnet::HttpOpResult GisRegionPlg::OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) {
  switch (rec->QryAsInt("type", 0)) {
    case 1:
      StatusList(rec);
      break;
    case 90:
    case 95:
      Reload();
      rec->ResponseJSONValues("code", 0);
      break;
    case 96: {
      rt::Error err;
      {
        // Held across download and reload so that no other load comes between them. That is also
        // why ReloadLocked is called and not Reload, which would lock the mutex again.
        std::lock_guard<std::mutex> serial(reloadMu_);
        err = Download();
        if (err) {
          msgs_.LogWarnMessage(kMsgLvl, "%s", err.Message());
          SetLastWarn(err.Message());
        }
        // Runs even after a failed download, so the local file is still reloaded although the
        // answer carries code -1.
        ReloadLocked();
      }
      if (err) {
        rec->ResponseJSONValues("code", -1, "msg", err.Message());
      } else {
        rec->ResponseJSONValues("code", 0);
      }
      break;
    }
    case 97: {
      const int64_t lvl = rec->QryAsInt("lvl", -1);
      // A low byte of 0xFF leaves the level as it is. A missing "lvl" becomes -1 and falls in this
      // case, as does 255, so the request can also just read the level.
      if ((static_cast<uint64_t>(lvl) & 0xFF) != 0xFF)
        msgs_.SetMsgShowLvl(plgbase::LowByteLevel(lvl));
      rec->ResponseJSONValues("code", 0, "lvl", static_cast<int64_t>(msgs_.MsgShowLvl()));
      break;
    }
    case 98:
      if (auto l = msgs_.List()) rec->ResponseSyncListNEx(*l);
      break;
    case 99:
      StatusMain(rec);
      break;
    default:
      rec->ResponseBuf(plgbase::StatusLinkPage({{"status?type=99", "status"},
                                                {"status?type=98&n=100&searchval=", "msglist"},
                                                {"status?type=97&lvl=", "msgshowlvl"},
                                                {"status?type=96", "downloadAndReload"},
                                                {"status?type=95", "reload"},
                                                {"status?type=1&n=100&searchval=", "lst"}}));
      break;
  }
  return {};
}

// Lists all records, inactive ones too, whose identifier or encoded attributes contain the search
// text. Sorting precedes the limit "n", so a short list holds the lowest "sn" values.
void GisRegionPlg::StatusList(const plgnet::PlgHttpRecPtr& rec) {
  const std::string search = rec->QryAsString("searchval", "");
  const int64_t n = rec->QryAsInt("n", 100);
  struct Row {
    GisRegionItem::Snapshot s;
    std::string id, attr;
  };
  std::vector<Row> rows;
  regionlst_->Range([&](const rt::Any&, const rt::Any& v) {
    auto item = v.As<GisRegionItem>();
    if (!item) return true;
    Row r{item->Get(), item->Id, ""};
    if (r.s.attr) r.attr = r.s.attr->Encode("=", ";");
    if (search.empty() || r.id.find(search) != std::string::npos ||
        r.attr.find(search) != std::string::npos) {
      rows.push_back(std::move(r));
    }
    return true;
  });
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.s.sn != b.s.sn ? a.s.sn < b.s.sn : a.id < b.id;
  });
  wrapper::SuperValue out = wrapper::NewSVArrayCache(false);
  int64_t sn = 0;
  for (const auto& r : rows) {
    if (sn >= n) break;
    wrapper::SuperValue o = out.AppendObject();
    // This is the row's position in the answer, not the region's own "sn".
    o.SetKeyInt("sn", ++sn);
    o.SetKeyString("id", r.id);
    o.SetKeyString("attr", r.attr);
    o.SetKeyString("region", r.s.regionstr);
    o.SetKeyInt("state", r.s.state);
    o.SetKeyString("typelst", r.s.typelst);
    o.SetKeyString("warn", r.s.warn);
  }
  if (rec->QryAsInt("json", 0) == 1) {
    rec->ResponseJSONValues(out);
  } else if (rec->RespW != nullptr) {
    prjhttputils::JSON2Table(*rec->RespW, "", out.AsJSONBytesEx(false, false));
  }
}

void GisRegionPlg::StatusMain(const plgnet::PlgHttpRecPtr& rec) {
  wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
  {
    // One lock around the fields keeps them from the same moment, so a reload cannot change the
    // message between two reads.
    std::lock_guard<std::mutex> lock(mu_);
    st.SetKeyString("localfile", localfile_);
    st.SetKeyString("url", url_);
    st.SetKeyInt("region-cnt", RegionCount());
    st.SetKeyString("last-warn", last_warn_);
    st.SetKeyString("last-reload-msg", last_reload_msg_);
    st.SetKeyString("md5file", md5sumstr_);
  }
  st.SetKeyString("now", utils::NowString());
  if (rec->QryAsInt("json", 0) == 1) {
    rec->ResponseBuf(st.AsJSONBytesEx(false, true));
  } else if (rec->RespW != nullptr) {
    prjhttputils::JSON2TableRec(*rec->RespW, "", st.AsJSONBytesEx(false, false));
  }
}

factory::CreateResult CreateGnssRegionPlgFunc(const rt::Args& args) {
  return {std::make_shared<GisRegionPlg>(IdOfArgs(args)), {}};
}

}  // namespace plgutils
