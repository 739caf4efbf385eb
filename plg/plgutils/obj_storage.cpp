/*
 * Lends objects out of a pool to sessions, takes them back, and refreshes the pool from a download
 * or a local file. A load parses the list, updates one record per id and swaps in a new index. A
 * free choice filters that index by lock-free summaries and settles the lease under the object's
 * own lock. Pings renew a session's time, and a release, whether requested or caused by silence,
 * undoes what the lease added. ReloadConf has to come first, since it sets the sources and the
 * schedule and begins the startup window.
 */
#include "plg/plgutils/obj_storage.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "dedure/gotask/patrol_task.h"
#include "dedure/text.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/file_rw.h"
#include "goutils/utils/filefn.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/timefn.h"
#include "goutils/utils/values.h"
#include "goutils/yhttp/fetch.h"
#include "plg/plgutils/plg_common.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace plgutils {

namespace {

constexpr char kLastUpTime[] = "$lastuptime$";
constexpr char kFirstUpTime[] = "1980-01-01 00:00:00";

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

std::string TimeText(const rt::Time& t) { return utils::DateTimeString2(t); }

// One counter serves the whole process, so debug step ids made within the same instant, even by
// different pools, still differ in their last part.
std::atomic<int64_t>& RequestCounter() {
  static std::atomic<int64_t> n{0};
  return n;
}

// "one/two/" → "one/two".
std::string DropOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct ReadResult {
  std::string text;
  rt::Error err;
};

ReadResult ReadWholeFile(const std::string& path) {
  // Binary mode keeps the bytes as they are, which lets ReloadData compare the file with a
  // downloaded body byte for byte.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, rt::Error::New(rt::Sprintf("open %s: no such file or directory", path))};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {{}, rt::Error::New(rt::Sprintf("read %s: read error", path))};
  return {ss.str(), {}};
}

bool FileExists(const std::string& path) { return utils::PathExists(path).exists; }

// Writes the bytes to a name of their own beside the file, then renames it
// over the file, so that readers and overlapping writers never see a torn
// file.
rt::Error WriteFileWhole(const std::string& path, std::string_view bytes) {
  if (rt::Error err = utils::ForceCreateFilePath(path)) return err;
  static std::atomic<int64_t> seq{0};
  // The sequence number keeps overlapping writers apart: two writes of "list.json" use
  // "list.json.1.part" and "list.json.2.part". The part file lies in the target's own directory,
  // so the rename does not have to cross file systems, where it would fail.
  const std::string tmp = rt::Sprintf("%s.%d.part", path, ++seq);
  utils::CountResult w = utils::NewFileData(tmp, bytes);
  if (w.err) {
    std::remove(tmp.c_str());
    return w.err;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return rt::Error::New(rt::Sprintf("rename %s: failed", path));
  }
  return {};
}

// The steady clock does not jump when the system time is set, so the startup window keeps its
// length.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A zero time becomes 0, which puts objects that were never lent ahead of the others in a free
// choice.
int64_t UnixSecs(const rt::Time& t) { return t.IsZero() ? 0 : t.UnixSec(); }

}  // namespace

// ---- ObjStorageSession ----

ObjStorageSession::ObjStorageSession(std::shared_ptr<std::atomic<int32_t>> counter, std::string sid)
    : SessionId(std::move(sid)), counter_(std::move(counter)) {
  // The counter is shared and not a plain reference, because a session record may outlive the pool
  // and its destructor still has to lower the count. It counts live records, not leases, so a get
  // that fails raises it for a moment too.
  counter_->fetch_add(1);
}

ObjStorageSession::~ObjStorageSession() { counter_->fetch_sub(1); }

// The getters return copies made under the lock, so a caller does not read a string while another
// thread replaces it.
std::string ObjStorageSession::ObjectID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return objectID_;
}
void ObjStorageSession::SetObjectID(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  objectID_ = id;
}
std::string ObjStorageSession::PingData() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pingData_;
}
void ObjStorageSession::SetPingData(const std::string& d) {
  std::lock_guard<std::mutex> lock(mu_);
  pingData_ = d;
}
rt::Time ObjStorageSession::LastTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastTime_;
}
void ObjStorageSession::SetLastTime(const rt::Time& t) {
  std::lock_guard<std::mutex> lock(mu_);
  lastTime_ = t;
}

// ---- ObjStoragePojo ----

void ObjStoragePojo::ReloadData(const wrapper::SuperValue& item) {
  // Missing fields get defaults that make the object usable: an item with nothing but an id has
  // state 1, capacity 1, no partial-match text and no data. The exclusive lock is held to the end,
  // so a get sees either the old item or the new one.
  std::unique_lock<std::shared_mutex> lock(lk);
  State = item.Int8ByName("state", 1);
  MatchPartial = item.StringByName("matchpartial", "");
  Num = item.AsInt64("num", 1);
  wrapper::SuperValue d = item.Find("data");
  if (!d) {
    HasData = false;
    DataStr.clear();
  } else if (d.IsObject() || d.IsArray()) {
    HasData = true;
    DataStr = d.AsJSONBytesEx(false, false);
  } else {
    // Data given as text counts only if it parses. Text that does not parse stays in DataStr, but
    // HasData is false and GetObjectData returns nothing for it.
    DataStr = d.String();
    HasData = !DataStr.empty() && !wrapper::NewSVFromBufCache(DataStr, false).err;
  }
  Publish();
}

