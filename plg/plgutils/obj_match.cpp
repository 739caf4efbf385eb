/*
 * Parses rule lines into an ordered list and answers lookups by walking it until one rule matches.
 * Text arrives from the file or from the configuration, and both paths end in LoadText, which
 * skips a text equal to the last one. A periodic job posts ReloadFile to the default workers.
 * Three locks split the work: `loadMu_` puts loads in line, `lk_` guards the rules that lookups
 * read, and `mu_` guards the settings, which ReloadConf must store before it loads anything.
 */
#include "plg/plgutils/obj_match.h"

#include <re2/re2.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "dedure/gotask/patrol_task.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/timefn.h"
#include "plg/plgutils/plg_common.h"
#include "plg/plgutils/sv_args.h"
#include "rt/fmt.h"

namespace plgutils {

namespace {

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// Cuts each line at the first separator only: with a blank, `admin-\d+ ops team` gives the match
// text `admin-\d+` and the data `ops team`. File order is kept because the first match wins.
std::vector<ObjMatchItem> ParseRules(const std::string& text, const std::string& sep) {
  std::vector<ObjMatchItem> out;
  RE2::Options opt;
  // A pattern that does not compile is an ordinary case here, a literal rule, so RE2 should not
  // log it.
  opt.set_log_errors(false);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // Without a final newline this steps past the end of the text, which also ends the loop.
    start = end + 1;
    // Files with CRLF line ends would otherwise carry the `\r` into the data, or into the match
    // text when there is no separator.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blank counts: `#1 x` is a rule, `# 1 x` is a comment.
    if (line.empty() || line.substr(0, 2) == "# ") continue;
    ObjMatchItem item;
    // An empty separator would be found at 0 and leave every rule with an empty match text;
    // instead the whole line becomes the match text.
    const size_t at = sep.empty() ? std::string_view::npos : line.find(sep);
    if (at == std::string_view::npos) {
      item.matchVal = std::string(line);
    } else {
      item.matchVal = std::string(line.substr(0, at));
      item.data = std::string(line.substr(at + sep.size()));
    }
    auto re = std::make_shared<RE2>(item.matchVal, opt);
    // Left null otherwise, which makes Matches compare the text literally.
    if (re->ok()) item.regex = std::move(re);
    out.push_back(std::move(item));
  }
  return out;
}

// Searches unanchored and then checks that the match found covers the value: `a+` on "baa" finds
// "aa" at offset 1 and is refused. RE2::FullMatch is no substitute, as it would accept "ab" for
// `a|ab`.
bool Matches(const ObjMatchItem& item, std::string_view value) {
  if (!item.regex) return item.matchVal == value;
  re2::StringPiece m;
  if (!item.regex->Match(value, 0, value.size(), RE2::UNANCHORED, &m, 1)) return false;
  return m.data() == value.data() && m.size() == value.size();
}

}  // namespace

ObjMatchPlg::ObjMatchPlg(std::string id)
    : PlgBase(std::move(id)), msgs_(*this, false), patrolKey_(std::make_shared<HookFlag>()) {}

rt::Error ObjMatchPlg::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  msgs_.MakeList();
  std::string file;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rowSep_ = conf.StringByName("row-sep", " ");
    filename_ = conf.StringByName("file", "");
    // Copied so that ReloadFile is called with `mu_` free; it takes that lock itself.
    file = filename_;
  }
  if (!file.empty()) ReloadFile();
  // Tests for the key, not for content, so an empty "srcText" clears the rules. Coming second, it
  // replaces what the file has just loaded.
  if (conf.Exists("srcText")) LoadText(conf.StringByName("srcText", ""));

  std::weak_ptr<ObjMatchPlg> weak = std::static_pointer_cast<ObjMatchPlg>(shared_from_this());
  const std::string id = PlugId();
  (void)gotask::DefaultPatrolTask().AddTask(
      rt::Any(patrolKey_), interval_, [weak, id](const rt::Any&, const rt::Args&) {
        if (!weak.lock()) return;
        (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(id), [weak] {
          // The job is registered even without a file; ReloadFile then returns at once.
          if (auto s = weak.lock(); s && !s->IsRelease()) s->ReloadFile();
        });
      });
  return {};
}

