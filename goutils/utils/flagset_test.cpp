/*
 * Exercises flag parsing at two levels. The TryFlagParse tests replace the process-wide argument
 * list, run the tolerant parse and read the holders afterwards; the fixture restores the list when
 * each test ends. The FlagSet tests instead build sets directly and pass argument lists to Parse,
 * mostly with a string stream as output so that messages can be compared. Together they cover
 * number syntax, where a parse ends, the usage listing and how each error mode reacts.
 */
#include "goutils/utils/flagset.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "rt/fault.h"
#include "rt/proc.h"

namespace {

// Splits at whitespace, so a test line can hold neither an empty argument nor one with a space
// inside; "-a=" still arrives as one word.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A flag that may be given without a value.
class TestBool : public utils::boolFlag {
 public:
  // Takes just the exact words "true" and "false". Other text leaves v unchanged, and the error's
  // text becomes the tail of the message that Parse reports.
  rt::Error Set(const std::string& text) override {
    if (text == "true") {
      v = true;
    } else if (text == "false") {
      v = false;
    } else {
      return rt::Error::New("not a flag value");
    }
    return {};
  }
  std::string String() const override { return v ? "true" : "false"; }
  // Answering true lets "-v" stand alone, so the word after it is not consumed as its value.
  bool IsBoolFlag() const override { return true; }
  bool v = false;
};

class TryFlagParseTest : public testing::Test {
 protected:
  // The argument list belongs to the whole process, so it is saved here and put back in TearDown;
  // otherwise later tests would see the words of the last case.
  void SetUp() override { saved_ = rt::ProcessArgs(); }
  void TearDown() override { rt::SetProcessArgsForTest(saved_); }

  // Parses "prog <line>" tolerantly with "work-n" (int, default -1), "a"
  // (text, default "def") and "debug-mode" (int, default 0) declared.
  void Parse(const std::string& line) {
    std::vector<std::string> args = Words(line);
    // The parse starts after the program name, so without this entry the first flag of the line
    // would be skipped.
    args.insert(args.begin(), "/opt/srv/server");
    rt::SetProcessArgsForTest(args);
    // Fresh holders per call keep one case's values out of the next. The default -1 also tells an
    // untouched work-n from a failed one, which stores 0.
    work_n = std::make_shared<utils::intValue>(-1);
    debug = std::make_shared<utils::intValue>(0);
    utils::TryFlagParse([&](utils::FlagSet& fs) {
      fs.Var(work_n, "work-n", "workers");
      fs.Var(debug, "debug-mode", "debug level");
      // The text holder is created by the set, so it is caught here; shared ownership keeps it
      // readable after the set is gone.
      a = fs.String("a", "def", "a text");
    });
  }

