// GatewaySession is the device's standing with the gateway: the session
// tokens and their serialised refresh, the device identity that signs
// requests, what the gateway told of itself (its key, tunnel URL and
// build) with the envelope key derived from it, and the HTTP client every
// request of the channel goes through. A request refused with 401 restores
// the session once (one refresh at a time, which a rotated token makes
// needless) and is replayed; a refresh that can no longer succeed loses the
// session, which the tunnel is told of so that it closes.
//
// Safe for concurrent use. It starts no thread. mu_ guards the state and is
// never held across a request, a callback or a log line; refresh_mu_ only
// marks the refresh under way (refreshing_), taken before mu_. Callbacks
// run on the caller's thread: on_refreshed while the refresh is still
// marked, so it must not refresh itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "env/env.h"
#include "http/client.h"
#include "http/exchange.h"
#include "protocol/clock.h"
#include "protocol/protocol.h"
#include "remoteagent/channel/channel_settings.h"
#include "remoteagent/device/logger.h"
#include "remoteagent/device/persisted_config.h"

namespace kelvor::remoteagent::channel {

class GatewaySession {
 public:
  // What the session is made of.
  struct Deps {
    env::Env* env = nullptr;                            // the transport and the clock; outlives the session
    std::string origin;                                 // scheme://host[:port], validated
    std::shared_ptr<protocol::ClockSkewTracker> clock;  // skew-corrected time; may be null
    bool no_proxy = false;                              // proxies off (KELVOR_NO_PROXY also turns them off)
    device::AgentLogger logger;
    TokenRefreshedFunc on_refreshed;  // after every successful refresh; may be empty
    std::function<void()> on_lost;    // each time the session is declared lost; may be empty
  };

  explicit GatewaySession(Deps deps);
  GatewaySession(const GatewaySession&) = delete;
  GatewaySession& operator=(const GatewaySession&) = delete;

  // ---- what the gateway told of itself
  // Fetches the gateway's server information and takes its tunnel URL (when
  // safe), key and build from it, deriving a new envelope key when the
  // device keys are known. Fails with "fetch /api/mcp-info: %w", "bootstrap
  // failed: HTTP %d" or the decoding error.
  base::Result<protocol::MCPInfoResponse> Bootstrap(const base::Context& ctx);
  // The gateway's version and build commit from the last bootstrap.
  std::pair<std::string, std::string> ServerBuildInfo() const;

  // ---- the device
  // Stores the device id and keys and, when the gateway key is known and
  // keys are given, derives the envelope key. A derivation failure is
  // returned; id and keys stay stored, the previous envelope key stays.
  base::Error ConfigureDeviceCrypto(std::string device_id, std::optional<protocol::DeviceKeyPair> keys);
  // The device's keys, when configured.
  std::optional<protocol::DeviceKeyPair> Keys() const;
  // The gateway accepted the device's registration under this id and name.
  void SetRegistered(std::string device_id, std::string device_name);

  // What the tunnel's upgrade request carries, read at one instant.
  struct TunnelCredentials {
    std::string ws_endpoint;  // the announced tunnel URL, "" for the origin's
    std::string device_id;
    std::string access_token;
    std::optional<protocol::DeviceKeyPair> keys;
  };
  TunnelCredentials ForTunnel() const;
  // Whether calls may reach this device, and its id, read at one instant:
  // registered and not lost.
  struct Standing {
    std::string device_id;
    bool registered = false;
    bool lost = false;
  };
  Standing standing() const;
  std::string DeviceID() const;
  // The envelope key ("" before one could be derived).
  std::string EnvelopeKey() const;

