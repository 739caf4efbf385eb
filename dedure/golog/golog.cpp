/*
 * Creates the dispatcher's hub and resets records before pooling them, so a reused one carries no
 * old data.
 */
#include "dedure/golog/golog.h"

#include <utility>

namespace golog {

GoLog::GoLog() : disp_(std::make_shared<subpub::Subchannel>()) {}

void GoLog::PutRecord(std::unique_ptr<GoLogRecord> rec) {
  if (!rec) return;
  *rec = GoLogRecord{};
  recPool_.Put(std::move(rec));
}

GoLog& DefaultGoLog() {
  static GoLog* g = new GoLog();
  return *g;
}

}  // namespace golog