// Copies the guarded fields into atomics for ObjectGet2. The stores are relaxed and separate, so a
// reader may see a mix of old and new values; that costs at most a poor candidate, because
// TryLockLocked decides on the real state, capacity and gone flag. A change to one of these fields
// without a Publish afterwards leaves free choices working from stale values.
void ObjStoragePojo::Publish() {
  constexpr auto r = std::memory_order_relaxed;
  summary.usable.store(State == 1 && !gone, r);
  summary.hasPartial.store(!MatchPartial.empty(), r);
  summary.num.store(Num, r);
  summary.usage.store(UsageNum, r);
  summary.blockNs.store(BlockT.IsZero() ? 0 : BlockT.UnixNano(), r);
  summary.getSecs.store(UnixSecs(ObjectGetT), r);
}

std::string ObjStoragePojo::GetBlockT() const {
  std::shared_lock<std::shared_mutex> lock(lk);
  if (BlockT.IsZero() || !BlockT.After(rt::Time::Now())) return "";
  return TimeText(BlockT);
}

wrapper::SuperValue ObjStoragePojo::GetObjectData() const {
  std::string text;
  {
    // The lock covers the copy of the text and not the parsing, so large data does not hold up
    // gets and releases on the same object.
    std::shared_lock<std::shared_mutex> lock(lk);
    if (!HasData) return {};
    text = DataStr;
  }
  auto [tree, err] = wrapper::NewSVFromBufCache(text, false);
  return err ? wrapper::SuperValue() : tree;
}

// ---- DebugStepSession ----

void DebugStepSession::SetStep(const std::string& s) {
  std::lock_guard<std::mutex> lock(mu);
  debugstep_ = s;
}
std::string DebugStepSession::Step() const {
  std::lock_guard<std::mutex> lock(mu);
  return debugstep_;
}
void DebugStepSession::SetRequestStr(const std::string& s) {
  std::lock_guard<std::mutex> lock(mu);
  requeststr_ = s;
}
std::string DebugStepSession::RequestStr() const {
  std::lock_guard<std::mutex> lock(mu);
  return requeststr_;
}

// ---- ObjStoragePlg ----

ObjStoragePlg::ObjStoragePlg(std::string id)
    : PlgBase(std::move(id)),
      sess_obj_cnt_(std::make_shared<std::atomic<int32_t>>(0)),
      msgs_(*this, false),
      patrolKey_(std::make_shared<HookFlag>()),
      objIndex_(std::make_shared<const std::vector<ObjStoragePojoPtr>>()) {}

// The schedule and cron are moved out under the mutex and stopped after it is released, since a
// running OnCronJob takes the same mutex.
ObjStoragePlg::~ObjStoragePlg() {
  std::shared_ptr<utils::CronSchedule> sch;
  std::shared_ptr<utils::Cron> cron;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sch = std::move(sch_);
    cron = std::move(cron_);
  }
  if (sch) sch->Stop();
  if (cron) cron->Stop();
}

// The pool must already be owned by a shared_ptr. Called from the constructor, or on an object
// with automatic storage, shared_from_this throws.
std::shared_ptr<ObjStoragePlg> ObjStoragePlg::Self() {
  return std::static_pointer_cast<ObjStoragePlg>(shared_from_this());
}

// Takes the mutex itself, so it must not be called with mu_ held: the mutex is not recursive. This
// is why OnCronJob, which already holds it, assigns last_warn_ directly.
void ObjStoragePlg::SetText(std::string& field, const std::string& s) {
  std::lock_guard<std::mutex> lock(mu_);
  field = s;
}
std::string ObjStoragePlg::GetText(const std::string& field) const {
  std::lock_guard<std::mutex> lock(mu_);
  return field;
}
void ObjStoragePlg::SetLastWarn(const std::string& s) { SetText(last_warn_, s); }
std::string ObjStoragePlg::LastWarn() const { return GetText(last_warn_); }
std::string ObjStoragePlg::LastReloadMsg() const { return GetText(last_reload_msg_); }
std::string ObjStoragePlg::LastData() const { return GetText(last_data_); }
std::string ObjStoragePlg::CronExp() const { return GetText(cronExp_); }
int64_t ObjStoragePlg::ObjectCount() const { return objectlst_.Count(); }
int64_t ObjStoragePlg::SessionCount() const { return sesslst_.Count(); }

