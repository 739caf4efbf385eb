/*
 * Takes files posted as multipart forms, stores them under a root directory and can serve that
 * directory on a second route. ReloadConf fills the settings and registers the two handlers; a
 * release notice withdraws them. A request runs in UploadFile on a Snapshot of the settings, so
 * mu_ is not held while a file is transferred. Names pass NameLeavesRoot before they are joined to
 * the root, and StoreBody then writes the data. Messages go both to a ring, which OnHttpStatus
 * shows, and to the logger. The logging methods lock mu_ themselves and must be called without it.
 */
#include "plg/plgnet/upload_plg.h"

#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

#include "MyProj/PrjHttpUtils/http_rec.h"
#include "MyProj/PrjHttpUtils/json2table.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "dedure/text.h"
#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/multipart.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/status.h"
#include "goutils/httpfs/file_handler.h"
#include "goutils/httpfs/file_system.h"
#include "goutils/httpfs/funcs.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/file_rw.h"
#include "goutils/utils/filefn.h"
#include "goutils/utils/text.h"
#include "goutils/utils/timefn.h"
#include "goutils/utils/values.h"
#include "plg/plgbase/host_helpers.h"
#include "plg/plgnet/control_access.h"
#include "plg/plgnet/route_set.h"
#include "rt/fmt.h"
#include "rt/time.h"

namespace plgnet {

namespace {

constexpr int32_t kMsgListMax = 1024;

// The length test comes first and keeps the index within both texts. Only ASCII letters are
// folded: "Json" matches, "json5" does not.
bool EqualFoldJSON(const std::string& s) {
  if (s.size() != 4) return false;
  for (size_t i = 0; i < 4; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "json"[i]) return false;
  }
  return true;
}

// Whether `home` followed by `name` would leave the storage root: a ".."
// segment, a NUL byte (file calls would cut the name there), or an absolute
// name while there is no root.
bool NameLeavesRoot(const std::string& home, const std::string& name) {
  if (name.find('\0') != std::string::npos) return true;
  if (home.empty() && !name.empty() && name.front() == '/') return true;
  // Compares whole segments, so "a/../b" is refused at its second segment [2, 4), while "a..b" is
  // one segment of four characters and passes. The "<=" lets the loop also look at the empty
  // segment after a trailing "/".
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// Whether a browser would run a document of this type (markup that may hold
// scripts, or a script itself): such files are served as downloads.
bool ActiveType(std::string_view type) {
  // Parameters are cut off before the comparison: "Text/HTML; charset=utf-8" becomes "text/html".
  // Without a ";" the whole text is taken.
  std::string essence = utils::ToLowerText(dedure::Trim(type.substr(0, type.find(';'))));
  static constexpr std::string_view kActive[] = {
      "text/html",
      "application/xhtml+xml",
      "image/svg+xml",
      "text/xml",
      "application/xml",
      "text/xsl",
      "text/javascript",
      "application/javascript",
      "text/ecmascript",
      "application/ecmascript",
      "application/x-javascript",
  };
  for (std::string_view a : kActive) {
    if (essence == a) return true;
  }
  // The suffix covers XML types that the table does not list, such as "application/atom+xml". A
  // file with no type counts as active, so it is downloaded rather than shown.
  return essence.ends_with("+xml") || essence.empty();
}

// The headers of a stored file on the view route: it never runs as a page
// of this origin (a sandbox of its own, no scripts), is shown only as the
// type it is served with, and markup or scripts are downloaded.
void ViewFileHeaders(gohttp::ResponseWriter& w, std::string_view type) {
  gohttp::Header& h = w.Header();
  h.Set("Content-Security-Policy", "sandbox");
  h.Set("X-Content-Type-Options", "nosniff");
  if (ActiveType(type)) h.Set("Content-Disposition", "attachment");
}

// Writes the stream into the file (created or emptied).
rt::Error StoreBody(const std::string& path, gohttp::Body& in) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return rt::Error::New(rt::Sprintf("open %s: 无法创建文件", path));
  // The data passes through one 64 KiB buffer, so memory use here does not grow with the size of
  // the upload.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [n, err] = in.Read(buf.data(), buf.size());
    // The bytes are written before the error is looked at, because a read may deliver its last
    // bytes together with the end of the stream.
    if (n > 0) {
      out.write(buf.data(), static_cast<std::streamsize>(n));
      if (!out) return rt::Error::New(rt::Sprintf("write %s: 写入失败", path));
    }
    if (err == gohttp::ErrEOF()) break;
    if (err) return err;
  }
  // Closing flushes what the stream still buffers, so a write error such as a full disk may show
  // only here; hence the second test.
  out.close();
  if (!out) return rt::Error::New(rt::Sprintf("close %s: 写入失败", path));
  return {};
}

}  // namespace

