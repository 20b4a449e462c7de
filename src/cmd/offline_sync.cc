#include "cmd/offline_sync.h"

#include <unistd.h>

#include <ostream>
#include <string>

#include "base/file.h"
#include "base/spawn.h"
#include "remoteagent/agent.h"
#include "remoteagent/device/logger.h"
#include "remoteagent/device/origin.h"
#include "remoteagent/ops/offline_report.h"

namespace kelvor::cmd {

namespace {

// The first two lines of `input` (a carriage return before a line feed is
// dropped); a missing line is empty.
std::pair<std::string, std::string> TwoLines(std::string_view input) {
  auto line = [&input]() {
    const size_t nl = input.find('\n');
    std::string_view l = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return std::string(l);
  };
  std::string first = line();
  std::string second = line();
  return {std::move(first), std::move(second)};
}

// A session that may be lost is told where the user looks: the log of the
// agent that started this child (its output goes nowhere), and this
// command's own error output.
void TellLostSession(const Invocation& inv, const std::string& text) {
  inv.err() << "offline sync: " << text << "\n";
  const std::string log = base::Getenv(std::string(remoteagent::kOfflineChildLogEnv).c_str());
  if (log.empty()) return;
  remoteagent::device::AgentLogger logger =
      remoteagent::device::NewAgentLoggerWithOptions(log, -1, remoteagent::device::kLogNormal, false, 0);
  logger.Warnf("Offline report: {}", text);
  (void)logger.Close();  // a line that cannot be written is dropped, as every log line is
}

}  // namespace

int RunOfflineSyncCmd(const Invocation& inv) {
  if (inv.args.size() < 2) return kExitFailure;
  std::string input;
  // A short read leaves the tokens empty, which is refused below.
  (void)base::ReadAppend(STDIN_FILENO, &input, kOfflineSyncInputLimit);
  auto [access, refresh] = TwoLines(input);
  if (access.empty()) return kExitFailure;

  constexpr int kExitOfflineFailed = 4;
  // The origin comes from a command line anyone can type: it gets the same
  // check as every gateway address before a token is sent to it.
  auto origin = remoteagent::device::ValidateServerOrigin(inv.args[0]);
  std::string lost_session;
  base::Error err = origin.ok() ? remoteagent::ops::RunBlockingOfflineUpdate(
                                      env::Default(), *origin, inv.args[1], access, refresh,
                                      inv.args.size() > 2 ? inv.args[2] : "", &lost_session)
                                : origin.error();
  if (!lost_session.empty()) TellLostSession(inv, lost_session);
  if (!err.ok()) {
    inv.err() << "offline sync failed: " << err.text() << "\n";
    return kExitOfflineFailed;
  }
  return kExitOK;
}

}  // namespace kelvor::cmd
