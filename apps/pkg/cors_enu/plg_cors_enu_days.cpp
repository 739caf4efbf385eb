// Day records of PlgCorsEnu: made at the first solution of a station and
// day, matched to their cors_enu_msg_m row, replayed from QuestDB, written
// by the periodic writer and forgotten two calendar days after their last
// update.
//
// cors_enu_msg_m: fid (12 random upper-case hexadecimal digits), fbaseid,
// ftime (the day, "2024-05-01 00:00:00"), fe_ave fn_ave fu_ave, fe_rms fn_rms
// fu_rms, fe_95 fn_95 fu_95, fuptime, fcreatetime (local date-time texts).
#include <algorithm>
#include <deque>
#include <utility>

#include "apps/pkg/cors_enu/plg_cors_enu.h"
#include "apps/pkg/cors_tool/fetch.h"
#include "apps/pkg/cors_tool/time_text.h"
#include "dedure/strmap.h"
#include "dedure/timeconv.h"
#include "goutils/db-utils/db_helper.h"
#include "goutils/db-utils/rec_upbuilder.h"
#include "goutils/gohttp/request_workers.h"
#include "goutils/utils/text.h"
#include "rt/fmt.h"

namespace cors_enu {

namespace {

// A text as a QuestDB string literal: single quotes, inner ones doubled.
std::string QuotedLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// The process's day loaders, shared by the ENU monitors (made on first use,
// never destroyed).
std::shared_ptr<gohttp::RequestPool> DayLoadWorkers() {
  static auto* pool = [] {
    gohttp::RequestPool::Options o;
    o.min_workers = 0;
    // Several monitors' loaders (day_loaders each); their loads wait for
    // MySQL and QuestDB.
    o.max_workers = 64;
    o.idle_time = 10 * rt::kSecond;
    return new std::shared_ptr<gohttp::RequestPool>(gohttp::RequestPool::New(o));
  }();
  return *pool;
}

// A record key's station and date: split at its last "_".
std::pair<std::string, std::string> SplitKey(const std::string& key) {
  const size_t cut = key.rfind('_');
  if (cut == std::string::npos) return {key, ""};
  return {key.substr(0, cut), key.substr(cut + 1)};
}

}  // namespace

std::shared_ptr<InfoRec> PlgCorsEnu::FindRecord(const std::string& key) const {
  return enuStaList_.Get(rt::Any(key), rt::Any()).As<InfoRec>();
}

std::shared_ptr<InfoRec> PlgCorsEnu::CheckGetInfo(utils::GSyncMapGroup& map, const std::string& key,
                                                  bool& made) {
  auto [v, loaded] = map.LoadOrStoreFunc2(rt::Any(key), [&] {
    auto rec = std::make_shared<InfoRec>(key, rt::Time::Now());
    rec->stats.SetStart();
    rec->Loading = true;  // before any other thread can see it
    return rt::Any(rec);
  });
  made = !loaded;
  return v.As<InfoRec>();
}

void PlgCorsEnu::ScheduleLoad(DayLoad load) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(loads_mu_);
    loads_.push_back(std::move(load));
    if (loaders_ < std::max(options_.day_loaders, 1)) {
      ++loaders_;
      start = true;
    }
  }
  if (!start) return;
  std::weak_ptr<PlgCorsEnu> weak = Weak();
  // Refused (the pool's queue full): this thread loads instead.
  if (!DayLoadWorkers()->Post([weak] {
        if (auto self = weak.lock()) self->RunLoads();
      })) {
    RunLoads();
  }
}

void PlgCorsEnu::RunLoads() {
  for (;;) {
    DayLoad load;
    {
      std::lock_guard<std::mutex> lock(loads_mu_);
      if (loads_.empty() || closed_.load()) {
        --loaders_;
        return;
      }
      load = std::move(loads_.front());
      loads_.pop_front();
    }
    LoadDay(load);
  }
}