void ObjMatchPlg::ReloadFile() {
  std::string file;
  {
    std::lock_guard<std::mutex> lock(mu_);
    file = filename_;
  }
  if (file.empty()) return;
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets failbit on `ss` but not badbit on `in`, so it still loads, as an empty text
  // that removes all rules.
  if (in.bad()) return;
  LoadText(ss.str());
}

void ObjMatchPlg::LoadText(const std::string& text) {
  // Held for the whole load, so the comparison with the last text and the later swap cannot
  // interleave with another load.
  std::lock_guard<std::mutex> serial(loadMu_);
  std::string sep;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sep = rowSep_;
  }
  {
    std::shared_lock<std::shared_mutex> lock(lk_);
    // Without `loaded_`, a first text that is empty would equal the initial buffer and never count
    // as parsed.
    if (loaded_ && text == lastFileBuf_) return;
  }
  // Compiling the expressions is the slow part and runs without `lk_`, so lookups go on with the
  // old rules.
  std::vector<ObjMatchItem> rules = ParseRules(text, sep);
  std::unique_lock<std::shared_mutex> lock(lk_);
  // The old rules end up in `rules`, which is declared before the lock and so destroyed after it:
  // they are freed once readers can proceed.
  lst_.swap(rules);
  lastFileBuf_ = text;
  loaded_ = true;
  ++parses_;
}

int64_t ObjMatchPlg::RuleCount() const {
  std::shared_lock<std::shared_mutex> lock(lk_);
  return static_cast<int64_t>(lst_.size());
}

int64_t ObjMatchPlg::ParseCount() const {
  std::shared_lock<std::shared_mutex> lock(lk_);
  return parses_;
}

// Errors come back as values inside the Any, so callers must tell them from data. A missing or
// none argument counts as an empty value; a number such as 7 is matched as the text "7".
rt::Any ObjMatchPlg::GetValue(int kind, const rt::Args& args) {
  if (kind != 0 && kind != 10) return rt::Any(rt::Error::New(rt::Sprintf("非法的itype:%d", kind)));
  std::string value;
  if (!args.empty() && !args[0].IsNone()) {
    value = args[0].IsText() ? args[0].AsText() : rt::Sprintf("%v", args[0]);
  }
  if (value.empty()) return rt::Any(rt::Error::New("非法参数"));
  std::shared_lock<std::shared_mutex> lock(lk_);
  for (const auto& item : lst_) {
    // A matching rule without data also answers "", the same as no match.
    if (Matches(item, value)) return rt::Any(item.data);
  }
  return rt::Any(std::string());
}

rt::Error ObjMatchPlg::Close() {
  (void)PlgBase::Close();
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(patrolKey_));
  return {};
}

rt::Any ObjMatchPlg::DoStatusRequestRequest(const rt::Args& args) {
  wrapper::SuperValue query = NewSVArgs(true, args).sv;
  const int64_t type = query ? query.AsInt64("type", 0) : 0;
  switch (type) {
    case 1: {
      wrapper::SuperValue rows = wrapper::NewSVArrayCache(false);
      // Held while the rules are copied into the answer, so a reload cannot swap the list midway.
      std::shared_lock<std::shared_mutex> lock(lk_);
      for (const auto& item : lst_) {
        wrapper::SuperValue r = rows.AppendObject();
        r.SetKeyString("match", item.matchVal);
        r.SetKeyString("data", item.data);
      }
      return rows.AsAny();
    }
    case 95:
      // Reloads on the caller's thread before counting; if the file cannot be read or has not
      // changed, the count is that of the rules already in place.
      ReloadFile();
      return rt::Any(rt::Sprintf("{\"code\":0,\"cnt\":%d}", RuleCount()));
    case 98:
      return rt::Any(std::make_shared<plgbase::MsgListRef>(msgs_.List()));
    case 99: {
      wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
      st.SetKeyString("now", utils::NowString());
      st.SetKeyInt("object-cnt", RuleCount());
      return st.AsAny();
    }
    default:
      return rt::Any::FromBytes(
          plgbase::StatusLinkPage({{"status?type=99", "status"},
                                   {"status?type=98&n=100&searchval=", "msglist"},
                                   {"status?type=95", "reload"},
                                   {"status?type=1&n=100&searchval=", "lst"}}));
  }
}

factory::CreateResult CreateObjMatchPlgFunc(const rt::Args& args) {
  return {std::make_shared<ObjMatchPlg>(IdOfArgs(args)), {}};
}

}  // namespace plgutils
