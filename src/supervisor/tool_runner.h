// ToolRunner: what the remote agent's call relay needs of whoever runs a
// remote call's tool (the Supervisor, on its child server): a start that
// does not wait for the answer. A call is ended through the context it was
// started with; that context is the cancellation, so the runner has no
// cancel of its own.
//
// Thread-safety: StartCall may be called from any thread at once.
#pragma once

#include "base/context.h"
#include "base/start_mode.h"
#include "mcp/stdio_client.h"
#include "protocol/protocol.h"

namespace kelvor::supervisor {

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;

  // Starts `call` (its tool, arguments and metadata) without waiting for
  // its answer: `*done` runs once with the outcome, on the thread that
  // brings it. With kWait the call always starts (true), its failure to
  // start coming to `*done`; with kOnlyNow it starts only when nothing has
  // to wait, else `*done` is left as it was and the answer is false. `ctx`
  // ends the call and must stay cancellable as long as it runs.
  virtual bool StartCall(const base::Context& ctx, const protocol::RemoteCall& call, base::StartMode mode,
                         mcp::ToolCallCompletion* done) = 0;
};

}  // namespace kelvor::supervisor
