// Pairing a new device with the gateway: a device authorization with PKCE
// (S256). Authenticate starts the flow, shows the user the verification link
// and code on the given stream (standard output by default), hands the start
// answer to the prompt callback or opens the browser, and polls until the
// user approves, the gateway refuses, or the code expires. Nothing is stored
// here: the caller saves the session and registers the device.
//
// Gateway texts that reach the terminal or an error (link, code, error
// descriptions) have their control characters escaped, and the gateway's
// `expires_in` and `interval` are taken within [0, 86400] s.
//
// An Authenticator is immutable after construction; Authenticate may run on
// any thread, one pairing per call.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "env/env.h"
#include "http/client.h"
#include "protocol/clock.h"
#include "protocol/protocol.h"

namespace kelvor::remoteagent::ops {

// The fixed values of the flow.
inline constexpr std::string_view kPairingClientID = "kelvor-device";
inline constexpr std::string_view kPairingScope = "mcp:tools";
inline constexpr std::string_view kPairingDeviceType = "mcp";
inline constexpr std::string_view kPKCEMethod = "S256";
// The bound of each pairing request.
inline constexpr std::chrono::seconds kPairingClientTimeout{30};

// Called with the whole start answer on the pairing thread, before polling.
using PairingPromptFunc = std::function<void(const protocol::DeviceStartResponse&)>;

// The client pairing uses: no redirects, 30 s per request, the agent's skew
// tracker, and no proxy when `no_proxy` is set or KELVOR_NO_PROXY says so;
// the 30 s are measured on `env`'s clock.
http::HTTPClient NewPairingHTTPClient(std::shared_ptr<protocol::ClockSkewTracker> tracker, bool no_proxy,
                                      const env::Env& env = env::Default());

// The computer's host name, or "local-computer" when it has none.
std::string HostDeviceName();

namespace internal {

// 32 random bytes as the unpadded base64url verifier (43 characters) and the
// unpadded base64url SHA-256 of the verifier's text as the challenge; the
// random source's error when it fails.
struct PKCEPair {
  std::string verifier;
  std::string challenge;
};
base::Result<PKCEPair> generatePKCE();

}  // namespace internal

class Authenticator {
 public:
  // `origin` is a validated origin; `prompt` may be empty; `out` receives the
  // printed instructions (standard output when null); `env` sends the
  // requests and times the polling (env::Default() when null) and outlives
  // the authenticator.
  Authenticator(std::string origin, http::HTTPClient client, bool auto_open, PairingPromptFunc prompt,
                std::ostream* out = nullptr, env::Env* env = nullptr);

  // Pairs the device (its id sent as device_id when non-empty) and returns
  // the approved token answer. Fails with the PKCE error, "request device
  // code: %w" for a start that was not answered, the gateway's
  // error_description or "HTTP %d starting device flow" for a refused start,
  // a start answer that does not decode, the context's error, the gateway's
  // error_description, else its error, else "device authorization refused"
  // for a final refusal, and "authorization timeout: pairing code was not
  // approved in time" once expires_in has passed.
  base::Result<protocol::DeviceTokenResponse> Authenticate(const base::Context& ctx, std::string_view device_id) const;

 private:
  // Polls one interval after the call and then every interval (2 s more
  // after each slow_down) until approval, a final refusal or the deadline;
  // transient failures (no answer, 5xx, an unreadable body) are retried
  // silently.
  base::Result<protocol::DeviceTokenResponse> pollForAuthorization(const base::Context& ctx, std::string_view verifier,
                                                                   std::string_view device_code, int64_t expires_in,
                                                                   int64_t interval) const;

  std::string origin_;
  http::HTTPClient client_;
  bool auto_open_;
  PairingPromptFunc prompt_;
  std::ostream* out_;
  env::Env* env_;
};

}  // namespace kelvor::remoteagent::ops
