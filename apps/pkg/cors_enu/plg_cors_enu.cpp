// The message path of PlgCorsEnu: solutions to QuestDB rows and day records.
#include "apps/pkg/cors_enu/plg_cors_enu.h"

#include "apps/pkg/cors_tool/station_name.h"
#include "apps/pkg/cors_tool/time_text.h"
#include "goutils/gis/geodesy.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace cors_enu {

namespace {

// "refx" / "xest" of exactly three ECEF numbers as "refxblh" / "xestblh":
// latitude, longitude and height, each a text with four decimals.
void AddBlh(const wrapper::SuperValue& pos, std::string_view from, std::string_view to) {
  wrapper::SuperValue xyz = pos.ValueByName(from);
  if (!xyz || xyz.Length() != 3) return;
  gis::Geodetic g = gis::EcefXyz2PosiLatLngH(xyz.AsFloat64ByIndex(0, 0), xyz.AsFloat64ByIndex(1, 0),
                                             xyz.AsFloat64ByIndex(2, 0));
  wrapper::SuperValue blh = wrapper::NewSVArrayCache(false);
  for (double v : {g.lat, g.lng, g.height}) blh.ArrayAppendValue(rt::Sprintf("%.4f", v));
  pos.SetKeyValue(to, blh);
}

std::string TextOf(const wrapper::SuperValue& v) { return v ? v.String() : std::string(); }

}  // namespace

bool PlgCorsEnu::OnSubscription(const std::string&, const std::string&, const rt::Args& args) {
  if (args.size() < 2 || !args[0].IsInteger()) return false;
  // An integer argument may be signed or unsigned, so it is read with the accessor of its own
  // kind; any code but 0 is a client event.
  const bool message = args[0].IsSigned() ? args[0].AsInt() == 0 : args[0].AsUint() == 0;
  if (!message) return true;  // client events
  if (args[1].kind() == rt::Kind::kBytes) {
    inputData(args[1].AsBytes());
  } else if (args[1].IsText()) {
    inputData(args[1].AsText());
  }
  return true;
}

bool PlgCorsEnu::inputData(std::string_view payload) {
  if (closed_.load()) return true;
  times_->SetStart();
  // The guard closes the timing on every return below, the early ones included.
  auto end = rt::MakeScopeGuard([this] { times_->SetEnd(); });
  auto [doc, perr] = wrapper::NewSVFromBufCache(payload, false);
  if (perr || !doc) return true;
  wrapper::SuperValue list = doc.ValueByName("list");
  if (!list) return true;
  // One snapshot serves the whole message, so a configuration change midway cannot mix two
  // settings within it.
  std::shared_ptr<const Settings> s = CurrentSettings();
  {
    // The lock must end with this block: WriteRow takes the same non-recursive mutex again for
    // each row.
    std::lock_guard<std::mutex> lock(sender_mu_);
    if (!sender_) {
      if (rt::Error err = ConnectSenderLocked(s->questdb_input)) {
        // Every message tries again; only the outage's first failure is
        // worth a message.
        if (SenderDownLocked(err)) LogInfoMessage(1, "questDb连接异常: %s", err.Message());
        // The message ends here, before any day record is touched; its solutions only add to the
        // count of dropped rows.
        dropped_rows_ += RowsOf(list);
        return true;
      }
    }
  }
  bool rows_ok = true;
  const int64_t n = list.Length();
  for (int64_t i = 0; i < n; ++i) HandleElement(list.ValueByIndex(i), s, rows_ok);
  return true;
}

