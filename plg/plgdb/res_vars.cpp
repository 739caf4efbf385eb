/*
 * Turns templates with dollar-delimited names into statement text, either writing the values in or
 * binding them as parameters, and tests request values against check rules. Both ways walk the
 * template with a reader that knows the quoting state and write to a separate output, so an
 * inserted value is not scanned for names. A lookup may be null and then answers nothing. Rules
 * and looked-up values share one conversion to text, so both see a value alike.
 */
#include "plg/plgdb/res_vars.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "dedure/text.h"
#include "goutils/utils/text.h"
#include "goutils/utils/values.h"
#include "rt/time.h"
#include "rt/utf8.h"

namespace plgdb {

namespace {

constexpr std::string_view kNotEmptyRule = "$$NOTEMPTY$$";

// How one name is filled.
struct Fill {
  enum Kind { kKeep, kValueRule, kAsIs } kind = kKeep;
  std::string text;
};

// The reader of a text that is no SQL: everything is code, every character
// plain.
class PlainReader {
 public:
  // Offers the same members as dbutils::SqlTextReader, so that FillWith compiles for either; the
  // constant place is not consulted, because no value rule runs on such a text.
  explicit PlainReader(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ >= text_.size(); }
  size_t Pos() const { return pos_; }
  dbutils::SqlPlace Place() const { return dbutils::SqlPlace::kCode; }
  void Next() { ++pos_; }
  bool ReadsPlain(size_t end) const { return end <= text_.size(); }
  void SkipPlain(size_t end) { pos_ = end; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

template <class Reader>
dbutils::SqlFill FillWith(std::string_view sql, Reader r, const StatementVars& vars) {
  dbutils::SqlFill fill;
  std::string& out = fill.sql;
  out.reserve(sql.size() + sql.size() / 4);
  std::unordered_map<std::string, Fill> seen;
  bool ended = false;

  // Fixed texts and arguments are asked before the cache and the ended flag, so they still fill
  // after an empty pair. In "$x$ $$ $date$ $x$ $a$", with a an argument and x from the lookup, the
  // second x comes from the cache, while date, first met after the pair, stays as written.
  auto decide = [&](const std::string& name) -> Fill {
    if (vars.fixed) {
      if (std::optional<std::string> v = vars.fixed(name)) return {Fill::kAsIs, std::move(*v)};
    }
    if (vars.args) {
      if (std::optional<std::string> v = vars.args(name)) {
        return {vars.value_rule ? Fill::kValueRule : Fill::kAsIs, std::move(*v)};
      }
    }
    // The key is the exact spelling although BuiltinVar ignores case: "$newid$" twice gives one
    // key, but "$NEWID$" draws another.
    if (auto it = seen.find(name); it != seen.end()) return it->second;
    if (ended) return {};
    Fill f;
    ParamVal pv;
    if (vars.lookup) pv = vars.lookup(name);
    if (pv.found) {
      f = {vars.value_rule ? Fill::kValueRule : Fill::kAsIs, ParamText(pv.value)};
    } else if (std::optional<std::string> b = vars.builtins ? BuiltinVar(name) : std::nullopt) {
      f = {Fill::kAsIs, std::move(*b)};
    } else if (vars.unknown_empty) {
      f = {Fill::kAsIs, ""};
    }
    seen.emplace(name, f);
    return f;
  };

  while (!r.AtEnd()) {
    const size_t at = r.Pos();
    if (sql[at] == '$') {
      const size_t close = sql.find('$', at + 1);
      if (close == at + 1) {
        // The empty pair: no new names from here on.
        ended = true;
        // Both dollars are consumed, so the second cannot open a name: in "$$date$" the word date
        // is plain text.
        r.Next();
        r.Next();
        out.append(sql.substr(at, r.Pos() - at));
        continue;
      }
      if (close != std::string_view::npos && r.ReadsPlain(close + 1)) {
        const Fill f = decide(std::string(sql.substr(at + 1, close - at - 1)));
        switch (f.kind) {
          case Fill::kValueRule:
            // The reader still stands on the opening dollar, so Place() is where the value will
            // land; SkipPlain must come later.
            WriteValueRule(out, r.Place(), f.text);
            fill.values = true;
            break;
          case Fill::kAsIs:
            out.append(f.text);
            break;
          case Fill::kKeep:
            out.append(sql.substr(at, close + 1 - at));
            break;
        }
        r.SkipPlain(close + 1);
        continue;
      }
    }
    r.Next();
    out.append(sql.substr(at, r.Pos() - at));
  }
  // Request values (the value rule) are the ones a gated comment could let
  // out; a text that is no SQL has none.
  if (fill.values && !dbutils::GatedCommentsAgree(out)) {
    fill.err = dbutils::ErrGatedComment();
    out.clear();
  }
  return fill;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ParamText(const rt::Any& v) {
  if (v.kind() == rt::Kind::kBool) return v.AsBool() ? "1" : "0";
  return utils::GetStrValue(v, "");
}

// Each call reads the clock or draws a new key; repeats within one statement agree only through
// the cache in FillWith.
std::optional<std::string> BuiltinVar(std::string_view name) {
  if (rt::EqualFold(name, "now")) return rt::Time::Now().Format("2006-01-02 15:04:05");
  if (rt::EqualFold(name, "date")) return rt::Time::Now().Format("2006-01-02");
  if (rt::EqualFold(name, "newid")) return utils::RandKeyString(24);
  if (rt::EqualFold(name, "rand_8_key")) return utils::RandKeyString(8);
  if (rt::EqualFold(name, "randnum_4")) return utils::RandNumStringWithout4(4);
  return std::nullopt;
}

bool IsDecimalNumberList(std::string_view text) {
  if (text.empty() || !IsAsciiDigit(text.back())) return false;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // For the last item comma is npos, and substr cuts the oversized count to the end of the text.
    // "1,2,3" is tested from starts 0, 2 and 4.
    if (!dbutils::IsDecimalNumber(text.substr(start, comma - start))) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

void WriteValueRule(std::string& out, dbutils::SqlPlace place, std::string_view value) {
  // The bare list matters for "id in ($v$)": 1,2,3 must arrive as three items, whereas quoted it
  // would be a single text.
  if (place == dbutils::SqlPlace::kCode && IsDecimalNumberList(value)) {
    out.append(value);
    return;
  }
  dbutils::WriteSqlPlaceholderValue(out, place, value);
}

dbutils::SqlFill FillStatementVars(std::string_view sql, const StatementVars& vars) {
  if (sql.find('$') == std::string_view::npos) return {std::string(sql), {}};
  if (!vars.value_rule) return FillWith(sql, PlainReader(sql), vars);
  return FillWith(sql, dbutils::SqlTextReader(sql), vars);
}

// Copies the texts into a map owned by the returned function, so later reads do not touch args.
// Null stands for no arguments, and BindResStatement then returns the template unchanged.
ArgLookup ArgsLookup(const wrapper::SuperValue& args) {
  if (!args.IsObject() && !args.IsArray()) return nullptr;
  auto values = std::make_shared<std::unordered_map<std::string, std::string>>();
  const bool array = args.IsArray();
  args.Range([&](const std::string& name, const wrapper::SuperValue& child) {
    if (array) {
      const std::string id = child.IsObject() ? child.StringByName("id", "") : std::string();
      if (!id.empty()) values->emplace(id, child.StringByName("val", ""));
    } else if (!name.empty()) {
      values->emplace(name, child.IsObject() ? child.StringByName("val", "") : child.String());
    }
    return true;
  });
  if (values->empty()) return nullptr;
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values->find(std::string(name));
    if (it == values->end()) return std::nullopt;
    return it->second;
  };
}

std::optional<RuleFailure> CheckResRules(const wrapper::SuperValue& rules,
                                         const ParamLookup& lookup) {
  if (!rules.IsObject()) return std::nullopt;
  std::optional<RuleFailure> failure;
  rules.Range([&](const std::string& name, const wrapper::SuperValue& rule) {
    const std::string want = rule.StringByName("value", "");
    ParamVal pv;
    if (lookup) pv = lookup(name);
    bool pass = false;
    // A value that was not found fails even when the rule wants the empty text; one found empty
    // passes that rule.
    if (pv.found) {
      const std::string text = ParamText(pv.value);
      if (want == kNotEmptyRule) {
        pass = !text.empty();
      } else if (text == want) {
        pass = true;
      } else {
        // Reached when the whole text differs: with "12,3" the value 12,3 has already passed, 12
        // and 3 pass here, and 2 fails.
        for (std::string_view item : dedure::SplitN(want, ",", -1)) {
          if (item == text) {
            pass = true;
            break;
          }
        }
      }
    }
    if (pass) return true;
    int64_t code = rule.AsInt64("errcode", 0);
    if (code == 0) code = kErrCodeRequest;
    failure = RuleFailure{code, rule.StringByName("msg", "")};
    return false;
  });
  return failure;
}

// Code goes straight to st.sql, but a quoted text is held back in lit until its closing quote,
// since only then is it known whether CONCAT( must stand before it. Values are pushed as they are
// met, which keeps st.args in step with the question marks.
BoundStatement BindResStatement(std::string_view sql, const ArgLookup& args) {
  using dbutils::SqlPlace;
  BoundStatement st;
  if (!args) {
    st.sql = std::string(sql);
    return st;
  }
  // The text being read, while inside '…' or "…".
  struct Literal {
    size_t start = 0;  // its opening quote
    char quote = '\'';
    std::vector<std::string> parts;  // pieces as written; "" marks a bound value
    std::string piece;
    bool bound = false;
  };
  std::optional<Literal> lit;
  auto close_literal = [&](size_t end) {
    if (!lit->bound) {
      st.sql.append(sql.substr(lit->start, end - lit->start));
    } else {
      // Empty pieces are not stored, because an empty part would be written as a question mark
      // with no value behind it.
      if (!lit->piece.empty()) lit->parts.push_back(std::move(lit->piece));
      std::string concat = "CONCAT(";
      for (size_t i = 0; i < lit->parts.size(); ++i) {
        if (i > 0) concat += ", ";
        if (lit->parts[i].empty()) {
          concat += "?";
        } else {
          concat += lit->quote + lit->parts[i] + lit->quote;
        }
      }
      st.sql += concat + ")";
    }
    lit.reset();
  };

  dbutils::SqlTextReader r(sql);
  while (!r.AtEnd()) {
    const size_t at = r.Pos();
    const SqlPlace place = r.Place();
    const bool bindable = place == SqlPlace::kCode || place == SqlPlace::kSingleQuoted ||
                          place == SqlPlace::kDoubleQuoted;
    if (bindable && sql[at] == '$') {
      const size_t close = sql.find('$', at + 1);
      if (close != std::string_view::npos && close > at + 1 && r.ReadsPlain(close + 1)) {
        // A name without an argument falls through and only its first dollar is copied, so in
        // "$zz$n$" with just n given, the second dollar opens $n$ and binds it.
        if (std::optional<std::string> v = args(sql.substr(at + 1, close - at - 1))) {
          st.args.emplace_back(std::move(*v));
          if (lit) {
            if (!lit->piece.empty()) lit->parts.push_back(std::move(lit->piece));
            lit->piece.clear();
            lit->parts.emplace_back();
            lit->bound = true;
          } else {
            st.sql += "?";
          }
          r.SkipPlain(close + 1);
          continue;
        }
      }
    }
    r.Next();
    const std::string_view unit = sql.substr(at, r.Pos() - at);
    if (lit) {
      if (r.Place() == SqlPlace::kCode) {
        close_literal(r.Pos());
      } else {
        lit->piece.append(unit);
      }
    } else if (place == SqlPlace::kCode &&
               (r.Place() == SqlPlace::kSingleQuoted || r.Place() == SqlPlace::kDoubleQuoted)) {
      lit = Literal{at, sql[at], {}, {}, false};
    } else {
      st.sql.append(unit);
    }
  }
  if (lit) {
    // An unterminated text stays as written, placeholders unbound.
    if (lit->bound) {
      // Bindings made earlier in code are dropped as well: the second call adds neither question
      // marks nor values, so the two still agree.
      return BindResStatement(sql, nullptr);
    }
    st.sql.append(sql.substr(lit->start));
  }
  return st;
}

ParamVal MemberParamVal(const wrapper::SuperValue& obj, const std::string& name) {
  // Absent and empty differ: behind a lookup, an absent member lets FillWith go on to the
  // built-ins, while a present empty one is the value.
  if (!obj.IsObject() || !obj.Exists(name)) return {};
  return {true, obj.VarByName(name)};
}

}  // namespace plgdb
