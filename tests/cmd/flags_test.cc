/*
 * Checks FlagSet, a command-line flag parser modelled on Go's flag package, and the ParseGoBool
 * and ParseGoInt helpers behind its boolean and integer flags. The main test runs a table of
 * argument lists. For each case it builds a fresh Harness, calls Parse, and then compares the
 * bound fields, the arguments left over, the text on the error stream and how many times the usage
 * hook ran. Smaller tests cover the help flags, IsSet, the default usage line and the exact layout
 * PrintDefaults writes.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kelvor::cmd {
namespace {

// Wraps each element in brackets so element boundaries and empty strings stay visible: {"a", ""}
// gives "[a][]" and {} gives "", so an empty rest list and a list holding one empty argument
// compare differently.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + a + "]";
  return s;
}

// The flags of a typical command: booleans with a shorthand, a text and a
// number.
struct TestFlags {
  // Registered under both -daemon and -d, so either spelling sets this one field.
  bool daemon = false;
  bool quiet = true;
  std::string server;
  int64_t n = 0;
};

// Each case gets a new FlagSet. The usage hook counts its runs and writes USAGE to out, keeping
// its output apart from the problem lines the set writes to err.
struct Harness {
  std::ostringstream err, out;
  TestFlags f;
  // Members are built in declaration order, so err and f already exist when the set's constructor
  // receives err; moving this field above them would hand it an unbuilt stream.
  FlagSet set{"remote", err};
  int usage_runs = 0;
  Harness() {
    set.Bool(&f.daemon, "daemon", false, "run in background");
    set.Bool(&f.daemon, "d", false, "shorthand for --daemon");
    set.Bool(&f.quiet, "quiet", true, "only warnings");
    set.String(&f.server, "server", "https://default", "gateway URL");
    set.Int(&f.n, "n", 60, "lines");
    // Replaces the default usage, which writes "Usage of <name>:" to the error stream (see
    // DefaultUsageOfASetWithoutFlags).
    set.SetUsage([this] {
      usage_runs++;
      out << "USAGE\n";
    });
  }
};

struct Case {
  std::vector<std::string> args;
  ParseResult want;
  bool daemon = false;
  bool quiet = true;
  std::string server = "https://default";
  int64_t n = 60;
  std::vector<std::string> rest = {};
  std::string err = "";  // expected problem line, without its line feed
};

TEST(FlagSetTest, ParsesLikeGoFlagPackage) {
  // Integers take Go's prefixes: 0x1F is 31; 0o17 and 017 are both 15, since a leading zero means
  // octal and 09 therefore fails; 0b101 is 5. A single underscore between digits is allowed (1_000
  // is 1000), but a leading or doubled one is not. The range check is exact: -9223372036854775808
  // is INT64_MIN, while 9223372036854775808 is one past INT64_MAX. Each failing case expects every
  // field at its default, so a flag is assigned only when its value parses.
  const std::vector<Case> cases = {
      {{}, ParseResult::kOk},
      {{"-daemon"}, ParseResult::kOk, true},
      {{"--daemon"}, ParseResult::kOk, true},
      {{"-d"}, ParseResult::kOk, true},
      {{"--quiet=false"}, ParseResult::kOk, false, false},
      {{"-quiet=0"}, ParseResult::kOk, false, false},
      {{"-quiet=F"}, ParseResult::kOk, false, false},
      {{"-daemon=T"}, ParseResult::kOk, true},
      {{"-daemon=TRUE", "-quiet=False"}, ParseResult::kOk, true, false},
      // A boolean flag never takes the next argument as its value.
      {{"-quiet", "false"}, ParseResult::kOk, false, true, "https://default", 60, {"false"}},
      {{"-daemon=yes"},
       ParseResult::kError,
       false,
       true,
       "https://default",
       60,
       {},
       "invalid boolean value \"yes\" for -daemon: parse error"},
      {{"-daemon="},
       ParseResult::kError,
       false,
       true,
       "https://default",
       60,
       {},
       "invalid boolean value \"\" for -daemon: parse error"},
      {{"-server", "http://x"}, ParseResult::kOk, false, true, "http://x"},
      {{"--server=http://x=y"}, ParseResult::kOk, false, true, "http://x=y"},
      {{"-server="}, ParseResult::kOk, false, true, ""},
      // A value flag takes the next argument even when it looks like a flag.
      {{"-server", "-d"}, ParseResult::kOk, false, true, "-d"},
      {{"-server"}, ParseResult::kError, false, true, "https://default", 60, {}, "flag needs an argument: -server"},
      {{"-n", "12"}, ParseResult::kOk, false, true, "https://default", 12},
      {{"-n=-7"}, ParseResult::kOk, false, true, "https://default", -7},
      {{"-n=+7"}, ParseResult::kOk, false, true, "https://default", 7},
      {{"-n", "0x1F"}, ParseResult::kOk, false, true, "https://default", 31},
      {{"-n", "0o17"}, ParseResult::kOk, false, true, "https://default", 15},
      {{"-n", "017"}, ParseResult::kOk, false, true, "https://default", 15},
      {{"-n", "0b101"}, ParseResult::kOk, false, true, "https://default", 5},
      {{"-n", "1_000"}, ParseResult::kOk, false, true, "https://default", 1000},
      {{"-n", "0"}, ParseResult::kOk, false, true, "https://default", 0},
      {{"-n", "-9223372036854775808"}, ParseResult::kOk, false, true, "https://default", INT64_MIN},
      {{"-n", "_1"},
       ParseResult::kError,
       false,
       true,
       "https://default",
       60,
       {},
       "invalid value \"_1\" for flag -n: parse error"},
      {{"-n", "1__0"},
       ParseResult::kError,
       false,
       true,
       "https://default",
       60,
       {},
       "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n", "09"},
       ParseResult::kError,
       false,
       true,
       "https://default",
       60,
       {},
       "invalid value \"09\" for flag -n: parse error"},
      {{"-n", "1.5"},
       ParseResult::kError,
       false,
       true,
       "https://default",
       60,
       {},
       "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n", ""},
       ParseResult::kError,
       false,
       true,
       "https://default",
       60,
       {},
       "invalid value \"\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       ParseResult::kError,
       false,
       true,
       "https://default",
       60,
       {},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n", "99999999999999999999999"},
       ParseResult::kError,
       false,
       true,
       "https://default",
       60,
       {},
       "invalid value \"99999999999999999999999\" for flag -n: value out of range"},
      {{"-x"}, ParseResult::kError, false, true, "https://default", 60, {}, "flag provided but not defined: -x"},
      {{"--no-such=1"},
       ParseResult::kError,
       false,
       true,
       "https://default",
       60,
       {},
       "flag provided but not defined: -no-such"},
      {{"---d"}, ParseResult::kError, false, true, "https://default", 60, {}, "bad flag syntax: ---d"},
      {{"-=d"}, ParseResult::kError, false, true, "https://default", 60, {}, "bad flag syntax: -=d"},
      // Parsing stops at "--", at "-" and at the first non-flag.
      {{"--", "-d"}, ParseResult::kOk, false, true, "https://default", 60, {"-d"}},
      {{"-d", "--", "--", "x"}, ParseResult::kOk, true, true, "https://default", 60, {"--", "x"}},
      {{"-", "-d"}, ParseResult::kOk, false, true, "https://default", 60, {"-", "-d"}},
      {{"word", "-d"}, ParseResult::kOk, false, true, "https://default", 60, {"word", "-d"}},
      {{"-d", "word", "-n", "3"}, ParseResult::kOk, true, true, "https://default", 60, {"word", "-n", "3"}},
      // Flags after a problem are not parsed.
      {{"-x", "-d"}, ParseResult::kError, false, true, "https://default", 60, {}, "flag provided but not defined: -x"},
  };
  // A new Harness per case keeps fields, streams and the usage count from leaking between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE("args " + Join(c.args));
    Harness h;
    ParseResult got = h.set.Parse(c.args);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(h.f.daemon, c.daemon);
    EXPECT_EQ(h.f.quiet, c.quiet);
    EXPECT_EQ(h.f.server, c.server);
    EXPECT_EQ(h.f.n, c.n);
    if (c.want == ParseResult::kOk) {
      // Args() holds everything after the last parsed flag; Join makes an order or count mismatch
      // show up in the message.
      EXPECT_EQ(Join(h.set.Args()), Join(c.rest));
      EXPECT_EQ(h.err.str(), "");
      EXPECT_EQ(h.usage_runs, 0);
    } else {
      // The problem line on the error stream, then the usage hook.
      EXPECT_EQ(h.set.error_text(), c.err);
      // The error stream holds exactly the problem line and its line feed, because this harness's
      // usage hook writes to out.
      EXPECT_EQ(h.err.str(), c.err + "\n");
      EXPECT_EQ(h.usage_runs, 1);
      // A parse problem maps to exit status 2.
      EXPECT_EQ(ParseExitStatus(got), 2);
    }
  }
}

// Help stops parsing at the flag: the -d before it is applied and the -quiet=false after it is
// not. Help prints no problem line and maps to exit status 0.
TEST(FlagSetTest, HelpFlagsRunUsageWithoutErrorLine) {
  for (std::string arg : {"-h", "--h", "-help", "--help"}) {
    SCOPED_TRACE(arg);
    Harness h;
    EXPECT_EQ(h.set.Parse({"-d", arg, "-quiet=false"}), ParseResult::kHelp);
    EXPECT_EQ(h.usage_runs, 1);
    EXPECT_EQ(h.out.str(), "USAGE\n");
    EXPECT_EQ(h.err.str(), "");
    EXPECT_TRUE(h.f.daemon);
    EXPECT_TRUE(h.f.quiet) << "flags after the help flag are not parsed";
    EXPECT_EQ(ParseExitStatus(ParseResult::kHelp), 0);
  }
  // -help=1 is still the help request, as in Go.
  Harness h;
  // A value given to the help flag does not turn the request into an error.
  EXPECT_EQ(h.set.Parse({"-help=1"}), ParseResult::kHelp);
}

// Once a set defines its own h, -h is parsed as that boolean and Parse returns kOk, not kHelp.
TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream err;
  FlagSet set("x", err);
  bool help = false;
  set.Bool(&help, "h", false, "");
  EXPECT_EQ(set.Parse({"-h"}), ParseResult::kOk);
  EXPECT_TRUE(help);
}

// -d and -daemon set the same field, yet IsSet answers only for the name as typed; n keeps its
// default, so it counts as not set.
TEST(FlagSetTest, IsSetNamesTheSpellingUsed) {
  Harness h;
  ASSERT_EQ(h.set.Parse({"-d", "--server", "s"}), ParseResult::kOk);
  EXPECT_TRUE(h.set.IsSet("d"));
  EXPECT_TRUE(h.set.IsSet("server"));
  EXPECT_FALSE(h.set.IsSet("daemon"));
  EXPECT_FALSE(h.set.IsSet("n"));
}

TEST(FlagSetTest, DefaultUsageOfASetWithoutFlags) {
  std::ostringstream err;
  FlagSet set("stop", err);
  // With no flags defined, the default usage is just its heading line.
  EXPECT_EQ(set.Parse({"-h"}), ParseResult::kHelp);
  EXPECT_EQ(err.str(), "Usage of stop:\n");

  std::ostringstream err2;
  FlagSet set2("stop", err2);
  EXPECT_EQ(set2.Parse({"--force"}), ParseResult::kError);
  // The problem line comes first, then the default usage.
  EXPECT_EQ(err2.str(), "flag provided but not defined: -force\nUsage of stop:\n");
}

// Output is sorted by name (f, file, n, server), not by registration order (f, n, file, server). A
// one-letter boolean keeps its usage on the same line after a tab. Every other flag gets a type
// word, then a line feed, four blanks and a tab. A backquoted word in the usage (`path`) replaces
// the type word and loses its quotes. Defaults are shown only when they are not zero values: an
// int plain, a string quoted.
TEST(FlagSetTest, PrintDefaultsLikeGo) {
  std::ostringstream err;
  FlagSet set("logs", err);
  bool f;
  int64_t n;
  std::string file, server;
  set.Bool(&f, "f", false, "Follow live log output");
  set.Int(&n, "n", 60, "Number of recent log lines to print");
  set.String(&file, "file", "", "Custom log `path`");
  set.String(&server, "server", "https://x", "Gateway URL");
  set.PrintDefaults();
  EXPECT_EQ(err.str(),
            "  -f\tFollow live log output\n"
            "  -file path\n    \tCustom log path\n"
            "  -n int\n    \tNumber of recent log lines to print (default 60)\n"
            "  -server string\n    \tGateway URL (default \"https://x\")\n");
}

// Exactly six spellings each way; "tRUE" and " true" fail, so matching is neither case-blind nor
// trimming.
TEST(ParseGoBoolTest, AcceptsExactlyGoSpellings) {
  for (std::string s : {"1", "t", "T", "true", "TRUE", "True"}) {
    bool b = false;
    EXPECT_TRUE(ParseGoBool(s, &b)) << s;
    EXPECT_TRUE(b) << s;
  }
  for (std::string s : {"0", "f", "F", "false", "FALSE", "False"}) {
    bool b = true;
    EXPECT_TRUE(ParseGoBool(s, &b)) << s;
    EXPECT_FALSE(b) << s;
  }
  for (std::string s : {"", "yes", "tRUE", "2", " true", "on"}) {
    bool b;
    // b is left unset on purpose; only the return value is checked for a failure.
    EXPECT_FALSE(ParseGoBool(s, &b)) << "\"" << s << "\"";
  }
}

// ParseGoInt reports through its return value and writes the reason for a failure into why.
// "0x_1f" shows that an underscore may follow the base prefix. "0x" and "0b2" fail because the
// prefix has no valid digit after it.
TEST(ParseGoIntTest, PrefixesUnderscoresAndRange) {
  struct IntCase {
    std::string in;
    bool ok;
    int64_t want;
    std::string why;
  };
  const std::vector<IntCase> cases = {
      {"0x_1f", true, 31, ""},
      {"0X1F", true, 31, ""},
      {"-0x10", true, -16, ""},
      {"0_7", true, 7, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775809", false, 0, "value out of range"},
      {"0x", false, 0, "parse error"},
      {"+", false, 0, "parse error"},
      {"-", false, 0, "parse error"},
      {"1_", false, 0, "parse error"},
      {"0b2", false, 0, "parse error"},
      {"12a", false, 0, "parse error"},
      {"--1", false, 0, "parse error"},
  };
  for (const auto& c : cases) {
    int64_t got = 0;
    std::string why;
    EXPECT_EQ(ParseGoInt(c.in, &got, &why), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    } else {
      EXPECT_EQ(why, c.why) << c.in;
    }
  }
}

}  // namespace
}  // namespace kelvor::cmd