// An empty configuration changes nothing and is no error. Otherwise the helpers are set up first,
// then the routes and the cron schedule, then the list is loaded if its source changed, and the
// startup window is begun last.
rt::Error ObjStoragePlg::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  auto self = Self();
  std::shared_ptr<plgbase::InnerEx> notify;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cron_) cron_ = utils::NewCron();
    if (!notifyEx_) notifyEx_ = plgbase::NewInnerEx();
    notify = notifyEx_;
  }
  msgs_.MakeList();
  if (wrapper::SuperValue n = conf.Find("notify-ex")) (void)notify->ReloadConf(n);

  (void)redisOp_.ReloadConf(conf.Find("redis"));
  (void)redisOp_.CheckGetClt();
  // A failed ping is logged and the configuration goes on, because leasing does not depend on
  // Redis.
  if (rt::Error err = redisOp_.Ping()) {
    LogWarnMessage("redis ping %s err:%s", redisOp_.ConnString(), err.Message());
  } else {
    LogInfoMessage("redis ping ok, %s", redisOp_.ConnString());
  }

  const int64_t secs = conf.AsInt64("timeout-secs", 60);
  plgnet::InnerHttpPtr http;
  matchCycle_.store(static_cast<int8_t>(conf.AsInt64("match-cycle", 0)));
  {
    std::lock_guard<std::mutex> lock(mu_);
    releaseTimeout_ = (secs < 1 ? 60 : secs) * rt::kSecond;
    if (!innerHttp_) innerHttp_ = plgnet::NewInnerHttp(self, msgs_);
    http = innerHttp_;
  }
  (void)http->ReloadConf(conf);
  RegisterRoutes();

  if (conf.Exists("reload-cron-exp")) ApplyCron(conf.StringByName("reload-cron-exp", ""));

  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string url = conf.StringByName("url", "");
    if (!url.empty()) {
      url = DropOneSlash(utils::ReplacePlaceholder(url, "$$", "$$"));
      // The url is compared after its trailing slash is dropped, so adding or removing that slash
      // alone does not start a reload. An empty url or file name keeps the previous one.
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
  // Runs after the mutex is released because ReloadData locks it several times. It works in the
  // calling thread, so the first list has been tried by the time the startup window begins.
  if (changed) ReloadData(true);

  // The patrol callback does no checking itself but posts the work to the worker pool. Both steps
  // hold the plug-in weakly, so a waiting task neither keeps a dropped pool alive nor touches it.
  std::weak_ptr<ObjStoragePlg> weak = self;
  const std::string id = PlugId();
  (void)gotask::DefaultPatrolTask().AddTask(
      rt::Any(patrolKey_), timings_.check_interval, [weak, id](const rt::Any&, const rt::Args&) {
        if (!weak.lock()) return;
        (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(id), [weak] {
          auto s = weak.lock();
          if (!s || s->IsRelease()) return;
          s->checkOffline();
          s->checkStat();
        });
      });

  std::lock_guard<std::mutex> lock(mu_);
  // Later configurations keep the first start time, so changing a setting does not shut clients
  // out for another window. The value is at least 1 because 0 stands for "not configured yet" in
  // InStartupWindow and ObjectPing.
  if (startupSteadyNs_.load() == 0) {
    startuptime_ = rt::Time::Now();
    startupSteadyNs_.store(std::max<int64_t>(1, SteadyNs()));
  }
  return {};
}

// Swaps the schedule in three steps: detach the old one under the mutex, register the new one
// without it, then store the result under it again. The expression is recorded before
// registration, so the same text given again returns at once. If the new expression is refused,
// the old schedule is already stopped and none runs.
void ObjStoragePlg::ApplyCron(const std::string& exp) {
  std::shared_ptr<utils::CronSchedule> old;
  std::shared_ptr<utils::Cron> cron;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (exp == cronExp_) return;
    old = std::move(sch_);
    sch_.reset();
    cronExp_ = exp;
    cron = cron_;
  }
  if (old) old->Stop();
  if (!cron) return;
  std::weak_ptr<ObjStoragePlg> weak = Self();
  utils::CronAddResult r = cron->AddSchedule(exp, [weak] {
    if (auto s = weak.lock()) s->OnCronJob();
  });
  if (r.err) {
    LogWarnMessage("时间表达式异常:%s, err:%s", exp, r.err.Message());
    return;
  }
  LogWarnMessage("定时任务开启，下次执行时间:%s",
                 utils::DateTimeString3(r.schedule->GetNextTime()));
  std::lock_guard<std::mutex> lock(mu_);
  // While the mutex was free, Close may have run or another expression may have been set. Neither
  // could see this schedule, so it is stopped here instead of being stored, or it would go on
  // firing beside its successor.
  if (closed_ || cronExp_ != exp) {
    r.schedule->Stop();
    return;
  }
  sch_ = r.schedule;
}

// Passes a scheduled run on to the workers unless the last accepted one was too recent. With the
// default of 10 s, after a run at 0 s one at 4 s is dropped and one at 10 s goes through. A
// dropped run does not move the stored time, so frequent firing cannot postpone reloads for ever.
// The interval is measured on the steady clock; the wall time serves the messages.
void ObjStoragePlg::OnCronJob() {
  if (IsRelease()) return;
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<utils::CronSchedule> sch;
  rt::Time last;
  bool throttled = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sch = sch_;
    last = lastreloadt_;
    if (!lastreloadt_.IsZero() && now - lastreloadSteady_ < timings_.cron_throttle) {
      throttled = true;
      last_warn_ = rt::Sprintf("[%s]corn频繁执行?, lastreloadt:%s", utils::NowString(),
                               TimeText(lastreloadt_));
    } else {
      lastreloadt_ = rt::Time::Now();
      lastreloadSteady_ = now;
    }
  }
  if (throttled) {
    if (sch) {
      LogWarnMessage("corn频繁执行?, lastreloadt:%s, nexttime:%s", TimeText(last),
                     utils::DateTimeString3(sch->GetNextTime()));
    }
    return;
  }
  std::weak_ptr<ObjStoragePlg> weak = Self();
  (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(patrolKey_), [weak] {
    if (auto s = weak.lock()) s->ReloadData(false);
  });
}

