/*
 * Pairs this device with the gateway through a device authorization flow with PKCE. Authenticate
 * builds the PKCE pair, posts the start request, prints the link and code, and then hands off to
 * pollForAuthorization, which posts one fixed poll body until it gets a token, a final refusal,
 * the deadline or a cancelled context. Both requests go through Poster, which checks the URL first
 * and then sends through the Authenticator's env and client. Gateway durations are clamped before
 * any arithmetic, and gateway texts are escaped before they reach the terminal or an error.
 */
#include "remoteagent/ops/pairing.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iostream>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "protocol/crypto.h"
#include "remoteagent/device/gateway_request.h"
#include "remoteagent/ops/browser.h"

namespace kelvor::remoteagent::ops {

namespace {

using base::Error;
using protocol::DeviceStartResponse;
using protocol::DeviceTokenResponse;

// The gateway's durations are taken within [0, one day] before any
// arithmetic, so no answer can overflow a deadline or wait forever.
constexpr int64_t kMaxGatewaySeconds = 86400;
// Negative values become 0 and anything above a day becomes 86400: -5 gives 0 and 100000 gives
// 86400.
int64_t ClampSeconds(int64_t s) { return std::clamp<int64_t>(s, 0, kMaxGatewaySeconds); }

// A gateway text made safe for the terminal and for error messages.
std::string Shown(std::string_view s) { return base::EscapeTerminalControls(s); }

// A POST of a JSON body without bearer or signature. A URL that cannot be
// built is refused first, so callers can tell it from a transport failure.
struct Poster {
  env::Env& env;
  // These are references to the Authenticator's members. Each Poster lives only on the stack of
  // one call, so they stay valid.
  const std::string& origin;
  const http::HTTPClient& client;

  Error CheckURL(std::string_view path) const {
    // Builds the same URL that Post sends, only to learn whether it can be built; the request
    // itself is discarded.
    auto built = http::NewHTTPRequest("POST", origin + std::string(path));
    return built.ok() ? Error() : built.error();
  }

  base::Result<http::Response> Post(const base::Context& ctx, std::string_view path, std::string body) const {
    device::GatewayRequest req;
    req.method = "POST";
    req.url = origin + std::string(path);
    req.json_body = std::move(body);
    // No bearer or signature is set; env sends the request through the given client.
    return device::SendGatewayRequest(env, ctx, client, req);
  }
};

std::string StartErrorDescription(const std::string& body) {
  auto parsed = base::json::Parse(body);
  // Yields the gateway's error_description only when the body is a JSON object with a string under
  // that key. Otherwise it yields "", and Authenticate falls back to the HTTP status text.
  if (!parsed.ok() || !parsed->is_object()) return "";
  const base::json::Value* desc = parsed->Find("error_description");
  return desc != nullptr && desc->is_string() ? desc->as_string() : "";
}

}  // namespace

http::HTTPClient NewPairingHTTPClient(std::shared_ptr<protocol::ClockSkewTracker> tracker, bool no_proxy,
                                      const env::Env& env) {
  // kPairingClientTimeout is converted through env's clock and rounded up to whole milliseconds,
  // so a fraction of a millisecond is never truncated to 0.
  const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(env.RealDuration(kPairingClientTimeout));
  return http::NewNoRedirectHTTPClientWithOptions(timeout, device::SkewHook(std::move(tracker)),
                                                  no_proxy || http::IsNoProxyEnabled());
}

std::string HostDeviceName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is passed, so the zeroed last byte ends the name even when it is
  // cut short. A failed call or an empty name gives the fixed fallback.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "local-computer";
  return buf;
}

namespace internal {

base::Result<PKCEPair> generatePKCE() {
  // 32 bytes encode to 43 unpadded base64url characters, within the 43 to 128 that PKCE allows for
  // a verifier.
  auto random = protocol::RandomBytes(32);
  if (!random.ok()) return random.error();
  PKCEPair pair;
  pair.verifier = base::Base64URLEncode(*random);
  // The challenge hashes the verifier's text, not the raw random bytes, as S256 requires.
  pair.challenge = base::Base64URLEncode(base::Sha256(pair.verifier));
  return pair;
}

}  // namespace internal

// A null `out` or `env` falls back to standard output or the default env, so out_ and env_ are
// never null afterwards.
Authenticator::Authenticator(std::string origin, http::HTTPClient client, bool auto_open, PairingPromptFunc prompt,
                             std::ostream* out, env::Env* env)
    : origin_(std::move(origin)),
      client_(std::move(client)),
      auto_open_(auto_open),
      prompt_(std::move(prompt)),
      out_(out != nullptr ? out : &std::cout),
      env_(env != nullptr ? env : &env::Default()) {}

