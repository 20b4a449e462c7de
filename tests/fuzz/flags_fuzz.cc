// The flag parser on any command line (the input's lines are the
// arguments), against a second parser written here from the rules of Go's
// flag package in its continue-on-error mode and of strconv.ParseBool and
// strconv.ParseInt(s, 0, 64): the same outcome (parsed, help or error),
// the same problem line, the same values, the same flags marked as given
// and the same arguments left over.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "cmd/flags.h"
#include "fuzz_util.h"

namespace {

namespace cmd = kelvor::cmd;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "flags";

// The fields the flags write into, with the same defaults the FlagSet below registers, so a parse
// that gives no flags leaves a value equal to a default-constructed Values; the defaulted ==
// compares every field.
struct Values {
  bool daemon = false;  // "daemon" and its shorthand "d"
  bool quiet = true;
  std::string server = "https://default";
  int64_t n = 60;
  bool operator==(const Values&) const = default;
};

enum class Type { kBool, kString, kInt };
// The flags GoParse knows and their types; both "daemon" and "d" write the daemon field, and the
// final loop checks IsSet for each name here.
const std::map<std::string, Type> kFlags = {
    {"daemon", Type::kBool}, {"d", Type::kBool}, {"quiet", Type::kBool}, {"server", Type::kString}, {"n", Type::kInt}};

// Only these twelve spellings are accepted; anything else, "yes" or the empty text included, is
// nullopt.
std::optional<bool> GoParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Setting bit 0x20 maps only ASCII letters into 'a'..'z', so callers use it only for comparisons
// against letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// strconv's underscoreOK: underscores only between digits (or after a
// base prefix), and only in base-prefixed or zero-led literals.
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' start, '0' digit or base prefix, '_'
  // underscore, '!' anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so one underscore may follow it: "0x_1f" passes, "0x__1" does
  // not.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails: "1_" is refused.
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64): the value, or the error word.
std::optional<int64_t> GoParseInt(std::string_view s0, std::string* why) {
  *why = "parse error";
  // why stays "parse error" unless an overflow is seen.
  std::string_view s = s0;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Keeps the base prefix so UnderscoreOK can judge an underscore right after it.
  const std::string_view digits_from = s;
  unsigned base = 10;
  // The prefix letter needs a digit after it: "0x" alone falls to base 8 with "x" left, and 'x'
  // (33) fails the digit check; "017" reads as 15, and "0" as 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  using U128 = unsigned __int128;
  // Accumulating in 128 bits lets n * base + d exceed 2^64 - 1 without wrapping, so the overflow
  // test is exact.
  const U128 max = ~uint64_t{0};
  U128 n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else if (c == '_') {
      underscores = true;
      continue;
    } else {
      return std::nullopt;
    }
    // The first problem from the left decides the word: "99999999999999999999x" overflows at its
    // twentieth digit and is "value out of range".
    if (d >= base) return std::nullopt;
    n = n * base + d;
    if (n > max) {
      *why = "value out of range";
      return std::nullopt;
    }
  }
  // Underscores are judged only after all digits, so an overflow found earlier still wins.
  if (underscores && !UnderscoreOK(digits_from)) return std::nullopt;
  // Positive values must stay below 2^63; a negative one may reach it, giving
  // -9223372036854775808.
  const U128 cutoff = U128{1} << 63;
  if ((!neg && n >= cutoff) || (neg && n > cutoff)) {
    *why = "value out of range";
    return std::nullopt;
  }
  // Negating in 128 bits keeps -2^63 from overflowing before the cast.
  return neg ? static_cast<int64_t>(-static_cast<__int128>(n)) : static_cast<int64_t>(n);
}

// The expected parse: outcome, problem text (read only on kError), values, names given and
// leftover arguments.
struct Outcome {
  cmd::ParseResult result = cmd::ParseResult::kOk;
  std::string error;
  Values values;
  std::set<std::string> set;
  std::vector<std::string> rest;
};

