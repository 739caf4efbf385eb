// Log records, the writer interface that receives them, and FormatLogRecord,
// which renders a record (or a file-name template) through a %-format.
//
// Verbs of FormatLogRecord: %D date 2024-05-06, %E 20240506, %d 24-05-06,
// %e 20240506, %T 09:03:07 CST, %t 09:03, %L level name, %M message,
// %P record type, %S source, %s the source after its last "/". Any other
// character after "%" is dropped with it; "%%" and a final "%" write nothing.
//
//   std::string line = utils::FormatLogRecord("[%D %T] [%L] %M (%s)\r\n", rec);
//   // [2024-05-06 09:03:07 CST] [INFO] hello (pkg.Run:12)\r\n
//
// Thread safety: a record is read-only once made and may be shared by any
// number of threads; the functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/utils/ilogger.h"
#include "rt/any.h"
#include "rt/object.h"
#include "rt/time.h"

namespace utils {

// One log record. Made by a logging call, then shared read-only by the
// writer thread and every writer it is handed to.
struct LogRecord : public rt::Object {
  LogLevel Level = 0;
  rt::Time Created;     // local wall-clock time at which the record was made
  std::string Source;   // "function:line" of the caller; "" when unknown or raw
  std::string Typestr;  // record type; "" for the untyped operations
  std::string Msg;      // the finished message
  rt::Bytes Buf;        // raw bytes carried along (only LogMsgRaw sets them)

  std::string TypeName() const override { return "*utils.LogRecord"; }
};
using LogRecordPtr = std::shared_ptr<const LogRecord>;

// A log output (console, type files). LogWrite is called on the logger's
// writer thread only, one record at a time, in record order; Close once when
// the logger ends. A writer that is also an rt::Object is described by its
// String() in the logger's overflow notice.
class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  virtual void Close() = 0;
  virtual void LogWrite(const LogRecordPtr& record) = 0;
  // Records the writer took but could not pass on (its own queue refused
  // them); the logger's Status adds them up. Any thread may ask.
  virtual int64_t LostCount() const { return 0; }
  // Waits, until the deadline, for the records it took to be written (or
  // under way: Close finishes those). Called by the logger's Flush, on
  // another thread than LogWrite's, once the records to wait for have been
  // handed over. The default has nothing to wait for.
  virtual void Flush(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
};

// The record rendered through the format (see the verb list above); "" for a
// null record or an empty format. Dates and times are the record's Created
// in its own zone.
std::string FormatLogRecord(std::string_view format, const LogRecord* record);
inline std::string FormatLogRecord(std::string_view format, const LogRecordPtr& record) {
  return FormatLogRecord(format, record.get());
}

// The date and time texts of the verbs, in the time's own zone.
std::string FmtLongDate(const rt::Time& t);    // %D "2024-05-06"
std::string FmtELongDate(const rt::Time& t);   // %E "20240506"
std::string FmtShortDate(const rt::Time& t);   // %d "24-05-06" (year modulo 100)
std::string FmtEShortDate(const rt::Time& t);  // %e "20240506" (the full year)
std::string FmtLongTime(const rt::Time& t);    // %T "09:03:07 CST" (zone abbreviation)
std::string FmtShortTime(const rt::Time& t);   // %t "09:03"

// The qualified name of a function from its compiler signature text
// ("void pkg::S::Run(int) const" gives "pkg::S::Run"); texts it does not
// recognise (lambdas) are kept as they are.
std::string ShortFunctionName(std::string_view signature);

}  // namespace utils
