// ServeStdio serves newline-delimited JSON-RPC 2.0 for a Server on a pair of
// file descriptors (in the program, standard input and output): one JSON
// object per line in, one compact JSON response per line out, each tool call
// handled on a task of its own so that a slow one does not hold up the
// others, and notifications/cancelled able to stop a request in flight.
// Requests that run no tool (ping, initialize, tools/list, notifications)
// are answered on the reading thread, in the order they arrive.
//
// What a client can cost is bounded: at most kMaxRunningCalls calls run at
// once, later ones wait their turn, in order, and stay cancellable, and a
// call beyond kMaxWaitingCalls is refused at once as busy, so that the input
// is read on (cancellations and pings are handled at once) while answers
// flow. Only while answers cannot be written (the output takes nothing, or
// kMaxPendingAnswerBytes wait) is no input read and no waiting call started,
// until the output takes bytes again. Once the input has ended (or its
// writer has gone, even with lines left unread), an output that takes
// nothing for the stall limit is given up: its answers are dropped and the
// run ends.
//
// Safe to call from any thread; one call serves until end of input, a read
// failure or the end of its context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"

namespace kelvor::mcp {

// A line, together with its line feed, must fit into this many bytes.
inline constexpr size_t kMaxLineBytes = 32u << 20;
// The line buffer starts at this size and doubles up to kMaxLineBytes.
inline constexpr size_t kInitialLineBuffer = 64u << 10;

// Calls that run at once; further calls wait their turn in order.
inline constexpr size_t kMaxRunningCalls = 64;
// Calls that may wait for a turn, and their request lines' bytes (one call
// always may wait). A call that finds either reached is answered at once
// with the JSON-RPC error kServerBusy ("server busy: N calls are waiting
// for a turn; try again later"), and reading goes on.
inline constexpr size_t kMaxWaitingCalls = 1024;
inline constexpr size_t kMaxWaitingCallBytes = 16u << 20;
inline constexpr int kServerBusy = -32000;
// Answers that may wait to be written before reading pauses.
inline constexpr size_t kMaxPendingAnswerBytes = 4u << 20;
// How long an output that takes nothing is waited for once the input ended.
inline constexpr std::chrono::milliseconds kDefaultOutputStallLimit{2000};

struct StdioOptions {
  // Receives each diagnostic line (with its line feed); standard error when
  // empty. Diagnostics never go to the output.
  std::function<void(std::string_view)> diagnostics;
  // The input's name in read errors ("read /dev/stdin: ...").
  std::string input_name = "/dev/stdin";
  // Once the input has ended (read to its end, or its writer gone), answers
  // that the output takes nothing of for this long are dropped and the run
  // ends. It also bounds the wait of the run's end for calls cancelled by
  // it. Tests shorten it.
  std::chrono::nanoseconds output_stall_limit = kDefaultOutputStallLimit;
};

// The one parse of a request line (without its line feed), as the serving
// loop makes it: the request keeps the parse, so that its params and a
// tool's arguments are bound from it and never parsed again. The error is
// the reader's (Go's texts: "invalid character ..." or "json: cannot
// unmarshal ... into Go value of type mcp.Request").
base::Result<Request> DecodeRequestLine(std::string_view line);

// A response as the serving loop writes it: compact JSON and a line feed,
// encoded once into a buffer reserved for it.
std::string EncodeResponseLine(const Response& resp);

// Serves `server` on in_fd and out_fd. Returns the context's error when the
// context ends first, whatever the output does (answers not yet written are
// dropped), once the request tasks, which see their contexts end and write
// nothing, have returned, waiting for them at most the stall limit (a task
// that takes longer finishes on its own, keeping the server alive until it
// does); otherwise, after every request task has finished and its answer
// has been written (or given up with a stalled output), the read error:
// none at end of input (also when the input's writer went while reading was
// paused), "bufio.Scanner: token too long" for a line that does not fit
// kMaxLineBytes, or the failed read ("read /dev/stdin: ..."). Neither fd is
// closed; a pipe's output is held open by the run until its last task ends.
base::Error ServeStdio(const base::Context& ctx, std::shared_ptr<Server> server, int in_fd, int out_fd,
                       StdioOptions opts = {});

}  // namespace kelvor::mcp
