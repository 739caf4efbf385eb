/*
 * Parses command-line arguments against a set of declared flags and prints their usage text.
 * Declaring a flag stores its value holder in formal_; Parse then calls ParseOne repeatedly, which
 * takes arguments off the front of args_, sets the holders and records the flags it met in
 * actual_. Flags must be declared before Parse, because an unknown name is an error. The set's
 * error handling decides whether an error returns, exits, panics or is passed over. A process-wide
 * set with a replaceable usage function and a one-off tolerant parse build on this.
 */
#include "goutils/utils/flagset.h"

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "goutils/utils/detail/sys_io.h"
#include "rt/fault.h"
#include "rt/fmt.h"
#include "rt/num.h"
#include "rt/proc.h"

namespace utils {

namespace {

// The text a fresh holder of the flag's kind gives.
std::string ZeroText(const Value* v) {
  // PrintDefaults leaves out a default equal to this text. A null holder passes through both casts
  // as null and gives the empty text, as string holders do.
  if (dynamic_cast<const intValue*>(v) != nullptr) return "0";
  if (dynamic_cast<const boolFlag*>(v) != nullptr) return "false";
  return {};
}

}  // namespace

// Made once and never freed, so the reference stays valid even while static objects are destroyed
// at exit. The two errors below work the same way.
const rt::Error& ErrParse() {
  static const rt::Error* e = new rt::Error(rt::Error::New("parse error"));
  return *e;
}
const rt::Error& ErrRange() {
  static const rt::Error* e = new rt::Error(rt::Error::New("value out of range"));
  return *e;
}
const rt::Error& ErrHelp() {
  static const rt::Error* e = new rt::Error(rt::Error::New("flag: help requested"));
  return *e;
}

rt::Error intValue::Set(const std::string& text) {
  rt::IntResult r = rt::ParseInt(text, 0, 64);
  // The value is stored before the error is looked at, so a failed Set changes the holder too.
  v_ = r.value;
  if (!r.err) return {};
  if (r.err.Tag() == rt::kNumRangeTag) return ErrRange();
  return ErrParse();
}

std::string intValue::String() const { return rt::Itoa(v_); }

// ---- FlagSet -----------------------------------------------------------------

void FlagSet::WriteOutput(const std::string& text) const {
  if (output_ != nullptr) {
    *output_ << text << std::flush;
  } else {
    // Without a stream of its own the set writes straight to descriptor 2, standard error, and not
    // through std::cerr.
    detail::WriteWhole(2, text);
  }
}

std::ostream& FlagSet::Output() const { return output_ != nullptr ? *output_ : std::cerr; }

// A name can be declared once per set; a second declaration prints the message and panics.
void FlagSet::Var(std::shared_ptr<Value> holder, const std::string& name,
                  const std::string& usage) {
  if (formal_.count(name) != 0) {
    std::string msg = name_.empty() ? rt::Sprintf("flag redefined: %s", name)
                                    : rt::Sprintf("%s flag redefined: %s", name_, name);
    WriteOutput(msg + "\n");
    rt::Panic(msg);
  }
  Flag f;
  f.Name = name;
  f.Usage = usage;
  // The holder's text at declaration becomes the default shown in usage, whatever is set later. It
  // must be read before the move below empties the pointer.
  f.DefValue = holder ? holder->String() : std::string();
  f.Value = std::move(holder);
  formal_.emplace(name, std::move(f));
}

// The caller and the set share the returned holder, so the caller sees the parsed value in it
// after Parse.
std::shared_ptr<stringValue> FlagSet::String(const std::string& name, const std::string& def,
                                             const std::string& usage) {
  auto holder = std::make_shared<stringValue>(def);
  Var(holder, name, usage);
  return holder;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);  // std::map: byte order of names
}

