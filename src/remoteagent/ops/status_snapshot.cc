/*
 * Builds a StatusSnapshot with one Inspector that lives for a single call. Run first fills the
 * local facts: build, paths and agent liveness. It then reads the saved session from device.json
 * and probes the gateway origin. Only for a paired device whose checked, saved origin answered 200
 * does it look the device up with the saved token, possibly refreshing it once. FindDevice,
 * RefreshTokens, SavedSession and SaveRefreshed all rely on origin_, path_ and saved_, which Run
 * sets before calling them.
 */
#include "remoteagent/ops/status_snapshot.h"

#include <fmt/format.h>

#include <optional>

#include "base/encoding.h"
#include "base/file.h"
#include "base/sha256.h"
#include "base/text.h"
#include "http/client.h"
#include "http/escape.h"
#include "protocol/buildinfo.h"
#include "protocol/protocol.h"
#include "remoteagent/device/device_credentials.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/gateway_request.h"
#include "remoteagent/device/identity.h"
#include "remoteagent/device/lockfile.h"
#include "remoteagent/device/origin.h"
#include "remoteagent/device/persisted_config.h"
#include "remoteagent/device/session_file.h"
#include "remoteagent/ops/server_probe.h"

namespace kelvor::remoteagent::ops {

namespace {

// "2026-03-05 14:07:09" in the local time zone.
std::string LocalDateTime(const protocol::Timestamp& t) {
  // The local RFC 3339 text begins "YYYY-MM-DDTHH:MM:SS". The first 19 characters keep exactly
  // that, dropping fractions and zone, and the T at index 10 becomes a space.
  std::string text = base::FormatRFC3339Local(t.ToSysTime());
  text.resize(std::min<size_t>(text.size(), 19));
  if (text.size() > 10) text[10] = ' ';
  return text;
}

// Whether `origin` passes the origin check unchanged.
bool IsCheckedOrigin(const std::string& origin) {
  // An origin that validation rejects, or rewrites in any way so that the result differs, counts
  // as unchecked.
  auto checked = device::ValidateServerOrigin(origin);
  return checked.ok() && *checked == origin;
}

// Per-call state of one inspection. opts_ is a reference, so the options must outlive the
// inspector; InspectStatus ensures this by using it as a temporary.
class Inspector {
 public:
  explicit Inspector(const StatusOptions& opts)
      : opts_(opts),
        env_(opts.env != nullptr ? *opts.env : env::Default()),
        client_(http::NewNoRedirectHTTPClient(
            std::chrono::ceil<std::chrono::milliseconds>(env_.RealDuration(opts.request_timeout)), nullptr)) {}

  StatusSnapshot Run(std::string_view gateway_url, std::string_view config_path);

 private:
  struct Lookup {
    long status = 0;  // 0: no answer
    std::optional<protocol::DeviceInfo> info;
  };
  Lookup FindDevice(const std::string& token) const;
  // The rotated tokens; none when the refresh failed, with `*answered`
  // telling whether the gateway answered it at all.
  std::optional<device::SavedTokens> RefreshTokens(const std::string& refresh_token, bool* answered) const;
  base::Error SaveRefreshed(const device::SavedTokens& before, const device::SavedTokens& after) const;
  // The session device.json holds now, when it still names the same device.
  std::optional<device::SavedTokens> SavedSession() const;
  void ReadIdentity(StatusSnapshot& s) const;

