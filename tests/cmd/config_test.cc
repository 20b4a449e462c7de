/*
 * Tests the "config" subcommand through the same Dispatch entry point the program uses. Each
 * fixture points KELVOR_CONFIG_DIR at a fresh temporary directory, so every test starts with no
 * config.json. Config runs one command line and captures its status and both streams. Saved then
 * reloads the file through a separate config manager, which checks what was actually written to
 * disk. Across the cases, status 0 means the change was made (warnings may still go to err), 1
 * means a save failed or a pattern was missing, and 2 means a usage error that leaves the file
 * untouched.
 */
#include "cmd/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/dispatch.h"
#include "cmd/help.h"
#include "localtools/guard/config.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::cmd {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// Holds the exit status and the full text written to each stream, so every test can compare them
// exactly.
struct Outcome {
  int status;
  std::string out, err;
};

class ConfigCmdTest : public ::testing::Test {
 protected:
  // Takes args by value so it can put "config" in front, which lets callers pass only the words
  // that follow it on a command line.
  Outcome Config(std::vector<std::string> args) {
    args.insert(args.begin(), "config");
    std::ostringstream out, err;
    DispatchIO io{out, err, [] { return base::Error(); }};
    const int status = Dispatch(args, io);
    return {status, out.str(), err.str()};
  }
  // Builds a new manager over the same directory, so the value reflects what is on disk, not any
  // state held in memory by the dispatched command.
  localtools::guard::Config Saved() {
    auto mgr = localtools::guard::NewConfigManager(dir_.path());
    EXPECT_TRUE(mgr.ok());
    return (*mgr)->Get();
  }
  std::string ConfigPath() const { return dir_.Sub("config.json"); }

  // Must stay declared before env_: env_'s initializer reads dir_.path(), and members are
  // constructed in declaration order.
  TempDir dir_;
  ScopedEnv env_{"KELVOR_CONFIG_DIR", dir_.path()};
};

