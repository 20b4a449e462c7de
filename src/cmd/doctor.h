// The doctor command: four counted checks (the sandbox configuration, the
// tool engine, the device directory, the gateway) and two informative ones
// (pairing, the background agent), one line each, and a verdict that sets
// the exit status. The device directory counts as writable only once a file
// could be made and removed in it. What only looks healthy fails too: a
// config.json that the guardrails did not take whole (they are then not the
// ones written in it), no gateway configured, and a saved session that the
// gateway no longer takes (the pairing line then counts). Used by main on
// its one thread.
#pragma once

#include <string>
#include <string_view>

#include "cmd/command.h"
#include "remoteagent/ops/status_snapshot.h"

namespace kelvor::cmd {

// `doctor [--server url] [--config path] [--no-proxy]`: 0 when every counted
// check passed, 1 when one failed, 2 for a flag error (0 for -h).
int RunDoctorCmd(const Invocation& inv);

namespace internal {

// The gateway, pairing and daemon lines for the snapshot `s` (already
// TerminalSafe) of the gateway at `url`; a failed gateway check and a
// refused session each add one to `*failures`.
std::string DoctorSnapshotLines(std::string_view url, const remoteagent::ops::StatusSnapshot& s, int* failures);

}  // namespace internal

}  // namespace kelvor::cmd
