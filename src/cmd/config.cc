#include "cmd/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/paths.h"
#include "base/text.h"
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
  if (base::Error err = c.mgr.Reset(&notice)) return c.Fail("Failed to reset config", err);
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
  if (base::Error err = c.mgr.SetValue("allowedDirectories", dirs, &notice)) {
    return c.Fail("Failed to update allowedDirectories", err);
  }
  return c.Done(fmt::format("Added allowed directory: {}\n", *dir), notice);
}

int ClearDirs(const ConfigCall& c) {
  std::string notice;
  if (base::Error err = c.mgr.SetValue("allowedDirectories", std::vector<std::string>{}, &notice)) {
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
  if (base::Error err = c.mgr.SetValue("blockedCommands", patterns, &notice)) {
    return c.Fail("Failed to update blockedCommands", err);
  }
  return c.Done(fmt::format("Added blocked command pattern: {}\n", base::Quote(pattern)), notice);
}

// Every equal pattern goes; the list is saved even when none matched.
int UnblockCmd(const ConfigCall& c) {
  const std::string pattern(base::TrimSpace(c.arg));
  std::vector<std::string> patterns = c.mgr.Get().BlockedCommands;
  std::erase(patterns, pattern);
  std::string notice;
  if (base::Error err = c.mgr.SetValue("blockedCommands", patterns, &notice)) {
    return c.Fail("Failed to update blockedCommands", err);
  }
  return c.Done(fmt::format("Removed blocked command pattern: {}\n", base::Quote(pattern)), notice);
}

int SetShell(const ConfigCall& c) {
  std::string notice;
  if (base::Error err = c.mgr.SetValue("defaultShell", base::json::Value(c.arg), &notice)) {
    return c.Fail("Failed to set shell", err);
  }
  return c.Done(fmt::format("Updated defaultShell -> {}\n", c.arg), notice);
}

int Help(const ConfigCall& c) {
  c.inv.PrintHelp();
  return kExitOK;
}

struct Subcommand {
  std::string_view word;
  std::string_view usage;  // printed when the needed argument is missing; empty: takes none
  int (*run)(const ConfigCall&);
};

// Exact, case-sensitive words.
constexpr Subcommand kSubcommands[] = {
    {"show", "", Show},
    {"", "", Show},
    {"list", "", Show},
    {"reset", "", Reset},
    {"allow-dir", "Usage: kelvor config allow-dir <directory>", AllowDir},
    {"clear-dirs", "", ClearDirs},
    {"block-cmd", "Usage: kelvor config block-cmd <pattern>", BlockCmd},
    {"unblock-cmd", "Usage: kelvor config unblock-cmd <pattern>", UnblockCmd},
    {"set-shell", "Usage: kelvor config set-shell </bin/zsh|/bin/bash|powershell.exe>", SetShell},
    {"help", "", Help},
    {"-h", "", Help},
    {"--help", "", Help},
};

}  // namespace

int RunConfigCmd(const Invocation& inv) {
  const char* dir = std::getenv("KELVOR_CONFIG_DIR");
  auto mgr = localtools::guard::NewConfigManager(dir != nullptr ? dir : "");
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
  if (!sub->usage.empty() && inv.args.size() < 2) {
    inv.err() << sub->usage << "\n";
    return kExitUsage;
  }
  const std::string arg = inv.args.size() > 1 ? inv.args[1] : "";
  return sub->run(ConfigCall{inv, **mgr, arg});
}

}  // namespace kelvor::cmd
