// LineSender: a client of the line protocol that time-series databases
// (QuestDB among them) take over TCP. Rows are written into a buffer and
// leave in batches: by themselves once a finished row leaves more than the
// buffer size waiting, else at the next Flush.
//
//   auto [s, err] = ilp::LineSender::Connect("127.0.0.1:9009");
//   s->Table("enu").StringColumn("base", "A001").Float64Column("sigma", 0.01);
//   err = s->AtNow();   // the server stamps the row when it arrives
//   err = s->Flush();
//
// Row text: the table name, a blank, "name=value" columns joined by ",",
// LF; no timestamp, so the server assigns one. Names escape blank, ",", "=",
// "\", CR and LF with a backslash; string values are quoted and escape '"',
// "\", CR and LF likewise; floats are the shortest decimal that reads back
// as the same number ("NaN", "Infinity", "-Infinity").
//
// Failures: a row with a naming fault (no table, an empty name, a column
// before the table) is dropped from the buffer and AtNow answers the fault.
// A failed send closes the sender; so does a Flush that finds the server
// has closed the connection (the server closes it after a line it refuses,
// or when it stops, and never writes on it otherwise). Each send first looks
// whether the server is still there: a closed socket takes a first write
// without an error and loses it. When the failure comes before any byte of
// the buffer was written (the server found gone, the first write refused),
// the buffered rows are kept as they were (TakeUnsent) for the owner to hand
// to its next sender (PutUnsent); otherwise they are dropped.
// Error texts are the socket's: "dial tcp <addr>: Connection refused",
// "write tcp <addr>: Broken pipe", "... i/o timeout".
//
// Thread safety: none; one thread at a time uses a sender (callers hold a
// lock of their own around it).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "rt/time.h"

namespace ilp {

// Sizes and time-outs; the defaults are the production values.
struct SenderOptions {
  // A finished row that leaves more than this buffered sends the buffer.
  size_t buffer_size = 128 * 1024;
  // Bound of the connection set-up (resolving excluded).
  rt::Duration connect_timeout = 5 * rt::kSecond;
  // Bound of one blocked write, so a stalled server cannot hold the caller
  // for ever.
  rt::Duration write_timeout = 30 * rt::kSecond;
};

class LineSender {
 public:
  struct ConnectResult {
    std::unique_ptr<LineSender> sender;
    rt::Error err;
  };

  // Connects to "host:port" ("[::1]:9009" for IPv6), trying each address of
  // the host in turn within the connect time-out. On failure no sender.
  static ConnectResult Connect(std::string_view address, SenderOptions options = {});

  ~LineSender();
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;

  // Starts a row. REQUIRES (else AtNow answers the fault): no row started.
  LineSender& Table(std::string_view name);
  LineSender& StringColumn(std::string_view name, std::string_view value);
  LineSender& Float64Column(std::string_view name, double value);
  // Ends the row without a timestamp. The row's fault (the row is dropped),
  // the send error when the buffer had to go out, or "sender is closed".
  rt::Error AtNow();

  // Sends every buffered row. The send error (the sender is closed then),
  // "sender is closed", or none; nothing buffered and the peer still there
  // is no error.
  rt::Error Flush();
  // Closes the connection; buffered rows are dropped (not those kept for
  // TakeUnsent). May be called again.
  void Close();

  // The rows of the buffer a failed send found unsent (finished rows, each
  // ending in LF), kept across Close; empty when none. Taking them clears
  // them.
  std::string TakeUnsent();
  // Puts rows taken from another sender before those buffered; they leave
  // with the next send. Nothing when closed. REQUIRES: whole rows (what
  // TakeUnsent gave).
  void PutUnsent(std::string rows);

  bool Closed() const { return fd_ < 0; }
  // Whether the server has closed its end (or the socket has an error);
  // false once closed.
  bool PeerGone() const;
  // Bytes of finished rows waiting to be sent.
  size_t Buffered() const { return row_start_; }
  const std::string& Address() const { return address_; }

 private:
  LineSender(int fd, std::string address, SenderOptions options);

  // Marks the row as failed (the first fault is kept).
  void Fail(const char* what);
  // Appends a name with its escapes; false for an empty name.
  bool PutName(std::string_view name);
  // Writes buf_[0, row_start_) and keeps the unfinished rest.
  rt::Error SendBuffered();
  rt::Error SendError(const std::string& why);

  int fd_ = -1;
  const std::string address_;
  const SenderOptions options_;
  std::string buf_;       // finished rows, then the row being written
  size_t row_start_ = 0;  // where the row being written begins
  bool in_row_ = false;   // Table was called for the current row
  bool has_column_ = false;
  const char* row_fault_ = nullptr;
  std::string unsent_;  // rows a failed send found unsent (TakeUnsent)
};

}  // namespace ilp