void PlgCorsEnu::LoadDay(const DayLoad& load) {
  InfoRec& rec = *load.rec;
  if (rt::Error err = qryEnu(load.station, load.time, rec, *load.settings)) {
    LogWarnMessage(2, "加载信息出现异常:%s", err.Message());
  }
  bool rows_ok = true;
  for (;;) {
    std::deque<Solution> waited;
    {
      std::lock_guard<std::mutex> lock(rec.mu);
      if (rec.Waiting.empty()) {
        rec.Loading = false;
        return;
      }
      waited.swap(rec.Waiting);
    }
    for (const Solution& sol : waited) Apply(rec, sol, *load.settings, rows_ok);
    WaitedForDay(static_cast<int64_t>(waited.size()));
  }
}

int64_t PlgCorsEnu::DaysLoading() const {
  int64_t n = 0;
  enuStaList_.Range([&](const rt::Any&, const rt::Any& value) {
    if (auto rec = value.As<InfoRec>()) {
      std::lock_guard<std::mutex> lock(rec->mu);
      n += rec->Loading ? 1 : 0;
    }
    return true;
  });
  return n;
}

rt::Error PlgCorsEnu::qryEnu(const std::string& station, const rt::Time& t, InfoRec& rec,
                             const Settings& s) {
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    if (!rec.stats.Started()) rec.stats.SetStart();
  }
  const std::string date = t.Format("2006-01-02");
  (void)ResolveDayRow(station, date + " 00:00:00", rec, s, false);
  return ReplayDay(station, date, t, rec, s);
}

rt::Error PlgCorsEnu::ResolveDayRow(const std::string& station, const std::string& day,
                                    InfoRec& rec, const Settings& s, bool retried) {
  dbutils::DBHelper h = dbutils::NewDBHelperEx(s.datasource);
  auto [row, err] = cors_tool::sqlGetFirstRow(
      h, "SELECT fid FROM cors_enu_msg_m WHERE fbaseid=? AND ftime=?", {station, day});
  (void)h.Close();
  if (err) {
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.LookupFailed = true;
    return err;
  }
  std::string fid = row.StringByName("fid", "");
  const bool insert = fid.empty();
  if (insert) {
    fid = utils::RandHexString(12);
    const std::string now = dedure::NowString();
    dbutils::RecUpdateUpbuilder b;
    b.SetValues("fid", fid, "fbaseid", station, "ftime", day);
    if (retried) {
      // The row comes with what the record gathered while it was missing,
      // so no UPDATE has to follow it (statements of the queue run in no
      // set order).
      std::lock_guard<std::mutex> lock(rec.mu);
      SetStatColumns(b, rec.stats);
    } else {
      b.SetValues("fe_ave", 0, "fn_ave", 0, "fu_ave", 0, "fe_rms", 0, "fn_rms", 0, "fu_rms", 0,
                  "fe_95", 0, "fn_95", 0, "fu_95", 0);
    }
    b.SetValues("fuptime", now, "fcreatetime", now);
    (void)PushSQL(b.BuildInsert(kEnuDayTable));
  }
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.FkeyId = fid;
    rec.LookupFailed = false;
  }
  int64_t loading = -1;
  rec.WheChange.compare_exchange_strong(loading, 0);
  int64_t stored = 0;
  // A row found late takes the record's statistics with the next write.
  if (retried && !insert) rec.WheChange.compare_exchange_strong(stored, 1);
  return {};
}

void PlgCorsEnu::SetStatColumns(dbutils::RecUpdateUpbuilder& b, const EnuStats& st) {
  b.SetValues("fe_ave", st.Ave(0), "fn_ave", st.Ave(1), "fu_ave", st.Ave(2), "fe_rms", st.Rms(0),
              "fn_rms", st.Rms(1), "fu_rms", st.Rms(2), "fe_95", st.P95(0), "fn_95", st.P95(1),
              "fu_95", st.P95(2));
}

