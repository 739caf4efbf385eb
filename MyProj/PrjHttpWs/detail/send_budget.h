// SendBudget: the bound on the bytes waiting to be written on all websocket
// connections of the process together (private to PrjHttpWs).
//
// Each connection is an Account. A frame that cannot be written at once is
// charged to its connection from the moment it is handed over (posted to the
// connection's loop) until it is written or fails: the Charge gives the bytes
// back when it goes. A charge that would pass the bound makes room first: the
// account holding the most bytes is evicted (its bytes stop counting at once
// and it is told to close), then the next, until the charge fits; it fails
// when the charging account itself is the one holding the most, or when the
// bytes alone pass the bound.
//
//   std::optional<SendBudget::Charge> c = SendBudget::Process().Take(conn, frame.size());
//   if (!c) ...  // the frame fails, and its connection goes
//
// Thread safety: every method may be called from any thread. Take holds the
// budget's lock only to choose whom to evict and calls Account::Evict after
// letting it go; charges are released without the lock (atomics), so they
// may go under a connection's own lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace prjhttpws::detail {

class SendBudget {
 public:
  class Account {
   public:
    // True once evicted: its frames from then on fail.
    bool Evicted() const { return bytes_.load(std::memory_order_acquire) == kEvicted; }
    // Bytes charged now (0 once evicted).
    size_t Held() const {
      int64_t b = bytes_.load(std::memory_order_relaxed);
      return b > 0 ? static_cast<size_t>(b) : 0;
    }

   protected:
    Account() = default;
    ~Account() = default;
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // The account was evicted to make room: its bytes no longer count, and
    // it must close its connection (its frames failing as past its own
    // bound). Runs on the charging thread, no lock of the budget held.
    virtual void Evict() = 0;
    // The account's owner kept alive for the call of Evict; null while it is
    // being destroyed (then nothing needs closing).
    virtual std::shared_ptr<Account> Keep() = 0;

   private:
    friend class SendBudget;
    static constexpr int64_t kEvicted = -1;
    std::atomic<int64_t> bytes_{0};  // kEvicted once evicted
    Account* prev_ = nullptr;        // guarded by the budget's mu_
    Account* next_ = nullptr;        // guarded by the budget's mu_
  };

  // Bytes charged to an account; given back when the charge goes. Move-only.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), account_(o.account_), n_(o.n_) {}
    Charge& operator=(Charge&& o) noexcept {
      if (this != &o) {
        Release();
        budget_ = std::exchange(o.budget_, nullptr);
        account_ = o.account_;
        n_ = o.n_;
      }
      return *this;
    }
    ~Charge() { Release(); }

   private:
    friend class SendBudget;
    Charge(SendBudget* b, Account* a, int64_t n) : budget_(b), account_(a), n_(n) {}
    void Release();
    SendBudget* budget_ = nullptr;  // null: nothing charged
    Account* account_ = nullptr;
    int64_t n_ = 0;
  };

  // The process's budget (512 MiB unless set otherwise).
  static SendBudget& Process();
  static constexpr size_t kDefaultLimit = size_t{512} << 20;

  explicit SendBudget(size_t limit) : limit_(static_cast<int64_t>(limit)) {}
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;

  // REQUIRES: an account is registered once and unregistered before it is
  // destroyed (charges may outlive its registration).
  void Register(Account* a);
  void Unregister(Account* a);

  // Charges `n` bytes to `a` within the bound, evicting as above. Nothing
  // when they cannot fit or `a` was evicted: its frame must fail.
  std::optional<Charge> Take(Account& a, size_t n);
  // Charges `n` bytes whatever the bound (a frame already partly written);
  // the next Take makes room. Nothing is charged to an evicted account.
  Charge Force(Account& a, size_t n);

  size_t Used() const {
    int64_t u = used_.load(std::memory_order_relaxed);
    return u > 0 ? static_cast<size_t>(u) : 0;
  }
  size_t Limit() const { return static_cast<size_t>(limit_.load(std::memory_order_relaxed)); }
  // Answers the bound it replaced.
  size_t SetLimit(size_t limit) {
    return static_cast<size_t>(limit_.exchange(static_cast<int64_t>(limit)));
  }

 private:
  bool TryReserve(int64_t n);
  // Adds to the account unless evicted.
  static bool AddTo(Account& a, int64_t n);

  // Never below the bytes the accounts hold: taken before they are added
  // to an account, given back after they leave it.
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> limit_;
  std::mutex mu_;             // guards the account list
  Account* first_ = nullptr;  // guarded by mu_
};

}  // namespace prjhttpws::detail