void PlgCorsEnu::HandleElement(const wrapper::SuperValue& e,
                               const std::shared_ptr<const Settings>& s, bool& rows_ok) {
  if (e.StringByName("type", "") != "ppp_status") return;
  cors_tool::StationName station = cors_tool::ReadStationName(e, "base");
  if (!station.fault.empty()) {
    if (refusedNames_.Refuse()) LogWarnMessage(2, "%s", cors_tool::RefusedNameWarning(station));
    return;
  }
  if (station.name.empty()) return;
  if (int64_t n = refusedNames_.Accept()) LogInfoMessage(2, "%s", cors_tool::RefusedNamesEnd(n));
  const std::string& base = station.name;
  // The day comes from the solution's own time, not its arrival, so a late solution still goes to
  // the record of its day.
  const rt::Time t = cors_tool::timeStringToTime(e.StringByName("time", ""));
  const std::string key = rt::Sprintf("%s_%s", base, t.Format("2006-01-02"));
  // Read before the record's lock is taken, so conversion and rating do not hold it. The result
  // owns its texts and can wait in the queue after the message is gone.
  Solution sol = ReadSolution(e, *s, base);
  bool made = false;
  std::shared_ptr<InfoRec> rec = CheckGetInfo(enuStaList_, key, made);
  bool later = false;
  {
    std::lock_guard<std::mutex> lock(rec->mu);
    if (rec->Loading) {
      // Applied once the day is loaded (LoadDay), in order; or dropped.
      later = true;
      // Moving from sol is allowed because later is already true, which keeps Apply below from
      // using it. When the limit refuses the solution, it is neither counted nor written.
      if (WaitForDay()) rec->Waiting.push_back(std::move(sol));
    }
  }
  // Scheduled outside the record's lock and after the first solution was queued, so the load finds
  // that solution waiting unless the limit dropped it.
  if (made) ScheduleLoad(DayLoad{rec, base, t, s});
  if (!later) Apply(*rec, sol, *s, rows_ok);
}

Solution PlgCorsEnu::ReadSolution(const wrapper::SuperValue& e, const Settings& s,
                                  std::string base) {
  Solution sol;
  sol.base = std::move(base);
  wrapper::SuperValue pos = e.ValueByName("pos");
  if (pos) {
    // Both additions must precede TextOf(pos) below, or the stored text would lack them.
    AddBlh(pos, "refx", "refxblh");
    AddBlh(pos, "xest", "xestblh");
    sol.has_pos = true;
    sol.denu = EnuStats::ReadDenu(pos.ValueByName("dENU"));
  }
  wrapper::SuperValue summy = e.ValueByName("summy");
  // Without "summy" the rating is the text of an empty object, while the "summy" text itself stays
  // an empty string.
  sol.rating =
      summy ? siteatom_eva(s.rating, summy).String() : wrapper::NewSVObjectCache(false).String();
  sol.pos = TextOf(pos);
  sol.summy = TextOf(summy);
  sol.span = e.StringByName("main_runing-span", "");
  sol.time_text = e.StringByName("time", "");
  sol.sigma = e.AsFloat64("sigma", 0);
  sol.zdd = e.AsFloat64("zdd_vmf1", 0);
  sol.ztd = e.AsFloat64("ztdcor", 0);
  sol.zwd = e.AsFloat64("zwd_vmf1", 0);
  return sol;
}

void PlgCorsEnu::Apply(InfoRec& rec, const Solution& sol, const Settings& s, bool& rows_ok) {
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    if (!rec.stats.Started()) rec.stats.SetStart();
    if (sol.has_pos) {
      // A "pos" without a usable "dENU" adds no sample, yet it still renews LastReloadT and marks
      // the record as changed.
      rec.stats.Update(sol.denu);
      rec.LastReloadT = rt::Time::Now();
    }
  }
  if (sol.has_pos) {
    int64_t stored = 0;
    // Only 0 becomes 1. An unresolved record keeps its -1, so a sample cannot make it look as if
    // its row were known, and a record already at 1 stays there. The switch follows the update, so
    // the sample is in place by then.
    rec.WheChange.compare_exchange_strong(stored, 1);
  }
  // The row is written after the record's lock is released, so a slow send does not block others
  // that need the record.
  WriteRow(sol, s, rows_ok);
}

