#include "goutils/utils/factory_vars.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dedure/factory/factory.h"
#include "dedure/valueconv.h"
#include "rt/fmt.h"

namespace utils {

std::string VarToStr(const rt::Any& name) {
  std::string s = dedure::GetStrValue(name, "");
  if (!s.empty()) return s;
  return rt::Sprintf("%p", name);
}

void RegisterFactoryVar(const rt::Any& name, rt::Any value) {
  factory::RegisterVar(VarToStr(name), std::move(value));
}

void RegisterFactoryVarFunc(const rt::Any& name, FactoryVarFunc fn) {
  if (!fn) {
    factory::RegisterVar(VarToStr(name), rt::Any());
    return;
  }
  factory::RegisterVar(VarToStr(name), std::make_shared<FactoryVarFuncObj>(std::move(fn)));
}

void UnRegisterFactoryVar(const rt::Any& name) { factory::RemoveVar(VarToStr(name)); }

namespace {

// The value of a variable as read: a variable function is called.
rt::Any Evaluate(const rt::Any& v, const rt::Any& sender, const rt::Args& args) {
  if (auto fn = v.As<FactoryVarFuncObj>()) return (*fn)(sender, args);
  return v;
}

// Replaces every occurrence of `from` (non-empty) in `text` by `to`, left to
// right, without rescanning inserted text.
std::string ReplaceEvery(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// A placeholder found by NextPair: its name is [name_begin, name_end) and the
// search for the following pair starts at `next`.
struct MarkerPair {
  size_t name_begin;
  size_t name_end;
  size_t next;
};

// The first pair at or after `from`: the first opening marker and the first
// closing marker after it. None when either is missing (or both markers are
// empty, which would never advance).
std::optional<MarkerPair> NextPair(std::string_view text, std::string_view open,
                                   std::string_view close, size_t from) {
  if (open.empty() && close.empty()) return std::nullopt;
  size_t s = text.find(open, from);
  if (s == std::string_view::npos) return std::nullopt;
  size_t begin = s + open.size();
  size_t e = text.find(close, begin);
  if (e == std::string_view::npos) return std::nullopt;
  return MarkerPair{begin, e, e + close.size()};
}

// Where the search for pair n starts: after the first n pairs; none when the
// text has fewer.
std::optional<size_t> SkipPairs(std::string_view text, std::string_view open,
                                std::string_view close, int n) {
  size_t from = 0;
  for (int i = 0; i < n; ++i) {
    std::optional<MarkerPair> p = NextPair(text, open, close, from);
    if (!p) return std::nullopt;
    from = p->next;
  }
  return from;
}

size_t CountEvery(std::string_view text, std::string_view from) {
  size_t n = 0;
  for (size_t pos = text.find(from); pos != std::string_view::npos;
       pos = text.find(from, pos + from.size())) {
    ++n;
  }
  return n;
}

}  // namespace

VarLookup InvokeFactoryVarFunc(const rt::Any& name, const rt::Any& sender, const rt::Args& args) {
  rt::Any v = factory::GetVar(VarToStr(name));
  if (v.IsNone()) return {};
  return {true, Evaluate(v, sender, args)};
}

void RangeFactoryVarsFuncEx(int sort, const VarFilterFunc& filter, const VarOrderFunc& order,
                            const VarRangeFunc& fn) {
  std::vector<std::pair<std::string, rt::Any>> kept;
  kept.reserve(1024);
  factory::RangeVarListEx([&](const std::string& name, const rt::Any& value) {
    rt::Any v = Evaluate(value, rt::Any(), {});
    if (filter(name, v)) kept.emplace_back(name, std::move(v));
    return false;  // the factory's walk stops on true
  });
  if (sort == 1 && order) {
    // A merge sort stays within bounds whatever the caller's order does.
    std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
      return order(a.first, a.second, b.first, b.second);
    });
  }
  for (const auto& [name, value] : kept) {
    if (!fn(name, value)) return;
  }
}

std::string ReplacePlaceholderFunc(std::string_view text, std::string_view open,
                                   std::string_view close, const PlaceholderLookup& lookup) {
  const size_t max_len = text.size() + kMaxPlaceholderGrowth;
  std::string cur(text);
  std::unordered_map<std::string, int> fills;  // per name, in this call
  int n = 0;        // the pair looked at: pairs before it were left unfilled
  size_t from = 0;  // where the search for pair n starts in `cur`
  for (;;) {
    std::optional<MarkerPair> pair = NextPair(cur, open, close, from);
    if (!pair || pair->name_end == pair->name_begin) return cur;
    std::string name = cur.substr(pair->name_begin, pair->name_end - pair->name_begin);
    int& done = fills[name];
    VarLookup got;
    if (done < kMaxPlaceholderFills) got = lookup(name);
    if (!got.found) {
      ++n;
      from = pair->next;
      continue;
    }
    std::string placeholder = std::string(open) + name + std::string(close);
    std::string value = dedure::GetStrValue(got.value, "");
    if (value.size() > placeholder.size()) {
      // The text grows by count * (value - placeholder) bytes.
      size_t count = CountEvery(cur, placeholder);
      size_t room = max_len - std::min(max_len, cur.size());
      if (count > room / (value.size() - placeholder.size())) {
        done = kMaxPlaceholderFills;  // refused for the rest of the call
        ++n;
        from = pair->next;
        continue;
      }
    }
    ++done;
    cur = ReplaceEvery(cur, placeholder, value);
    // Keep n: look for the n-th pair again in the new text.
    std::optional<size_t> start = SkipPairs(cur, open, close, n);
    if (!start) return cur;
    from = *start;
  }
}

std::string ReplacePlaceholder(std::string_view text, std::string_view open,
                               std::string_view close) {
  return ReplacePlaceholderFunc(text, open, close, [](const std::string& name) {
    return InvokeFactoryVarFunc(name, rt::Any(), {});
  });
}

}  // namespace utils
