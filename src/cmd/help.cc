/*
 * Builds the fixed help pages and prints them. ClientHelpText maps a topic word to one page, and
 * only the general page is a format string filled with the version. PrintClientHelp adds this
 * build's version and writes the page to a stream. RunHelpCmd takes the topic from the first
 * argument.
 */
#include "cmd/help.h"

#include <fmt/format.h>

#include <ostream>

#include "protocol/version.h"

namespace kelvor::cmd {

namespace {

// The pages are fixed text. Entry descriptions start at column 43 on the
// general, guardrails, service and log pages and at column 27 on the option
// pages of remote and update.

constexpr std::string_view kGeneralPageFormat = R"(Kelvor — Zero-Trust Remote & Local MCP CLI (v{})

Usage:
  kelvor                                  Run local stdio MCP server (for Claude Desktop / Cursor local mode)
  kelvor <command> [options]

Tunnel & Lifecycle Commands:
  login [--name <alias>] [--server <url>] Pair this machine via 8-char code & pin Ed25519/X25519 keys
  remote [--daemon] [--name <alias>]      Connect outbound zero-plaintext WSS tunnel to cloud gateway
  restart [--no-proxy]                    Restart running OS service or background --daemon tunnel
  stop                                    Gracefully stop active OS service or background --daemon tunnel
  update [--check] [--force] [--no-proxy] Self-update CLI binary from gateway (gzip + SHA-256 verified)
  logout                                  Revoke this device on gateway and remove local credentials

Management, Logs & Diagnostics:
  status [--json]                         Show paired account, device ID, key fingerprint, RTT & daemon state
  logs [-n 60] [-f] [--tool-history]      View or live-tail agent operational logs or tool history
  doctor [--server <url>]                 Run 6-point health, sandbox, keypair & gateway connectivity check
  config <show|allow-dir|block-cmd|...>   Configure local filesystem & shell command guardrails
  service <install|uninstall|status|...>  Install or manage auto-start system service (Linux/macOS/Windows)
  version                                 Print CLI version, build commit and platform architecture
  help [command]                          Show detailed help for any command

Examples:
  kelvor login --name "Dev-Workstation"
  kelvor service install
  kelvor remote --daemon
  kelvor update
  kelvor status
  kelvor logs -f
)";

// Reached by the topics "remote", "start" and "connect". It is returned verbatim, so braces in it
// need no escaping.
constexpr std::string_view kRemotePage = R"(Kelvor Remote Tunnel Agent

Usage:
  kelvor remote [options]

Options:
  --server <url>          Remote MCP Gateway URL (default KELVOR_SERVER_URL or compiled server)
  --name <alias>          Custom display name for this machine (e.g. "Office-Desktop")
  --daemon, -d            Run detached tunnel agent in the background (pair once with 'kelvor login' first)
  --log-file <path>       Custom log file path (default ~/.kelvor-device/logs/agent.log)
  --no-open               Print 8-character pairing URL without opening browser automatically
  --no-persist-session    Require browser pairing on every start and do not save tokens
  --disable-no-sleep      Do not run caffeinate on macOS
  --logout                Revoke this device on the gateway and delete local credentials
  --report                Export a redacted diagnostics zip (with agent-tail.log) without signing in and exit
  --report-out <path>     Custom zip path for --report
  --config <path>         Override device.json path
  --no-proxy              Bypass HTTP_PROXY/HTTPS_PROXY for gateway HTTP and WSS connections (or set KELVOR_NO_PROXY=1)
  --force                 Stop any existing tunnel PID and take over
  --quiet, -q             Only print warnings and errors to the console (full logs still saved to agent.log)
  --debug                 Print verbose debug logs (heartbeats, WSS fast-path fallbacks, timings)
)";

// Reached only by the topic "config". It is returned verbatim.
constexpr std::string_view kConfigPage = R"(Kelvor Local Sandbox Guardrails (~/.kelvor/config.json)