// Chooses a text to load and reports the outcome in last_reload_msg_. The file is read first
// because the download is compared with it and falls back to it. File and network work run without
// the mutex, on copies of the settings, so status readers are not blocked by a slow source.
void ObjStoragePlg::ReloadData(bool force) {
  const auto t0 = std::chrono::steady_clock::now();
  const rt::Time t0wall = rt::Time::Now();
  std::string url, localfile;
  rt::Time lastup;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_reload_msg_ = rt::Sprintf("[%s]开始进行重载", utils::NowString());
    url = url_;
    localfile = localfile_;
    lastup = lastuptime_reload_;
  }
  std::string local;
  if (!localfile.empty() && FileExists(localfile)) {
    ReadResult r = ReadWholeFile(localfile);
    if (r.err) {
      LogWarnMessage("读取文件异常:%s, file:%s", r.err.Message(), localfile);
    } else {
      local = std::move(r.text);
    }
  }
  std::string downloaded;
  bool have_download = false;
  std::string reqUrl;
  if (!url.empty()) {
    std::string timeText = kFirstUpTime;
    // A forced load, or one with no earlier load to count from, asks from 1980, so the source is
    // asked for everything and not just for recent changes.
    if (!force && !lastup.IsZero()) timeText = TimeText(lastup);
    reqUrl = url;
    if (reqUrl.find(kLastUpTime) != std::string::npos) {
      reqUrl = dedure::ReplaceAll(reqUrl, kLastUpTime, utils::EscapeExUrl(timeText, 3));
    } else {
      // A url without the placeholder cannot ask for changes alone, so its answer is treated as
      // the whole list, and objects missing from it are dropped even on a cron run.
      force = true;
    }
    SetText(last_reloadurl_, reqUrl);
    auto [body, err] = yhttp::GetUrl(reqUrl);
    if (err) {
      SetLastWarn(rt::Sprintf("获取数据异常:%s, url:%s", err.Message(), reqUrl));
      LogWarnMessage("获取数据异常:%s, file:%s", err.Message(), reqUrl);
    } else if (!body.empty() && !(force && body == local)) {
      downloaded = std::move(body);
      have_download = true;
    }
  }
  // After a failed fetch the file's text takes over, so a pool that is still empty can be filled
  // while the source is down.
  const std::string& text = have_download ? downloaded : local;
  int64_t loaded = 0;
  bool ran = false;
  if (text.empty()) {
    SetLastWarn("数据不存在");
  } else if (ObjectCount() == 0 || have_download || force) {
    ran = true;
    loaded = ReloadDatalist(text, force);
    if (loaded > 0) {
      // The file has to hold a whole list. An answer with just the changes is not written, because
      // a later start from the file would then lack the unchanged objects.
      if (force && !localfile.empty() && have_download) {
        if (rt::Error err = WriteFileWhole(localfile, downloaded)) {
          LogWarnMessage("写入文件异常:%s, file:%s", err.Message(), localfile);
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      // The next request starts one minute before this load began: a load begun at 12:00:00 asks
      // from 11:59:00 next time. Changes made during the download, or hidden by a small clock
      // difference, are thus fetched again, and loading an item twice simply overwrites it.
      lastuptime_reload_ = t0wall.Add(-60 * rt::kSecond);
    }
  }
  const std::string took = utils::DurationStr(std::chrono::steady_clock::now() - t0);
  const std::string last_url = GetText(last_reloadurl_);
  if (ran) {
    SetText(last_reload_msg_,
            rt::Sprintf("[%s]帐号进行了重载, 成功加载:%d, 有效账号:%d，耗时:%s, url:%s",
                        utils::NowString(), loaded, ObjectCount(), took, last_url));
  } else {
    SetText(last_reload_msg_, rt::Sprintf("[%s]帐号数据未发生变化，有效账号:%d，耗时:%s, url:%s",
                                          utils::NowString(), ObjectCount(), took, last_url));
  }
}

// Accepts a bare array or an object with a "list" array. Text that does not parse, an object with
// code -1 and a missing or malformed list return -1 before any record is touched, so the pool
// keeps its objects. Items that are not objects or have no id are skipped. The result counts
// items, so an id listed twice counts twice and its last entry wins.
int64_t ObjStoragePlg::ReloadDatalist(const std::string& text, bool force) {
  SetText(last_data_, text);
  auto [doc, err] = wrapper::NewSVFromBufCache(text, false);
  if (err) {
    SetLastWarn(rt::Sprintf("[%s]数据解析异常:%s, 忽略加载", utils::NowString(), err.Message()));
    return -1;
  }
  if (doc.IsObject() && doc.AsInt64("code", 0) == -1) {
    std::string msg = doc.Exists("msg") ? doc.StringByName("msg", "") : text;
    SetLastWarn(rt::Sprintf("[%s]%s", utils::NowString(), msg));
    return -1;
  }
  wrapper::SuperValue list = doc;
  if (doc.IsObject()) {
    list = doc.Find("list");
    if (!list) {
      SetLastWarn(rt::Sprintf("[%s]list为nil, 忽略加载", utils::NowString()));
      return -1;
    }
  }
  if (!list.IsArray()) {
    SetLastWarn(rt::Sprintf("[%s]list非法的数组对象, 忽略加载", utils::NowString()));
    return -1;
  }
  int64_t n = 0;
  const int64_t len = list.Length();
  for (int64_t i = 0; i < len; ++i) {
    wrapper::SuperValue item = list.ValueByIndex(i);
    if (!item || !item.IsObject()) continue;
    const std::string id = item.StringByName("id", "");
    if (id.empty()) continue;
    ObjStoragePojoPtr obj = checkGetPojo(id, true);
    obj->ReloadData(item);
    {
      std::unique_lock<std::shared_mutex> lock(obj->lk);
      obj->loadflag = 1;
    }
    ++n;
  }
  if (force) {
    // A forced load sweeps out objects that carry no load mark. Say C is missing from the new
    // list: with no lease it leaves the pool now; with one lease it gets state 0, takes no new
    // sessions and can go in a later forced load once it has been released. A forced load of an
    // empty array returns 0 but sweeps all the same.
    for (const auto& obj : Objects()) {
      bool remove = false;
      {
        std::unique_lock<std::shared_mutex> lock(obj->lk);
        if (obj->loadflag == 0) {
          if (obj->UsageNum == 0) {
            // Set under the object's lock, the one TryLockLocked reads it under. A get that picked
            // this object from an older index is therefore refused and cannot lease a record that
            // is no longer in the pool.
            obj->gone = true;
            remove = true;
          } else {
            obj->State = 0;
          }
          obj->Publish();
        }
        obj->loadflag = 0;
      }
      if (remove) {
        // Only this record: a load meanwhile may have put a new one there.
        std::lock_guard<std::mutex> lock(objMapMu_);
        objectlst_.RemoveIf(obj->Id, obj);
      }
    }
  }
  RebuildIndex();
  return n;
}

// The new vector is filled before the lock is taken, so gets wait for no more than a pointer swap.
// A get already walking the old vector holds its own reference to it. Objects added by a load are
// open to a free choice once this has run.
void ObjStoragePlg::RebuildIndex() {
  auto index = std::make_shared<std::vector<ObjStoragePojoPtr>>(Objects());
  std::lock_guard<std::mutex> lock(indexMu_);
  objIndex_ = std::move(index);
}

std::vector<ObjStoragePojoPtr> ObjStoragePlg::Objects() const {
  std::vector<ObjStoragePojoPtr> out;
  objectlst_.Range([&](const std::string&, const ObjStoragePojoPtr& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

// Without create, an unknown or removed object gives null. With create, a record marked gone is
// replaced by a fresh one, because the old one refuses leases for good. The second Load under the
// mutex finds a replacement that another load stored meanwhile, so both loads work on the same
// record.
ObjStoragePojoPtr ObjStoragePlg::checkGetPojo(const std::string& id, bool create) {
  if (ObjStoragePojoPtr p = objectlst_.Load(id)) {
    bool gone = false;
    {
      std::shared_lock<std::shared_mutex> lock(p->lk);
      gone = p->gone;
    }
    if (!gone || !create) return gone ? nullptr : p;
    std::lock_guard<std::mutex> lock(objMapMu_);
    ObjStoragePojoPtr again = objectlst_.Load(id);
    if (again && again != p) return again;
    auto fresh = std::make_shared<ObjStoragePojo>(id);
    objectlst_.Store(id, fresh);
    return fresh;
  }
  if (!create) return nullptr;
  std::lock_guard<std::mutex> lock(objMapMu_);
  auto fresh = std::make_shared<ObjStoragePojo>(id);
  return objectlst_.LoadOrStore(id, fresh).first;
}

ObjStorageSessionPtr ObjStoragePlg::checkGetSession(const std::string& id) {
  return sesslst_.Load(id);
}

void ObjStoragePlg::RemoveUserPojo(const std::string& id) { objectlst_.Remove(id); }

DebugStepSessionPtr ObjStoragePlg::NewDebugStep() {
  auto step = std::make_shared<DebugStepSession>(
      rt::Sprintf("%s-%d", utils::DateTimeIDString(rt::Time::Now()), ++RequestCounter()));
  tasklst_.Store(step->Id, step);
  return step;
}

void ObjStoragePlg::RemoveDebugStep(const DebugStepSessionPtr& step) {
  if (step) tasklst_.Remove(step->Id);
}

bool ObjStoragePlg::InStartupWindow() const {
  // The window counts from the end of the first configuration; before that
  // (its first load may take a while) it has not begun.
  const int64_t start = startupSteadyNs_.load();
  return start != 0 && SteadyNs() - start < timings_.startup_window.count();
}

// Raises the peak without a lock. A failed exchange reloads the current peak, and the loop ends
// once that is no lower than this thread's count: if one thread has stored 7, another arriving
// with 6 stops at once.
void ObjStoragePlg::RaiseOnline() {
  const int32_t now = onlinecnt_.fetch_add(1) + 1;
  int32_t peak = maxOnline_.load();
  while (now > peak && !maxOnline_.compare_exchange_weak(peak, now)) {
  }
}

// Checks and takes the lease in one go under the object's lock, which keeps UsageNum within
// capacity. Capacity 0 means no limit; with capacity 2 the third session is refused. A refusal
// changes nothing, so ObjectGet2 can offer the same session to the next candidate.
bool ObjStoragePlg::TryLockLocked(ObjStoragePojo& obj, const ObjStorageSessionPtr& sess) {
  if (obj.gone || obj.State != 1 || (obj.Num != 0 && obj.UsageNum >= obj.Num)) return false;
  // A negative capacity never leases (UsageNum >= Num always holds).
  obj.UsageNum++;
  obj.ObjectGetTimes++;
  obj.ObjectGetT = rt::Time::Now();
  obj.Publish();
  obj.SessionMap[sess->SessionId] = sess;
  if (!sess->RequestUser.empty()) obj.RequestUserlst.CheckWrite(sess->RequestUser);
  sess->SetObjectID(obj.Id);
  RaiseOnline();
  sesslst_.Store(sess->SessionId, sess);
  return true;
}

bool ObjStoragePlg::TryLock(ObjStoragePojo& obj, const ObjStorageSessionPtr& sess) {
  std::unique_lock<std::shared_mutex> lock(obj.lk);
  return TryLockLocked(obj, sess);
}

rt::Any ObjStoragePlg::GetValue(int kind, const rt::Args& args) {
  if (kind != 1) return {};
  if (args.empty()) return rt::Any(rt::Error::New("缺少参数"));
  wrapper::SuperValue req = wrapper::SuperValue::FromAny(args[0]);
  if (!req) return rt::Any(rt::Error::New("缺少参数"));
  DebugStepSessionPtr step = args.size() > 1 ? args[1].As<DebugStepSession>() : nullptr;
  const std::string sid = req.StringByName("sessionid", "");
  if (sid.empty()) return rt::Any(rt::Error::New("缺少sessionid参数"));

  const rt::Error dup =
      rt::Error::New(rt::Sprintf("[%s]已经获取了一个对象，SESSIONID是否重复?", sid));
  // The mark closes the gap between the check of sesslst_ and the store in TryLockLocked. Without
  // it, two simultaneous gets with one session id could both pass the check and take two leases.
  // Unmark removes the mark on every return below, including the error returns.
  if (!pending_.LoadOrStore(sid, nullptr).second) return rt::Any(dup);
  struct Unmark {
    internal::ShardedMap<int>& pending;
    const std::string& sid;
    ~Unmark() { pending.Remove(sid); }
  } unmark{pending_, sid};
  if (sesslst_.Contain(sid)) return rt::Any(dup);
  if (InStartupWindow()) return rt::Any(rt::Error::New("首次启动60秒内无法获取对象, 请稍等"));

  auto sess = std::make_shared<ObjStorageSession>(sess_obj_cnt_, sid);
  const std::string wanted = req.StringByName("id", "");
  sess->SetObjectID(wanted);
  sess->StartTime = rt::Time::Now();
  sess->SetLastTime(sess->StartTime);
  sess->RequestData = req.StringByName("requestdata", "");
  sess->Match = req.StringByName("match", "");
  sess->RequestUser = req.StringByName("requestuser", "");

  rt::Error err = wanted.empty() ? ObjectGet2(sess, step) : ObjectGet(sess, step);
  if (err) return rt::Any(err);
  const std::string chosen = sess->ObjectID();
  // The object is leased by now, so a forced load cannot remove it before its data is read. An
  // object without data leaves the request's own "data" as it was.
  if (ObjStoragePojoPtr obj = checkGetPojo(chosen, false)) {
    if (wrapper::SuperValue d = obj->GetObjectData()) req.SetKeyValue("data", d);
  }
  if (wanted.empty()) req.SetKeyString("id", chosen);
  return req.AsAny();
}

// Leases the object the request names. Block time and partial match play no part here; they steer
// the free choice alone.
rt::Error ObjStoragePlg::ObjectGet(const ObjStorageSessionPtr& sess,
                                   const DebugStepSessionPtr& step) {
  if (step) step->SetStep("ObjectGet");
  const std::string id = sess->ObjectID();
  ObjStoragePojoPtr obj = checkGetPojo(id, false);
  if (!obj) return rt::Error::New("获取失败:对象不存在");
  if (step) step->SetStep(rt::Sprintf("trylock：%s", id));
  if (!TryLock(*obj, sess)) return rt::Error::New("获取失败:对象");
  return {};
}

// Picks an object for a request that names none. Objects whose partial-match text contains the
// request's match come first, then those lent longest ago, then the smaller id. With match "vip",
// A ("vip,eu", lent at 200), B (no text, lent at 100) and C ("eu", never lent), C is skipped and A
// is tried before B. Without a match text, the partial texts are ignored.
rt::Error ObjStoragePlg::ObjectGet2(const ObjStorageSessionPtr& sess,
                                    const DebugStepSessionPtr& step) {
  if (step) step->SetStep("ObjectGet2");
  struct Cand {
    ObjStoragePojo* obj;  // kept alive by the index
    bool matchFirst;
    int64_t getT;
  };
  const rt::Time now = rt::Time::Now();
  const std::string& match = sess->Match;
  std::shared_ptr<const std::vector<ObjStoragePojoPtr>> index;
  {
    std::lock_guard<std::mutex> lock(indexMu_);
    index = objIndex_;
  }
  // Candidates from the summaries, without locks; TryLock checks again.
  constexpr auto r = std::memory_order_relaxed;
  const int64_t nowNs = now.UnixNano();
  std::vector<Cand> cands;
  cands.reserve(index->size());
  for (const ObjStoragePojoPtr& p : *index) {
    const auto& sm = p->summary;
    if (!sm.usable.load(r)) continue;
    const int64_t block = sm.blockNs.load(r);
    if (block != 0 && block > nowNs) continue;
    const int64_t num = sm.num.load(r);
    // Capacity 0 passes as unlimited. A negative capacity passes too, at the cost of one attempt
    // that TryLockLocked refuses.
    if (!(num <= 0 || sm.usage.load(r) < num)) continue;
    const bool partial = sm.hasPartial.load(r);
    if (partial && !match.empty()) {
      std::shared_lock<std::shared_mutex> lock(p->lk);
      if (p->MatchPartial.find(match) == std::string::npos) continue;
    }
    cands.push_back({p.get(), !match.empty() && partial, sm.getSecs.load(r)});
  }
  // Usually the first candidate is taken: a heap gives it without sorting all.
  auto after = [](const Cand& a, const Cand& b) {
    // The standard heap puts the greatest element on top, so the comparison is turned round: it is
    // true when a should be tried after b.
    if (a.matchFirst != b.matchFirst) return b.matchFirst;
    if (a.getT != b.getT) return a.getT > b.getT;
    return a.obj->Id > b.obj->Id;
  };
  std::make_heap(cands.begin(), cands.end(), after);
  while (!cands.empty()) {
    std::pop_heap(cands.begin(), cands.end(), after);
    const Cand c = cands.back();
    cands.pop_back();
    if (step) step->SetStep(rt::Sprintf("TryLock:%s", c.obj->Id));
    if (TryLock(*c.obj, sess)) return {};
  }
  return rt::Error::New("没有可用账号");
}

// Kinds other than 1 and 2 do nothing and report no error.
rt::Error ObjStoragePlg::OperaAction(int kind, const rt::Args& args) {
  if (kind != 1 && kind != 2) return {};
  if (args.empty()) return rt::Error::New("非法的参数");
  wrapper::SuperValue req = wrapper::SuperValue::FromAny(args[0]);
  if (!req) return rt::Error::New("非法的参数");
  const std::string sid = req.StringByName("sessionid", "");
  const std::string oid = req.StringByName("id", "");
  if (kind == 1) {
    if (sid.empty()) return rt::Error::New("参数异常:SessionID为空");
    if (oid.empty()) return rt::Error::New("参数异常:对象ID为空");
    PingResult r = ObjectPing(sid, oid);
    if (r.sess) r.sess->SetPingData(req.StringByName("data", ""));
    return r.err;
  }
  if (sid.empty()) return rt::Error::New("sessionid为空");
  if (oid.empty()) return rt::Error::New("期望账号类型为空");
  int64_t block = req.AsInt64("block-secs", -1);
  const std::string reason = req.StringByName("reason", "");
  // A block of -1 leaves the object's block time alone, 0 clears it and a positive value sets it
  // from now. This reason text turns -1 into 60 s, while an explicit 0 or 30 stands.
  if (block == -1 && reason.find("[不可用]") != std::string::npos) block = 60;
  ObjectRelease(sid, oid, reason, block);
  return {};
}

ObjStoragePlg::PingResult ObjStoragePlg::ObjectPing(const std::string& sid,
                                                    const std::string& oid) {
  // Before the first configuration has finished, a ping succeeds without effect, so the caller has
  // to allow for a result with neither session nor error.
  if (startupSteadyNs_.load() == 0) return {};
  ObjStoragePojoPtr obj = checkGetPojo(oid, false);
  if (!obj) return {nullptr, rt::Error::New(rt::Sprintf("对象不存在, %s", oid))};
  const bool window = InStartupWindow();
  std::unique_lock<std::shared_mutex> lock(obj->lk);
  // This comes before the session lookup, so a holder of a disabled object is refused too. Its
  // last ping time then stands still until checkOffline releases the lease.
  if (obj->State != 1) return {nullptr, rt::Error::New(rt::Sprintf("对象不可用, %s", oid))};
  if (auto it = obj->SessionMap.find(sid); it != obj->SessionMap.end()) {
    it->second->SetLastTime(rt::Time::Now());
    return {it->second, {}};
  }
  // The check of sesslst_ stops a session that holds another object from taking this one as well.
  // TryLockLocked is called directly because the object's lock is already held; TryLock would lock
  // it a second time.
  if (window && !sesslst_.Contain(sid)) {
    auto sess = std::make_shared<ObjStorageSession>(sess_obj_cnt_, sid);
    sess->StartTime = rt::Time::Now();
    sess->SetLastTime(sess->StartTime);
    if (TryLockLocked(*obj, sess)) return {sess, {}};
  }
  return {nullptr, rt::Error::New(rt::Sprintf("SESSION已经下线, %s:%s", oid, sid))};
}

// Ends a lease once: a second call no longer finds the session in SessionMap, so it lowers no
// count and ends with a warning. An expiry and a client's own release may therefore arrive in
// either order.
void ObjStoragePlg::ObjectRelease(const std::string& sid, const std::string& oid,
                                  const std::string& reason, int64_t block_secs) {
  ObjStoragePojoPtr obj = checkGetPojo(oid, false);
  if (!obj) {
    LogWarnMessage("未查询到指定对象[%s]信息", oid);
    return;
  }
  bool held = false;
  {
    std::unique_lock<std::shared_mutex> lock(obj->lk);
    auto it = obj->SessionMap.find(sid);
    held = it != obj->SessionMap.end();
    // Only the record of this object's lease: a session identifier that holds
    // another object keeps it.
    ObjStorageSessionPtr curSess = sesslst_.Load(sid);
    if (curSess && ((held && curSess == it->second) || curSess->ObjectID() == oid)) {
      sesslst_.RemoveIf(sid, curSess);
    }
    if (held) {
      const ObjStorageSessionPtr sess = it->second;
      if (!sess->RequestUser.empty()) obj->RequestUserlst.CheckWrite(sess->RequestUser);
      if (block_secs == 0) {
        obj->BlockT = rt::Time();
      } else if (block_secs > 0) {
        obj->BlockT = rt::Time::Now().Add(block_secs * rt::kSecond);
      }
      obj->ReleaseReason = rt::Sprintf("%s:%s", utils::NowString(), reason);
      obj->SessionMap.erase(it);
      // UsageNum and the online count rise and fall with the entries of SessionMap. A count about
      // to drop below zero means they no longer agree, and the code panics instead of lending on
      // wrong numbers.
      if (obj->UsageNum <= 0) rt::Panic(rt::Any(rt::Sprintf("UsageNum:%d", obj->UsageNum - 1)));
      obj->UsageNum--;
      obj->Publish();
      const int32_t online = onlinecnt_.fetch_sub(1) - 1;
      if (online < 0) rt::Panic(rt::Any(rt::Sprintf("online:%d", online)));
    }
  }
  if (held) {
    LogInfoMessage("[%s][%s]释放对象, reason:%s", sid, oid, reason);
  } else {
    LogWarnMessage("释放异常, err: %s不在对象Session列表%s中, reason:%s", sid, oid, reason);
  }
}

// Expired sessions are collected first and released by worker tasks, because ObjectRelease takes
// exclusively the lock that is held shared here. A session exactly at the limit stays; with the
// default timings a silent one goes roughly 60 to 70 s after its last ping. The -1 leaves the
// block time unchanged.
void ObjStoragePlg::checkOffline() {
  const rt::Time now = rt::Time::Now();
  std::vector<std::pair<std::string, std::string>> expired;
  for (const auto& obj : Objects()) {
    std::shared_lock<std::shared_mutex> lock(obj->lk);
    if (obj->UsageNum <= 0) continue;
    for (const auto& [sid, sess] : obj->SessionMap) {
      if (now.Sub(sess->LastTime()) > timings_.ping_limit) expired.emplace_back(sid, obj->Id);
    }
  }
  std::weak_ptr<ObjStoragePlg> weak = Self();
  for (auto& [sid, oid] : expired) {
    (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(PlugId()), [weak, sid, oid] {
      if (auto s = weak.lock()) s->ObjectRelease(sid, oid, "超时未收到PING", -1);
    });
  }
}

void ObjStoragePlg::checkStat() {
  const rt::Time now = rt::Time::Now();
  const int day = now.Day();
  if (day == statDoy_.load()) return;
  const int32_t peak = maxOnline_.load();
  if (peak > 0) LogWarnMessage("%s:max-online:%d", now.Format("2006-01-02"), peak);
  statDoy_.store(day);
  // The new peak starts from the leases held now and not from 0, since sessions carried over
  // midnight count for the new day as well.
  maxOnline_.store(onlinecnt_.load());
}

rt::Error ObjStoragePlg::Close() {
  (void)redisOp_.Close();
  (void)PlgBase::Close();
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(patrolKey_));
  plgnet::InnerHttpPtr http;
  std::shared_ptr<utils::CronSchedule> sch;
  std::shared_ptr<utils::Cron> cron;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex so that an ApplyCron still registering a schedule sees it and stops that
    // schedule itself. The members are copied, not moved, and stopped after the mutex is released.
    closed_ = true;
    http = innerHttp_;
    sch = sch_;
    cron = cron_;
  }
  if (http) http->Release();
  if (sch) sch->Stop();
  if (cron) cron->Stop();
  return {};
}

factory::CreateResult CreateObjStoragePlgFunc(const rt::Args& args) {
  return {std::make_shared<ObjStoragePlg>(IdOfArgs(args)), {}};
}

}  // namespace plgutils
