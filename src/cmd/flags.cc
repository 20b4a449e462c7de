/*
 * Parses command-line flags by Go's flag-package rules and converts their text values by Go's
 * strconv rules. FlagSet::Parse copies the arguments, and ParseOne then consumes them from the
 * front one flag at a time. Each flag is looked up in formal_, converted through Set into the
 * caller's variable, and recorded in actual_. Any problem goes through Fail, which stores and
 * prints the line and then runs RunUsage. RunUsage either calls the usage hook (optionally
 * followed by PrintDefaults on a second stream) or prints the set's own header and defaults.
 */
#include "cmd/flags.h"

#include <fmt/format.h>

#include <limits>
#include <ostream>

#include "base/gofmt.h"

namespace kelvor::cmd {

namespace {

// These reason texts end the problem line after a colon, for example "invalid value \"x\" for flag
// -n: parse error".
constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

// Setting the 0x20 bit maps 'A'..'Z' onto 'a'..'z' and leaves digits and lower-case letters alone;
// only ASCII letters land in 'a'..'z', so range checks on the result stay exact.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// strconv's underscoreOK: underscores only between digits, or between a base
// prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' for the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. For example "1_000" passes, "1__0" fails
  // at the second '_', and both "_1" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  // The sign is dropped so that "-1_0" is judged like "1_0".
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // Only a b, o or x prefix counts as a base prefix that may be followed directly by an underscore
  // ("0x_ff" passes). In hex, a-f also count as digits.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Any other character right after an underscore fails, so an underscore must sit before a
    // digit.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64).
bool ParseGoUint(std::string_view s, uint64_t* out, std::string* why) {
  // s0 keeps the prefix for UnderscoreOK, because the loop below sees s with the prefix removed.
  const std::string_view s0 = s;
  if (s.empty()) {
    *why = kParseError;
    return false;
  }
  unsigned base = 10;
  // "0" alone and "017" fall to octal. A letter prefix needs a character after it (size >= 3), so
  // "0x" is read as octal "x" and fails with a parse error.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // If n >= cutoff, then n*base would overflow. For base 10 the cutoff is 1844674407370955162.
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    // Underscores are skipped during conversion and checked afterwards in a single UnderscoreOK
    // pass over the full text.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      *why = kParseError;
      return false;
    }
    // Digits beyond the base are rejected, so "08" and "0b2" are parse errors, not range errors.
    if (d >= base) {
      *why = kParseError;
      return false;
    }
    if (n >= cutoff) {
      *why = kRangeError;
      return false;
    }
    n *= base;
    uint64_t n1 = n + d;
    // This catches a wrap caused by adding the last digit. For "18446744073709551616", n reaches
    // 1844674407370955161, which is below the cutoff, but 18446744073709551610 + 6 wraps, giving
    // "value out of range".
    if (n1 < n) {
      *why = kRangeError;
      return false;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) {
    *why = kParseError;
    return false;
  }
  *out = n;
  return true;
}

}  // namespace

bool ParseGoBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// The sign is handled here and the magnitude by ParseGoUint, so a second sign, as in "+-5", fails
// there as a parse error.
bool ParseGoInt(std::string_view s, int64_t* out, std::string* why) {
  if (s.empty()) {
    *why = kParseError;
    return false;
  }
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  uint64_t un = 0;
  if (!ParseGoUint(digits, &un, why)) return false;
  // Positive values stop at 2^63-1 and negative ones at -2^63. "-9223372036854775808" reaches
  // INT64_MIN through the unsigned negation 0 - un.
  const uint64_t cutoff = uint64_t{1} << 63;
  if ((!neg && un >= cutoff) || (neg && un > cutoff)) {
    *why = kRangeError;
    return false;
  }
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return true;
}

// The trailing return covers values outside the enum, which fall through the switch.
int ParseExitStatus(ParseResult r) {
  switch (r) {
    case ParseResult::kOk:
    case ParseResult::kHelp:
      return 0;
    case ParseResult::kError:
      return 2;
  }
  return 2;
}

FlagSet::FlagSet(std::string name, std::ostream& err, std::function<void()> usage, std::ostream* list_flags)
    : name_(std::move(name)), err_(err), usage_(std::move(usage)), list_flags_(list_flags) {}

void FlagSet::Define(std::string name, Kind kind, std::string def_text, std::string usage, void* target) {
  // Assigning into the map means a name defined twice keeps only its later definition.
  formal_[std::move(name)] = Flag{kind, std::move(usage), std::move(def_text), target};
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Define(std::move(name), Kind::kBool, def ? "true" : "false", std::move(usage), target);
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  Define(std::move(name), Kind::kString, std::move(def), std::move(usage), target);
}

