// The operating-system seams of a fetch, so that tests can answer name
// lookups themselves, choose the proxy variables and send a vetted public
// address to a loopback server. Production code uses SystemFetchEnv().
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "http/pool.h"
#include "http/proxy.h"
#include "http/resolver.h"
#include "localtools/guard/config.h"
#include "localtools/net/fetch.h"
#include "localtools/net/transfer.h"
#include "mcp/types.h"

namespace kelvor::localtools::net {

struct FetchEnv {
  http::Resolver resolve;      // name lookups
  http::ProxyConfig proxy;     // the proxy variables
  DialOverride dial_override;  // tests only; empty in production
  // Idle connections kept between fetches; null: every fetch connects anew.
  // A pool's key does not tell dial overrides apart, so an environment with
  // an override has a pool of its own, or none.
  http::ConnectionPool* pool = nullptr;
};

// The system resolver, the process's proxy variables, no override, the
// shared fetch transport.
FetchEnv SystemFetchEnv();

// FetchURL with the given seams.
base::Result<mcp::CallToolResult> FetchURLWithEnv(const base::Context& ctx, const guard::ConfigManager& config,
                                                  const FetchURLOptions& opts, const FetchEnv& env);

}  // namespace kelvor::localtools::net
