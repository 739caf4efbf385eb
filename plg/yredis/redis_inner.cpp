/*
 * Holds connection settings and one shared Redis client, and replaces that client on request.
 * ReloadConf and Config only store settings; CheckNewClt, called directly or through CheckInit,
 * turns them into a client, and Clt hands out shared pointers to it. Clients are closed outside
 * mu_, and the busy flag keeps two creations from overlapping. Since mu_ is not recursive, a
 * method must not call another locking one while it holds the lock.
 */
#include "plg/yredis/redis_inner.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "dedure/timeconv.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/panic_handler.h"
#include "rt/fmt.h"
#include "rt/num.h"

namespace yredis {

namespace {

std::string Fill(const std::string& text) { return utils::ReplacePlaceholder(text, "$$", "$$"); }

// A decimal setting; `bad` when it is not a number.
int64_t Decimal(const std::string& text, int64_t bad) {
  auto [v, err] = rt::Atoi(text);
  return err ? bad : v;
}

// The fault catcher matters because the destructor reaches this through Close, and an exception
// leaving a destructor ends the program.
void CloseClient(std::shared_ptr<redisclient::Client> clt) {
  if (clt) utils::PanicHandler([&] { clt->Close(); });
}

}  // namespace

const rt::Error& ErrNoConnection() {
  static const auto* e = new rt::Error(rt::Error::New("尚未创建连接"));
  return *e;
}

const rt::Error& ErrNotConfigured() {
  static const auto* e = new rt::Error(rt::Error::New("服务器尚未进行配置"));
  return *e;
}

RedisInner::~RedisInner() { Close(); }

bool RedisInner::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf || conf.Val() == nullptr) return false;
  std::lock_guard lock(mu_);
  // Options exist from the first usable configuration on, even an empty one; {} then compares
  // equal and answers false.
  if (!opt_) opt_.emplace();
  RedisOpt o = *opt_;
  // An empty address or pool size keeps the stored value, whereas a present but empty user or
  // password clears it. A pool size of "abc" becomes 5.
  if (std::string addr = conf.StringByName("addr", ""); !addr.empty()) o.addr = Fill(addr);
  if (std::string size = conf.StringByName("pool-size", ""); !size.empty()) {
    o.pool_size = Decimal(Fill(size), 5);
  }
  if (conf.Exists("user")) o.user = Fill(conf.StringByName("user", ""));
  if (conf.Exists("pass")) o.pass = Fill(conf.StringByName("pass", ""));
  // Unlike the other settings, an absent time-out goes back to 0, so a reload must repeat a 200 ms
  // time-out to keep it.
  o.read_timeout = redisclient::Millis(Decimal(Fill(conf.StringByName("readtimeout-ms", "0")), 0));
  o.write_timeout =
      redisclient::Millis(Decimal(Fill(conf.StringByName("writetimeout-ms", "0")), 0));
  bool changed = o != *opt_;
  *opt_ = std::move(o);
  return changed;
}

bool RedisInner::Config(const std::string& addr, const std::string& user, const std::string& pass) {
  std::lock_guard lock(mu_);
  if (!opt_) opt_.emplace();
  bool changed = opt_->addr != addr || opt_->user != user || opt_->pass != pass;
  opt_->addr = addr;
  opt_->user = user;
  opt_->pass = pass;
  return changed;
}

void RedisInner::CheckNewClt() {
  int32_t idle = 0;
  if (!busyflag_.compare_exchange_strong(idle, 1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  std::shared_ptr<redisclient::Client> old;
  std::optional<RedisOpt> o;
  {
    std::lock_guard lock(mu_);
    // From here until the new client is stored the holder has none, so concurrent commands may
    // answer ErrNoConnection() for a moment.
    old = std::move(clt_);
    clt_.reset();
    o = opt_;
  }
  // Closed outside mu_, so a slow close does not block readers; callers that copied the pointer
  // still own a valid but closed object.
  CloseClient(std::move(old));
  if (o) {
    redisclient::Options co;
    co.addr = o->addr;
    co.user = o->user;
    co.password = o->pass;
    // Clamped before narrowing to int: -3 becomes 0 and 5000000 becomes 1048576.
    co.pool_size = static_cast<int>(std::clamp<int64_t>(o->pool_size, 0, 1 << 20));
    co.read_timeout = o->read_timeout;
    co.write_timeout = o->write_timeout;
    auto clt = redisclient::Client::New(std::move(co));
    std::lock_guard lock(mu_);
    clt_ = std::move(clt);
  }
  busyflag_.store(0);
}

void RedisInner::CheckInit() {
  {
    std::lock_guard lock(mu_);
    if (clt_ || !opt_ || opt_->addr.empty()) return;
  }
  CheckNewClt();
}

// The result can still be null with an address configured, when another caller holds the busy
// flag.
std::shared_ptr<redisclient::Client> RedisInner::CheckGetClt() {
  CheckInit();
  return Clt();
}

std::shared_ptr<redisclient::Client> RedisInner::Clt() const {
  std::lock_guard lock(mu_);
  return clt_;
}

rt::Error RedisInner::Ping() {
  auto clt = Clt();
  if (!clt) return ErrNoConnection();
  return clt->Ping();
}

void RedisInner::Close() {
  std::shared_ptr<redisclient::Client> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(clt_);
    clt_.reset();
  }
  CloseClient(std::move(old));
}

void RedisInner::RequestDis(const std::string& /*reason*/) { Close(); }

std::shared_ptr<redisclient::PubSub> RedisInner::NewPSubscribe(
    const std::vector<std::string>& patterns) {
  auto clt = Clt();
  if (!clt) return nullptr;
  return clt->PSubscribe(patterns);
}

std::optional<RedisOpt> RedisInner::Options() const {
  std::lock_guard lock(mu_);
  return opt_;
}

std::string RedisInner::RedisAddr() const {
  std::lock_guard lock(mu_);
  return opt_ ? opt_->addr : std::string();
}

namespace {
std::string MaskedConn(const RedisOpt& o) {
  if (!o.pass.empty()) return rt::Sprintf("%s:****@%s", o.user, o.addr);
  return rt::Sprintf("%s@%s", o.user, o.addr);
}
}  // namespace

std::string RedisInner::ConnString() const {
  std::lock_guard lock(mu_);
  return opt_ ? MaskedConn(*opt_) : std::string();
}

std::string RedisInner::StatusString() const {
  std::lock_guard lock(mu_);
  if (!opt_) return "未配置";
  if (opt_->addr.empty()) return "连接信息尚未进行配置";
  if (!clt_) return "尚未创建连接到服务器";
  return MaskedConn(*opt_) + "," + last_err_;
}

std::string RedisInner::LastErr() const {
  std::lock_guard lock(mu_);
  return last_err_;
}

void RedisInner::SetLastErr(const char* what, const std::string& err) {
  std::string text = rt::Sprintf("[%s]%s fail:%s", dedure::NowString(), what, err);
  std::lock_guard lock(mu_);
  last_err_ = std::move(text);
}

bool RedisInner::SetBusyForTest(bool busy) {
  // The exchange succeeds only from the opposite state, so taking a held flag or giving back a
  // free one answers false.
  int32_t expect = busy ? 0 : 1;
  return busyflag_.compare_exchange_strong(expect, busy ? 1 : 0);
}

}  // namespace yredis
