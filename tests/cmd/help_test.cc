/*
 * Checks the help pages of ClientHelpText, which picks one page by topic and puts the given
 * version into the general page's title, and PrintClientHelp, which writes the same page with the
 * build's version. Topic matching is exact: case and trailing blanks matter, and any unknown topic
 * gets the general page. Further tests pin the page layout (a single trailing line feed, no tabs
 * or trailing blanks, a Usage block), the column alignment of entries, and the full text of some
 * pages.
 */
#include "cmd/help.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "protocol/version.h"

namespace kelvor::cmd {
namespace {

// The version argument appears after a "v" in parentheses; the tests below pass 0.2.0+abc1234 to
// match.
constexpr char kGeneralTitle[] = "Kelvor \u2014 Zero-Trust Remote & Local MCP CLI (v0.2.0+abc1234)";

// With no line feed, find returns npos and substr yields the whole page.
std::string FirstLine(const std::string& page) { return page.substr(0, page.find('\n')); }

// Several words are aliases: start and connect give the remote page; upgrade and self-update give
// the update page.
TEST(ClientHelpTest, TopicChoosesPage) {
  struct TopicCase {
    std::string topic;
    std::string title;
  };
  const std::vector<TopicCase> cases = {
      {"logs", "Kelvor Log Viewer"},
      {"remote", "Kelvor Remote Tunnel Agent"},
      {"start", "Kelvor Remote Tunnel Agent"},
      {"connect", "Kelvor Remote Tunnel Agent"},
      {"config", "Kelvor Local Sandbox Guardrails (~/.kelvor/config.json)"},
      {"update", "Kelvor Self-Updater"},
      {"upgrade", "Kelvor Self-Updater"},
      {"self-update", "Kelvor Self-Updater"},
      {"service", "Kelvor Cross-Platform OS Auto-Start Service Manager"},
      {"restart", "Kelvor Background Tunnel Restarter"},
      // Every other topic, the empty one included, gets the general page.
      {"", kGeneralTitle},
      {"login", kGeneralTitle},
      {"logout", kGeneralTitle},
      {"status", kGeneralTitle},
      {"doctor", kGeneralTitle},
      {"stop", kGeneralTitle},
      {"mcp", kGeneralTitle},
      {"Logs", kGeneralTitle},
      {"remote ", kGeneralTitle},
      {"no-such-word", kGeneralTitle},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstLine(ClientHelpText(c.topic, "0.2.0+abc1234")), c.title) << "topic \"" << c.topic << "\"";
  }
}

TEST(ClientHelpTest, PagesEndWithOneLineFeedAndHaveUsage) {
  for (std::string topic : {"", "logs", "remote", "config", "update", "service", "restart"}) {
    std::string page = ClientHelpText(topic, "0.2.0");
    SCOPED_TRACE("topic \"" + topic + "\"");
    // Checking the second-to-last character proves there is exactly one trailing line feed.
    ASSERT_GE(page.size(), 2u);
    EXPECT_EQ(page.back(), '\n');
    EXPECT_NE(page[page.size() - 2], '\n');
    EXPECT_NE(page.find("\n\nUsage:\n  kelvor"), std::string::npos);
    EXPECT_EQ(page.find('\t'), std::string::npos);
    EXPECT_EQ(page.find(" \n"), std::string::npos) << "no trailing blanks";
    // The title is followed by exactly one empty line.
    EXPECT_EQ(page.find('\n'), page.find("\n\n"));
  }
}

// Entry lines: two blanks, the left column padded to the page's width, then
// the description.
TEST(ClientHelpTest, EntriesAlignDescriptions) {
  struct Entry {
    std::string topic, left, description;
    size_t width;
  };
  // The general, config, service and logs pages pad their left column to 40; the flag lists of
  // remote and update pad to 24. For example, "stop" becomes "stop" plus 36 blanks.
  const std::vector<Entry> entries = {
      {"", "kelvor", "Run local stdio MCP server (for Claude Desktop / Cursor local mode)", 40},
      {"", "login [--name <alias>] [--server <url>]", "Pair this machine via 8-char code & pin Ed25519/X25519 keys",
       40},
      {"", "stop", "Gracefully stop active OS service or background --daemon tunnel", 40},
      {"", "service <install|uninstall|status|...>",
       "Install or manage auto-start system service (Linux/macOS/Windows)", 40},
      {"", "help [command]", "Show detailed help for any command", 40},
      {"remote", "--name <alias>", "Custom display name for this machine (e.g. \"Office-Desktop\")", 24},
      {"remote", "--no-persist-session", "Require browser pairing on every start and do not save tokens", 24},
      {"remote", "--debug", "Print verbose debug logs (heartbeats, WSS fast-path fallbacks, timings)", 24},
      {"update", "--no-restart", "Do not automatically restart running background daemon or OS service", 24},
      {"config", "kelvor config set-shell <shell-path>", "Set default shell (e.g. /bin/zsh, /bin/bash, powershell.exe)",
       40},
      {"service", "kelvor service windows", "Print Windows Scheduled Task commands", 40},
      {"logs", "kelvor logs --tool-history [-n 50]",
       "Inspect local MCP tool execution audit (~/.kelvor/tool-history.jsonl)", 40},
  };
  for (const auto& e : entries) {
    std::string left = e.left;
    // resize pads with blanks but would cut a longer left column, so only entries that fit their
    // width can be listed here.
    left.resize(e.width, ' ');
    std::string line = "\n  " + left + e.description + "\n";
    EXPECT_NE(ClientHelpText(e.topic, "0.2.0").find(line), std::string::npos)
        << "topic \"" << e.topic << "\" lacks the line" << line;
  }
}

// A left column longer than 40 keeps its own line, and the description follows indented by 42
// blanks: the entry's two plus the column's 40.
TEST(ClientHelpTest, LongServiceEntryPutsDescriptionOnItsOwnLine) {
  std::string page = ClientHelpText("service", "");
  EXPECT_NE(
      page.find("\n  kelvor service install [--server <url>] [--name <alias>] [--no-proxy]\n" + std::string(42, ' ') +
                "Install & start auto-restart service (Linux systemd / macOS LaunchAgent / Windows Task)\n"),
      std::string::npos)
      << page;
}

TEST(ClientHelpTest, GeneralPageNamesEveryCommandAndEndsWithExamples) {
  std::string page = ClientHelpText("", "0.2.0");
  for (std::string word : {"login", "remote", "restart", "stop", "update", "logout", "status", "logs", "doctor",
                           "config", "service", "version", "help"}) {
    // Each command name must open an entry line, preceded by two blanks and followed by a blank.
    EXPECT_NE(page.find("\n  " + word + " "), std::string::npos) << word;
  }
  const std::string examples =
      "\n\nExamples:\n"
      "  kelvor login --name \"Dev-Workstation\"\n"
      "  kelvor service install\n"
      "  kelvor remote --daemon\n"
      "  kelvor update\n"
      "  kelvor status\n"
      "  kelvor logs -f\n";
  ASSERT_GE(page.size(), examples.size());
  EXPECT_EQ(page.substr(page.size() - examples.size()), examples);
}

TEST(ClientHelpTest, RestartPageIsExact) {
  // The restart page carries no version, so the "x" passed does not appear.
  EXPECT_EQ(ClientHelpText("restart", "x"),
            "Kelvor Background Tunnel Restarter\n\nUsage:\n  kelvor restart [--server <url>] [--no-proxy]\n\n"
            "Restarts the installed OS service (if active) or stops and respawns the detached background "
            "--daemon.\n");
}

TEST(ClientHelpTest, PrintUsesBuildVersion) {
  std::ostringstream out;
  PrintClientHelp("", out);
  // Printing fills in protocol::FullVersion for the title.
  EXPECT_EQ(FirstLine(out.str()), "Kelvor \u2014 Zero-Trust Remote & Local MCP CLI (v" + protocol::FullVersion() + ")");
  std::ostringstream remote;
  PrintClientHelp("remote", remote);
  // The remote page does not depend on the version, so it matches the text built with an empty
  // one.
  EXPECT_EQ(remote.str(), ClientHelpText("remote", ""));
}

}  // namespace
}  // namespace kelvor::cmd