void FlagSet::DefaultUsage() const {
  WriteOutput(name_.empty() ? std::string("Usage:\n") : rt::Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  VisitAll([this](const Flag& flag) {
    std::string entry = "  -" + flag.Name;
    UnquotedUsage u = UnquoteUsage(flag);
    if (!u.name.empty()) entry += " " + u.name;
    // "  -x" has 4 characters, so a one-letter flag without a value name keeps its usage on the
    // same line; "  -n int" is longer and moves it to the next.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : u.usage) {
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry += c;
      }
    }
    // An int flag with default 0 shows no default, one with 8080 shows "(default 8080)"; string
    // defaults are quoted.
    if (flag.DefValue != ZeroText(flag.Value.get())) {
      if (dynamic_cast<const stringValue*>(flag.Value.get()) != nullptr) {
        entry += rt::Sprintf(" (default %q)", flag.DefValue);
      } else {
        entry += rt::Sprintf(" (default %v)", flag.DefValue);
      }
    }
    WriteOutput(entry + "\n");
  });
}

void FlagSet::CallUsage() const {
  if (Usage) {
    Usage();
  } else {
    DefaultUsage();
  }
}

// In the tolerant mode neither the message nor the usage is printed, but the error is still
// returned, so that Parse can tell a failed step from the end of the flags.
rt::Error FlagSet::Failf(const std::string& message) {
  rt::Error err = rt::Error::New(message);
  if (errorHandling_ == ContinueOnError || errorHandling_ == ExitOnError ||
      errorHandling_ == PanicOnError) {
    WriteOutput(message + "\n");
    CallUsage();
  }
  return err;
}

// Handles one flag at the front of args_. The answer has three forms that Parse relies on: seen
// for a flag that was set, an error for a failed one, and neither when the flags are over.
FlagSet::Step FlagSet::ParseOne() {
  if (args_.empty()) return {};
  const std::string s = args_.front();
  // A lone "-" or a word without a leading "-" ends the flags and stays in args_ as the first
  // remaining argument.
  if (s.size() < 2 || s[0] != '-') return {};
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return {};
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    // The argument is removed even though it is bad ("---x", "-=v"); left in place, it would keep
    // the tolerant Parse looping on it forever.
    args_.erase(args_.begin());
    return {false, Failf(rt::Sprintf("bad flag syntax: %s", s))};
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Only the first "=" divides: "-o=a=b" gives the name "o" and the value "a=b".
  size_t eq = name.find('=', 1);
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the set declares no flag of this name, so a program may define its own "h"
    // or "help".
    if (name == "help" || name == "h") {
      CallUsage();
      return {false, ErrHelp()};
    }
    return {false, Failf(rt::Sprintf("flag provided but not defined: -%s", name))};
  }
  Flag& flag = it->second;
  auto* bf = dynamic_cast<boolFlag*>(flag.Value.get());
  // A boolean flag never takes the next argument: "-v false" sets v to true and leaves "false" to
  // end the flags, so turning it off needs "-v=false".
  if (bf != nullptr && bf->IsBoolFlag()) {
    if (has_value) {
      if (rt::Error err = bf->Set(value)) {
        return {false,
                Failf(rt::Sprintf("invalid boolean value %q for -%s: %v", value, name, err))};
      }
    } else if (rt::Error err = bf->Set("true")) {
      return {false, Failf(rt::Sprintf("invalid boolean flag %s: %v", name, err))};
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return {false, Failf(rt::Sprintf("flag needs an argument: -%s", name))};
    if (!flag.Value) return {false, Failf(rt::Sprintf("flag -%s has no value holder", name))};
    if (rt::Error err = flag.Value->Set(value)) {
      return {false, Failf(rt::Sprintf("invalid value %q for flag -%s: %v", value, name, err))};
    }
  }
  // The copy shares the holder with formal_, so when a flag is repeated both show the last value.
  actual_[name] = flag;
  return {true, {}};
}

