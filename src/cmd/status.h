// The status command (also `whoami`): the device's state as the status
// snapshot tells it (pairing, the local agent, the gateway's health and its
// record of the device), printed as lines for a person or, with --json, as
// the snapshot's JSON object. It exits 0 in every state it can describe.
//
// Saved tokens go only to the gateway the session belongs to: the snapshot
// sends them when the gateway URL it is given, once checked, is the origin
// saved in device.json (see remoteagent/ops/status_snapshot.h). Used by main
// on its one thread.
#pragma once

#include <string>
#include <string_view>

#include "cmd/command.h"
#include "remoteagent/ops/status_snapshot.h"

namespace kelvor::cmd {

// The rule under the title of status and doctor: 56 box-drawing horizontal
// lines and a line feed.
extern const std::string kRuleLine;

// `value`, or `fallback` when `value` is blank.
std::string_view valueOr(std::string_view value, std::string_view fallback);

// InspectStatus for the gateway at `url` and the session file at
// `config_path`, with kNoGatewayText as the server error when no gateway is
// known at all.
remoteagent::ops::StatusSnapshot InspectGateway(std::string_view url, std::string_view config_path);

// `status [--server url] [--config path] [--no-proxy] [--json]`: 0, or 2 for
// a flag error (0 for -h).
int RunStatusCmd(const Invocation& inv);

namespace internal {

// How the OS service stands, for the daemon line.
struct ServiceState {
  bool installed = false;
  bool active = false;
};

// The lines of `status` for the snapshot `s` (already TerminalSafe) and the
// service state, from the title to the log file line. A saved session that
// the gateway refuses gets a line of its own where the tunnel line would be.
std::string StatusText(const remoteagent::ops::StatusSnapshot& s, ServiceState service);

}  // namespace internal

}  // namespace kelvor::cmd