  const StatusOptions& opts_;
  env::Env& env_;
  http::HTTPClient client_;
  std::string path_;
  std::string origin_;
  std::optional<device::PersistedConfig> saved_;
};

StatusSnapshot Inspector::Run(std::string_view gateway_url, std::string_view config_path) {
  StatusSnapshot s;
  s.CheckedAt = protocol::Timestamp::FromSysTime(base::Now());
  // Without a resolvable path, path_ stays empty, and the read below then fails so that the device
  // counts as unpaired.
  path_ = device::SessionPathOrDefault(config_path).value_or("");
  auto checked = device::ValidateServerOrigin(gateway_url);
  // A URL that fails validation is still probed, trimmed of spaces and trailing slashes. The token
  // check further down validates origin_ again before any token is sent.
  origin_ = checked.ok() ? *checked : std::string(base::TrimRight(base::TrimSpace(gateway_url), "/"));

  const AliveDaemon daemon = ReadAliveDaemonPID(opts_.agent_pid_path, opts_.os ? *opts_.os : PosixDaemonOS());
  s.Version = protocol::kBuildVersion;
  s.OSArch = fmt::format("{}/{}", protocol::kBuildOS, protocol::kBuildArch);
  s.ConfigPath = path_;
  s.LogPath = device::DefaultAgentLogPath().value_or("");
  s.DaemonPID = daemon.pid;
  s.DaemonRunning = daemon.alive;

  std::string saved_origin;
  // A device counts as paired only when device.json reads, decodes, names a device id and carries
  // a session. Any failure leaves Paired false without setting an error field.
  if (auto text = path_.empty() ? base::Result<std::string>(base::Error::New("no path")) : base::ReadRegularFile(path_);
      text.ok()) {
    if (auto config = device::DecodePersistedConfig(*text);
        config.ok() && !config->device_id.empty() && config->session) {
      saved_ = *config;
      s.Paired = true;
      s.DeviceID = config->device_id;
      s.UserEmail = config->session->user_email;
      if (config->auth_context) saved_origin = config->auth_context->server_origin;
      // An explicit URL wins over the saved origin, which is used only when none was given.
      if (gateway_url.empty() && !saved_origin.empty()) origin_ = saved_origin;
      ReadIdentity(s);
    }
  }
  s.ServerOrigin = origin_;

  if (origin_.empty()) {
    s.ServerError = kNoOriginText;
  } else if (const ServerProbe probe = ProbeServerInfo(env_, origin_, opts_.request_timeout); !probe.error.ok()) {
    s.ServerError = probe.error.text();
  } else {
    s.ServerRTTMS = probe.rtt_ms;
    // Any other answered status leaves the server unreachable but keeps the RTT; for example, 503
    // gives "HTTP 503 from /api/mcp-info".
    s.ServerReachable = probe.status == 200;
    if (!s.ServerReachable) s.ServerError = fmt::format("HTTP {} from /api/mcp-info", probe.status);
    // A missing or unusable Date header reports zero skew, which JSON then omits.
    s.ClockSkewMS = probe.skew_ms.value_or(0);
  }

  // Tokens go only to the checked origin that the session belongs to.
  const bool own_gateway = !saved_origin.empty() && origin_ == saved_origin && IsCheckedOrigin(origin_);
  // saved_ is set whenever Paired is, and the Paired test comes first, so saved_ is never
  // dereferenced while empty.
  if (!s.Paired || !s.ServerReachable || !own_gateway || saved_->session->access_token.empty()) return s;

  // A copy: SaveRefreshed compares these exact tokens against the file to decide whether the
  // write-back still applies.
  const device::SavedTokens before = *saved_->session;
  Lookup lookup = FindDevice(before.access_token);
  // A refused session counts as dead only once it cannot be renewed: no
  // refresh token, or a refresh the gateway answered without a new token.
  // A running agent owns the session and renews it itself, saving what it
  // gets: a session it renewed meanwhile is asked about once more, and one
  // the gateway still refuses is lost to the agent too.
  bool refused = false;
  std::string lost_session;
  if (lookup.status == 401 && s.DaemonRunning) {
    // Only a token that differs from the one just refused is worth a second lookup.
    if (std::optional<device::SavedTokens> now = SavedSession(); now && now->access_token != before.access_token) {
      lookup = FindDevice(now->access_token);
    }
    refused = lookup.status == 401;
  } else if (lookup.status == 401 && !before.refresh_token.empty()) {
    bool answered = false;
    if (std::optional<device::SavedTokens> after = RefreshTokens(before.refresh_token, &answered)) {
      after->user_email = before.user_email;
      // A failed save still uses the new token for this lookup. The file, however, may now hold a
      // refresh token the gateway has replaced, hence the lost-session text.
      if (base::Error err = SaveRefreshed(before, *after); !err.ok()) {
        lost_session = device::SessionMayBeLostText(path_, err);
      }
      lookup = FindDevice(after->access_token);
      refused = lookup.status == 401;
    } else {
      // A refresh that got no response at all leaves refused false, so an unreachable refresh
      // never declares the device unknown. A response without an access token does.
      refused = answered;
    }
  } else {
    refused = lookup.status == 401;
  }
  // A device-unknown verdict takes precedence over a failed save.
  if (lookup.status == 404 || refused) {
    s.SessionError = kUnknownDeviceText;
  } else if (!lost_session.empty()) {
    s.SessionError = lost_session;
  }
  // Device fields come only from a 200 whose body decoded; any other answer leaves them empty.
  if (const auto& info = lookup.info) {
    s.DeviceName = info->DeviceName;
    s.RemoteStatus = info->Status;
    s.ToolsCount = static_cast<int64_t>(info->Tools.size());
    // A zero LastSeen stays an empty string, so JSON omits it.
    if (!info->LastSeen.IsZero()) s.LastSeen = LocalDateTime(info->LastSeen);
  }
  return s;
}

void Inspector::ReadIdentity(StatusSnapshot& s) const {
  // The identity file is optional: every failing step returns silently and leaves the fingerprint
  // empty.
  auto file = device::IdentityFilePath(path_, saved_->device_id);
  if (!file.ok()) return;
  auto text = base::ReadRegularFile(*file);
  if (!text.ok()) return;
  device::DeviceIdentityFile identity;
  if (!base::json::Decode(*text, identity, device::DeviceIdentityFile::kJsonTypeName).ok()) return;
  s.Ed25519Fingerprint = shortFingerprint(identity.keys.Ed25519PublicB64);
}

Inspector::Lookup Inspector::FindDevice(const std::string& token) const {
  device::GatewayRequest req;
  // The device id is path-escaped, so any character in it stays inside one path segment.
  req.url = origin_ + "/device/info/" + http::PathEscape(saved_->device_id);
  req.bearer = token;
  auto resp = device::SendGatewayRequest(env_, base::Context::Background(), client_, req);
  Lookup out;
  if (!resp.ok()) return out;
  out.status = resp->status;
  if (resp->status == 200) {
    // A 200 with an undecodable body still records status 200, so it neither counts as refused nor
    // fills the device fields.
    if (auto info = device::DecodeGatewayBody<protocol::DeviceInfo>(*resp); info.ok()) out.info = *info;
  }
  return out;
}

std::optional<device::SavedTokens> Inspector::RefreshTokens(const std::string& refresh_token, bool* answered) const {
  auto resp = device::PostTokenRefresh(env_, base::Context::Background(), client_, origin_, refresh_token);
  *answered = resp.ok();
  if (!resp.ok()) return std::nullopt;
  // A body that does not decode leaves the answer empty.
  const protocol::DeviceTokenResponse answer =
      device::DecodeGatewayBody<protocol::DeviceTokenResponse>(*resp).value_or({});
  if (answer.AccessToken.empty()) return std::nullopt;
  device::SavedTokens after;
  after.access_token = answer.AccessToken;
  // An answer without a new refresh token keeps the old one.
  after.refresh_token = answer.RefreshToken.empty() ? refresh_token : answer.RefreshToken;
  return after;
}

std::optional<device::SavedTokens> Inspector::SavedSession() const {
  auto text = base::ReadRegularFile(path_);
  if (!text.ok()) return std::nullopt;
  auto current = device::DecodePersistedConfig(*text);
  // A file that now names another device or holds no session, as after a logout, yields nothing,
  // so Run keeps the lookup it has.
  if (!current.ok() || current->device_id != saved_->device_id || !current->session) return std::nullopt;
  return *current->session;
}

// Writes the rotated tokens into device.json as it is now, under its lock,
// when it still holds the device and the tokens the refresh replaced.
base::Error Inspector::SaveRefreshed(const device::SavedTokens& before, const device::SavedTokens& after) const {
  // The callback sees the file as it is under the lock. It declines the change when the device or
  // either token differs from before, so a newer login or an agent's refresh is kept.
  return device::UpdateSavedSession(env_, path_, device::kSessionLockWait, [&](device::PersistedConfig& current) {
    if (current.device_id != saved_->device_id || !current.session ||
        current.session->access_token != before.access_token ||
        current.session->refresh_token != before.refresh_token) {
      return false;
    }
    current.session->access_token = after.access_token;
    current.session->refresh_token = after.refresh_token;
    return true;
  });
}

}  // namespace

StatusSnapshot InspectStatus(std::string_view gateway_url, std::string_view config_path, const StatusOptions& opts) {
  return Inspector(opts).Run(gateway_url, config_path);
}

std::string shortFingerprint(std::string_view key_text) {
  const std::string_view key = base::TrimSpace(key_text);
  if (key.empty()) return "";
  // Eight digest bytes give 16 hex digits, printed as four groups of four.
  const std::string hex = base::HexEncode(base::Sha256(key).substr(0, 8));
  return fmt::format("SHA256:{}:{}:{}:{}", hex.substr(0, 4), hex.substr(4, 4), hex.substr(8, 4), hex.substr(12, 4));
}

StatusSnapshot TerminalSafe(StatusSnapshot s) {
  // Counters and booleans need no escaping, so only the string fields are rewritten, on the copy
  // taken by value.
  for (std::string* field :
       {&s.Version, &s.OSArch, &s.ConfigPath, &s.LogPath, &s.UserEmail, &s.DeviceID, &s.DeviceName, &s.RemoteStatus,
        &s.LastSeen, &s.SessionError, &s.Ed25519Fingerprint, &s.ServerOrigin, &s.ServerError}) {
    *field = base::EscapeTerminalControls(*field);
  }
  return s;
}

}  // namespace kelvor::remoteagent::ops