NetHttpUploadPlg::NetHttpUploadPlg(std::string id) : PlgBase(std::move(id)) {}

std::string NetHttpUploadPlg::Pattern() const {
  std::lock_guard lock(mu_);
  return pattern_;
}
std::string NetHttpUploadPlg::ViewPattern() const {
  std::lock_guard lock(mu_);
  return view_pattern_;
}
// Answers a shared pointer, so the caller can use the ring after mu_ is released. It is null until
// ReloadConf has run with a configuration.
std::shared_ptr<utils::SyncCycleList> NetHttpUploadPlg::MsgList() const {
  std::lock_guard lock(mu_);
  return msglst_;
}

// Copies the settings under one lock, so a request sees a matching set even if ReloadConf runs
// meanwhile. The values are listed in the order of the fields of Settings; a new field must keep
// that order.
NetHttpUploadPlg::Settings NetHttpUploadPlg::Snapshot() const {
  std::lock_guard lock(mu_);
  return {cross_, home_, def_existsflag_, jsonrespflag_};
}

// Locks mu_ through MsgList. A caller that already holds mu_ would lock the same non-recursive
// mutex twice and hang.
void NetHttpUploadPlg::LogInfoMessage(std::string_view format, const rt::Args& args) {
  if (auto l = MsgList()) l->LogMsgArgs(format, args);
  utils::CurrILogger()->MsgfArgs(PlugId(), utils::kLevelInfo, 0, format, args,
                                 std::source_location::current());
}

void NetHttpUploadPlg::LogWarnMessage(std::string_view format, const rt::Args& args) {
  if (auto l = MsgList()) l->LogMsgArgs(format, args);
  utils::CurrILogger()->MsgfArgs(PlugId(), utils::kLevelWarn, 0, format, args,
                                 std::source_location::current());
}

// Does not lock; its callers hold mu_, which guards the pattern and handler they pass in. An empty
// pattern or a null handler means that nothing is registered, so a repeated call does nothing.
void NetHttpUploadPlg::Withdraw(const std::string& pattern, const gohttp::HandlerPtr& handler) {
  if (pattern.empty() || handler == nullptr) return;
  auto mux = gohttp::DefaultGoHttpServeMux();
  if (mux == nullptr) return;
  mux->UnRegisterHandler(pattern, handler);
}

