#include "localtools/net/fetch.h"

namespace kelvor::localtools::net {

base::Result<mcp::CallToolResult> FetchURL(const base::Context& ctx, const guard::ConfigManager& config,
                                           const FetchURLOptions& opts) {
  return base::Error::New("fetch URL failed: not available yet");
}

}  // namespace kelvor::localtools::net
