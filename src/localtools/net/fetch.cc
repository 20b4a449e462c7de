/*
 * Runs one fenced GET. The URL is parsed, the private-network decision is taken from a copy of the
 * configuration and carried in the context, and the target is vetted to a list of addresses. A
 * HopRequest holding those addresses is then sent through SendHop. Redirects loop back through
 * vetting, and credential headers are stripped once the chain leaves the first host's domain. The
 * final response becomes either an image block or a text block headed by URL, status, type and
 * byte count.
 */
#include "localtools/net/fetch.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "http/exchange.h"
#include "localtools/net/blocklist.h"
#include "localtools/net/fetch_env.h"
#include "localtools/net/headers.h"
#include "localtools/net/target.h"
#include "localtools/net/transfer.h"

namespace kelvor::localtools::net {

namespace {

int64_t Clamp(int64_t v, int64_t fallback, int64_t max) {
  // Values below 1 mean unset: Clamp(0, 15000, 60000) is 15000 and Clamp(90000, 15000, 60000) is
  // 60000.
  if (v < 1) return fallback;
  return std::min(v, max);
}

// The failure of sending, as the HTTP client reports it: the method and the
// URL in front of the cause.
base::Error SendFailed(std::string_view url, const base::Error& cause) {
  return base::Error::Wrap("fetch URL failed", http::WrapURLError("GET", url, cause));
}

}  // namespace

FetchEnv SystemFetchEnv() {
  FetchEnv env;
  env.resolve = http::SystemResolve;
  env.proxy = http::ProxyConfig::Process();
  env.pool = &SharedFetchTransport();
  return env;
}

base::Result<mcp::CallToolResult> FetchURL(const base::Context& ctx, const guard::ConfigManager& config,
                                           const FetchURLOptions& opts) {
  // Built on the first call and shared by every later one, so the proxy variables are read only
  // once.
  static const FetchEnv env = SystemFetchEnv();
  return FetchURLWithEnv(ctx, config, opts, env);
}

base::Result<mcp::CallToolResult> FetchURLWithEnv(const base::Context& ctx, const guard::ConfigManager& config,
                                                  const FetchURLOptions& opts, const FetchEnv& env) {
  auto parsed = http::ParsedURL::Parse(base::TrimASCIISpace(opts.URL));
  // A string with no host is refused here, and the untrimmed original is quoted in the error.
  if (!parsed.ok() || parsed->host().empty()) {
    return base::Error::New(fmt::format("invalid URL: {}", base::Quote(opts.URL)));
  }

  guard::Config cfg = config.Get();
  // Any one of three settings turns the block on: the explicit flag, read-only mode, or a
  // non-empty allowed-directory list.
  bool block_private =
      cfg.BlockPrivateNetwork || cfg.AccessMode == guard::kAccessReadOnly || !cfg.AllowedDirectories.empty();
  base::Context flagged = withBlockPrivateNetwork(ctx, block_private);

  int64_t timeout_ms = Clamp(opts.TimeoutMs, kDefaultFetchTimeoutMs, kMaxFetchTimeoutMs);
  // Vetting, every redirect and each send run under fctx, so this one time-out bounds the whole
  // chain.
  base::ScopedContext fctx = base::Context::WithTimeout(flagged, std::chrono::milliseconds(timeout_ms));

  auto vetted = validateFetchTargetURL(fctx, &*parsed, env.resolve);
  if (!vetted.ok()) return vetted.error();

  auto built = BuildRequestHeaders(opts.Headers);
  if (!built.ok()) return built.error();
  const http::HeaderList& headers = *built;

  int64_t limit = Clamp(opts.MaxBytes, kDefaultFetchMaxBytes, kMaxFetchMaxBytes);
  HopRequest hop;
  hop.url = *parsed;
  // The vetted addresses travel with the request, so the dial hook connects only to what was
  // checked here.
  hop.target_addrs = std::move(vetted).value();
  hop.headers = headers;
  hop.block_private = block_private;
  // The cap is one byte over the limit, so a body longer than the limit can be told from one
  // exactly at it.
  hop.text_cap = static_cast<size_t>(limit) + 1;
  hop.image_cap = static_cast<size_t>(kMaxFetchImageBytes) + 1;
  hop.proxies = &env.proxy;
  hop.resolve = env.resolve;
  hop.dial_override = env.dial_override;
  hop.pool = env.pool;

  bool credentials_dropped = false;
  HopResponse resp;
  // requests counts sends. With kMaxFetchRequests at 5, a redirect received on the fifth send is
  // returned as an error instead of being followed.
  for (int requests = 1;; requests++) {
    auto sent = SendHop(fctx, hop);
    if (!sent.ok()) return SendFailed(hop.url.Redacted(), sent.error());
    resp = std::move(sent).value();
    // A redirect status with no Location, or an empty one, is returned as the final response and
    // is not an error.
    if (!http::IsRedirectStatus(resp.status) || !resp.location || resp.location->empty()) break;

    const std::string& loc = *resp.location;
    // Location is resolved against the current hop, so a relative path keeps that hop's host.
    auto next = hop.url.Resolve(loc);
    if (!next.ok()) {
      return SendFailed(hop.url.Redacted(), base::Error::New(fmt::format("failed to parse Location header {}: {}",
                                                                         base::Quote(loc), next.error().text())));
    }
    if (requests >= kMaxFetchRequests) {
      return SendFailed(loc, base::Error::New(fmt::format("stopped after {} redirects", kMaxFetchRequests)));
    }
    auto next_vetted = validateFetchTargetURL(fctx, &*next, env.resolve);
    // Each redirect target is vetted afresh under the same flag, because a permitted host may
    // redirect to a blocked one.
    if (!next_vetted.ok()) return SendFailed(loc, base::Error::Wrap("blocked unsafe redirect", next_vetted.error()));

    // Credentials go on only to the same host or its subdomains, and once
    // dropped they stay dropped for the rest of the chain.
    if (!http::IsDomainOrSubdomain(base::LowerASCII(next->host()), base::LowerASCII(hop.url.host())))
      credentials_dropped = true;
    // Each hop's headers are rebuilt from the original list, never from the previous hop's set.
    hop.headers = credentials_dropped ? http::WithoutCredentialHeaders(headers) : headers;
    hop.url = std::move(next).value();
    hop.target_addrs = std::move(next_vetted).value();
  }

  std::string content_type = MediaType(resp.content_type);
  if (IsImageMediaType(content_type)) {
    if (!resp.body_error.ok()) return base::Error::Wrap("read image body", resp.body_error);
    // The image cap admits one extra byte, so a size above the limit means the image was cut; it
    // is refused rather than returned partly.
    if (resp.body.size() > static_cast<size_t>(kMaxFetchImageBytes)) {
      return base::Error::New(fmt::format("image response exceeds {} byte limit", kMaxFetchImageBytes));
    }
    mcp::CallToolResult result;
    result.Content.push_back(mcp::ContentBlock{"image", "", base::Base64StdEncode(resp.body), content_type});
    return result;
  }

  if (!resp.body_error.ok()) return base::Error::Wrap("read URL body", resp.body_error);
  // With a limit of 262144, a body of 262145 bytes or more is marked truncated and only its first
  // 262144 bytes are shown.
  bool truncated = resp.body.size() > static_cast<size_t>(limit);
  std::string_view shown(resp.body.data(), std::min(resp.body.size(), static_cast<size_t>(limit)));
  // After the loop hop.url is the last URL sent, so the header names the final URL after
  // redirects.
  std::string text = fmt::format("[URL: {} | HTTP {} | Content-Type: {} | Bytes: {}{}]\n", hop.url.text(), resp.status,
                                 content_type, shown.size(), truncated ? " (truncated)" : "");
  text.append(shown);
  return mcp::TextResult(std::move(text));
}

}  // namespace kelvor::localtools::net