bool PlgCorsEnu::WaitForDay() {
  bool warn = false;
  {
    std::lock_guard<std::mutex> lock(wait_mu_);
    // Test and increment share one lock, so the limit holds across threads: with a limit of 3, the
    // third solution is accepted and the fourth refused.
    if (static_cast<size_t>(waiting_) < options_.waiting_limit) {
      ++waiting_;
      return true;
    }
    ++wait_dropped_total_;
    warn = wait_dropped_++ == 0;
  }
  // Logged after wait_mu_ is released; the flag carries the decision out of the block.
  if (warn) {
    LogWarnMessage(2, "%d solutions wait for their station's day to load: dropping the newest",
                   options_.waiting_limit);
  }
  return false;
}

void PlgCorsEnu::WaitedForDay(int64_t n) {
  int64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(wait_mu_);
    // n must match the solutions WaitForDay accepted, without the dropped ones, or the count never
    // returns to 0 and the episode stays open.
    waiting_ -= n;
    // Clearing the episode's count lets the next drop warn again; the total since the start is
    // left alone.
    if (waiting_ == 0) dropped = std::exchange(wait_dropped_, 0);
  }
  if (dropped > 0) LogInfoMessage(2, "day loads caught up, %d solutions dropped", dropped);
}

int64_t PlgCorsEnu::WaitingSolutions() const {
  std::lock_guard<std::mutex> lock(wait_mu_);
  return waiting_;
}

int64_t PlgCorsEnu::DroppedWaiting() const {
  std::lock_guard<std::mutex> lock(wait_mu_);
  return wait_dropped_total_;
}

void PlgCorsEnu::WriteRow(const Solution& sol, const Settings& s, bool& rows_ok) {
  std::lock_guard<std::mutex> lock(sender_mu_);
  // After a failed send, the remaining rows of the message are only counted, so one outage does
  // not cause a connection attempt per row.
  if (!rows_ok || !sender_) {
    ++dropped_rows_;
    return;
  }
  sender_->Table(s.table_name)
      .StringColumn("base", sol.base)
      .StringColumn("main_runing", sol.span)
      .StringColumn("pos", sol.pos)
      .StringColumn("summy", sol.summy)
      .Float64Column("sigma", sol.sigma)
      .StringColumn("sat_sys", sol.rating)
      .StringColumn("time", sol.time_text)
      .Float64Column("zdd_vmf1", sol.zdd)
      .Float64Column("ztdcor", sol.ztd)
      .Float64Column("zwd_vmf1", sol.zwd);
  if (rt::Error err = sender_->AtNow()) {
    // A sender still open means only this row failed, so the connection and rows_ok stay as they
    // are and later rows are tried.
    if (!sender_->Closed()) {
      LogInfoMessage(1, "questDb异常: %s", err.Message());  // the row's own fault
      return;
    }
    // A failed send: the rest of this message goes without rows, and the
    // next message connects a new sender.
    ++unsent_rows_;
    if (SenderDownLocked(err)) LogInfoMessage(1, "questDb异常: %s", err.Message());
    sender_.reset();
    rows_ok = false;
    return;
  }
  // An empty buffer after a successful row means a send took place, which is the proof that ends
  // an outage. A row that is merely buffered proves nothing about the connection.
  if (sender_->Buffered() == 0) {
    unsent_rows_ = 0;  // the buffer went out with this row
    SenderUpLocked();
  } else {
    ++unsent_rows_;
  }
}

int64_t PlgCorsEnu::RowsOf(const wrapper::SuperValue& list) {
  int64_t n = 0;
  const int64_t len = list.Length();
  for (int64_t i = 0; i < len; ++i) {
    wrapper::SuperValue e = list.ValueByIndex(i);
    // These tests must stay in step with HandleElement, or the dropped count drifts from the rows
    // a message would have written. Two "ppp_status" elements, one with an empty name, plus one of
    // another type count as 1.
    if (e.StringByName("type", "") == "ppp_status" &&
        !cors_tool::ReadStationName(e, "base").name.empty()) {
      ++n;
    }
  }
  return n;
}

}  // namespace cors_enu
