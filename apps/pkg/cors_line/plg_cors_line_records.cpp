// Records of PlgCorsLine: made and loaded at their first message, closed
// segment rows, and the two write passes.
//
// cors_line_m: fid (12 random upper-case hexadecimal digits), fbase, frove,
// fvrsid, ftime (the day; looked up as its midnight), fdata (the day data as
// indented JSON), fuptime, fcreatetime.
// Segment tables SMakeHashID("table-name", baseline key, 2, "table-num"):
// fid (the baseline key for the current row, 12 random hexadecimal digits
// for a closed one), fmasterid (fid of the day row), fstatime, fendtime,
// fdata (the segment data), fuptime, fcreatetime.
#include <vector>

#include "apps/pkg/cors_line/line_times.h"
#include "apps/pkg/cors_line/plg_cors_line.h"
#include "apps/pkg/cors_tool/fetch.h"
#include "apps/pkg/cors_tool/text_funcs.h"
#include "apps/pkg/cors_tool/time_text.h"
#include "goutils/db-utils/db_helper.h"
#include "goutils/db-utils/rec_upbuilder.h"
#include "goutils/utils/text.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace cors_line {

namespace {

// A stored fdata as an object; anything else raises the fault of a JSON text
// that cannot be used where an object is required.
wrapper::SuperValue StoredObject(const std::string& text) {
  wrapper::SuperValue v = wrapper::NewSVObjectFromString(text);
  if (!v.IsObject()) rt::Panic(rt::Sprintf("解析%s异常:%s", text, "不是JSON对象"));
  return v;
}

// The day of a day key: its last "_"-separated part.
std::string KeyDay(const std::string& key) {
  const size_t cut = key.rfind('_');
  return cut == std::string::npos ? key : key.substr(cut + 1);
}

}  // namespace

std::shared_ptr<InfoRec> PlgCorsLine::FindDay(const std::string& key) const {
  return lineStaList_.Get(rt::Any(key), rt::Any()).As<InfoRec>();
}

std::shared_ptr<InfoRec> PlgCorsLine::FindLine(const std::string& key) const {
  return lineList_.Get(rt::Any(key), rt::Any()).As<InfoRec>();
}

std::string PlgCorsLine::LineTable(const Settings& s, std::string_view line_key) {
  return cors_tool::SMakeHashID(s.table_name, line_key, 2, s.table_num);
}

std::shared_ptr<InfoRec> PlgCorsLine::CheckGetInfo(utils::GSyncMapGroup& map,
                                                   const std::string& key, const Loader& loader,
                                                   std::unique_lock<std::mutex>& lock) {
  for (;;) {
    rt::Any v = map.LoadOrStoreFunc(rt::Any(key), [&] {
      auto rec = std::make_shared<InfoRec>(key);
      loader(*rec);
      return rt::Any(rec);
    });
    std::shared_ptr<InfoRec> rec = v.As<InfoRec>();
    if (!rec) rt::Panic("InfoRec expected");
    lock = std::unique_lock<std::mutex>(rec->mu);
    // A record dropped meanwhile has left the map already: look again.
    if (!rec->Dropped) return rec;
    lock.unlock();
  }
}

void PlgCorsLine::DropLocked(utils::GSyncMapGroup& map, InfoRec& rec) {
  rec.Dropped = true;
  map.Remove(rt::Any(rec.Fid));
}

void PlgCorsLine::MarkFailed(InfoRec& rec, const rt::Error& err) {
  if (!err) return;
  std::lock_guard<std::mutex> lock(rec.mu);
  rec.LookupFailed = true;
}

