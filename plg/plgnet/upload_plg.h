// NetHttpUploadPlg ("net.http.fileupload", also "http.cmd.upload"): stores
// the file posted as a multipart form on one route into a storage directory,
// and can publish that directory for reading on a second route.
//
//   {"id":"up","type":"net.http.fileupload",
//    "conf":{"pattern":"/upload","root":"/data/up/","view-pattern":"/up/",
//            "view-listtype":"json","view-listfiles":"true","existsflag-def":0}}
//
// Configuration (ReloadConf, in this order): "json-respflag" (1: failures
// answered as {"code":-1,"msg":...}, else 503 plain text), "http-allow-
// cross-access" (when present; utils::TryStrToBool texts), "pattern" (the
// upload route; when non-empty; creates the route table when none exists,
// and then announces it at the end of the configuration, once this
// plug-in's routes are in: AnnounceRouteTable of route_set.h),
// "root" (the storage root, prefixed as text to the file name, so it
// normally ends in "/"), "view-pattern", "view-listtype" ("json" in any case
// for JSON listings), "view-listfiles" (each of the last four taken when
// non-empty; a change republishes the view route), "existsflag-def" (read
// every time, default 1).
//
// An upload: the file part "upfile" (else "file"; only the first is
// stored); its name from the query's "filename", else the form's first
// "filename" value (empty: 24 random hexadecimal digits + ".tmp"), else the
// part's own file name. A name with a ".." segment or a NUL byte, or one
// beginning with "/" while the root is empty, is refused ("存储文件异常:非法
// 的文件名:<name>") and nothing is written; the form's "copyfile" name
// ("{...}" file-name placeholders filled) gets the same check and is
// skipped when it fails. An existing target follows the query's
// "existsflag" (not a number: 0), else "existsflag-def": 0 a free name
// "a.1.txt", 1 (and any other) overwrite, 2 the old file renamed to
// "a_060102150405_XXXX.txt" first. The reply: {"filename","filesize",
// "fullname","existsflag","code":0}. File parts beyond the 200 MiB memory
// allowance go to temporary files, removed when the request ends.
//
// Pages of other sites post forms without asking the server first, and the
// operator's browser reaches the listener for any page it shows. So the
// upload route answers a cross-site request (CrossSite of control_access.h:
// an Origin of another host or port, or without Origin "Sec-Fetch-Site:
// cross-site") with 403 "cross-site request refused", unless
// "http-allow-cross-access" is on (it also adds the cross-origin headers to
// the upload and view replies). The view route serves every file with
// "Content-Security-Policy: sandbox" and "X-Content-Type-Options: nosniff",
// and types a browser would run (HTML, XHTML, SVG, XML, JavaScript) with
// "Content-Disposition: attachment": a stored file never runs as a page of
// the listener's origin. Listings are served as they are.
//
// Release (OnObjectNotify code 1) withdraws both routes (each only while it
// holds this plug-in's handler); stored files stay.
//
// Thread safety: the host configures and releases one call at a time;
// uploads and the status page run on any number of request threads. The
// settings are guarded by mu_; the message ring is locked itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/sync_cycle_list.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/plg_http_rec.h"

namespace plgnet {

inline constexpr char kFileUploadType[] = "net.http.fileupload";
inline constexpr char kCmdUploadType[] = "http.cmd.upload";
inline constexpr int64_t kUploadMaxMemory = 209715200;

class NetHttpUploadPlg : public plgbase::PlgBase,
                         public wrapper::IReloadConf,
                         public utils::IObjectNotify,
                         public IHttpStatus {
 public:
  explicit NetHttpUploadPlg(std::string id = "");

  std::string TypeName() const override { return "*plgnet.NetHttpUploadPlg"; }

  // Applies the configuration (above); always no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Code 2: ReloadConf with a value tree, else "非法的JSON配置"; code 1:
  // withdraws both routes; other codes nothing.
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;
  // "type" 99 the settings (with "json" 1 as indented JSON), 98 the message
  // ring, 1 an empty array, else a page of links.
  HttpOpResult OnHttpStatus(const PlgHttpRecPtr& rec) override;

  // The upload handler registered at "pattern".
  void UploadFile(gohttp::ResponseWriter& w, gohttp::Request& r);

  void LogInfoMessage(std::string_view format, const rt::Args& args);
  void LogWarnMessage(std::string_view format, const rt::Args& args);

  // The memory allowance of the form reader (tests shrink it).
  void SetMaxSizeForTest(int64_t n) { max_size_.store(n); }
  std::string Pattern() const;
  std::string ViewPattern() const;
  std::shared_ptr<utils::SyncCycleList> MsgList() const;

 private:
  struct Settings {
    bool cross = false;
    std::string home;
    int def_existsflag = 1;
    uint8_t jsonrespflag = 0;
  };
  Settings Snapshot() const;
  void Fail(gohttp::ResponseWriter& w, const Settings& s, const std::string& text);
  static void Withdraw(const std::string& pattern, const gohttp::HandlerPtr& handler);

  mutable std::mutex mu_;
  bool cross_ = false;               // guarded by mu_
  std::string pattern_;              // guarded by mu_
  gohttp::HandlerPtr upHandler_;     // guarded by mu_
  std::string home_;                 // guarded by mu_
  int def_existsflag_ = 1;           // guarded by mu_
  std::string view_pattern_;         // guarded by mu_
  std::string view_listtype_;        // guarded by mu_
  bool view_listfiles_ = false;      // guarded by mu_
  gohttp::HandlerPtr viewHandler_;   // guarded by mu_
  uint8_t jsonrespflag_ = 0;         // guarded by mu_
  std::shared_ptr<utils::SyncCycleList> msglst_;  // guarded by mu_ (the ring locks itself)
  std::atomic<int64_t> max_size_{kUploadMaxMemory};
};

// The creator of both type names; it does not read its arguments.
factory::CreateResult CreateHttpFileUploadFunc(const rt::Args& args);

}  // namespace plgnet
