// FetchURL performs one HTTP or HTTPS GET for the assistant and returns the
// body as text behind a one-line header, or an image as an image block. The
// assistant chooses the URL, so every fetch is fenced: cloud instance-metadata
// targets are always refused, and private and loopback networks are refused
// as well while the guardrails ask for it (blockPrivateNetwork, read-only
// mode, or a non-empty sandbox). The target is vetted before the request, each
// redirect is vetted again, and every socket address is vetted when it is
// dialled, so a name that resolves differently between check and connect
// cannot get through.
//
// Safe for concurrent use: each call builds its own transfer, over the
// transport's idle connections that every fetch shares, and reads the
// configuration through a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "localtools/guard/config.h"
#include "mcp/types.h"

namespace kelvor::localtools::net {

// Time-out of the whole fetch: below 1 the default, above the maximum the maximum.
inline constexpr int64_t kDefaultFetchTimeoutMs = 15000;
inline constexpr int64_t kMaxFetchTimeoutMs = 60000;
// Body bytes shown for text: below 1 the default, above the maximum the maximum.
inline constexpr int64_t kDefaultFetchMaxBytes = 262144;
inline constexpr int64_t kMaxFetchMaxBytes = 2097152;
// Most image bytes accepted.
inline constexpr int64_t kMaxFetchImageBytes = 5242880;
// Most extra request headers.
inline constexpr size_t kMaxFetchHeaders = 16;
// Requests in one redirect chain (so at most four redirects are followed).
inline constexpr int kMaxFetchRequests = 5;

// What read_file passes when its path is a URL.
inline constexpr int64_t kReadFileFetchTimeoutMs = 30000;
inline constexpr int64_t kReadFileFetchMaxBytes = 2097152;

// The arguments of one fetch (the fetch_url tool's arguments).
struct FetchURLOptions {
  std::string URL;                               // http or https; surrounding blanks ignored
  int64_t TimeoutMs = 0;                         // whole fetch, milliseconds
  int64_t MaxBytes = 0;                          // most body bytes shown for text
  std::map<std::string, std::string> Headers{};  // extra request headers, at most 16

  template <class V>
  void JsonFields(V& v) {
    v.Field("url", URL);
    v.Field("timeout_ms", TimeoutMs, base::json::kOmitEmpty);
    v.Field("max_bytes", MaxBytes, base::json::kOmitEmpty);
    v.Field("headers", Headers, base::json::kOmitEmpty);
  }
};

// Fetches opts.URL under `ctx`, with the private-network block taken from
// `config`. Any HTTP status gives a normal result; transport and policy
// failures are errors ("invalid URL: ...", "[ERR_SSRF_BLOCKED] ...",
// "blocked cloud metadata hostname ...", "fetch URL failed: ...", ...).
base::Result<mcp::CallToolResult> FetchURL(const base::Context& ctx, const guard::ConfigManager& config,
                                           const FetchURLOptions& opts);

}  // namespace kelvor::localtools::net
