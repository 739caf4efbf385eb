// Command-line flags: FlagSet, a parser of "-name=value" flags, and
// TryFlagParse, the tolerant parse with which each component reads its own
// flags from the whole command line.
//
// There is no central list of flags: each component declares only the flags
// it owns on a fresh set and parses all the process's arguments with it.
// Flags the set does not know are passed over, so every flag is written with
// its value after "=" ("-work-n=128"); the parse ends at the first argument
// that does not begin with "-". "-h" prints the set's usage and parsing goes
// on.
//
//   auto work_n = std::make_shared<utils::intValue>(128);
//   utils::TryFlagParse([&](utils::FlagSet& fs) { fs.Var(work_n, "work-n", "workers"); });
//
// Thread safety: a FlagSet belongs to one thread; TryFlagParse may be called
// from any thread (each call has its own set).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "rt/any.h"
#include "rt/error.h"

namespace utils {

// A flag's value holder.
class Value {
 public:
  virtual ~Value() = default;
  // Sets the value from its text; an error when the text does not fit.
  virtual rt::Error Set(const std::string& text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
};

// A holder that may be given without a value ("-v" meaning "-v=true").
class boolFlag : public Value {
 public:
  virtual bool IsBoolFlag() const = 0;
};

// A signed 64-bit integer. Set reads the base from the prefix ("0x", "0b",
// "0o" or a bare leading "0"), allows single "_" between digits, and on
// failure stores 0 ("parse error") or the nearest limit ("value out of
// range").
class intValue : public Value {
 public:
  explicit intValue(int64_t v = 0) : v_(v) {}
  rt::Error Set(const std::string& text) override;
  std::string String() const override;
  rt::Any Get() const { return rt::Any(static_cast<long long>(v_)); }
  int64_t value() const { return v_; }

 private:
  int64_t v_;
};

// A text; Set never fails.
class stringValue : public Value {
 public:
  explicit stringValue(std::string v = {}) : v_(std::move(v)) {}
  rt::Error Set(const std::string& text) override {
    v_ = text;
    return {};
  }
  std::string String() const override { return v_; }
  rt::Any Get() const { return rt::Any(v_); }
  const std::string& value() const { return v_; }

 private:
  std::string v_;
};

// One declared flag.
struct Flag {
  std::string Name;
  std::string Usage;
  std::shared_ptr<utils::Value> Value;
  std::string DefValue;  // the holder's String() when declared
};

// What Parse does after an error.
using ErrorHandling = int;
inline constexpr ErrorHandling ContinueOnError = 0;  // return it
inline constexpr ErrorHandling ExitOnError = 1;      // exit(0) for help, exit(2) otherwise
inline constexpr ErrorHandling PanicOnError = 2;     // raise it as a fault
inline constexpr ErrorHandling IgnoreOnError = 3;    // go on parsing (any other value too)

// The errors of the integer holder and the help request (sentinels).
const rt::Error& ErrParse();  // "parse error"
const rt::Error& ErrRange();  // "value out of range"
const rt::Error& ErrHelp();   // "flag: help requested"

class FlagSet {
 public:
  explicit FlagSet(std::string name = {}, ErrorHandling mode = ContinueOnError)
      : name_(std::move(name)), errorHandling_(mode) {}

  // Prints the usage; empty means DefaultUsage.
  std::function<void()> Usage;

  // Declares a flag; its default text is the holder's String() now.
  // REQUIRES: the name is not declared yet in this set (else the message
  // "<set> flag redefined: <name>" is written to the output and raised as a
  // fault).
  void Var(std::shared_ptr<Value> holder, const std::string& name, const std::string& usage);
  // Declares a text flag with its default; returns its holder.
  std::shared_ptr<stringValue> String(const std::string& name, const std::string& def,
                                      const std::string& usage);

  // Parses the arguments (program name excluded); see ErrorHandling for what
  // an error does.
  rt::Error Parse(std::vector<std::string> arguments);
  bool Parsed() const { return parsed_; }
  // The arguments left after the parse.
  const std::vector<std::string>& Args() const { return args_; }
  // The flags set by the last parse, by name.
  const std::map<std::string, Flag>& Actual() const { return actual_; }

  // Calls fn with every declared flag, in byte order of their names.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Messages go to this stream; null (the default) means standard error,
  // written one whole line per write.
  void SetOutput(std::ostream* out) { output_ = out; }
  std::ostream& Output() const;
  // Writes the text to the output (to standard error in one write).
  void WriteOutput(const std::string& text) const;

  const std::string& Name() const { return name_; }
  ErrorHandling GetErrorHandling() const { return errorHandling_; }

  // "Usage of <name>:\n" ("Usage:\n" without a name), then PrintDefaults.
  void DefaultUsage() const;
  // One entry per declared flag in name order: "  -name type\n    \tusage
  // (default x)".
  void PrintDefaults() const;

 private:
  struct Step {
    bool seen = false;
    rt::Error err;
  };
  Step ParseOne();
  rt::Error Failf(const std::string& message);
  void CallUsage() const;

  std::string name_;
  bool parsed_ = false;
  std::map<std::string, Flag> actual_;
  std::map<std::string, Flag> formal_;
  std::vector<std::string> args_;
  ErrorHandling errorHandling_;
  std::ostream* output_ = nullptr;
};

// The value name and usage text of a flag for the usage listing: the name
// between the first pair of back-quotes of the usage (those quotes removed),
// else by holder kind: "" for a boolFlag, "int" for intValue, "string" for
// stringValue, "value" for others.
struct UnquotedUsage {
  std::string name;
  std::string usage;
};
UnquotedUsage UnquoteUsage(const Flag& flag);

// The process-wide set, named after the program, in ExitOnError mode; its
// usage calls FlagUsage. Nothing declares flags on it or parses it.
FlagSet& CommandLine();
// The package's usage function: "Usage of <program>:\n" and the defaults of
// CommandLine(). SetFlagUsage replaces it.
void FlagUsage();
void SetFlagUsage(std::function<void()> fn);

// Makes a fresh set "flag-parse" in IgnoreOnError mode, lets `declare`
// declare the caller's flags on it, then parses the process's arguments after
// the program name. The caller reads its holders afterwards.
void TryFlagParse(const std::function<void(FlagSet&)>& declare);

}  // namespace utils
