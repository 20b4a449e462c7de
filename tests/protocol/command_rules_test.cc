#include "protocol/command_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/text.h"
#include "protocol/unicode_text.h"

namespace kelvor::protocol {
namespace {

struct EnvCase {
  std::string name;
  bool dangerous;
};

TEST(DangerousEnvKeyTest, NamesAreTrimmedAndCompareWithoutCase) {
  const std::vector<EnvCase> cases = {
      // Every listed name, as written.
      {"ENV", true},
      {"IFS", true},
      {"RUBYOPT", true},
      {"ZDOTDIR", true},
      {"BASH_ENV", true},
      {"LD_AUDIT", true},
      {"PERL5OPT", true},
      {"LD_CONFIG", true},
      {"GCONV_PATH", true},
      {"LD_PRELOAD", true},
      {"HOSTALIASES", true},
      {"NODE_OPTIONS", true},
      {"GIT_EXEC_PATH", true},
      {"PROMPT_COMMAND", true},
      {"GIT_SSH_COMMAND", true},
      {"LD_LIBRARY_PATH", true},
      {"DYLD_LIBRARY_PATH", true},
      {"GIT_EXTERNAL_DIFF", true},
      {"JAVA_TOOL_OPTIONS", true},
      {"DYLD_FRAMEWORK_PATH", true},
      {"DOTNET_STARTUP_HOOKS", true},
      {"DYLD_INSERT_LIBRARIES", true},
      // Case and surrounding white space do not matter.
      {" ld_preload ", true},
      {"\tLd_Library_Path\n", true},
      {"node_options", true},
      // Shell function exports: any name with the prefix.
      {"BASH_FUNC_foo%%", true},
      {"bash_func_x", true},
      {"BASH_FUNC_", true},
      // Letters that Go upper-cases to ASCII: dotless i and long s.
      {"\xC4\xB1"
       "fs",
       true},  // ıfs
      {"ho\xC5\xBF"
       "talia\xC5\xBF"
       "es",
       true},  // hoſtaliaſes
      // Near misses.
      {"", false},
      {"   ", false},
      {"PATH", false},
      {"HOME", false},
      {"LD_PRELOADX", false},
      {"XLD_PRELOAD", false},
      {"LD_PRELOAD_", false},
      {"BASH_FUNC", false},
      {"BASH_FUNCX_y", false},
      {"EN V", false},
      {"ENVIRONMENT", false},
      {"LD_PRE LOAD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDangerousExecEnvKey(c.name), c.dangerous) << "name: \"" << c.name << "\"";
  }
}

TEST(StripInlineShellQuotesTest, DropsQuotesAndLetterEscapes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},           {"plain text", "plain text"}, {"sh\"ut\"do'w'n", "shutdown"}, {"s\\hutdown", "shutdown"},
      {"\\S", "\\S"},      // upper-case letter: kept
      {"a\\ b", "a\\ b"},  // before a blank: kept
      {"a\\\\b", "a\\b"},  // the first escapes a backslash and stays; the second escapes b
      {"end\\", "end\\"},  // trailing backslash: kept
      {"x\\1", "x\\1"},    // before a digit: kept
      {"`cmd`", "`cmd`"},  // backticks are not quotes
      {"\"\"''", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripInlineShellQuotes(c.in), c.want) << "input: " << c.in;
  }
}

struct BlockCase {
  std::string pattern;
  std::string command;
  bool blocked;
};

void ExpectTable(const std::vector<BlockCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesBlockedCommand(c.command, c.pattern), c.blocked)
        << "pattern: \"" << c.pattern << "\" command: \"" << c.command << "\"";
  }
}

