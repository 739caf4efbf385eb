/*
 * Keeps a total and a count per account in atomics, changed by compare-and-swap loops, so charging
 * and releasing normally take no lock. Take reserves in the total first, then adds to the account,
 * and undoes the reservation if the account was evicted in between. When the reservation fails, it
 * locks the list, evicts the largest holder and tries again.
 */
#include "MyProj/PrjHttpWs/detail/send_budget.h"

namespace prjhttpws::detail {

SendBudget& SendBudget::Process() {
  // Never deleted, so connections destroyed during process exit can still unregister.
  static SendBudget* b = new SendBudget(kDefaultLimit);
  return *b;
}

void SendBudget::Register(Account* a) {
  std::lock_guard lock(mu_);
  a->prev_ = nullptr;
  a->next_ = first_;
  if (first_ != nullptr) first_->prev_ = a;
  first_ = a;
}

void SendBudget::Unregister(Account* a) {
  std::lock_guard lock(mu_);
  if (a->prev_ != nullptr) {
    a->prev_->next_ = a->next_;
  } else if (first_ == a) {
    first_ = a->next_;
  }
  if (a->next_ != nullptr) a->next_->prev_ = a->prev_;
  a->prev_ = a->next_ = nullptr;
}

bool SendBudget::TryReserve(int64_t n) {
  int64_t cur = used_.load(std::memory_order_relaxed);
  for (;;) {
    // Subtracting from the limit keeps cur + n from overflowing: with limit 100 and n 30, 70
    // passes and 71 fails.
    if (cur > limit_.load(std::memory_order_relaxed) - n) return false;
    if (used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed)) return true;
  }
}

bool SendBudget::AddTo(Account& a, int64_t n) {
  int64_t b = a.bytes_.load(std::memory_order_relaxed);
  for (;;) {
    if (b == Account::kEvicted) return false;
    if (a.bytes_.compare_exchange_weak(b, b + n, std::memory_order_relaxed)) return true;
  }
}

std::optional<SendBudget::Charge> SendBudget::Take(Account& a, size_t size) {
  const auto n = static_cast<int64_t>(size);
  if (a.Evicted()) return std::nullopt;
  if (n == 0) return Charge();
  if (n > limit_.load(std::memory_order_relaxed)) return std::nullopt;  // can never fit
  for (;;) {
    if (TryReserve(n)) {
      if (AddTo(a, n)) return Charge(this, &a, n);
      used_.fetch_sub(n, std::memory_order_relaxed);  // evicted meanwhile
      return std::nullopt;
    }
    // Outlives the locked block: dropping the last reference may run a destructor that calls
    // Unregister, which takes mu_.
    std::shared_ptr<Account> victim;
    bool self = false;
    {
      std::lock_guard lock(mu_);
      // Room made by another charge's eviction since.
      if (used_.load(std::memory_order_relaxed) <= limit_.load(std::memory_order_relaxed) - n) {
        continue;
      }
      Account* most = nullptr;
      int64_t most_bytes = 0;
      for (Account* p = first_; p != nullptr; p = p->next_) {
        int64_t b = p->bytes_.load(std::memory_order_relaxed);
        // Starting from 0 skips evicted (-1) and empty accounts; on a tie the one registered last
        // wins.
        if (b > most_bytes) {
          most = p;
          most_bytes = b;
        }
      }
      if (most == nullptr) return std::nullopt;  // nothing held that could go
      // The count may have changed since the scan; the swap yields what is held now, so the total
      // drops by exactly that.
      int64_t b = most->bytes_.exchange(Account::kEvicted, std::memory_order_acq_rel);
      if (b > 0) used_.fetch_sub(b, std::memory_order_relaxed);
      victim = most->Keep();
      self = most == &a;
    }
    if (victim) victim->Evict();
    if (self) return std::nullopt;
  }
}

// With 90 used of 100, forcing 30 gives 120; a Take of 10 then needs the total back at 90 or less.
SendBudget::Charge SendBudget::Force(Account& a, size_t size) {
  const auto n = static_cast<int64_t>(size);
  used_.fetch_add(n, std::memory_order_relaxed);
  if (AddTo(a, n)) return Charge(this, &a, n);
  used_.fetch_sub(n, std::memory_order_relaxed);
  return Charge();
}

void SendBudget::Charge::Release() {
  if (budget_ == nullptr) return;
  SendBudget* b = std::exchange(budget_, nullptr);
  // The account is read here, so it must outlive its charges even once unregistered.
  int64_t held = account_->bytes_.load(std::memory_order_relaxed);
  for (;;) {
    // An evicted account's bytes were taken off the total at once.
    if (held == Account::kEvicted) return;
    if (account_->bytes_.compare_exchange_weak(held, held - n_, std::memory_order_relaxed)) break;
  }
  b->used_.fetch_sub(n_, std::memory_order_relaxed);
}

}  // namespace prjhttpws::detail
