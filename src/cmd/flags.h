// Command-line flags parsed the way Go's flag package parses them in its
// continue-on-error mode, so every command handler shares one set of rules:
//
//   -name and --name are the same flag; a value flag takes "-name value" or
//   "-name=value"; a boolean flag is set by "-name" or takes "-name=true" /
//   "-name=false"; parsing stops at the first argument that is not a flag
//   ("-" alone included) or after "--"; what is left is available as Args().
//
// A problem prints one line ("flag provided but not defined: -x") to the
// error stream, then runs the usage hook. -h, -help, --h and --help run the
// usage hook unless the set defines such a flag. A set may list its flags
// after its own usage hook (Go's "Usage of <name>:" and the defaults), so a
// command's help page is followed by every flag it takes. A FlagSet is used
// by one thread; the variables it fills belong to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::cmd {

enum class ParseResult {
  kOk,     // every flag parsed
  kHelp,   // a help flag was given; the usage hook has run
  kError,  // a problem was printed and the usage hook has run
};

// Exit status of a handler after Parse: 0 after help, 2 after an error.
int ParseExitStatus(ParseResult r);

class FlagSet {
 public:
  // `name` is the command word; `err` receives problem lines and the default
  // usage text; `usage`, when given, is the usage hook (see SetUsage). With
  // `list_flags`, the hook is followed there by an empty line, "Usage of
  // <name>:" and the flag defaults (nothing when the set has no flags).
  FlagSet(std::string name, std::ostream& err, std::function<void()> usage = {}, std::ostream* list_flags = nullptr);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag bound to *target, which is set to `def` at once. Several
  // names may share one target ("-d" as shorthand for "-daemon"). A usage
  // text may name the value's kind in back quotes: "path to `file`".
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Int(int64_t* target, std::string name, int64_t def, std::string usage);

  // The hook run for help flags and after a problem. Without one, the set
  // prints "Usage of <name>:" and its flag defaults to the error stream.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses args (the arguments after the command word).
  ParseResult Parse(const std::vector<std::string>& args);
  // Runs what a help flag runs: the usage hook (and the flag list), or the
  // set's own usage text.
  void Usage() { RunUsage(); }

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line (under this exact name).
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) > 0; }
  // The problem line of the last failed Parse, without its line feed.
  const std::string& error_text() const { return error_; }

  // Go's PrintDefaults: one entry per flag in name order, on the error
  // stream or on `out`.
  void PrintDefaults() const { PrintDefaults(err_); }
  void PrintDefaults(std::ostream& out) const;
  const std::string& name() const { return name_; }

 private:
  enum class Kind { kBool, kString, kInt };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_value;  // the default as text
    void* target;
  };
  // Sets the flag from text; returns the reason on failure ("parse error").
  static std::string Set(const Flag& f, std::string_view value);
  void Define(std::string name, Kind kind, std::string def_text, std::string usage, void* target);
  // One step of parsing; false when parsing is over (done or failed).
  bool ParseOne(ParseResult* result);
  ParseResult Fail(std::string message);
  void RunUsage();

  std::string name_;
  std::ostream& err_;
  std::function<void()> usage_;
  std::ostream* list_flags_ = nullptr;
  std::map<std::string, Flag> formal_;
  std::set<std::string> actual_;
  std::vector<std::string> args_;
  std::string error_;
};

// strconv.ParseBool.
bool ParseGoBool(std::string_view s, bool* out);
// strconv.ParseInt(s, 0, 64): decimal, 0x/0o/0b prefixes, a leading 0 for
// octal, underscores between digits. On failure *why is "parse error" or
// "value out of range".
bool ParseGoInt(std::string_view s, int64_t* out, std::string* why);

}  // namespace kelvor::cmd