// The six patterns a fresh configuration blocks, each hit and each missed
// by a near neighbour.
TEST(MatchesBlockedCommandTest, DefaultPatterns) {
  ExpectTable({
      {"mkfs", "mkfs.ext4 /dev/sdb1", true},
      {"mkfs", "sudo MKFS -t xfs /dev/sdc", true},
      {"mkfs", "mk\\fs /dev/sdb", true},  // escaped letter
      {"mkfs", "mk'fs' /dev/sdb", true},  // quoted letters
      {"mkfs", "mk fs /dev/sdb", false},
      {"mkfs", "make fs", false},

      {"dd if=", "dd if=/dev/zero of=/dev/sda bs=1M", true},
      {"dd if=", "DD   IF=/dev/zero of=/x", true},  // case and spacing
      {"dd if=", "add if=x", true},                 // containment, no word boundary
      {"dd if=", "dd \"if\"=/dev/zero", true},
      {"dd if=", "dd of=/x if=/dev/zero", false},
      {"dd if=", "ddif=/dev/zero", false},

      {":(){ :|:& };:", ":(){ :|:& };:", true},
      {":(){ :|:& };:", "  :(){  :|:&   };:  ", true},
      {":(){ :|:& };:", "bash -c ':(){ :|:& };:'", true},
      {":(){ :|:& };:", ":(){ :|: & };:", false},  // a blank inside a word differs

      {"shutdown -h", "shutdown -h now", true},
      {"shutdown -h", "SHUTDOWN  -H now", true},  // collapsed white space
      {"shutdown -h", "shutdown\t-h\nnow", true},
      {"shutdown -h", "shut\"do\"wn -h now", true},  // inline quotes
      {"shutdown -h", "shut'down' -h", true},
      {"shutdown -h", "s\\hutdown -h now", true},  // escaped letter
      {"shutdown -h", "S\\HUTDOWN -H", true},      // lower-cased before stripping
      {"shutdown -h", "shutdown \"-h\" now", true},
      {"shutdown -h", "shutdown\xC2\xA0-h", true},  // no-break space is white space
      {"shutdown -h", "shutdown -r now", false},
      {"shutdown -h", "shutdown -r -h", false},
      {"shutdown -h", "shut\\ down -h", false},  // backslash before a blank stays

      {"reboot", "reboot", true},
      {"reboot", "sudo reboot now", true},
      {"reboot", "rebooting the world", true},  // plain containment
      {"reboot", "re\"boot\"", true},
      {"reboot", "re boot", false},
      {"reboot", "restart", false},

      {"format c:", "format c: /q", true},
      {"format c:", "FORMAT C: /FS:NTFS", true},
      {"format c:", "format d: /q", false},
      {"format c:", "format  c:", true},
  });
}

// What the rules deliberately leave alone: indirection a plain text test
// cannot see.
TEST(MatchesBlockedCommandTest, IndirectionIsNotCaught) {
  ExpectTable({
      {"shutdown -h", "$(echo shutdown) -h", false},
      {"shutdown -h", "s=shutdown; $s -h", false},
      {"shutdown -h", "shut`true`down -h", false},
      {"shutdown -h", "shut${x}down -h", false},
      {"reboot", "reb\\oot", true},  // escaped letter: caught
      {"reboot", "reb\\Oot", true},  // lower-cased first, then the escape is dropped
  });
}

TEST(MatchesBlockedCommandTest, BlankPatternOrCommandNeverMatches) {
  ExpectTable({
      {"", "rm -rf /", false},
      {"   ", "rm -rf /", false},
      {"\t\n", "shutdown -h", false},
      {"reboot", "", false},
      {"reboot", "  \t", false},
      {"", "", false},
  });
}

TEST(MatchesBlockedCommandTest, PatternCaseAndSpacingAreNormalised) {
  ExpectTable({
      {"  SHUTDOWN   -H ", "shutdown -h", true},
      {"Rm -Rf /", "rm -rf /", true},
      {"rm -rf /", "rm -rf /home", true},
      {"rm  -rf", "rm -fr /", false},
  });
}

