// ResultSink: what the remote agent's call relay needs of the channel that
// carries its results to the gateway (the RemoteChannel): a delivery that
// does not wait for the gateway, and what is kept of a call's result, so
// that a call offered again is answered from it rather than run again.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "mcp/types.h"
#include "remoteagent/channel/result_store.h"

namespace kelvor::remoteagent::channel {

class ResultSink {
 public:
  // Runs a task that may wait (a result's HTTP fallback) off the caller's
  // thread.
  using Offload = std::function<void(std::function<void()>)>;

  virtual ~ResultSink() = default;

  // Delivers a call's result ("completed" with a result, or "failed" with
  // an error text) without waiting for the gateway: `done` runs once with
  // the delivery's error, or none, on the thread that learns it; the whole
  // attempt is bounded by `bound` within `parent`, and any part of it that
  // may wait runs through `offload`.
  virtual void UpdateCallResultAsync(const base::Context& parent, std::chrono::milliseconds bound,
                                     const std::string& call_id, const std::string& status,
                                     std::optional<mcp::CallToolResult> result, const std::string& error_message,
                                     const std::string& origin_instance, Offload offload,
                                     std::function<void(base::Error)> done) = 0;
  // What is kept of the call's result: nothing, the result (waiting, or
  // under an attempt), or the mark that it was dropped unstored.
  virtual ResultStore::State ResultState(const std::string& call_id) const = 0;
};

}  // namespace kelvor::remoteagent::channel