base::Result<DeviceTokenResponse> Authenticator::Authenticate(const base::Context& ctx,
                                                              std::string_view device_id) const {
  auto pkce = internal::generatePKCE();
  if (!pkce.ok()) return pkce.error();

  protocol::DeviceStartRequest start;
  start.ClientID = std::string(kPairingClientID);
  start.Scope = std::string(kPairingScope);
  start.DeviceName = HostDeviceName();
  start.DeviceType = std::string(kPairingDeviceType);
  start.DeviceID = std::string(device_id);
  start.CodeChallenge = pkce->challenge;
  start.CodeChallengeMethod = std::string(kPKCEMethod);

  const Poster poster{*env_, origin_, client_};
  // A URL that cannot be built is returned unwrapped, unlike the transport failure below.
  if (Error err = poster.CheckURL("/device/start"); !err.ok()) return err;
  auto resp = poster.Post(ctx, "/device/start", base::json::Encode(start));
  if (!resp.ok()) return Error::Wrap("request device code", resp.error());
  if (resp->status != 200) {
    const std::string desc = StartErrorDescription(resp->body);
    if (!desc.empty()) return Error::New(Shown(desc));
    return Error::New(fmt::format("HTTP {} starting device flow", resp->status));
  }
  auto started = device::DecodeGatewayBody<DeviceStartResponse>(*resp);
  if (!started.ok()) return started.error();

  // RFC 8628 makes the complete link optional; the plain one is then shown.
  const std::string& link =
      started->VerificationURIComplete.empty() ? started->VerificationURI : started->VerificationURIComplete;
  // Whole minutes, at least 1: an expires_in of 900 prints 15, while 30 or a clamped 0 prints 1.
  const int64_t minutes = std::max<int64_t>(1, ClampSeconds(started->ExpiresIn) / 60);
  *out_ << "\nPlease complete authentication:\n"
        << "  1. Verify this computer in your browser:\n     " << Shown(link) << "\n"
        << "  2. Confirm the pairing code matches:\n     " << Shown(started->UserCode) << "\n"
        << "  Code expires in " << minutes << " minutes.\n\n";
  // Flushed so that the instructions appear before the prompt or the browser runs and before
  // polling blocks.
  out_->flush();

  // A prompt callback takes precedence; the browser opens only when there is no callback and
  // auto_open_ is set.
  if (prompt_) {
    prompt_(*started);
  } else if (auto_open_) {
    tryOpenBrowser(link);
  }
  // The raw gateway values are passed on; pollForAuthorization clamps them itself.
  return pollForAuthorization(ctx, pkce->verifier, started->DeviceCode, started->ExpiresIn, started->Interval);
}

base::Result<DeviceTokenResponse> Authenticator::pollForAuthorization(const base::Context& ctx,
                                                                      std::string_view verifier,
                                                                      std::string_view device_code, int64_t expires_in,
                                                                      int64_t interval) const {
  const env::Env& env = *env_;
  const auto seconds = [](int64_t n) {
    return std::chrono::duration_cast<base::Clock::duration>(std::chrono::seconds(n));
  };

  // The deadline counts from the start of polling on env's clock, not from when the start answer
  // arrived.
  const base::Clock::time_point deadline = env.Now() + seconds(ClampSeconds(expires_in));
  const int64_t every = ClampSeconds(interval);
  // An interval below 1 s becomes 2 s: 0 or -3 gives 2 s, and 5 gives 5 s.
  base::Clock::duration wait = seconds(every < 1 ? 2 : every);

  protocol::DevicePollRequest poll;
  poll.DeviceCode = std::string(device_code);
  poll.ClientID = std::string(kPairingClientID);
  poll.CodeVerifier = std::string(verifier);
  // Every attempt sends the same body, so it is encoded once.
  const std::string body = base::json::Encode(poll);
  const Poster poster{*env_, origin_, client_};
  if (Error err = poster.CheckURL("/device/poll"); !err.ok()) return err;

  while (env.Now() < deadline) {
    // Sleeping comes first, so the first poll follows the call by one interval; a cancelled
    // context ends polling with its error.
    if (!env.Sleep(ctx, wait)) return ctx.Err();
    auto resp = poster.Post(ctx, "/device/poll", body);
    // A transport failure is retried on the next round, until the deadline.
    if (!resp.ok()) continue;
    // A record that binds only in part still says what it holds.
    DeviceTokenResponse answer;
    // A failed decode is only remembered here. Fields that did bind still decide success below.
    const bool decode_failed = !base::json::Decode(resp->body, answer, DeviceTokenResponse::kJsonTypeName).ok();
    // Success needs status 200 and a non-empty access token. A 200 without a token falls through
    // to the error checks.
    if (resp->status == 200 && !answer.AccessToken.empty()) return answer;
    if (decode_failed || resp->status >= 500 || answer.Error == "authorization_pending") continue;
    if (answer.Error == "slow_down") {
      // Each slow_down adds 2 s for the rest of polling: 5 s becomes 7 s, then 9 s.
      wait += seconds(2);
      continue;
    }
    // For a final refusal, the description is preferred to the bare error code, and the generic
    // text is used only when both are empty.
    if (!answer.ErrorDesc.empty()) return Error::New(Shown(answer.ErrorDesc));
    if (!answer.Error.empty()) return Error::New(Shown(answer.Error));
    return Error::New("device authorization refused");
  }
  // Reached once the deadline passes between rounds. An expires_in clamped to 0 ends here without
  // sending any request.
  return Error::New("authorization timeout: pairing code was not approved in time");
}

}  // namespace kelvor::remoteagent::ops