TEST(MatchesBlockedCommandTest, BareFormatUsesTheDriveFormatRule) {
  ExpectTable({
      {"format", "format d: /q", true},
      {"format", "cmd /c format.com e:", true},
      {"format", "x;format /fs:ntfs", true},
      {"format", "FORMAT.EXE C:", true},
      {"format", "echo hi && format /q", true},
      {"format", "echo hi|format c:", true},
      {"format", "(format c:)", true},
      {"format", "\tformat   z:", true},
      {"Format ", "format d:", true},  // pattern is normalised first
      {"format", "git format-patch -1", false},
      {"format", "reformat d:", false},
      {"format", "format", false},         // no drive, no switch
      {"format", "format /quick", false},  // /q must end there
      {"format", "format README.md", false},
      {"format", "clang-format -i a.cc", false},
      {"format", "format.bat d:", false},
      {"format", "   ", false},
  });
  // The bare word is not matched by containment.
  EXPECT_FALSE(MatchesBlockedCommand("format", "format"));
  // Non-ASCII text around the rule does not disturb it.
  EXPECT_TRUE(MatchesBlockedCommand("\xC3\xA9t\xC3\xA9;format c:", "format"));
  EXPECT_TRUE(MatchesBlockedCommand("\xff;format c:", "format"));
}

TEST(MatchesBlockedCommandTest, NonAsciiLettersFoldLikeGo) {
  ExpectTable({
      // KELVIN SIGN lower-cases to k, as in Go.
      {"mkfs",
       "m\xE2\x84\xAA"
       "fs /dev/sda",
       true},
      // Letters outside ASCII fold on both sides.
      {"\xC3\x89"
       "CHO",
       "\xC3\xA9"
       "cho",
       true},                                                                          // ÉCHO / écho
      {"\xD0\x9F\xD0\xA3\xD0\xA1\xD0\x9A", "\xD0\xBF\xD1\x83\xD1\x81\xD0\xBA", true},  // ПУСК / пуск
      {"reboot",
       "r\xC3\xA9"
       "boot",
       false},
  });
}

// The rule written out step by step, every form made for every pattern.
bool MatchesStepByStep(std::string_view command, std::string_view pattern) {
  const std::string cmd = text::ToLower(base::TrimSpace(command));
  const std::string pat = text::ToLower(base::TrimSpace(pattern));
  if (cmd.empty() || pat.empty()) return false;
  if (pat == "format") return MatchesBlockedCommand(command, pattern);  // the drive-format rule, tested above
  const std::string collapsed_pat = base::CollapseSpace(pat);
  return cmd.find(pat) != std::string::npos || base::CollapseSpace(cmd).find(collapsed_pat) != std::string::npos ||
         base::CollapseSpace(stripInlineShellQuotes(cmd)).find(collapsed_pat) != std::string::npos;
}

// A command prepared once answers for every pattern as the rule does,
// whichever of its forms (as written, spacing collapsed, quotes removed) a
// pattern needs, also when a form is skipped because it would be the same.
TEST(BlockedCommandTextTest, AnswersAsTheRuleForEveryPattern) {
  const std::vector<std::string> commands = {
      "",
      "   ",
      "rm -rf v1",
      "RM\t\t-RF   v1",
      "r'm' -\\rf v1",
      "xxxxxxxx",
      "sudo\xC2\xA0reboot",
      "echo start\n  rm   -rf /\n",
      "cmd /c format.com e:",
      "\"shut\"down  -h now",
  };
  const std::vector<std::string> patterns = {"rm -rf", "reboot", "format", "shutdown -h", "xxx", "  ", "RM  -RF"};
  for (const std::string& command : commands) {
    const BlockedCommandText text(command);
    for (const std::string& pattern : patterns) {
      EXPECT_EQ(text.Matches(pattern), MatchesStepByStep(command, pattern))
          << base::Quote(command) << " against " << base::Quote(pattern);
    }
  }
  EXPECT_TRUE(BlockedCommandText(std::string(4 << 20, 'x') + " rm  -rf /").Matches("rm -rf"));
}

}  // namespace
}  // namespace kelvor::protocol