// Applies the settings under mu_, and gives the lock up only for logging and for the final
// announcement. The object must already be owned by a shared_ptr, since shared_from_this throws
// otherwise.
rt::Error NetHttpUploadPlg::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf) return {};
  // The handlers capture a weak pointer because the plug-in stores them itself: a strong one would
  // make a cycle, and the object would never be destroyed.
  std::weak_ptr<NetHttpUploadPlg> weak =
      std::static_pointer_cast<NetHttpUploadPlg>(shared_from_this());
  std::unique_lock lock(mu_);
  // 1, 2.
  jsonrespflag_ = static_cast<uint8_t>(conf.AsInt64("json-respflag", 0) & 0xff);
  conf.CheckExistsStrFunc("http-allow-cross-access",
                          [this](const std::string& v) { cross_ = utils::TryStrToBool(v, false); });
  // Made once and kept, so a later configuration does not lose the messages gathered so far.
  if (msglst_ == nullptr) msglst_ = std::make_shared<utils::SyncCycleList>(kMsgListMax);

  // 3. The upload route.
  const std::string pattern = conf.StringByName("pattern", "");
  // Whether this call made the route table: announced once both routes of
  // this plug-in are in, so that no waiting route takes their patterns.
  bool created = false;
  // An empty or unchanged pattern leaves the registered route alone, so reloading the same
  // configuration does not interrupt uploads.
  if (!pattern.empty() && pattern != pattern_) {
    (void)CheckRouteTable(&created);
    // Must come before pattern_ is overwritten, since the old route can only be found by its old
    // pattern.
    Withdraw(pattern_, upHandler_);
    pattern_ = pattern;
    upHandler_ = gohttp::HandlerFunc([weak](gohttp::ResponseWriter& w, gohttp::Request& r) {
      // The locked pointer keeps the plug-in alive until the upload returns, even if its owner
      // drops it meanwhile.
      if (auto self = weak.lock()) {
        self->UploadFile(w, r);
      } else {
        gohttp::Error(w, "404 page not found", 404);
      }
    });
    // A refused registration clears the handler, so Withdraw will not later try to remove a route
    // this plug-in never held.
    if (!gohttp::HttpHandle(pattern_, upHandler_)) upHandler_ = nullptr;
  }

  // 4, 5. The view route.
  bool changed = false;
  // Takes a setting only when it is non-empty and differs from the current one. An empty text
  // therefore cannot clear a field, and equal values do not cause the view route to be rebuilt.
  auto take = [&](const char* key, std::string& field) {
    std::string v = conf.StringByName(key, "");
    if (!v.empty() && v != field) {
      field = std::move(v);
      changed = true;
    }
  };
  take("root", home_);
  take("view-pattern", view_pattern_);
  take("view-listtype", view_listtype_);
  std::string lf = conf.StringByName("view-listfiles", "");
  if (!lf.empty()) {
    const bool on = utils::TryStrToBool(lf, false);
    if (on != view_listfiles_) {
      view_listfiles_ = on;
      changed = true;
    }
  }
  if (changed) {
    Withdraw(view_pattern_, viewHandler_);
    viewHandler_ = nullptr;
    if (!view_pattern_.empty()) {
      if (view_listtype_.empty()) view_listtype_ = "html";
      auto fh = std::make_shared<httpfs::FileHandler>();
      // The directory object is built from the root of this moment, which is why a changed root
      // needs a new handler.
      fh->Root = std::make_shared<httpfs::Dir>(home_);
      fh->listtype = EqualFoldJSON(view_listtype_) ? 1 : 0;
      fh->ListFiles = view_listfiles_;
      fh->OnAcceptRequest = [weak](gohttp::ResponseWriter& w, gohttp::Request&) {
        // The cross-origin setting is read for each request, so changing it takes effect without
        // publishing the route again.
        auto self = weak.lock();
        if (self != nullptr && self->Snapshot().cross) prjhttputils::AllowCrossAccessSet(&w);
        return true;
      };
      fh->OnServeContent = ViewFileHeaders;
      // The values are copied while mu_ is still held, because the message is written after the
      // unlock.
      rt::Args args{rt::Any(view_pattern_), rt::Any(home_), rt::Any(view_listtype_),
                    rt::Any(view_listfiles_ ? "true" : "false")};
      gohttp::HandlerPtr h = httpfs::StripPrefix(view_pattern_, fh);
      if (gohttp::HttpHandle(view_pattern_, h)) viewHandler_ = h;
      // LogInfoMessage locks mu_ through MsgList, so logging here with the lock held would hang.
      lock.unlock();
      LogInfoMessage("pattern:[%s], path:[%s], listtype:%s, listfiles:%s", args);
      // Taken again because def_existsflag_ is written below, and because the later unlock throws
      // when the lock is not held.
      lock.lock();
    }
  }
  // 6.
  def_existsflag_ = static_cast<int>(conf.AsInt64("existsflag-def", 1));
  lock.unlock();
  // The waiting routes of other plug-ins are published on this thread.
  if (created) AnnounceRouteTable();
  return {};
}

// Both codes work under mu_, but ReloadConf takes the lock itself, so the configure branch must
// not lock before calling it.
utils::ValueResult NetHttpUploadPlg::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  if (code == utils::kObjectNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), rt::Error::New("非法的JSON配置")};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == utils::kObjectNotifyRelease) {
    std::lock_guard lock(mu_);
    Withdraw(pattern_, upHandler_);
    Withdraw(view_pattern_, viewHandler_);
    // With the handlers cleared, a second release finds nothing to withdraw.
    upHandler_ = nullptr;
    viewHandler_ = nullptr;
  }
  return {};
}