rt::Error PlgCorsEnu::ReplayDay(const std::string& station, const std::string& date,
                                const rt::Time& t, InfoRec& rec, const Settings& s) {
  // The day's bounds are the local date's texts, read by QuestDB against its
  // own (UTC) arrival stamps, as the web service reads them too.
  const std::string query = "select pos from " + s.table_name +
                            " where timestamp > to_timestamp('" + date +
                            ":00:00:00', 'yyyy-MM-dd:HH:mm:ss') and timestamp < to_timestamp('" +
                            cors_tool::timeTimeToStringYMDEnd2(t) +
                            "', 'yyyy-MM-dd:HH:mm:ss') and base = " + QuotedLiteral(station);
  const std::string url =
      rt::Sprintf("http://%s/exec?%s", s.questdb_output, "query=" + dedure::QueryEscape(query));
  auto [doc, err] = cors_tool::GetUrlAsJsonEx(url);
  if (err) return err;
  wrapper::SuperValue columns = doc.ValueByName("columns");
  wrapper::SuperValue dataset = doc.ValueByName("dataset");
  if (!columns || !dataset) return rt::Error::New("返回值异常");
  int64_t col = 0;
  const int64_t ncols = columns.Length();
  for (int64_t i = 0; i < ncols; ++i) {
    if (columns.ValueByIndex(i).StringByName("name", "") == "pos") {
      col = i;
      break;
    }
  }
  const int64_t nrows = dataset.Length();
  for (int64_t i = 0; i < nrows; ++i) {
    const std::string text = dataset.ValueByIndex(i).AsStringByIndex(col, "");
    auto [pos, perr] = wrapper::NewSVFromBufCache(text, false);
    if (perr || !pos || !pos.IsObject()) continue;
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.stats.Update(pos.ValueByName("dENU"));
  }
  return {};
}

void PlgCorsEnu::RunWriter(const rt::Time& now) {
  const rt::Time expiry = now.AddDate(0, 0, -2);
  const std::string now_text = cors_tool::timeTimeToString(now.Local());
  std::shared_ptr<const Settings> s = CurrentSettings();
  bool db_down = false;  // one failed lookup is enough for this run
  enuStaList_.Range([&](const rt::Any& key, const rt::Any& value) {
    std::shared_ptr<InfoRec> rec = value.As<InfoRec>();
    if (!rec) return true;
    bool retry = false;
    {
      std::lock_guard<std::mutex> lock(rec->mu);
      // A day still loading is its loader's.
      retry = rec->LookupFailed && rec->stats.Started() && !rec->Loading;
    }
    if (retry && !db_down && rec->WheChange.load() == -1) {
      // The row lookup failed when the record was made (the database was
      // away): resolve it now, and write what the record gathered meanwhile.
      const auto [station, date] = SplitKey(rec->Fid);
      db_down = static_cast<bool>(ResolveDayRow(station, date + " 00:00:00", *rec, *s, true));
    }
    int64_t changed = 1;
    bool remove = false;
    if (rec->WheChange.compare_exchange_strong(changed, 0)) {
      dbutils::RecUpdateUpbuilder b;
      {
        std::lock_guard<std::mutex> lock(rec->mu);
        if (rec->stats.Started()) {
          const auto [station, date] = SplitKey(rec->Fid);
          b.SetValues("fid", rec->FkeyId, "fbaseid", station, "ftime", date + " 00:00:00");
          SetStatColumns(b, rec->stats);
          b.SetValues("fuptime", now_text);
        }
      }
      if (b.Count() > 0) (void)PushSQL(b.BuildUpdate(kEnuDayTable, "fid"));
    }
    {
      std::lock_guard<std::mutex> lock(rec->mu);
      remove = rec->LastReloadT.Before(expiry);
    }
    if (remove) enuStaList_.Remove(key);
    return true;
  });
}

}  // namespace cors_enu