  // ---- tokens
  // Installs a session (a login or a saved one): clears the lost state and
  // the refresh time, and advances the generation that ends claim sequences
  // of the old session.
  void SetTokens(std::string access_token, std::string refresh_token, std::string user_email);
  device::SavedTokens CurrentTokens() const;
  // CurrentTokens once a token refresh under way has ended, waiting for it
  // at most `bound` on the env's clock (the tokens as they stand when the
  // wait runs out).
  device::SavedTokens SettledTokens(milliseconds bound) const;
  bool Lost() const;
  // Advanced by every SetTokens; read without a lock.
  uint64_t Generation() const { return auth_gen_.load(); }

  // ---- requests
  // One authenticated request to origin + path (escaped), with the bearer
  // token and, when `sign` is set and keys and device id are known, the
  // signature; a 401 is answered by one session restore and one replay,
  // and "session expired and refresh failed" when the restore fails.
  base::Result<http::Response> Do(const base::Context& ctx, std::string_view method, const std::string& path,
                                  std::optional<std::string> json_body, bool sign,
                                  size_t max_body = http::kDefaultMaxBodyBytes);
  // One token refresh at a time; `rejected` is the access token the
  // gateway refused, "" for a proactive refresh (none within 30 s of the
  // last). Fails with an error of kind kSessionLost when the refresh token
  // can no longer succeed ("session already marked lost", "no
  // refresh_token available", "token refresh refused: HTTP %d" for 400 and
  // 401), kTransient when a later refresh may ("token refresh network
  // error: %v", "token refresh refused: HTTP %d", "decode token response:
  // %v", "empty access_token in refresh response"), and another kind when
  // no refresh request could be made.
  base::Error Refresh(const base::Context& ctx, const std::string& rejected);
  // Refresh with the deadline of `ctx` but not its cancellation; true when
  // it succeeded. A transient failure only warns; any other loses the
  // session.
  bool TryRestore(const base::Context& ctx, const std::string& rejected);
  // Declares the session lost: logged the first time, and on_lost told.
  void MarkLost(const std::string& cause);

  // The time that signatures carry: the gateway's, as the skew tracker
  // knows it, else the env's wall clock.
  base::SysTime SignatureTime() const;
  const std::string& origin() const { return origin_; }
  bool no_proxy() const { return no_proxy_; }

 private:
  env::Env* const env_;
  const std::string origin_;
  const std::shared_ptr<protocol::ClockSkewTracker> clock_;
  const bool no_proxy_;
  const http::HTTPClient client_;
  device::AgentLogger logger_;
  const TokenRefreshedFunc on_refreshed_;
  const std::function<void()> on_lost_;

  mutable base::SharedMutex mu_;
  std::string access_token_ GUARDED_BY(mu_);
  std::string refresh_token_ GUARDED_BY(mu_);
  std::string user_email_ GUARDED_BY(mu_);
  std::optional<base::Clock::time_point> last_refresh_at_ GUARDED_BY(mu_);
  bool lost_ GUARDED_BY(mu_) = false;
  std::string device_id_ GUARDED_BY(mu_);
  std::string device_name_ GUARDED_BY(mu_);
  bool registered_ GUARDED_BY(mu_) = false;
  std::optional<protocol::DeviceKeyPair> keys_ GUARDED_BY(mu_);
  std::string server_x25519_pub_ GUARDED_BY(mu_);
  std::string envelope_key_ GUARDED_BY(mu_);
  std::string ws_endpoint_ GUARDED_BY(mu_);
  std::string refused_ws_endpoint_ GUARDED_BY(mu_);  // the last unsafe tunnel URL warned about
  std::string server_version_ GUARDED_BY(mu_);
  std::string server_build_commit_ GUARDED_BY(mu_);

  std::atomic<uint64_t> auth_gen_{0};

  mutable base::Mutex refresh_mu_ ACQUIRED_BEFORE(mu_);
  mutable base::CondVar refresh_done_;
  bool refreshing_ GUARDED_BY(refresh_mu_) = false;
};

// The gateway's path of `action` ("claim", "result") on a call, for the
// device.
std::string CallPath(const std::string& call_id, std::string_view action, const std::string& device_id);

}  // namespace kelvor::remoteagent::channel