// Go's flag.FlagSet.Parse over the flags above.
Outcome GoParse(std::vector<std::string> args) {
  Outcome o;
  // Records the problem and returns the outcome as it stands at that point.
  auto fail = [&](std::string message) {
    o.result = cmd::ParseResult::kError;
    o.error = std::move(message);
    return o;
  };
  while (!args.empty()) {
    const std::string s = args.front();
    // An argument shorter than two characters or without a leading '-' ends the flags and stays
    // among the leftovers.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    // "--" is consumed and ends parsing; "--x" is read like "-x".
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        args.erase(args.begin());
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    args.erase(args.begin());
    std::optional<std::string> value;
    // The value is everything after the first '=': "-n=5" gives n and "5"; "-server=" gives an
    // empty value.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const auto flag = kFlags.find(name);
    if (flag == kFlags.end()) {
      // help and h count only because they are not defined; the result carries no error text.
      if (name == "help" || name == "h") {
        o.result = cmd::ParseResult::kHelp;
        return o;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->second == Type::kBool) {
      // A bool flag without "=" is true and never takes the next argument: "-d false" leaves
      // "false" over.
      const std::optional<bool> v = value ? GoParseBool(*value) : std::optional<bool>(true);
      if (!v) return fail("invalid boolean value " + kelvor::base::Quote(*value) + " for -" + name + ": parse error");
      (name == "quiet" ? o.values.quiet : o.values.daemon) = *v;
    } else {
      // Any other flag without "=" takes the next argument even if it looks like a flag: "-server
      // -d" sets server to "-d".
      if (!value && !args.empty()) {
        value = args.front();
        args.erase(args.begin());
      }
      if (!value) return fail("flag needs an argument: -" + name);
      if (flag->second == Type::kString) {
        o.values.server = *value;
      } else {
        std::string why;
        const std::optional<int64_t> v = GoParseInt(*value, &why);
        if (!v) return fail("invalid value " + kelvor::base::Quote(*value) + " for flag -" + name + ": " + why);
        o.values.n = *v;
      }
    }
    // The name is recorded as written, so "-d" marks d but not daemon.
    o.set.insert(name);
  }
  o.rest = std::move(args);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in = kelvor::fuzz::AsText(data, size);
  // Each line is one argument: "a\n\nb" gives "a", "" and "b", while a final newline adds no empty
  // argument.
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    args.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  if (args.size() > 64) args.resize(64);

  std::ostringstream err;
  Values v;
  int usage_runs = 0;
  // The usage hook only counts its runs; an error or a help request must run it once.
  cmd::FlagSet set("remote", err, [&] { usage_runs++; });
  set.Bool(&v.daemon, "daemon", false, "run in background");
  set.Bool(&v.daemon, "d", false, "shorthand for --daemon");
  set.Bool(&v.quiet, "quiet", true, "only warnings");
  set.String(&v.server, "server", "https://default", "gateway URL");
  set.Int(&v.n, "n", 60, "lines");
  const cmd::ParseResult got = set.Parse(args);
  // GoParse takes its own copy, so args stays intact for the reports.
  const Outcome want = GoParse(args);

  std::string line;
  for (const auto& a : args) line += Show(a) + " ";
  FUZZ_CHECK(got == want.result, kTag, "another outcome for " + line);
  // Violation returns when the tag is listed as known, so later checks that assume matching
  // outcomes are skipped here.
  if (got != want.result) return 0;
  if (got == cmd::ParseResult::kError) {
    FUZZ_CHECK(set.error_text() == want.error, kTag,
               "problem " + Show(set.error_text()) + ", want " + Show(want.error) + " for " + line);
    // The error stream must begin with the problem line itself.
    FUZZ_CHECK(err.str().starts_with(want.error + "\n") && usage_runs == 1, kTag, "the problem line or usage missing");
    return 0;
  }
  if (got == cmd::ParseResult::kHelp) {
    FUZZ_CHECK(usage_runs == 1, kTag, "help without the usage hook for " + line);
    return 0;
  }
  FUZZ_CHECK(v == want.values, kTag, "other values for " + line);
  FUZZ_CHECK(set.Args() == want.rest, kTag, "other arguments left for " + line);
  for (const auto& [name, type] : kFlags) {
    FUZZ_CHECK(set.IsSet(name) == want.set.count(name) > 0, kTag, "-" + name + " marked otherwise for " + line);
  }
  return 0;
}