TEST_F(ConfigCmdTest, ShowPrintsThePathAndTheConfiguration) {
  // With no file saved yet, show prints a header line with the path, then the default
  // configuration as JSON indented by 2, then a newline.
  const std::string want =
      "# Config path: " + ConfigPath() + "\n" + base::json::Encode(localtools::guard::DefaultConfig(), 2) + "\n";
  // The bare word, "show", the "list" spelling and a trailing extra word all print the same page,
  // so show ignores surplus words, unlike the mutating subcommands.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"show"}, {"list"}, {"show", "extra"}}) {
    const Outcome r = Config(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  const Outcome help = Config({"help"});
  EXPECT_EQ(help.status, 0);
  // Help prints the config topic page with an empty version string, not the general page.
  EXPECT_EQ(help.out, ClientHelpText("config", ""));
}

// Runs the test in another working directory and goes back afterwards.
class ScopedChdir {
 public:
  // Saves the current directory before changing it; the destructor switches back when the scope
  // ends, even if expectations failed along the way.
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST_F(ConfigCmdTest, SubcommandsChangeTheSavedConfiguration) {
  // Working inside dir_ makes "." name dir_.path(), and the test expects "./sub/../" to normalise
  // to the same directory, so it is reported as a duplicate.
  ScopedChdir cwd(dir_.path());
  // The script is made executable so set-shell accepts it without a warning, which keeps its err
  // text empty.
  const std::string shell = dir_.Write("bin/myshell", "#!/bin/sh\n");
  ::chmod(shell.c_str(), 0755);
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The steps run in order and build on one another: patterns are trimmed ("  rm -rf /  " is
  // stored as "rm -rf /"), a blank pattern is still added as "", a blank shell is refused with
  // status 1, a missing argument gives status 2 with the usage line, and subcommand names are
  // case-sensitive.
  const std::vector<Step> steps = {
      {{"clear-dirs"}, 0, "Cleared allowedDirectories restriction (all user-accessible paths permitted).\n", ""},
      {{"allow-dir", "."}, 0, "Added allowed directory: " + dir_.path() + "\n", ""},
      {{"allow-dir", "./sub/../"}, 0, "Directory already allowed: " + dir_.path() + "\n", ""},
      {{"block-cmd", "  rm -rf /  "}, 0, "Added blocked command pattern: \"rm -rf /\"\n", ""},
      {{"block-cmd", "   "}, 0, "Added blocked command pattern: \"\"\n", ""},
      {{"unblock-cmd", "not there"},
       1,
       "",
       "Blocked command pattern \"not there\" is not in the list; nothing changed.\n"},
      {{"set-shell", shell}, 0, "Updated defaultShell -> " + shell + "\n", ""},
      {{"set-shell", "   "}, 1, "", "Failed to set shell: defaultShell must be a non-empty string\n"},
      {{"allow-dir"}, 2, "", "Usage: kelvor config allow-dir <directory>\n"},
      {{"block-cmd"}, 2, "", "Usage: kelvor config block-cmd <pattern>\n"},
      {{"unblock-cmd"}, 2, "", "Usage: kelvor config unblock-cmd <pattern>\n"},
      {{"set-shell"}, 2, "", "Usage: kelvor config set-shell </bin/zsh|/bin/bash|powershell.exe>\n"},
      {{"Show"}, 2, "", "Unknown config subcommand \"Show\". Run 'kelvor help config'.\n"},
  };
  for (const Step& s : steps) {
    const Outcome r = Config(s.args);
    // The subcommand word is streamed into each failure so the failing step can be identified.
    EXPECT_EQ(r.status, s.status) << s.args[0];
    EXPECT_EQ(r.out, s.out) << s.args[0];
    EXPECT_EQ(r.err, s.err) << s.args[0];
  }
  localtools::guard::Config saved = Saved();
  // clear-dirs came first, so the list holds only the one directory added afterwards; the
  // duplicate add did not repeat it.
  EXPECT_EQ(saved.AllowedDirectories, std::vector<std::string>{dir_.path()});
  // New patterns are appended after the default list, in the order they were given, including the
  // empty one.
  std::vector<std::string> blocked = localtools::guard::DefaultConfig().BlockedCommands;
  blocked.push_back("rm -rf /");
  blocked.push_back("");
  EXPECT_EQ(saved.BlockedCommands, blocked);
  EXPECT_EQ(saved.DefaultShell, shell);

  // Unblocking every pattern leaves an empty list, also after a reload.
  for (const std::string& p : blocked) EXPECT_EQ(Config({"unblock-cmd", p}).status, 0) << p;
  EXPECT_TRUE(Saved().BlockedCommands.empty());

  // Reset writes the defaults back and names the file it reset.
  const Outcome reset = Config({"reset"});
  EXPECT_EQ(reset.status, 0);
  EXPECT_EQ(reset.out, "Reset local sandbox config at " + ConfigPath() + " to defaults.\n");
  EXPECT_EQ(Saved(), localtools::guard::DefaultConfig());
}

// A change given more words than it takes would lose the rest ("rm -rf"
// stored as "rm", which then blocks "terraform plan"): a usage error that
// changes nothing, with the words quoted as one to copy.
TEST_F(ConfigCmdTest, ChangeWithMoreWordsThanItTakesChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The refusal counts the words it received (2, or 3 for set-shell), then shows them
  // single-quoted as one argument; an embedded single quote is written as '\'' (close quote,
  // escaped quote, reopen). reset and clear-dirs take no argument at all.
  const Case cases[] = {
      {{"block-cmd", "rm", "-rf"},
       "kelvor config block-cmd takes one pattern, got 2 words; nothing changed. Quote it to give it as one, as in:\n"
       "  kelvor config block-cmd 'rm -rf'\nUsage: kelvor config block-cmd <pattern>\n"},
      {{"unblock-cmd", "dd", "if="},
       "kelvor config unblock-cmd takes one pattern, got 2 words; nothing changed. Quote it to give it as one, as "
       "in:\n  kelvor config unblock-cmd 'dd if='\nUsage: kelvor config unblock-cmd <pattern>\n"},
      {{"allow-dir", "/srv/my", "project's"},
       "kelvor config allow-dir takes one directory, got 2 words; nothing changed. Quote it to give it as one, as "
       "in:\n  kelvor config allow-dir '/srv/my project'\\''s'\nUsage: kelvor config allow-dir <directory>\n"},
      {{"set-shell", "/bin/bash", "-l", "-x"},
       "kelvor config set-shell takes one shell path, got 3 words; nothing changed. Quote it to give it as one, as "
       "in:\n  kelvor config set-shell '/bin/bash -l -x'\n"
       "Usage: kelvor config set-shell </bin/zsh|/bin/bash|powershell.exe>\n"},
      {{"reset", "now"}, "kelvor config reset takes no argument; nothing changed.\n"},
      {{"clear-dirs", "/srv"}, "kelvor config clear-dirs takes no argument; nothing changed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome r = Config(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // No earlier change succeeds in this test, so any config.json here would mean a refused change
    // had been saved.
    EXPECT_FALSE(dir_.Exists("config.json")) << "the refused change was saved";
  }
  // The quoted pattern is taken whole.
  const Outcome whole = Config({"block-cmd", "rm -rf"});
  EXPECT_EQ(whole.status, 0);
  // The single quoted argument is appended whole as the last pattern.
  EXPECT_EQ(Saved().BlockedCommands.back(), "rm -rf");
}

// What is saved but cannot work yet is said: a shell that cannot be run
// here, a directory that does not exist. Removing what is not there is an
// error and saves nothing.
TEST_F(ConfigCmdTest, ChangesThatCannotWorkYetWarnAndMissingPatternsFail) {
  // A shell path that does not exist is still saved with status 0; the warning on err carries the
  // underlying exec and stat error text.
  const std::string missing_shell = dir_.Sub("no-such-shell");
  Outcome r = Config({"set-shell", missing_shell});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Updated defaultShell -> " + missing_shell + "\n");
  EXPECT_EQ(r.err, "Warning: " + missing_shell + " is not an executable file here (exec: \"" + missing_shell +
                       "\": stat " + missing_shell + ": no such file or directory); commands fail until it is\n");
  EXPECT_EQ(Saved().DefaultShell, missing_shell) << "a shell installed later stays possible";

  const std::string plain = dir_.Write("plain-file", "not a shell");
  r = Config({"set-shell", plain});
  EXPECT_EQ(r.status, 0);
  // A regular file without execute permission gets the same warning; only its start is checked
  // here.
  EXPECT_TRUE(r.err.starts_with("Warning: " + plain + " is not an executable file here (")) << r.err;

  r = Config({"set-shell", "sh"});  // a bare name is looked up on PATH
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  // A missing directory is added anyway, with a warning that quotes the stat error.
  const std::string missing_dir = dir_.Sub("not-made-yet");
  r = Config({"allow-dir", missing_dir});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Added allowed directory: " + missing_dir + "\n");
  EXPECT_EQ(r.err,
            "Warning: " + missing_dir + " does not exist (stat " + missing_dir + ": no such file or directory)\n");
  r = Config({"allow-dir", plain});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Warning: " + plain + " is not a directory\n");
  // Both added paths are saved in the order they were given, despite their warnings.
  EXPECT_EQ(Saved().AllowedDirectories, (std::vector<std::string>{missing_dir, plain}));

  // Snapshotting the file's bytes shows that a failed unblock rewrote nothing; the err text shows
  // the pattern is trimmed before it is looked up.
  const std::string before = dir_.ReadFile("config.json");
  r = Config({"unblock-cmd", "  not-there "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Blocked command pattern \"not-there\" is not in the list; nothing changed.\n");
  EXPECT_EQ(dir_.ReadFile("config.json"), before);
}

TEST_F(ConfigCmdTest, FailedSaveIsReportedWithStatus1) {
  // Each mutation then fails at save time with status 1 and a prefix that names the field, and
  // prints no success line. unblock-cmd uses a pattern the test expects to be present, so it
  // reaches the save rather than the not-in-list error.
  dir_.MakeDir("config.json");  // nothing can be renamed over it
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"allow-dir", "/srv"}, "Failed to update allowedDirectories: "},
      {{"clear-dirs"}, "Failed to clear allowedDirectories: "},
      {{"block-cmd", "x"}, "Failed to update blockedCommands: "},
      {{"unblock-cmd", "mkfs"}, "Failed to update blockedCommands: "},
      {{"set-shell", "/bin/sh"}, "Failed to set shell: "},
      {{"reset"}, "Failed to reset config: "},
  };
  for (const Case& c : cases) {
    const Outcome r = Config(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST_F(ConfigCmdTest, FirstChangeOfABrokenFileSaysWhereItsBytesWent) {
  // The trailing comma makes this text invalid JSON.
  const std::string broken = R"({"allowedDirectories": ["/srv/play"], "accessMode": "read_only",})";
  dir_.WriteFile("config.json", broken);
  const Outcome r = Config({"allow-dir", "/srv/other"});
  EXPECT_EQ(r.status, 0);
  // The first successful change also reports where the undecodable bytes were kept, and the saved
  // list holds only the new entry, so nothing from the broken file was carried over.
  EXPECT_EQ(r.out, "Added allowed directory: /srv/other\n" + ConfigPath() +
                       " could not be decoded at start-up; its bytes are kept in " + ConfigPath() + ".invalid\n");
  EXPECT_EQ(dir_.ReadFile("config.json.invalid"), broken);
  EXPECT_EQ(Saved().AllowedDirectories, std::vector<std::string>{"/srv/other"});
  // The notice is printed only once: the next change prints just its own line.
  EXPECT_EQ(Config({"set-shell", "/bin/sh"}).out, "Updated defaultShell -> /bin/sh\n");
}

TEST_F(ConfigCmdTest, UnusableConfigDirectoryFailsBeforeTheSubcommand) {
  // No directory can be created under /dev/null, so loading fails. Because help and an unknown
  // word fail the same way, the config is loaded before the subcommand is chosen. This override
  // lasts only for this scope, on top of env_.
  ScopedEnv bad("KELVOR_CONFIG_DIR", "/dev/null/kelvor");
  for (const char* sub : {"help", "show", "bogus"}) {
    const Outcome r = Config({sub});
    EXPECT_EQ(r.status, 1) << sub;
    EXPECT_TRUE(r.err.starts_with("Failed to load local config: create config directory: ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kelvor::cmd