rt::Error FlagSet::Parse(std::vector<std::string> arguments) {
  parsed_ = true;
  args_ = std::move(arguments);
  for (;;) {
    Step step = ParseOne();
    if (step.seen) continue;
    if (!step.err) return {};
    switch (errorHandling_) {
      case ContinueOnError:
        return step.err;
      case ExitOnError:
        // Asking for help is no failure and exits with 0; every other error exits with 2.
        std::exit(step.err == ErrHelp() ? 0 : 2);
      case PanicOnError:
        rt::Panic(step.err);
      default:
        // The loop still ends, because each failed step has removed at least one argument.
        break;  // tolerant: next argument
    }
  }
}

// A name in backquotes wins and loses its quotes: "`file` to read" gives the name "file" and the
// usage "file to read". With no pair of backquotes the name follows from the holder's kind.
UnquotedUsage UnquoteUsage(const Flag& flag) {
  UnquotedUsage out;
  out.usage = flag.Usage;
  size_t first = out.usage.find('`');
  if (first != std::string::npos) {
    size_t second = out.usage.find('`', first + 1);
    if (second != std::string::npos) {
      out.name = out.usage.substr(first + 1, second - first - 1);
      out.usage = out.usage.substr(0, first) + out.name + out.usage.substr(second + 1);
      return out;
    }
  }
  const Value* v = flag.Value.get();
  if (dynamic_cast<const boolFlag*>(v) != nullptr) {
    out.name = "";
  } else if (dynamic_cast<const intValue*>(v) != nullptr) {
    out.name = "int";
  } else if (dynamic_cast<const stringValue*>(v) != nullptr) {
    out.name = "string";
  } else {
    out.name = "value";
  }
  return out;
}

// ---- Process-wide set ----------------------------------------------------------

namespace {

std::string ProgramWord() {
  auto args = rt::ProcessArgs();
  return args.empty() ? std::string() : args.front();
}

struct UsageSlot {
  std::mutex mu;
  std::function<void()> fn;  // guarded by mu; empty means the default
};

UsageSlot& UsageSlotInstance() {
  static UsageSlot* slot = new UsageSlot();
  return *slot;
}

}  // namespace

FlagSet& CommandLine() {
  static FlagSet* set = [] {
    auto* fs = new FlagSet(ProgramWord(), ExitOnError);
    // FlagUsage looks up the current function at each call, so a later SetFlagUsage takes effect
    // here too.
    fs->Usage = [] { FlagUsage(); };
    return fs;
  }();
  return *set;
}

void FlagUsage() {
  std::function<void()> fn;
  {
    UsageSlot& slot = UsageSlotInstance();
    std::lock_guard lock(slot.mu);
    // The function is copied under the lock and called after its release, so it may itself call
    // SetFlagUsage without a deadlock.
    fn = slot.fn;
  }
  if (fn) {
    fn();
    return;
  }
  // PrintDefaults is called directly, since CallUsage would come back here through the set's Usage
  // without end.
  FlagSet& fs = CommandLine();
  fs.WriteOutput(rt::Sprintf("Usage of %s:\n", ProgramWord()));
  fs.PrintDefaults();
}

void SetFlagUsage(std::function<void()> fn) {
  UsageSlot& slot = UsageSlotInstance();
  std::lock_guard lock(slot.mu);
  slot.fn = std::move(fn);
}

// Parses the process's arguments with a throwaway set that skips flags it does not know. Parsing
// still ends at the first non-flag: with x undeclared, "-x 5 -n 3" stops at "5" and n keeps its
// default.
void TryFlagParse(const std::function<void(FlagSet&)>& declare) {
  FlagSet fs("flag-parse", IgnoreOnError);
  if (declare) declare(fs);
  auto args = rt::ProcessArgs();
  // The program word has no leading "-" as a rule and would end the flags at once.
  if (!args.empty()) args.erase(args.begin());
  fs.Parse(std::move(args));
}

}  // namespace utils
