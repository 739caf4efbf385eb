// The process-wide log record dispatcher: records (GoLogRecord) taken from a
// pool and published through an exact-channel hub (subpub::Subchannel).
// Nothing in the server publishes through it yet; it exists from first use
// for the whole process.
//
//   golog::GoLog& g = golog::DefaultGoLog();
//   auto rec = g.GetRecord();  ...  g.Disp()->Pub("app", 0, {...});  g.PutRecord(std::move(rec));
//
// Thread safety: every method may be called from any thread; a record
// belongs to the thread holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dedure/free_list.h"
#include "dedure/subpub/subchannel.h"
#include "rt/any.h"
#include "rt/time.h"

namespace golog {

struct GoLogRecord {
  int8_t Level = 0;
  rt::Time CreatedTime;
  std::string Source;
  std::string Typestr;
  rt::Any Msg;
};

class GoLog {
 public:
  GoLog();
  GoLog(const GoLog&) = delete;
  GoLog& operator=(const GoLog&) = delete;

  // The dispatcher; never null.
  const std::shared_ptr<subpub::Subchannel>& Disp() const { return disp_; }

  // An empty record from the pool (a new one when the pool has none).
  std::unique_ptr<GoLogRecord> GetRecord() { return recPool_.Get(); }
  // Empties the record and keeps it for a later GetRecord; null is ignored.
  void PutRecord(std::unique_ptr<GoLogRecord> rec);

 private:
  const std::shared_ptr<subpub::Subchannel> disp_;
  dedure::FreeList<GoLogRecord> recPool_;
};

// The process-wide dispatcher, made on first use and never destroyed.
GoLog& DefaultGoLog();

}  // namespace golog
