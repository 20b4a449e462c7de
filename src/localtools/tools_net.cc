// Registration of fetch_url, the one tool that reaches beyond the machine.
// It runs in every access mode: the fetch's own fence (metadata targets
// always, private networks when the guardrails ask) decides what it may reach.
#include <memory>

#include "localtools/engine.h"
#include "localtools/net/fetch.h"
#include "localtools/register.h"
#include "localtools/tools.h"

namespace kelvor::localtools {

ToolRegistration FetchURLTool(Engine& engine) {
  return MakeTool<net::FetchURLOptions>(
      engine,
      {"fetch_url",
       "Fetch an HTTP/HTTPS URL safely (blocks cloud metadata SSRF, enforces redirect and byte limits, returns images "
       "or text).",
       ObjSchema(
           {
               {"url", StrProp("HTTP or HTTPS URL to fetch")},
               {"timeout_ms", IntProp("Request timeout in milliseconds (default 15000, max 60000)")},
               {"max_bytes",
                IntProp("Maximum response bytes to return for text payloads (default 262144, max 2097152)")},
               {"headers", StrMapProp("Optional HTTP request headers")},
           },
           {"url"}),
       ToolHints("Fetch URL", true, false, true, true)},
      Access::kOpen, Decoding::kStrict, [](Engine& e, const base::Context& ctx, const net::FetchURLOptions& opts) {
        return net::FetchURL(ctx, e.Config(), opts);
      });
}

}  // namespace kelvor::localtools
