// The plug-in host's part in the orderly stop of the server process: the
// stopping state plug-ins consult while they are released, and the order in
// which DeferPlugs releases them.
//
// BeginProcessStop marks the process as stopping and sets the time by which
// what plug-ins hold must be written (StopDeadline). From then on a load of
// any type but "NONE" (or empty) answers ErrProcessStopping(), so list
// loaders and remote commands start nothing new, and a plug-in that holds
// data for a peer writes it while it is released (SQL queues, QuestDB rows,
// posts waiting for their server), giving up at the deadline or once the
// peer is found down, and logs what it dropped.
//
// Stop order: each plug-in type has a stop rank, registered beside its
// creator (SetPlugStopRank; kStopRankUser unless registered): intake first
// (listeners, pollers, list loaders and pure subscribers, so no new work
// comes in), then users (monitors, services), then providers (datasources,
// shared connections and the outputs other plug-ins hand data to), so a
// plug-in is released before the ones it writes through. Within a rank the
// plug-in created last goes first.
//
//   plgbase::SetPlugStopRank("net.http.plgctrl", plgbase::kStopRankIntake);
//   plgbase::BeginProcessStop(30 * rt::kSecond);  plgbase::DeferPlugs();
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "rt/error.h"
#include "rt/time.h"

namespace plgbase {

enum StopRank : int {
  kStopRankIntake = 0,
  kStopRankUser = 1,
  kStopRankProvider = 2,
};

// Registers the stop rank of a plug-in type (the last call for a type holds).
void SetPlugStopRank(const std::string& type, StopRank rank);
// The registered rank, kStopRankUser for a type without one.
StopRank PlugStopRank(const std::string& type);

// A number that grows with every plug-in object the host creates; the
// release order compares them. Never 0.
int64_t NextPlugCreationNumber();

// Marks the process as stopping (once; later calls change nothing) with the
// deadline `bound` from now.
void BeginProcessStop(rt::Duration bound);
bool ProcessStopping();
// The deadline of the stop; time_point::max() while the process is not
// stopping.
std::chrono::steady_clock::time_point StopDeadline();

// "进程正在停止,不再加载插件": what loads answer while the process stops.
const rt::Error& ErrProcessStopping();

// Makes the process not stopping again (tests of one process only).
void EndProcessStopForTest();

}  // namespace plgbase