  std::vector<std::string> saved_;
  std::shared_ptr<utils::intValue> work_n, debug;
  std::shared_ptr<utils::stringValue> a;
};

TEST_F(TryFlagParseTest, ReadsOwnFlagsAndPassesOverOthers) {
  struct Case {
    std::string line;
    int64_t work_n;
    int64_t debug;
    std::string a;
  };
  // Columns after the line are work-n, debug-mode and a; -1, 0 and "def" mean untouched. A leading
  // 0 selects octal, so "010" gives 8, while "08" fails because 8 is not an octal digit and leaves
  // 0.
  const Case cases[] = {
      // Undeclared flags are skipped; a word without "-" ends the parse.
      {"-debug-mode=1 -plgs=a,b config.json -work-n=5", -1, 1, "def"},
      // An undeclared flag's separate value word ends the parse.
      {"-plgs a,b -work-n=5", -1, 0, "def"},
      {"-work-n 7", 7, 0, "def"},
      {"-work-n=0x10", 16, 0, "def"},
      {"-work-n=010", 8, 0, "def"},
      {"-work-n=1_000", 1000, 0, "def"},
      {"--work-n=0b101", 5, 0, "def"},
      // Bad numbers leave 0 (or the nearest limit) and parsing goes on.
      {"-work-n=1__0 -a=x", 0, 0, "x"},
      {"-work-n=08 -debug-mode=2", 0, 2, "def"},
      {"-work-n=99999999999999999999 -a=y", INT64_MAX, 0, "y"},
      {"-work-n=-99999999999999999999", INT64_MIN, 0, "def"},
      {"-a=b=c", -1, 0, "b=c"},
      {"-a=", -1, 0, ""},
      // Bad syntax is passed over.
      {"---x -a=1", -1, 0, "1"},
      {"-=x --=y -a=2", -1, 0, "2"},
      // A lone "-" and "--" end the parse.
      {"- -a=1", -1, 0, "def"},
      {"-- -a=1", -1, 0, "def"},
      // The value word is taken whatever it begins with.
      {"-a -work-n=3", -1, 0, "-work-n=3"},
      // A flag given last without a value keeps its default.
      {"-work-n", -1, 0, "def"},
  };
  for (const Case& c : cases) {
    Parse(c.line);
    EXPECT_EQ(work_n->value(), c.work_n) << c.line;
    EXPECT_EQ(debug->value(), c.debug) << c.line;
    EXPECT_EQ(a->value(), c.a) << c.line;
  }
}

TEST_F(TryFlagParseTest, HelpPrintsTheSetsUsageAndParsingGoesOn) {
  // The set made by TryFlagParse gets no stream here, so its usage goes to standard error; capture
  // has to begin before the parse.
  testing::internal::CaptureStderr();
  Parse("-h -work-n=4 -help -a=z");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(work_n->value(), 4);
  EXPECT_EQ(a->value(), "z");
  // Entries follow name order, not the order of declaration. The zero default of debug-mode is
  // left out, and the text default is quoted.
  const std::string usage =
      "Usage of flag-parse:\n"
      "  -a string\n    \ta text (default \"def\")\n"
      "  -debug-mode int\n    \tdebug level\n"
      "  -work-n int\n    \tworkers (default -1)\n";
  // "-h" and "-help" each print the usage once, hence two copies.
  EXPECT_EQ(err, usage + usage);
}

TEST(FlagSetTest, DefaultsListing) {
  utils::FlagSet fs("s", utils::ContinueOnError);
  std::ostringstream out;
  fs.SetOutput(&out);
  fs.String("b", "", "b usage");
  // The back-quoted word replaces "int" as the value name and loses its quotes in the text.
  fs.Var(std::make_shared<utils::intValue>(-1), "n", "a `count` of things");
  // Checks two escapes at once: the quote inside the default is printed with a backslash, and the
  // second usage line gets the same indent as the first.
  fs.String("name", "x\"y", "the\nname");
  fs.Var(std::make_shared<TestBool>(), "v", "verbose");
  fs.Var(std::make_shared<utils::intValue>(0), "z", "zero");
  fs.DefaultUsage();
  // Empty, false and zero defaults are not shown. The boolean has no value name, and its usage
  // stays on the same line after a tab.
  EXPECT_EQ(out.str(),
            "Usage of s:\n"
            "  -b string\n    \tb usage\n"
            "  -n count\n    \ta count of things (default -1)\n"
            "  -name string\n    \tthe\n    \tname (default \"x\\\"y\")\n"
            "  -v\tverbose\n"
            "  -z int\n    \tzero\n");

  utils::FlagSet unnamed;
  std::ostringstream out2;
  unnamed.SetOutput(&out2);
  unnamed.DefaultUsage();
  EXPECT_EQ(out2.str(), "Usage:\n");

  std::vector<std::string> order;
  fs.VisitAll([&](const utils::Flag& f) { order.push_back(f.Name); });
  EXPECT_EQ(order, (std::vector<std::string>{"b", "n", "name", "v", "z"}));
}

TEST(FlagSetTest, ErrorsByMode) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Each line is a single faulty argument, so the same text can be reused below with more words
  // behind it. The message for a boolean is worded differently from the one for an integer.
  const Case cases[] = {
      {"-x", "flag provided but not defined: -x"},
      {"---x", "bad flag syntax: ---x"},
      {"-n=abc", "invalid value \"abc\" for flag -n: parse error"},
      {"-n=1e99", "invalid value \"1e99\" for flag -n: parse error"},
      {"-n=99999999999999999999",
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {"-n", "flag needs an argument: -n"},
      {"-v=maybe", "invalid boolean value \"maybe\" for -v: not a flag value"},
  };
  for (const Case& c : cases) {
    // Mode 0 prints the error and the usage, then returns the error.
    utils::FlagSet fs("s", utils::ContinueOnError);
    std::ostringstream out;
    fs.SetOutput(&out);
    fs.Var(std::make_shared<utils::intValue>(), "n", "num");
    fs.Var(std::make_shared<TestBool>(), "v", "verbose");
    rt::Error err = fs.Parse(Words(c.line));
    // Stops the test here if no error came back, before its message is read.
    ASSERT_TRUE(err) << c.line;
    EXPECT_EQ(err.Message(), c.error);
    // Searching backwards from position 0 is a starts-with test: the error line and usage heading
    // are checked, the listing after them is not.
    EXPECT_EQ(out.str().rfind(c.error + "\nUsage of s:\n", 0), 0u) << out.str();

    // Mode 3 prints nothing and goes on to the next argument.
    utils::FlagSet quiet("s", utils::IgnoreOnError);
    std::ostringstream none;
    quiet.SetOutput(&none);
    auto n = std::make_shared<utils::intValue>();
    quiet.Var(n, "n", "num");
    quiet.Var(std::make_shared<TestBool>(), "v", "verbose");
    // "-n=9" shows that parsing went on past the error, and "rest", having no dash, ends it and
    // stays in Args.
    EXPECT_FALSE(quiet.Parse(Words(c.line + " -n=9 rest"))) << c.line;
    EXPECT_EQ(none.str(), "");
    // In that case "-n=9" is not an integer, so n ends at 0 instead of 9.
    if (c.line != "-n") {  // "-n" takes "-n=9" as its value
      EXPECT_EQ(n->value(), 9) << c.line;
    }
    EXPECT_EQ(quiet.Args(), std::vector<std::string>{"rest"});
  }

  // Mode 2 raises the error as a fault.
  utils::FlagSet panicky("s", utils::PanicOnError);
  std::ostringstream out;
  panicky.SetOutput(&out);
  try {
    panicky.Parse({"-x"});
    // Reached just when Parse returns normally; without it a missing fault would let the test
    // pass.
    ADD_FAILURE() << "no fault";
  } catch (const rt::Fault& f) {
    EXPECT_EQ(f.value().AsError().Message(), "flag provided but not defined: -x");
  }

  // A help request in mode 0 prints the usage and returns ErrHelp.
  utils::FlagSet helped("s");
  std::ostringstream help_out;
  helped.SetOutput(&help_out);
  EXPECT_EQ(helped.Parse({"-help"}), utils::ErrHelp());
  // Help prints the usage alone, with no error line before it.
  EXPECT_EQ(help_out.str(), "Usage of s:\n");
}

TEST(FlagSetTest, ParsedFlagsAndBooleans) {
  utils::FlagSet fs("s");
  auto v = std::make_shared<TestBool>();
  fs.Var(v, "v", "verbose");
  auto n = std::make_shared<utils::intValue>(3);
  fs.Var(n, "n", "num");
  // "-v" takes no word, "-n" takes "4", and "file" ends the parse, so "-n=5" stays an argument and
  // n remains 4.
  EXPECT_FALSE(fs.Parse({"-v", "-n", "4", "file", "-n=5"}));
  EXPECT_TRUE(fs.Parsed());
  EXPECT_TRUE(v->v);
  EXPECT_EQ(n->value(), 4);
  EXPECT_EQ(n->Get(), rt::Any(4));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"file", "-n=5"}));
  EXPECT_EQ(fs.Actual().size(), 2u);
  // The default text was taken at declaration, so it still reads 3 after the parse stored 4.
  EXPECT_EQ(fs.Actual().at("n").DefValue, "3");
}

TEST(FlagSetTest, RedefinitionIsAFault) {
  utils::FlagSet fs("s");
  std::ostringstream out;
  fs.SetOutput(&out);
  fs.String("a", "", "");
  EXPECT_THROW(fs.String("a", "", ""), rt::Fault);
  // The message reaches the output before the fault is thrown, with a newline that the fault's own
  // text lacks.
  EXPECT_EQ(out.str(), "s flag redefined: a\n");

  utils::FlagSet unnamed;
  std::ostringstream out2;
  unnamed.SetOutput(&out2);
  unnamed.String("a", "", "");
  try {
    unnamed.String("a", "", "");
    ADD_FAILURE() << "no fault";
  } catch (const rt::Fault& f) {
    EXPECT_STREQ(f.what(), "flag redefined: a");
  }
}

TEST(FlagSetDeathTest, ExitOnErrorEndsTheProcess) {
  // This style runs the test binary anew for each death test instead of continuing in a bare fork,
  // which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> args) {
    utils::FlagSet fs("s", utils::ExitOnError);
    fs.Parse(std::move(args));
  };
  // The pattern is matched against the child's standard error, which is where the set writes
  // because run gives it no stream.
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2), "flag provided but not defined: -x");
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "Usage of s:");
}

}  // namespace