rt::Error PlgCorsLine::qryLineSta(InfoRec& rec, const Msg& m, const Settings& s, bool merge) {
  // The record is not shared yet; the lock only keeps the rule.
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.FVrsId = m.vrs;
    rec.Base = m.base;
    rec.Rove = m.rove;
  }
  dbutils::DBHelper h = dbutils::NewDBHelperEx(s.datasource);
  auto [row, err] = cors_tool::sqlGetFirstRow(
      h,
      "SELECT fid, fdata FROM cors_line_m WHERE fbase=? AND frove=? AND fvrsid=? AND ftime=? "
      "LIMIT 1",
      {m.base, m.rove, m.vrs, m.day + " 00:00:00"});
  (void)h.Close();
  if (err) return err;
  std::string fid = row.StringByName("fid", "");
  int64_t flag = 2;
  wrapper::SuperValue data;
  if (!fid.empty()) {
    data = StoredObject(row.StringByName("fdata", ""));
  } else {
    fid = utils::RandHexString(12);
    flag = 1;
    const std::string now = MsgTimeText(m.now);
    std::string fdata = "{}";
    if (merge) {
      // A row made late comes with what the record gathered meanwhile, so
      // no UPDATE has to follow it (queued statements run in no set order).
      std::lock_guard<std::mutex> lock(rec.mu);
      if (rec.Data && rec.Data.Length() > 0) fdata = rec.Data.String();
    }
    dbutils::RecUpdateUpbuilder b;
    b.SetValues("fid", fid, "fbase", m.base, "frove", m.rove, "fvrsid", m.vrs, "ftime", m.day,
                "fdata", fdata, "fuptime", now, "fcreatetime", now);
    if (rt::Error perr = PushSQL(b.BuildInsert(kLineDayTable))) return perr;
  }
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.FkeyId = fid;
    rec.Flag = flag;
    rec.LookupFailed = false;
    if (data && merge && rec.Data && rec.Data.Length() > 0) {
      AddDayCounters(rec.Data, data);
    } else if (data) {
      rec.Data = data;
    }
  }
  int64_t loading = -1;
  rec.WheChange.compare_exchange_strong(loading, 0);
  int64_t stored = 0;
  // A row found late takes the merged data with the pass's write.
  if (merge && flag == 2) rec.WheChange.compare_exchange_strong(stored, 1);
  if (flag == 1) {
    // A new day row (a new day, or the first message ever): the baseline's
    // segment is written as it ends and loaded again from its table.
    if (auto seg = FindLine(m.line_key)) {
      std::string sql;
      {
        std::lock_guard<std::mutex> lock(seg->mu);
        if (!seg->Dropped) {
          if (!seg->LastReloadT.IsZero()) sql = initialDataUpdata(*seg, s);
          DropLocked(lineList_, *seg);
        }
      }
      (void)PushSQL(std::move(sql));
    }
  }
  return {};
}

rt::Error PlgCorsLine::qryLine(InfoRec& rec, const std::string& fkey_id, const std::string& vrs_id,
                               const Settings& s) {
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.FkeyId = fkey_id;
    rec.FVrsId = vrs_id;
  }
  const std::string table = LineTable(s, rec.Fid);
  dbutils::DBHelper h = dbutils::NewDBHelperEx(s.datasource);
  auto [row, err] = cors_tool::sqlGetFirstRow(
      h, "SELECT fid, fmasterid, fdata FROM " + table + " WHERE fid=? LIMIT 1", {rec.Fid});
  (void)h.Close();
  if (err) return err;
  const std::string fid = row.StringByName("fid", "");
  if (!fid.empty()) {
    // The stored segment closes (when it lasted) under its own day row.
    wrapper::SuperValue stored = StoredObject(row.StringByName("fdata", ""));
    judgeLineChange(fid, row.StringByName("fmasterid", ""), stored, s);
  } else {
    const std::string now = MsgTimeText(Now());
    dbutils::RecUpdateUpbuilder b;
    b.SetValues("fid", rec.Fid, "fmasterid", fkey_id, "fstatime", now, "fendtime", now, "fdata",
                "{}", "fuptime", now, "fcreatetime", now);
    if (rt::Error perr = PushSQL(b.BuildInsert(table))) return perr;
  }
  int64_t loading = -1;
  rec.WheChange.compare_exchange_strong(loading, 0);
  return {};
}

void PlgCorsLine::judgeLineChange(const std::string& line_key, const std::string& fkey_id,
                                  const wrapper::SuperValue& data, const Settings& s) {
  const rt::Time st = ReadDataTime(data.StringByName("statime", ""));
  const rt::Time et = ReadDataTime(data.StringByName("endtime", ""));
  if (st.IsZero() || et.IsZero() || st.UnixSec() == et.UnixSec()) return;
  const std::string now = MsgTimeText(Now());
  dbutils::RecUpdateUpbuilder b;
  b.SetValues("fid", utils::RandHexString(12), "fmasterid", fkey_id, "fstatime", MsgTimeText(st),
              "fendtime", MsgTimeText(et), "fdata", data.String(), "fuptime", now, "fcreatetime",
              now);
  (void)PushSQL(b.BuildInsert(LineTable(s, line_key)));
}