// Works from the caller's snapshot, so the form of the answer stays the same through one request.
// It only writes the reply; the caller has to return afterwards.
void NetHttpUploadPlg::Fail(gohttp::ResponseWriter& w, const Settings& s, const std::string& text) {
  if (s.jsonrespflag == 1) {
    gohttp::Request* none = nullptr;
    prjhttputils::NewHttpRec(&w, none)->ResponseJSONValues("code", -1, "msg", text);
  } else {
    gohttp::Error(w, text, 503);
  }
}

// Runs on request threads. The refusals for origin, form, missing part and name come before
// anything is created under the root, and an existing file is dealt with before the new data is
// written.
void NetHttpUploadPlg::UploadFile(gohttp::ResponseWriter& w, gohttp::Request& r) {
  const Settings s = Snapshot();
  // 1. A page of another site may post a form here without asking; only
  // an item that asks for cross-origin uploads takes it.
  if (s.cross) {
    prjhttputils::AllowCrossAccessSet(&w);
  } else if (CrossSite(r)) {
    gohttp::Error(w, kCrossSiteRefusal, gohttp::StatusForbidden);
    return;
  }
  // 2. The form; its temporary files go with the last reference to it.
  auto [form, ferr] = gohttp::ParseMultipartForm(r, max_size_.load());
  if (ferr) return Fail(w, s, rt::Sprintf("解析MultiPartForm出现异常:%s", ferr.Message()));
  // Cleans up on every return below. Since it is declared before the opened part, it is destroyed
  // after it, so the temporary file is no longer in use by then.
  struct RemoveTemp {
    gohttp::FormPtr f;
    ~RemoveTemp() { (void)f->RemoveAll(); }
  } remove_temp{form};
  // 3.
  const gohttp::FileHeader* part = form->First("upfile");
  if (part == nullptr) part = form->First("file");
  if (part == nullptr) return Fail(w, s, rt::Sprintf("没有指定上传文件(%s)参数", "upfile"));
  // 4.
  auto [body, oerr] = part->Open();
  if (oerr) return Fail(w, s, rt::Sprintf("打开文件出现异常:%s", oerr.Message()));
  // 5.
  const gohttp::Values& query = r.Query();
  std::string name = query.Get("filename");
  // Gathered for the log line only; the stored name is chosen separately below.
  rt::Args filenames;
  auto fv = form->Value.find("filename");
  if (fv != form->Value.end()) {
    for (const auto& v : fv->second) filenames.push_back(rt::Any(v));
  }
  // A form field that is present but empty gets a random name, while a missing field falls back to
  // the part's own name.
  if (name.empty()) {
    if (fv != form->Value.end() && !fv->second.empty()) {
      name = fv->second.front();
      if (name.empty()) name = rt::Sprintf("%s.tmp", utils::RandHexString(24));
    } else {
      name = part->Filename;
    }
  }
  std::string copyname;
  if (auto cv = form->Value.find("copyfile"); cv != form->Value.end() && !cv->second.empty()) {
    copyname = cv->second.front();
  }
  // 6.
  if (NameLeavesRoot(s.home, name)) {
    return Fail(w, s, rt::Sprintf("存储文件异常:%s", "非法的文件名:" + name));
  }
  std::string target = s.home + name;
  (void)utils::ForceCreateFilePath(target);
  // 7.
  int flag = 0;
  std::string replyname = name;
  if (utils::PathExists(target).exists) {
    // A flag in the query wins over the configured default, even when its value is empty. If the
    // target does not exist, the flag stays 0 and the reply says so.
    flag = query.Has("existsflag")
               ? static_cast<int>(utils::StrToInt64Def(query.Get("existsflag"), 0))
               : s.def_existsflag;
    // Other flags than 0 and 2 need no branch: StoreBody opens with truncation and so overwrites
    // the old file.
    if (flag == 0) {
      target = utils::NewFileNameIfExistsThenIncSN(target);
      // Cuts the root off again, so the client learns the name really used: with root "/up/",
      // "/up/a.1.txt" is answered as "a.1.txt". The min keeps substr from throwing on a shorter
      // path.
      replyname = target.substr(std::min(s.home.size(), target.size()));
    } else if (flag == 2) {
      const std::string moved = utils::FileNameAddfix(
          target, "", "_" + rt::Time::Now().Format("060102150405") + "_" + utils::RandKeyString(4));
      // A failed rename ends the upload here, before StoreBody could empty the old file that was
      // to be kept.
      if (std::rename(target.c_str(), moved.c_str()) != 0) {
        return Fail(w, s,
                    rt::Sprintf("文件已经存在, 重命名之前文件异常:%s", rt::Sprintf("rename %s %s: 失败", target, moved)));
      }
      LogInfoMessage("重命名文件, 新文件：%s", {rt::Any(moved)});
    }
  }
  // 8.
  if (rt::Error err = StoreBody(target, *body)) {
    return Fail(w, s, rt::Sprintf("存储文件异常:%s", err.Message()));
  }
  // 9. The copy; a failure does not change the reply.
  if (!copyname.empty()) {
    // The placeholders are filled before the check, so the check sees the name that will really be
    // used.
    const std::string filled = plgbase::ReplacePlaceholderForFileName(copyname);
    if (!NameLeavesRoot(s.home, filled)) {
      const std::string copypath = s.home + filled;
      (void)utils::ForceCreateFilePath(copypath);
      std::remove(copypath.c_str());
      (void)utils::CopyFile(target, copypath);
    }
  }
  // 10, 11.
  const int64_t size = utils::FileSize(target).size;
  // The size comes from the stored file, not from what the request claimed.
  LogInfoMessage("存储文件:%s,  文件大小:%d, existsflag:%d, filenames:%v",
                 {rt::Any(target), rt::Any(size), rt::Any(flag), rt::Any(std::move(filenames))});
  gohttp::Request* none = nullptr;
  prjhttputils::NewHttpRec(&w, none)->ResponseJSONValues("filename", replyname, "filesize", size,
                                                         "fullname", target, "existsflag", flag,
                                                         "code", 0);
}

