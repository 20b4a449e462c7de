#include "cmd/service.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ostream>

#include "base/context.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cmd/daemon_spawn.h"
#include "cmd/gateway_url.h"
#include "cmd/help.h"
#include "cmd/local_server.h"
#include "http/proxy.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/origin.h"
#include "remoteagent/ops/daemon.h"

namespace kelvor::cmd {

namespace {

// Where the program is taken to live when its own path cannot be found.
constexpr std::string_view kFallbackExe = "/usr/local/bin/kelvor";
// An external command of the service manager gets this long.
constexpr std::chrono::seconds kCommandBound{60};

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// A double-quoted word of a unit file: C escapes for quotes, backslashes and
// control characters (systemd undoes them), '%' doubled so that no specifier
// is expanded, and '$' doubled where systemd would substitute a variable
// (the arguments of ExecStart, not its program path or Environment=).
std::string SystemdQuote(std::string_view s, bool escape_dollar) {
  std::string q = ReplaceAll(base::Quote(s), "%", "%%");
  return escape_dollar ? ReplaceAll(std::move(q), "$", "$$") : q;
}

// An argument of ExecStart: bare when it is made of plain URL characters,
// quoted otherwise.
std::string SystemdArg(std::string_view s) {
  static constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~:/@+,=[]-";
  if (!s.empty() && s.find_first_not_of(kPlain) == std::string_view::npos) return std::string(s);
  return SystemdQuote(s, true);
}

// One argument inside double quotes by the Windows command-line rules: a
// double quote gets a backslash, and a run of backslashes before a double
// quote or before the closing quote is doubled.
std::string WindowsQuoted(std::string_view s) {
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * slashes + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');
  return out + "\"";
}

// A text in double quotes with each backslash and double quote escaped.
std::string BackslashQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The variables that name the user's directories, with their values.
std::vector<std::pair<std::string_view, const std::string&>> CarriedDirectories(const ServiceSettings& settings) {
  return {{kConfigDirEnv, settings.config_dir}, {remoteagent::device::kDeviceConfigDirEnv, settings.device_config_dir}};
}

// The variable's value made absolute (the service does not start in this
// working directory); empty when unset.
std::string AbsoluteEnv(const char* variable) {
  const std::string value = base::Getenv(variable);
  if (value.empty()) return value;
  return base::paths::Abs(value).value_or(value);
}

std::string TrimmedName(const ServiceSettings& settings) { return std::string(base::TrimSpace(settings.name)); }

// The program's path with links resolved, or the fallback.
std::string ServiceExecutable() {
  auto exe = base::paths::Executable();
  return exe.ok() && !exe->empty() ? *exe : std::string(kFallbackExe);
}

// The subcommand and the flag arguments around it: the first argument that
// does not begin with "-" is taken out; an empty one names none.
struct SplitArgs {
  std::string sub;
  bool named = false;
  std::vector<std::string> flags;
};

SplitArgs SplitSubcommand(const std::vector<std::string>& args) {
  SplitArgs split;
  bool taken = false;
  for (const std::string& a : args) {
    if (!taken && (a.empty() || a[0] != '-')) {
      taken = true;
      split.sub = a;
      split.named = !a.empty();
      continue;
    }
    split.flags.push_back(a);
  }
  return split;
}

bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

int Install(const Invocation& inv, ServiceSettings settings) {
  // Pairing first: an unpaired machine is told so whatever else is wrong.
  auto device_config = remoteagent::device::SessionPathOrDefault(settings.config_path);
  if (!device_config.ok() || base::Stat(*device_config).error().IsNotExist()) {
    inv.err() << "This computer has not been paired yet.\n"
              << "Run 'kelvor login' once first, then run 'kelvor service install'.\n";
    return kExitFailure;
  }
  // The unit starts the agent against this gateway at every logon: a
  // missing, malformed or plain-http remote address is refused before
  // anything changes.
  if (base::Error err = RequireGatewayURL(settings.url); !err.ok()) {
    inv.err() << fmt::format("Failed to install OS service: {}\n", err.text());
    return kExitFailure;
  }
  auto origin = remoteagent::device::ValidateServerOrigin(settings.url);
  if (!origin.ok()) {
    inv.err() << fmt::format("Failed to install OS service: invalid gateway URL {}: {}\n", base::Quote(settings.url),
                             origin.error().text());
    return kExitFailure;
  }
  settings.url = *origin;
  // A standalone agent is stopped only once the manager has taken the unit,
  // so a machine that cannot run the service keeps its agent.
  pid_t stopped = 0;
  auto stop_standalone = [&] {
    if (pid_t running = RecordedAgentPID(); running != 0) {
      inv.out() << fmt::format("Stopping standalone tunnel process (PID {}) before enabling OS service...\n", running);
      inv.out().flush();
      TellStopFailure(inv.err(), remoteagent::ops::StopDaemon(""));  // the service start follows either way
      stopped = running;
    }
  };
  if (base::Error err = installOSService(settings, inv.out(), stop_standalone); !err.ok()) {
    inv.err() << fmt::format("Failed to install OS service: {}\n", err.text());
    if (stopped != 0) {
      inv.err() << fmt::format(
          "The standalone tunnel (PID {}) was stopped; "
          "start it again with: kelvor remote --daemon\n",
          stopped);
    }
    return kExitFailure;
  }
  return kExitOK;
}

// Stops an installed service; with nothing installed there is nothing to
// stop, and saying "Stopped" would hide that.
int Stop(const Invocation& inv) {
  auto installed = QueryOSServiceInstalled();
  if (!installed.ok()) {
    inv.err() << fmt::format("Failed to stop OS service: {}\n", installed.error().text());
    return kExitFailure;
  }
  if (!*installed) {
    inv.err() << fmt::format("Systemd user service {} is not installed; nothing to stop.\n",
                             base::Quote(kSystemdUnitName));
    return kExitFailure;
  }
  stopOSService();
  inv.out() << "Stopped Kelvor OS service.\n";
  return kExitOK;
}

// An operation's success line, or its failure line and status 1.
int Report(const Invocation& inv, const base::Error& err, std::string_view done, std::string_view failed) {
  if (!err.ok()) {
    inv.err() << fmt::format("{}: {}\n", failed, err.text());
    return kExitFailure;
  }
  if (!done.empty()) inv.out() << done << "\n";
  return kExitOK;
}

}  // namespace

std::string envOr(const char* variable, std::string_view fallback) {
  const char* v = std::getenv(variable);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

std::string xmlEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string buildWindowsTaskCommand(const ServiceSettings& settings) {
  std::string cmd = "\"" + settings.exe + "\" remote --_bg --no-open --server ";
  const bool bare_url = !settings.url.empty() && settings.url.find_first_of(" \t\"") == std::string::npos;
  cmd += bare_url ? settings.url : WindowsQuoted(settings.url);
  if (settings.no_proxy) cmd += " --no-proxy";
  if (const std::string name = TrimmedName(settings); !name.empty()) cmd += " --name " + WindowsQuoted(name);
  return cmd;
}

std::string renderWindowsTaskHelp(const ServiceSettings& settings) {
  const std::string_view task = kWindowsTaskName;
  return fmt::format(
      "# Register Windows logon background task (or run 'kelvor service install'):\n"
      "schtasks /Create /F /SC ONLOGON /RL LIMITED /TN {0} /TR {1}\n"
      "schtasks /Run /TN {0}\n"
      "\n"
      "# Manage task:\n"
      "schtasks /Query /TN {0}\n"
      "schtasks /End /TN {0}\n"
      "schtasks /Delete /F /TN {0}\n",
      task, BackslashQuoted(buildWindowsTaskCommand(settings)));
}

std::string renderSystemdUnit(const ServiceSettings& settings, std::string_view home) {
  std::string options;
  if (settings.no_proxy) options += " --no-proxy";
  if (const std::string name = TrimmedName(settings); !name.empty()) options += " --name " + SystemdQuote(name, true);
  if (!settings.config_path.empty()) options += " --config " + SystemdArg(settings.config_path);
  std::string unit = fmt::format(
      "# Save to ~/.config/systemd/user/kelvor.service\n"
      "# Or install automatically with: kelvor service install\n"
      "\n"
      "[Unit]\n"
      "Description=Kelvor Zero-Trust Remote MCP Agent\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} remote --no-open{} --server {}\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "KillMode=process\n"
      "TimeoutStopSec=15\n"
      "Environment={}\n",
      SystemdQuote(settings.exe, false), options, SystemdArg(settings.url),
      SystemdQuote("HOME=" + std::string(home), false));
  if (settings.no_proxy) unit += "Environment=" + SystemdQuote("KELVOR_NO_PROXY=1", false) + "\n";
  for (const auto& [variable, dir] : CarriedDirectories(settings)) {
    if (!dir.empty()) unit += "Environment=" + SystemdQuote(std::string(variable) + "=" + dir, false) + "\n";
  }
  unit +=
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return unit;
}

std::string renderLaunchdPlist(const ServiceSettings& settings, std::string_view home) {
  std::vector<std::string> args = {settings.exe, "remote", "--no-open"};
  if (settings.no_proxy) args.emplace_back("--no-proxy");
  if (const std::string name = TrimmedName(settings); !name.empty()) args.insert(args.end(), {"--name", name});
  args.insert(args.end(), {"--server", settings.url});
  std::string array;
  for (const std::string& a : args) array += "    <string>" + xmlEscapeText(a) + "</string>\n";
  const std::string h = xmlEscapeText(home);
  return fmt::format(
      "<!-- Save to ~/Library/LaunchAgents/{0}.plist -->\n"
      "<!-- Or install automatically with: kelvor service install -->\n"
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{0}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "{1}"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <true/>\n"
      "  <key>StandardOutPath</key>\n"
      "  <string>{2}/.kelvor-device/logs/launchd.out.log</string>\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>{2}/.kelvor-device/logs/launchd.err.log</string>\n"
      "</dict>\n"
      "</plist>\n",
      kLaunchdLabel, array, h);
}

base::Error runCmdCombined(const std::string& program, const std::vector<std::string>& args) {
  base::SpawnOptions opts;
  opts.argv = {program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stderr_to_stdout = true;
  base::ScopedContext ctx = base::Context::WithTimeout(base::Context(), kCommandBound);
  auto run = base::RunCapture(ctx, opts);
  const base::Error expired = ctx.Err();
  ctx.Cancel();
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  const std::string what = program + " " + joined;
  base::Error failure;
  std::string output;
  if (!run.ok()) {
    failure = run.error();
  } else if (!run->status.success()) {
    failure = expired.ok() ? base::Error::New(run->status.String()) : expired;
    output = std::string(base::TrimSpace(run->out));
  }
  if (failure.ok()) return {};
  if (output.empty()) return base::Error::Wrap(what, failure);
  return base::Error::Wrap(what, base::Error::New(fmt::format("{} ({})", failure.text(), output)));
}

base::Error CheckSystemdUnit(const ServiceSettings& settings, std::string_view home) {
  // systemd refuses an executable path holding quotes, backslashes or
  // control characters ("Executable name contains special characters").
  for (unsigned char c : settings.exe) {
    if (c == '\'' || c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
      return base::Error::New(fmt::format(
          "systemd cannot start a program whose path holds a quote, a backslash or a control character: {}; "
          "install kelvor under another path",
          base::Quote(settings.exe)));
    }
  }
  // It drops an Environment= line whose value is not UTF-8.
  std::vector<std::pair<std::string_view, std::string_view>> values = {{"HOME", home}};
  for (const auto& [variable, dir] : CarriedDirectories(settings)) values.emplace_back(variable, dir);
  for (const auto& [variable, value] : values) {
    if (!base::utf8::Valid(value)) {
      return base::Error::New(
          fmt::format("systemd does not take {} {} into a unit: it is not valid UTF-8", variable, base::Quote(value)));
    }
  }
  return {};
}

int RunServiceCmd(const Invocation& inv) {
  const SplitArgs split = SplitSubcommand(inv.args);
  const std::string sub = split.named ? split.sub : "systemd";

  ServiceSettings settings;
  std::string server;
  FlagSet flags(
      split.named ? "service " + sub : "service", inv.err(), [&inv] { inv.PrintHelp(); }, &inv.out());
  flags.String(&server, "server", "", "Gateway URL for installed service");
  flags.String(&settings.name, "name", envOr("KELVOR_DEVICE_NAME", ""), "Custom device alias");
  flags.String(&settings.config_path, "config", "", "Custom path to device.json for the service's agent");
  flags.Bool(&settings.no_proxy, "no-proxy", http::IsNoProxyEnabled(), "Bypass HTTP_PROXY/HTTPS_PROXY in service");
  if (!split.named && AsksForHelp(inv.args)) {
    flags.Usage();
    return kExitOK;
  }
  if (ParseResult r = flags.Parse(split.flags); r != ParseResult::kOk) return ParseExitStatus(r);

  settings.exe = ServiceExecutable();
  settings.url = resolveGatewayURL(server, settings.config_path);
  if (!settings.config_path.empty()) {
    settings.config_path = base::paths::Abs(settings.config_path).value_or(settings.config_path);
  }
  settings.config_dir = AbsoluteEnv(kConfigDirEnv);
  settings.device_config_dir = AbsoluteEnv(remoteagent::device::kDeviceConfigDirEnv);

  if (sub == "help") {
    inv.PrintHelp();
    return kExitOK;
  }
  if (sub == "install") return Install(inv, settings);
  if (sub == "uninstall" || sub == "remove") {
    return Report(inv, uninstallOSService(inv.out(), inv.err()), "", "Failed to uninstall OS service");
  }
  if (sub == "start") return Report(inv, startOSService(), "Started Kelvor OS service.", "Failed to start OS service");
  if (sub == "stop") return Stop(inv);
  if (sub == "restart") {
    return Report(inv, restartOSService(), "Restarted Kelvor OS service.", "Failed to restart OS service");
  }
  if (sub == "status") return printOSServiceStatus(inv.out(), inv.err());
  // A text without a gateway would name an agent that can never start.
  const bool text = sub == "windows" || sub == "systemd" || sub == "launchd";
  if (base::Error err = RequireGatewayURL(settings.url); text && !err.ok()) {
    inv.err() << fmt::format("Cannot print the service text: {}\n", err.text());
    return kExitFailure;
  }
  if (sub == "windows") {
    inv.out() << renderWindowsTaskHelp(settings);
    return kExitOK;
  }
  if (sub == "systemd") {
    const std::string home = envOr("HOME", "/root");
    inv.out() << renderSystemdUnit(settings, home);
    if (base::Error err = CheckSystemdUnit(settings, home); !err.ok()) inv.err() << "Warning: " << err.text() << "\n";
    return kExitOK;
  }
  if (sub == "launchd") {
    inv.out() << renderLaunchdPlist(settings, envOr("HOME", "/Users/you"));
    return kExitOK;
  }
  inv.err() << fmt::format("Unknown service subcommand {}. Run 'kelvor service --help'.\n", base::Quote(sub));
  return kExitUsage;
}

}  // namespace kelvor::cmd
