// The status snapshot: in which state the device is, told without starting
// an agent. InspectStatus reads device.json and the identity file, asks
// whether a live agent is recorded in agent.pid, probes the gateway's public
// server information (reachability, response time, clock skew) and, for a
// paired device, looks the device up on the gateway, refreshing its access
// token once when that is safe. It never fails: failures become fields.
//
// A lookup that shows the gateway no longer takes the saved session (see
// kUnknownDeviceText) fills SessionError, and so does a refreshed token
// that could not be saved (device::SessionMayBeLostText); an unanswered or
// failing lookup only leaves the gateway's fields empty. Without any origin (no URL given, none
// saved) nothing is probed.
//
// Saved tokens go only to the gateway the session belongs to: the origin
// probed must pass ValidateServerOrigin unchanged and equal the saved
// origin exactly;
// otherwise only the public server information is asked for. A refreshed
// token is written back under the session file's lock, and only when the
// file still holds the same device and tokens as before the refresh, so a
// logout or another writer in between is never undone.
//
// Runs on the caller's thread, blocking up to 5 s per request (at most four
// requests) plus the lock wait. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "env/env.h"
#include "protocol/timestamp.h"
#include "remoteagent/ops/daemon.h"

namespace kelvor::remoteagent::ops {

// SessionError of a saved session that the gateway refuses: the device
// lookup answered 404, or 401 when the session cannot be refreshed (the
// refresh was refused, or there is no refresh token), or 401 while an agent
// of ours runs, which saves every token it renews, for the newest saved
// token as well.
inline constexpr std::string_view kUnknownDeviceText =
    "the gateway does not know this device any more: run kelvor login";
// ServerError when no gateway origin is known at all; nothing is probed.
inline constexpr std::string_view kNoOriginText = "no gateway is configured";

// The status as the status command prints it and writes it with --json.
struct StatusSnapshot {
  static constexpr std::string_view kJsonTypeName = "remoteagent.StatusSnapshot";

  std::string Version;     // the build version, without commit
  std::string OSArch;      // "linux/amd64"
  std::string ConfigPath;  // the device.json used
  std::string LogPath;     // the default agent log
  int64_t DaemonPID = 0;   // a live agent recorded in agent.pid
  bool DaemonRunning = false;
  bool Paired = false;  // device.json has a device id and a session
  std::string UserEmail;
  std::string DeviceID;
  std::string DeviceName;    // from the gateway's device record
  std::string RemoteStatus;  // the gateway's status of the device
  int64_t ToolsCount = 0;
  std::string LastSeen;            // local time, "2026-03-05 14:07:09"
  std::string SessionError;        // kUnknownDeviceText, SessionMayBeLostText, or empty
  std::string Ed25519Fingerprint;  // shortFingerprint of the identity's public key
  std::string ServerOrigin;        // the origin probed
  bool ServerReachable = false;    // /api/mcp-info answered 200
  int64_t ServerRTTMS = 0;
  int64_t ClockSkewMS = 0;  // gateway clock minus local clock
  std::string ServerError;
  protocol::Timestamp CheckedAt;  // UTC, when the snapshot started

  template <class V>
  void JsonFields(V& v) {
    namespace json = base::json;
    v.Field("version", Version);
    v.Field("os_arch", OSArch);
    v.Field("config_path", ConfigPath);
    v.Field("log_path", LogPath);
    v.Field("daemon_pid", DaemonPID, json::kOmitEmpty);
    v.Field("daemon_running", DaemonRunning);
    v.Field("paired", Paired);
    v.Field("user_email", UserEmail, json::kOmitEmpty);
    v.Field("device_id", DeviceID, json::kOmitEmpty);
    v.Field("device_name", DeviceName, json::kOmitEmpty);
    v.Field("remote_status", RemoteStatus, json::kOmitEmpty);
    v.Field("tools_count", ToolsCount, json::kOmitEmpty);
    v.Field("last_seen", LastSeen, json::kOmitEmpty);
    v.Field("session_error", SessionError, json::kOmitEmpty);
    v.Field("ed25519_fingerprint", Ed25519Fingerprint, json::kOmitEmpty);
    v.Field("server_origin", ServerOrigin);
    v.Field("server_reachable", ServerReachable);
    v.Field("server_rtt_ms", ServerRTTMS, json::kOmitEmpty);
    v.Field("clock_skew_ms", ClockSkewMS, json::kOmitEmpty);
    v.Field("server_error", ServerError, json::kOmitEmpty);
    v.Field("checked_at", CheckedAt);
  }
};

struct StatusOptions {
  // Where the agent is recorded ("" for agent.pid in the device directory),
  // and the operating system behind the liveness check.
  std::string agent_pid_path;
  const DaemonOS* os = nullptr;  // null: PosixDaemonOS()
  std::chrono::milliseconds request_timeout{5000};
  // The gateway requests' transport and the clock of their time-out and of
  // the session lock's wait; null: env::Default().
  env::Env* env = nullptr;
};

// The snapshot for `gateway_url` (empty: the origin saved in device.json)
// and `config_path` (empty: the default device.json). See the header
// comment; never fails.
StatusSnapshot InspectStatus(std::string_view gateway_url, std::string_view config_path, const StatusOptions& opts);

// The short form of a public key text: "SHA256:ba78:16bf:8f01:cfea", the
// first 8 bytes of the SHA-256 of the trimmed text (not of the decoded key);
// "" for a blank text.
std::string shortFingerprint(std::string_view key_text);

// The snapshot with control characters in every text field made harmless
// (EscapeTerminalControls), for printing on a terminal: device names, states
// and errors come from the gateway.
StatusSnapshot TerminalSafe(StatusSnapshot s);

}  // namespace kelvor::remoteagent::ops