Usage:
  kelvor config show                      Print active local security guardrails
  kelvor config allow-dir <dir>           Restrict file & terminal access to allowed directory roots
  kelvor config clear-dirs                Remove directory root restriction
  kelvor config block-cmd <pattern>       Block shell commands matching pattern
  kelvor config unblock-cmd <pattern>     Remove a blocked command pattern
  kelvor config set-shell <shell-path>    Set default shell (e.g. /bin/zsh, /bin/bash, powershell.exe)
  kelvor config reset                     Restore default guardrail configuration
)";

// Reached by the topics "update", "upgrade" and "self-update". It is returned verbatim.
constexpr std::string_view kUpdatePage = R"(Kelvor Self-Updater

Usage:
  kelvor update [options]

Options:
  --check                 Only check if a newer CLI release is published on the gateway
  --force                 Re-download and replace binary even if already up to date
  --server <url>          Override gateway URL to pull release artifacts from
  --no-proxy              Bypass HTTP_PROXY/HTTPS_PROXY when downloading update
  --no-restart            Do not automatically restart running background daemon or OS service
)";

// Reached only by the topic "service". The install entry's description wraps onto its own line at
// the description column because the usage text is too long.
constexpr std::string_view kServicePage = R"(Kelvor Cross-Platform OS Auto-Start Service Manager

Usage:
  kelvor service install [--server <url>] [--name <alias>] [--no-proxy]
                                          Install & start auto-restart service (Linux systemd / macOS LaunchAgent / Windows Task)
  kelvor service uninstall                Disable and remove installed OS service
  kelvor service start | stop | restart   Control the installed OS service
  kelvor service status                   Show live OS service status
  kelvor service systemd                  Print Linux systemd unit template
  kelvor service launchd                  Print macOS launchd plist template
  kelvor service windows                  Print Windows Scheduled Task commands
)";

// Reached only by the topic "logs". It is returned verbatim.
constexpr std::string_view kLogsPage = R"(Kelvor Log Viewer

Usage:
  kelvor logs [-n 60] [-f]                View or tail ~/.kelvor-device/logs/agent.log
  kelvor logs --tool-history [-n 50]      Inspect local MCP tool execution audit (~/.kelvor/tool-history.jsonl)
  kelvor logs --clear                     Truncate log file
)";

// Reached only by the topic "restart". Unlike the other command pages, it ends with a prose
// paragraph instead of an options list.
constexpr std::string_view kRestartPage = R"(Kelvor Background Tunnel Restarter

Usage:
  kelvor restart [--server <url>] [--no-proxy]

Restarts the installed OS service (if active) or stops and respawns the detached background --daemon.
)";

}  // namespace

// Matching is exact and case-sensitive, so "Logs" or an unknown word falls through to the general
// page.
std::string ClientHelpText(std::string_view topic, std::string_view version_text) {
  if (topic == "logs") return std::string(kLogsPage);
  if (topic == "remote" || topic == "start" || topic == "connect") return std::string(kRemotePage);
  if (topic == "config") return std::string(kConfigPage);
  if (topic == "update" || topic == "upgrade" || topic == "self-update") return std::string(kUpdatePage);
  if (topic == "service") return std::string(kServicePage);
  if (topic == "restart") return std::string(kRestartPage);
  // fmt::runtime skips compile-time format checking. The page has a single {} field, so any
  // literal brace added to kGeneralPageFormat must be doubled, or formatting fails at run time.
  return fmt::format(fmt::runtime(kGeneralPageFormat), version_text);
}

void PrintClientHelp(std::string_view topic, std::ostream& out) {
  out << ClientHelpText(topic, protocol::FullVersion());
  // The flush pushes the page out at once, even if the caller exits right after.
  out.flush();
}

int RunHelpCmd(const Invocation& inv) {
  // Only the first argument is used as the topic; later ones are ignored, and no arguments give
  // the general page.
  PrintClientHelp(inv.args.empty() ? std::string_view() : std::string_view(inv.args[0]), inv.out());
  return kExitOK;
}

}  // namespace kelvor::cmd
