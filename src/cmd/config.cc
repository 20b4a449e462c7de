#include "cmd/config.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "cmd/local_server.h"
#include "localtools/guard/config.h"

namespace kelvor::cmd {

namespace {

using localtools::guard::ConfigManager;

// One run of a subcommand: the manager, its argument and the streams.
struct ConfigCall {
  const Invocation& inv;
  ConfigManager& mgr;
  const std::string& arg;

  // The failure line "<what>: <error>" on standard error, and status 1.
  int Fail(std::string_view what, const base::Error& err) const {
    inv.err() << what << ": " << err.text() << "\n";
    return kExitFailure;
  }
  // The subcommand's line, then the save's notice when it has one (where
  // the bytes of a file that the start did not take went), and status 0.
  int Done(const std::string& line, const std::string& notice) const {
    inv.out() << line;
    if (!notice.empty()) inv.out() << notice << "\n";
    return kExitOK;
  }
};

int Show(const ConfigCall& c) {
  c.inv.out() << fmt::format("# Config path: {}\n{}\n", c.mgr.ConfigPath(), base::json::Encode(c.mgr.Get(), 2));
  return kExitOK;
}

int Reset(const ConfigCall& c) {
  std::string notice;
  if (base::Error err = c.mgr.Reset(&notice); !err.ok()) return c.Fail("Failed to reset config", err);
  return c.Done(fmt::format("Reset local sandbox config at {} to defaults.\n", c.mgr.ConfigPath()), notice);
}

int AllowDir(const ConfigCall& c) {
  auto dir = base::paths::Abs(c.arg);
  if (!dir.ok()) return c.Fail("Invalid path", dir.error());
  std::vector<std::string> dirs = c.mgr.Get().AllowedDirectories;
  if (std::find(dirs.begin(), dirs.end(), *dir) != dirs.end()) {
    c.inv.out() << fmt::format("Directory already allowed: {}\n", *dir);
    return kExitOK;
  }
  dirs.push_back(*dir);
  std::string notice;
  if (base::Error err = c.mgr.SetValue("allowedDirectories", dirs, &notice); !err.ok()) {
    return c.Fail("Failed to update allowedDirectories", err);
  }
  const int status = c.Done(fmt::format("Added allowed directory: {}\n", *dir), notice);
  // Allowed all the same: it may be made later. Until then nothing in it can
  // be reached, which a typo would otherwise hide.
  if (const std::string problem = AllowedDirProblem(*dir); !problem.empty()) {
    c.inv.err() << "Warning: " << problem << "\n";
  }
  return status;
}

int ClearDirs(const ConfigCall& c) {
  std::string notice;
  if (base::Error err = c.mgr.SetValue("allowedDirectories", std::vector<std::string>{}, &notice); !err.ok()) {
    return c.Fail("Failed to clear allowedDirectories", err);
  }
  return c.Done("Cleared allowedDirectories restriction (all user-accessible paths permitted).\n", notice);
}

// The pattern is appended without a duplicate test, an empty one too.
int BlockCmd(const ConfigCall& c) {
  const std::string pattern(base::TrimSpace(c.arg));
  std::vector<std::string> patterns = c.mgr.Get().BlockedCommands;
  patterns.push_back(pattern);
  std::string notice;
  if (base::Error err = c.mgr.SetValue("blockedCommands", patterns, &notice); !err.ok()) {
    return c.Fail("Failed to update blockedCommands", err);
  }
  return c.Done(fmt::format("Added blocked command pattern: {}\n", base::Quote(pattern)), notice);
}

// Every equal pattern goes; a pattern that is not in the list is an error
// and nothing is saved, so a mistyped pattern is not taken for removed.
int UnblockCmd(const ConfigCall& c) {
  const std::string pattern(base::TrimSpace(c.arg));
  std::vector<std::string> patterns = c.mgr.Get().BlockedCommands;
  if (std::erase(patterns, pattern) == 0) {
    c.inv.err() << fmt::format("Blocked command pattern {} is not in the list; nothing changed.\n",
                               base::Quote(pattern));
    return kExitFailure;
  }
  std::string notice;
  if (base::Error err = c.mgr.SetValue("blockedCommands", patterns, &notice); !err.ok()) {
    return c.Fail("Failed to update blockedCommands", err);
  }
  return c.Done(fmt::format("Removed blocked command pattern: {}\n", base::Quote(pattern)), notice);
}

// A shell that cannot be run here is still taken (it may be installed
// later), with a warning: until then every command fails.
int SetShell(const ConfigCall& c) {
  std::string notice;
  if (base::Error err = c.mgr.SetValue("defaultShell", base::json::Value(c.arg), &notice); !err.ok()) {
    return c.Fail("Failed to set shell", err);
  }
  const int status = c.Done(fmt::format("Updated defaultShell -> {}\n", c.arg), notice);
  if (auto found = base::LookPath(c.arg, base::Getenv("PATH")); !found.ok()) {
    c.inv.err() << fmt::format("Warning: {} is not an executable file here ({}); commands fail until it is\n", c.arg,
                               found.error().text());
  }
  return status;
}

int Help(const ConfigCall& c) {
  c.inv.PrintHelp();
  return kExitOK;
}

struct Subcommand {
  std::string_view word;
  int (*run)(const ConfigCall&);
  // What a change subcommand takes ("one pattern"; empty: none) and the line
  // printed when it is missing. Other subcommands ignore what follows them.
  bool changes;
  std::string_view takes;
  std::string_view usage;
};

// Exact, case-sensitive words.
constexpr Subcommand kSubcommands[] = {
    // word, handler, changes, takes, usage
    {"show", Show, false, "", ""},
    {"", Show, false, "", ""},
    {"list", Show, false, "", ""},
    {"reset", Reset, true, "", ""},
    {"allow-dir", AllowDir, true, "one directory", "Usage: kelvor config allow-dir <directory>"},
    {"clear-dirs", ClearDirs, true, "", ""},
    {"block-cmd", BlockCmd, true, "one pattern", "Usage: kelvor config block-cmd <pattern>"},
    {"unblock-cmd", UnblockCmd, true, "one pattern", "Usage: kelvor config unblock-cmd <pattern>"},
    {"set-shell", SetShell, true, "one shell path",
     "Usage: kelvor config set-shell </bin/zsh|/bin/bash|powershell.exe>"},
    {"help", Help, false, "", ""},
    {"-h", Help, false, "", ""},
    {"--help", Help, false, "", ""},
};

// A change given more words than it takes would drop the rest ("rm -rf"
// saved as "rm"): refused, with the words quoted as one.
int TooManyWords(const Invocation& inv, const Subcommand& sub) {
  const std::vector<std::string> words(inv.args.begin() + 1, inv.args.end());
  if (sub.takes.empty()) {
    inv.err() << fmt::format("kelvor config {} takes no argument; nothing changed.\n", sub.word);
    return kExitUsage;
  }
  inv.err() << fmt::format(
      "kelvor config {} takes {}, got {} words; nothing changed. Quote it to give it as one, as in:\n"
      "  kelvor config {} {}\n{}\n",
      sub.word, sub.takes, words.size(), sub.word, base::ShellQuote(base::Join(words, " ")), sub.usage);
  return kExitUsage;
}

}  // namespace

std::string AllowedDirProblem(const std::string& dir) {
  auto st = base::Stat(dir);
  if (!st.ok()) return fmt::format("{} does not exist ({})", dir, st.error().text());
  if (!S_ISDIR(st->st_mode)) return fmt::format("{} is not a directory", dir);
  return "";
}

int RunConfigCmd(const Invocation& inv) {
  auto mgr = localtools::guard::NewConfigManager(ConfigDirFromEnv());
  if (!mgr.ok()) {
    inv.err() << "Failed to load local config: " << mgr.error().text() << "\n";
    return kExitFailure;
  }
  const std::string word = inv.args.empty() ? "show" : inv.args[0];
  const auto sub = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                [&](const Subcommand& s) { return s.word == word; });
  if (sub == std::end(kSubcommands)) {
    inv.err() << fmt::format("Unknown config subcommand {}. Run 'kelvor help config'.\n", base::Quote(word));
    return kExitUsage;
  }
  const size_t words = inv.args.empty() ? 0 : inv.args.size() - 1;
  if (!sub->takes.empty() && words < 1) {
    inv.err() << sub->usage << "\n";
    return kExitUsage;
  }
  if (sub->changes && words > (sub->takes.empty() ? 0u : 1u)) return TooManyWords(inv, *sub);
  const std::string arg = inv.args.size() > 1 ? inv.args[1] : "";
  return sub->run(ConfigCall{inv, **mgr, arg});
}

}  // namespace kelvor::cmd