HttpOpResult NetHttpUploadPlg::OnHttpStatus(const PlgHttpRecPtr& rec) {
  const int64_t type = rec->QryAsInt("type", 0);
  gohttp::ResponseWriter* w = rec->RespW;
  if (w == nullptr) return {};
  if (type == 99) {
    std::string home, pattern;
    bool cross = false;
    int def = 1;
    uint8_t jf = 0;
    {
      // Only the copying is done under mu_; building and sending the answer can take time and
      // would hold up uploads.
      std::lock_guard lock(mu_);
      home = home_;
      pattern = pattern_;
      cross = cross_;
      def = def_existsflag_;
      jf = jsonrespflag_;
    }
    wrapper::SuperValue sv = wrapper::NewSVObjectCache(false);
    sv.SetKeyValues("existsflag-def", static_cast<int64_t>(def), "home", home, "pattern", pattern,
                    "http-allow-cross-access", cross, "jsonrespflag", static_cast<int64_t>(jf), "now",
                    utils::NowString());
    if (rec->QryAsInt("json", 0) == 1) {
      prjhttputils::ResponseAsJSONBuf(w, sv.AsJSONBytesEx(false, true));
    } else {
      prjhttputils::JSON2TableRec(*w, "", sv.AsJSONBytesEx(false, false));
    }
  } else if (type == 98) {
    if (auto l = MsgList()) {
      rec->ResponseSyncListNEx(*l);
    } else {
      // Before the first configuration there is no ring, so an empty one gives the page its usual
      // form.
      utils::SyncCycleList empty;
      rec->ResponseSyncListNEx(empty);
    }
  } else if (type == 1) {
    if (rec->QryAsInt("json", 0) == 1) {
      prjhttputils::ResponseAsJSONBuf(w, "[]");
    } else {
      prjhttputils::JSON2Table(*w, "", "[]");
    }
  } else {
    // The links are relative, so they work under whatever path the status page is served at.
    std::string page;
    page += rt::Sprintf("<div><a href=\"%s\">%s</a></div>", "status?type=99", "status");
    page += rt::Sprintf("<div><a href=\"%s\">%s</a></div>", "status?type=98&n=100&searchval=",
                        "msglist");
    prjhttputils::ResponseBodyHtml(*w, page);
  }
  return {};
}

// Creates the object through make_shared, which ReloadConf needs for shared_from_this.
factory::CreateResult CreateHttpFileUploadFunc(const rt::Args&) {
  return {std::make_shared<NetHttpUploadPlg>(), {}};
}

}  // namespace plgnet