void FlagSet::Int(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  Define(std::move(name), Kind::kInt, std::to_string(def), std::move(usage), target);
}

// Returns "" on success, otherwise the reason text. A string flag cannot fail.
std::string FlagSet::Set(const Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kBool: {
      bool b;
      if (!ParseGoBool(value, &b)) return kParseError;
      *static_cast<bool*>(f.target) = b;
      return "";
    }
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return "";
    case Kind::kInt: {
      int64_t n;
      std::string why;
      if (!ParseGoInt(value, &n, &why)) return why;
      *static_cast<int64_t*>(f.target) = n;
      return "";
    }
  }
  return kParseError;
}

void FlagSet::RunUsage() {
  // With a hook, the flag list goes only to list_flags_, and only when at least one flag is
  // defined; the header and defaults are not written to err_.
  if (usage_) {
    usage_();
    if (list_flags_ != nullptr && !formal_.empty()) {
      *list_flags_ << "\nUsage of " << name_ << ":\n";
      PrintDefaults(*list_flags_);
    }
    return;
  }
  if (name_.empty()) {
    err_ << "Usage:\n";
  } else {
    err_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

ParseResult FlagSet::Fail(std::string message) {
  error_ = std::move(message);
  err_ << error_ << '\n';
  RunUsage();
  return ParseResult::kError;
}

// args_ is consumed from the front by ParseOne, and whatever it leaves becomes Args(). actual_
// keeps names from earlier Parse calls.
ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  error_.clear();
  ParseResult result = ParseResult::kOk;
  while (ParseOne(&result)) {
  }
  return result;
}

bool FlagSet::ParseOne(ParseResult* result) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or a word not starting with '-' stops parsing and stays in Args().
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Rejects "---x", "-=x" and "--=x". The argument is not erased first, so it remains in Args()
  // after the failure.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *result = Fail(fmt::format("bad flag syntax: {}", s));
    return false;
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // The split is at the first '=', so "-server=a=b" gives "a=b", and "-name=" gives an explicit
  // empty value.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Help words act only when the set defines no flag by that name.
    if (name == "help" || name == "h") {
      RunUsage();
      *result = ParseResult::kHelp;
      return false;
    }
    *result = Fail(fmt::format("flag provided but not defined: -{}", name));
    return false;
  }
  const Flag& flag = it->second;

  // A boolean never takes the next argument. "-v false" sets true and then stops at "false",
  // leaving it in Args().
  if (flag.kind == Kind::kBool) {
    if (has_value) {
      if (std::string why = Set(flag, value); !why.empty()) {
        *result = Fail(fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name, why));
        return false;
      }
    } else {
      // "true" always parses, so the returned reason is not checked.
      Set(flag, "true");
    }
  } else {
    // The next argument is taken even if it starts with '-', so "-server -x" sets the server to
    // "-x".
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) {
      *result = Fail(fmt::format("flag needs an argument: -{}", name));
      return false;
    }
    if (std::string why = Set(flag, value); !why.empty()) {
      *result = Fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, why));
      return false;
    }
  }
  // The flag is recorded under the name as written, so a shorthand and its long name answer IsSet
  // separately.
  actual_.insert(name);
  return true;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; otherwise the kind does.
    std::string usage = flag.usage;
    std::string value_name;
    // Only the first back-quoted pair counts, and its quotes are removed from the printed usage.
    // For example, "path to `file`" prints "-config file" with the usage "path to file".
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    if (value_name.empty()) {
      if (flag.kind == Kind::kString) value_name = "string";
      if (flag.kind == Kind::kInt) value_name = "int";
    }
    if (!value_name.empty()) line += " " + value_name;
    // One-letter boolean flags keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Defaults equal to the kind's zero value are left out. Other string defaults print quoted,
    // for example (default "x").
    const bool zero = (flag.kind == Kind::kBool && flag.def_value == "false") ||
                      (flag.kind == Kind::kString && flag.def_value.empty()) ||
                      (flag.kind == Kind::kInt && flag.def_value == "0");
    if (!zero) {
      if (flag.kind == Kind::kString) {
        line += " (default " + base::Quote(flag.def_value) + ")";
      } else {
        line += " (default " + flag.def_value + ")";
      }
    }
    out << line << '\n';
  }
}

}  // namespace kelvor::cmd
