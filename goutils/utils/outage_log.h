// OutageLog: what the log says about one shared connection's outages: one
// warning when it is lost, one line when it is back (with how long it was
// away and, where the owner knows it, what was dropped meanwhile), however
// many attempts fail in between. Owners (the MQTT and Redis clients, the
// QuestDB sender, a datasource pool) report each failure and success; the
// state is also shown on status pages.
//
//   utils::OutageLog link("mqtt tcp://10.0.0.5:1883");
//   link.Down("Connection refused");  // warns "mqtt ...: connection lost: Connection refused"
//   link.Down("Connection refused");  // nothing
//   link.Up();                        // "mqtt ...: connection back after 4.2s"
//
// Lines go to the process logger (utils::CurrILogger()) at warning and info
// level. Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace utils {

class OutageLog {
 public:
  explicit OutageLog(std::string name);
  OutageLog(const OutageLog&) = delete;
  OutageLog& operator=(const OutageLog&) = delete;

  // The connection failed (or could not be made). The first failure of an
  // outage logs the warning "<name>: connection lost: <why>" ("<name>: not
  // reachable: <why>" when it never worked) and answers true; later ones
  // answer false and log nothing.
  bool Down(std::string_view why);
  // The connection works. At the end of an outage logs "<name>: connection
  // back after <duration>" followed by `extra` (such as ", 12 rows
  // dropped") and answers true; otherwise only records the state.
  bool Up(std::string_view extra = {});

  bool IsDown() const;
  // For status pages: "unknown" before any report, "up", or "down since
  // <local time>: <why>".
  std::string State() const;
  const std::string& Name() const { return name_; }

 private:
  enum class Link : uint8_t { kUnknown, kUp, kDown };

  const std::string name_;
  mutable std::mutex mu_;  // guards the fields below
  Link link_ = Link::kUnknown;
  std::chrono::steady_clock::time_point down_at_;
  std::string down_since_;  // local date-time text of the outage's start
  std::string why_;         // the outage's first failure
};

}  // namespace utils