std::string PlgCorsLine::initialDataUpdata(const InfoRec& rec, const Settings& s) {
  const rt::Time st = ReadDataTime(rec.Data.StringByName("statime", ""));
  const rt::Time et = ReadDataTime(rec.Data.StringByName("endtime", ""));
  if (st.IsZero() || et.IsZero()) return {};
  dbutils::RecUpdateUpbuilder b;
  b.SetValues("fid", rec.Fid, "fmasterid", rec.FkeyId, "fstatime", MsgTimeText(st), "fendtime",
              MsgTimeText(et), "fdata", rec.Data.String(), "fuptime", MsgTimeText(Now()));
  return b.BuildUpdate(LineTable(s, rec.Fid), "fid");
}

int64_t PlgCorsLine::RunPass(utils::GSyncMapGroup& map, const UpdateFunc& update) {
  int64_t queued = 0;
  std::shared_ptr<const Settings> s = CurrentSettings();
  const rt::Time now = Now();
  const rt::Time expiry = now.AddDate(0, 0, -2);
  const std::string now_text = MsgTimeText(now);
  map.Range([&](const rt::Any&, const rt::Any& value) {
    std::shared_ptr<InfoRec> rec = value.As<InfoRec>();
    if (!rec) return true;
    // Taken before the copy: a message applied meanwhile leaves 1 behind
    // for the next pass.
    int64_t changed = 1;
    const bool take = rec->WheChange.compare_exchange_strong(changed, 0);
    std::string sql;
    {
      std::lock_guard<std::mutex> lock(rec->mu);
      if (rec->Dropped) return true;
      if (take) sql = update(*rec, *s, now_text);
      if (!rec->LastReloadT.IsZero() && rec->LastReloadT.Before(expiry)) DropLocked(map, *rec);
    }
    // A refused statement is not retried: the record is written after its
    // next change.
    if (!sql.empty() && !PushSQL(std::move(sql))) ++queued;
    return true;
  });
  return queued;
}

void PlgCorsLine::RetryDayLookups(const Settings& s) {
  std::vector<std::shared_ptr<InfoRec>> failed;
  lineStaList_.Range([&](const rt::Any&, const rt::Any& value) {
    std::shared_ptr<InfoRec> rec = value.As<InfoRec>();
    if (!rec || rec->WheChange.load() != -1) return true;
    std::lock_guard<std::mutex> lock(rec->mu);
    if (rec->LookupFailed && !rec->Dropped) failed.push_back(rec);
    return true;
  });
  for (const std::shared_ptr<InfoRec>& rec : failed) {
    Msg m;
    {
      std::lock_guard<std::mutex> lock(rec->mu);
      m.vrs = rec->FVrsId;
      m.base = rec->Base;
      m.rove = rec->Rove;
      m.day = KeyDay(rec->Fid);
      m.day_key = rec->Fid;
      m.line_key = rec->Fid.substr(0, rec->Fid.rfind('_'));
      m.now = Now();
    }
    // The database is still away: the others wait for the next pass.
    if (qryLineSta(*rec, m, s, true)) return;
    std::string fkey_id;
    {
      std::lock_guard<std::mutex> lock(rec->mu);
      fkey_id = rec->FkeyId;
    }
    if (auto seg = FindLine(m.line_key)) {
      std::lock_guard<std::mutex> lock(seg->mu);
      if (!seg->Dropped && seg->FkeyId != fkey_id) DropLocked(lineList_, *seg);
    }
  }
}

int64_t PlgCorsLine::RunStaPass() {
  RetryDayLookups(*CurrentSettings());
  return RunPass(lineStaList_, [](const InfoRec& rec, const Settings&, const std::string& now) {
    dbutils::RecUpdateUpbuilder b;
    b.SetValues("fid", rec.FkeyId, "fbase", rec.Base, "frove", rec.Rove, "fvrsid", rec.FVrsId,
                "ftime", KeyDay(rec.Fid), "fdata", rec.Data.String(), "fuptime", now);
    return b.BuildUpdate(kLineDayTable, "fid");
  });
}

int64_t PlgCorsLine::RunLinePass() {
  // A segment whose lookup failed is made and loaded again by its next
  // message.
  lineList_.Range([&](const rt::Any&, const rt::Any& value) {
    std::shared_ptr<InfoRec> rec = value.As<InfoRec>();
    if (!rec || rec->WheChange.load() != -1) return true;
    std::lock_guard<std::mutex> lock(rec->mu);
    if (rec->LookupFailed && !rec->Dropped) DropLocked(lineList_, *rec);
    return true;
  });
  return RunPass(lineList_, [this](const InfoRec& rec, const Settings& s, const std::string&) {
    return initialDataUpdata(rec, s);
  });
}

}  // namespace cors_line
