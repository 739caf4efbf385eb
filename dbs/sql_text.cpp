/*
 * Turns SQL text and the arguments of a task into a statement ready to run. GetSQL builds the text
 * from a request item, while ConfiguredSql and RequestSql wrap a finished text; the var_names set
 * records which "$$" names may read process variables. checkProcessSQL finds the placeholders,
 * looks up their values and hands both to ApplySlots as slots. The lookups read task.args, so
 * checkTaskArgs has to run before checkProcessSQL.
 */
#include "dbs/sql_text.h"

#include <algorithm>
#include <map>
#include <vector>

#include "dbs/dbs_plg.h"
#include "dbs/handle_util.h"
#include "dedure/text.h"
#include "goutils/db-utils/sql_literal.h"
#include "goutils/db-utils/sql_placeholder.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/values.h"
#include "plg/plgdb/res_vars.h"

namespace dbs {

namespace {

// Layouts in the style of Go's reference time: the digits name fields (2006 the year, 01 the
// month, 15 the hour of 24), so they cannot be changed like a sample date.
constexpr std::string_view kDateTimeLayout = "2006-01-02 15:04:05";
constexpr std::string_view kDateLayout = "2006-01-02";

// One placeholder of the text and what stands for it.
struct Slot {
  // Half-open byte range that includes the "$" signs: "$id$" at offset 10 has begin 10 and end 14.
  size_t begin = 0;
  size_t end = 0;
  bool value_rule = false;  // a request value: written by the value rule
  std::string text;
};

// The text with the slots (ordered, apart) filled. Texts that go in as they
// are are placed first; the result is then read as MySQL reads it and each
// request value is written for the place it lands in. A request value whose
// placeholder does not lie wholly in one place stays as written. Request
// values in a text whose version-gated comments end differently by server
// version refuse the fill (dbutils::ErrGatedComment).
dbutils::SqlFill ApplySlots(std::string_view text, const std::vector<Slot>& slots) {
  std::string mid;
  mid.reserve(text.size());
  std::vector<std::pair<size_t, size_t>> at;  // value slots in `mid`
  std::vector<const Slot*> values;
  size_t pos = 0;
  for (const Slot& s : slots) {
    mid.append(text.substr(pos, s.begin - pos));
    if (s.value_rule) {
      // The placeholder itself stays in mid for now, and its new offsets are noted because raw
      // texts before it shift the rest. If "$$date$$" (8 bytes) became a 10-byte date, a later
      // slot moves by 2.
      at.emplace_back(mid.size(), mid.size() + (s.end - s.begin));
      values.push_back(&s);
      mid.append(text.substr(s.begin, s.end - s.begin));
    } else {
      mid.append(s.text);
    }
    pos = s.end;
  }
  mid.append(text.substr(pos));
  if (at.empty()) return {std::move(mid), {}};

  dbutils::SqlFill fill;
  std::string& out = fill.sql;
  out.reserve(mid.size() + mid.size() / 4);
  dbutils::SqlTextReader r(mid);
  size_t k = 0;
  while (!r.AtEnd()) {
    const size_t p = r.Pos();
    while (k < at.size() && at[k].first < p) ++k;
    // A slot is filled when the reader stands exactly at its start and can read to its end in one
    // place. Otherwise the copy below carries the placeholder over unchanged, and the loop above
    // drops the slot once the reader has passed its start.
    if (k < at.size() && at[k].first == p && r.ReadsPlain(at[k].second)) {
      plgdb::WriteValueRule(out, r.Place(), values[k]->text);
      fill.values = true;
      r.SkipPlain(at[k].second);
      ++k;
      continue;
    }
    r.Next();
    out.append(mid.substr(p, r.Pos() - p));
  }
  // Tested on the finished text, with the values in it. On refusal the text is emptied, so the
  // caller gets the error without a statement.
  if (fill.values && !dbutils::GatedCommentsAgree(out)) {
    fill.err = dbutils::ErrGatedComment();
    out.clear();
  }
  return fill;
}

// "$" is not among the accepted characters, so a "repl_" replacement neither adds nor removes a
// placeholder sign, though it can change the name between two signs.
bool ReplToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The "$$" pairs of the text, left to right: (begin, end, name). Names after
// the empty name are reported with `after_end` set.
struct Pair {
  size_t begin;
  size_t end;
  std::string name;
  bool after_end;
};
// In "$$a$$ $$$$ $$b$$" the name a is reported normally and b with after_end set. The search
// resumes behind the closing signs, so these never open the next pair: "$$a$$b$$" yields a alone.
std::vector<Pair> DoubleDollarPairs(std::string_view sql) {
  std::vector<Pair> out;
  bool ended = false;
  size_t from = 0;
  for (;;) {
    const size_t i = sql.find("$$", from);
    if (i == std::string_view::npos) break;
    const size_t j = sql.find("$$", i + 2);
    if (j == std::string_view::npos) break;
    if (j == i + 2) {
      ended = true;
      from = j + 2;
      continue;
    }
    out.push_back({i, j + 2, std::string(sql.substr(i + 2, j - i - 2)), ended});
    from = j + 2;
  }
  return out;
}

std::string TimeText(const rt::Time& t, std::string_view layout) { return t.Format(layout); }

}  // namespace

std::set<std::string, std::less<>> PlaceholderNames(std::string_view sql) {
  std::set<std::string, std::less<>> names;
  for (const Pair& p : DoubleDollarPairs(sql)) {
    if (!p.after_end) names.insert(p.name);
  }
  return names;
}

SqlText ConfiguredSql(std::string sql) {
  SqlText t;
  // The names are collected before the text is moved away in the next statement.
  t.var_names = PlaceholderNames(sql);
  t.sql = std::move(sql);
  return t;
}

// var_names stays empty, which keeps checkProcessSQL from reaching its process variable branch for
// this text.
SqlText RequestSql(std::string sql) {
  SqlText t;
  t.sql = std::move(sql);
  return t;
}

std::string MemberText(const wrapper::SuperValue& v) {
  if (v.IsObject() || v.IsArray()) return v.AsJSONBytesEx(false, false);
  return v.String();
}

void args2JSON(prjhttputils::HttpRec& rec, const wrapper::SuperValue& target) {
  if (!target.IsObject()) return;
  rec.RangeURLParam([&](const std::string& name, const std::string& value) {
    // The part before the first dot must be exactly "args": "args.id=7" sets id to 7, while
    // "argsx.id=7" is ignored.
    const size_t dot = name.find('.');
    if (dot != std::string::npos && name.compare(0, dot, "args") == 0) {
      target.SetKeyValues(name.substr(dot + 1), value);
    }
    return true;
  });
}

void checkTaskArgs(uri_task& task) {
  if (!task.req) return;
  // Args that are already set are kept, but the URL parameters are still merged into them below.
  if (task.args.IsNil() || task.args.Val() == nullptr) {
    const wrapper::SuperValue req = task.req->Req;
    wrapper::SuperValue args = req.ValueByName("args");
    if (!args.IsObject()) args = req;
    // A request without content gets a new object, so that the URL parameters have somewhere to
    // go.
    if (args.IsNil() || args.Val() == nullptr) args = wrapper::NewSVObjectCache(false);
    task.args = args;
  }
  args2JSON(*task.req, task.args);
}

// Args come before vars and both before the built-in names, so a member called "now" wins over the
// clock. The "$$" step differs: built-in names first, then vars, then args. An empty member falls
// through here: args id "" with vars id "5" gives "5".
ArgsValue fn_ArgsValueGet(uri_task& task, std::string_view name) {
  if (task.args.IsObject() && task.args.Exists(name)) {
    std::string v = MemberText(task.args.ValueByName(name));
    if (!v.empty()) return {std::move(v), true};
  }
  if (task.vars.IsObject() && task.vars.Exists(name)) {
    std::string v = MemberText(task.vars.ValueByName(name));
    if (!v.empty()) return {std::move(v), true};
  }
  if (name == "now") return {task.t0.IsZero() ? "" : TimeText(task.t0, kDateTimeLayout), false};
  if (name == "date") return {TimeText(task.t0, kDateLayout), false};
  if (name == "newid") return {dedure::RandKeyString(24), false};
  return {};
}

dbutils::SqlFill checkProcessSQL(const SqlText& sql, uri_task& task) {
  // 1. "repl_" parameters.
  std::string text = sql.sql;
  if (task.req) {
    task.req->RangeURLParam([&](const std::string& name, const std::string& value) {
      if (name.rfind("repl_", 0) != 0) return true;
      // With "repl_tab=t_1" each "tab" becomes "t_1". An empty X fails ReplToken, so ReplaceExact
      // is not called with an empty pattern.
      const std::string from = name.substr(5);
      if (ReplToken(from) && ReplToken(value)) text = ReplaceExact(std::move(text), from, value);
      return true;
    });
  }
  if (text.find('$') == std::string::npos) return {std::move(text), {}};

  std::vector<Slot> slots;
  // 2. "$$name$$".
  std::map<std::string, Slot, std::less<>> filled;
  std::vector<std::pair<size_t, size_t>> taken;
  for (const Pair& p : DoubleDollarPairs(text)) {
    // The first value found is reused for the same name, so two "$$uuid$$" in one text give the
    // same key.
    auto it = filled.find(p.name);
    if (it == filled.end()) {
      // A new name after "$$$$" gets no slot and is not added to taken. Its signs go to the next
      // step, where each adjacent pair counts as an empty name and is left as written.
      if (p.after_end) continue;
      Slot s;
      if (p.name == "now") {
        s.text = TimeText(task.t0, kDateTimeLayout);
      } else if (p.name == "date") {
        s.text = TimeText(task.t0, kDateLayout);
      } else if (p.name == "uuid") {
        s.text = dedure::RandKeyString(24);
      } else if (task.vars.IsObject() && task.vars.Exists(p.name)) {
        s.text = MemberText(task.vars.ValueByName(p.name));
        s.value_rule = true;
      } else if (task.args.IsObject() && task.args.Exists(p.name)) {
        s.text = MemberText(task.args.ValueByName(p.name));
        s.value_rule = true;
      } else if (sql.var_names.count(p.name) > 0) {
        utils::VarLookup v = utils::InvokeFactoryVarFunc(rt::Any(p.name), rt::Any(), {});
        if (v.found) s.text = utils::GetStrValue(v.value, "");
      }
      it = filled.emplace(p.name, std::move(s)).first;
    }
    Slot s = it->second;
    s.begin = p.begin;
    s.end = p.end;
    slots.push_back(std::move(s));
    taken.emplace_back(p.begin, p.end);
  }

  // 3. "$name$": the "$" signs outside the slots above, paired from the start.
  std::vector<size_t> signs;
  size_t t = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    while (t < taken.size() && taken[t].second <= i) ++t;
    if (t < taken.size() && i >= taken[t].first) {
      // One less than the slot's end, since the loop's increment follows.
      i = taken[t].second - 1;
      continue;
    }
    if (text[i] == '$') signs.push_back(i);
  }
  std::map<std::string, Slot, std::less<>> single;
  std::vector<Slot> more;
  // Signs are taken two by two, so "$x$ = $y$" yields x and y, and an odd last sign is left alone.
  // One stray "$" shifts every pair after it.
  for (size_t k = 0; k + 1 < signs.size(); k += 2) {
    const size_t a = signs[k];
    const size_t b = signs[k + 1];
    if (b == a + 1) continue;
    bool spans = false;
    // A pair that encloses a "$$" slot is left as written, because ApplySlots needs slots that do
    // not overlap.
    for (const auto& [tb, te] : taken) {
      if (tb > a && tb < b) {
        spans = true;
        break;
      }
    }
    if (spans) continue;
    const std::string name = text.substr(a + 1, b - a - 1);
    auto it = single.find(name);
    if (it == single.end()) {
      ArgsValue v = fn_ArgsValueGet(task, name);
      Slot s;
      s.text = std::move(v.text);
      s.value_rule = v.from_request;
      it = single.emplace(name, std::move(s)).first;
    }
    Slot s = it->second;
    s.begin = a;
    s.end = b + 1;
    more.push_back(std::move(s));
  }
  if (!more.empty()) {
    slots.insert(slots.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
    // Both lists are in order by themselves but may interleave. ApplySlots copies the text between
    // neighbours and computes s.begin - pos, which would wrap around if a slot came out of order.
    std::sort(slots.begin(), slots.end(),
              [](const Slot& x, const Slot& y) { return x.begin < y.begin; });
  }
  return ApplySlots(text, slots);
}

std::string processRepl(const wrapper::SuperValue& repl, std::string_view text) {
  std::string out(text);
  if (!repl.IsObject()) return out;
  // Each member works on the result of the one before: {"a":"b","b":"c"} applied in that order
  // turns "a" into "c".
  repl.Range([&](const std::string& name, const wrapper::SuperValue& v) {
    if (!name.empty()) out = dedure::ReplaceAll(out, name, MemberText(v));
    return true;
  });
  return out;
}

std::string processRepl2(const wrapper::SuperValue& params, std::string_view text) {
  std::string out(text);
  if (!params.IsObject()) return out;
  params.Range([&](const std::string& name, const wrapper::SuperValue& v) {
    if (name.empty()) return true;
    const std::string value = MemberText(v);
    if (name[0] == '@') {
      out = dedure::ReplaceAll(out, name, value);
    } else {
      // A member id with the text it's turns ":id" into 'it''s', with the surrounding quotes added
      // here.
      out = dedure::ReplaceAll(out, ":" + name, "'" + dbutils::EscapeMySQLStr(value) + "'");
    }
    return true;
  });
  return out;
}

GetSQLResult GetSQL(uri_task& task, const wrapper::SuperValue& item) {
  GetSQLResult r;
  // A missing item gives an empty statement and no error, as does an array below, so callers have
  // to check for empty text.
  if (item.IsNil() || item.Val() == nullptr) return r;
  if (!item.IsObject()) {
    if (item.IsArray()) return r;
    r.sql = RequestSql(item.String());
    return r;
  }
  std::string text = item.StringByName("script", "");
  if (text.empty()) {
    const std::string file = item.StringByName("file", "");
    if (!file.empty()) {
      if (!task.owner) return r;
      auto [sql, err] = task.owner->GetSQL(file, item.StringByName("type", ""));
      if (err) {
        r.err = err;
        return r;
      }
      // Names are taken from the file's own text, before the request's parameters are put in, so
      // names that arrive through those parameters gain no access to process variables. A "script"
      // leaves the set empty.
      r.sql.var_names = PlaceholderNames(sql);
      text = std::move(sql);
    }
  }
  text = processRepl(item.ValueByName("rep_params"), text);
  if (item.Exists("params")) {
    const wrapper::SuperValue params = item.ValueByName("params");
    // Without "param_use_type" the members are replaced by name as plain text; any value other
    // than "replace" selects the "@name" and ":name" form.
    if (item.StringByName("param_use_type", "replace") == "replace") {
      text = processRepl(params, text);
    } else {
      text = processRepl2(params, text);
    }
  }
  // Done last, so that the parameters above can fill "$rep_condi$" first. What remains is removed
  // here and does not reach the "$name$" step as a name.
  r.sql.sql = dedure::ReplaceAll(text, "$rep_condi$", "");
  return r;
}

}  // namespace dbs
