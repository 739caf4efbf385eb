/*
 * Closes a transaction by rollback or commit, with a process-wide test hook that runs only on the
 * commit path.
 */
#include "plg/plgdb/action_trans.h"

#include <memory>
#include <mutex>
#include <utility>

namespace plgdb {

namespace {

using Hook = std::function<void(dbutils::DBConn&)>;

std::mutex& HookMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
// Guarded by HookMu().
std::shared_ptr<const Hook>& HookSlot() {
  static auto* slot = new std::shared_ptr<const Hook>();
  return *slot;
}

// Copies the pointer under the lock and lets the hook run outside it, so a hook may itself set or
// remove the hook.
std::shared_ptr<const Hook> CurrentHook() {
  std::lock_guard<std::mutex> lock(HookMu());
  return HookSlot();
}

}  // namespace

rt::Error EndActionTrans(dbutils::DBConn& conn, bool failed) {
  if (failed) {
    (void)conn.RollBack();
    return {};
  }
  // The error is taken before the rollback, so the answer is the statement's own.
  if (rt::Error last = conn.LastOperaError()) {
    (void)conn.RollBack();
    return last;
  }
  if (const std::shared_ptr<const Hook> hook = CurrentHook()) (*hook)(conn);
  return conn.Commit();
}

void SetBeforeCommitHookForTest(std::function<void(dbutils::DBConn&)> hook) {
  std::shared_ptr<const Hook> next;
  if (hook) next = std::make_shared<const Hook>(std::move(hook));
  std::lock_guard<std::mutex> lock(HookMu());
  HookSlot() = std::move(next);
}

}  // namespace plgdb
