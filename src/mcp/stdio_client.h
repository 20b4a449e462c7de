// StdioClient starts a child process that serves MCP on its standard input
// and output and talks JSON-RPC 2.0 to it: numbered requests, each with one
// waiting caller, notifications, and a close that happens once, with a
// reason, reported to the owner. In the program the child is this same
// executable in local server mode and the owner is the remote agent's
// supervisor.
//
// Only responses answer calls: a message from the child that carries a
// `method` (a request or notification of its own) is never taken as an
// answer, and ids match by their exact JSON text, so the answer "1" (a
// string) does not answer request 1.
//
// Closing ends the child gently: its standard input is closed first, then
// it gets SIGTERM, and SIGKILL only if it still lives a grace period later.
// The child's own commands and terminal sessions run in process groups of
// their own and are ended by the child's clean shutdown, never by a group
// kill from here. No close blocks its caller on the child. Calls still
// waiting at the close learn of it only once the child has exited and its
// on_exit hook has run (or the grace and a second one have passed), so that
// what the hook ends cannot outlive a call's failure.
//
// Writing a request needs no new descriptor: it goes straight to the
// non-blocking pipe, and waits for room on the client's own wake pipe. A
// write that fails for want of a system resource, before any byte of the
// line went out, fails that call only.
//
// Calls may also be started without waiting for the answer (Start,
// CallToolAsync): the
// answer then runs a completion on the thread that brought it, once: the
// reader's when the child answers, a task of its own after the child was
// told of a cancellation, the closing one when the child is lost, or the
// caller's own when the call cannot start. No thread waits per call.
//
// Safe for concurrent use: any number of calls may wait at once. The client
// stays alive (through its reader and waiter tasks) until its child has
// exited, even when the owner drops it; Close it to stop the child. Its
// tasks are its own: WaitExited waits for them too, and its end waits for
// them all, the copying of the child's standard error included (which then
// takes in what is left in the pipe and stops, even while a descendant of
// the child still holds it open).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/spawn.h"
#include "base/start_mode.h"
#include "base/task_group.h"
#include "mcp/types.h"

namespace kelvor::mcp {

class StdioClient;

// Called once with the reason when the client closes, on the thread that
// closed it (the waiter, the reader, a failing caller or the owner), with no
// lock of the client held. `client` tells the owner which client closed.
using StdioCloseCallback = std::function<void(StdioClient* client, const std::string& reason)>;

// The end of a call started with Start: the answer's result (null when it
// has none), or the failure Call would have returned. Runs once, with no
// lock of the client held; it must not wait long (it may hold up the
// reader, and with it every other call's answer).
using CallCompletion = std::function<void(base::Result<json::Value>)>;
// The same for CallToolAsync.
using ToolCallCompletion = std::function<void(base::Result<CallToolResult>)>;

struct StdioClientOptions {
  std::string command;            // program; looked up on PATH when it holds no '/'
  std::vector<std::string> args;  // arguments after the program
  std::vector<std::string> env;   // the child's whole environment; empty inherits ours
  std::string dir;                // working directory; empty keeps ours
  // Receives what the child writes to its standard error; unset passes it
  // straight through to our own standard error.
  std::function<void(std::string_view)> error_writer;
  StdioCloseCallback on_close;  // may be unset
  // Called once on the waiter thread after the child has exited and been
  // reaped, with its status, before anyone is told of the exit (may be
  // unset). The supervisor ends there what a lost child left running.
  std::function<void(const base::ExitStatus&)> on_exit;
  // How long a closed child may take to exit after SIGTERM before SIGKILL.
  std::chrono::milliseconds kill_grace{2000};
  // After the child's output ends, how long to wait for it to be reaped (so
  // that its exit status names the close), and after its exit, how long to
  // let the reader take in what it wrote last.
  std::chrono::milliseconds exit_reason_grace{500};
};

class StdioClient : public std::enable_shared_from_this<StdioClient> {
 public:
  ~StdioClient();
  StdioClient(const StdioClient&) = delete;
  StdioClient& operator=(const StdioClient&) = delete;

  // Sends one request and waits for its answer or the end of ctx. `params`
  // is JSON text, or empty for a request without params; `result`, when
  // given, receives the answer's result (left untouched when it has none).
  // Fails with "stdio MCP client is not connected" once closed, "write stdio
  // request: %w" when the child's input fails (which closes the client,
  // unless the write failed for want of a resource before the line began),
  // "connection closed while awaiting MCP response" when the client closes
  // while the call waits, the child's error message for a JSON-RPC error,
  // or ctx's error, after telling the child with notifications/cancelled.
  base::Error Call(const base::Context& ctx, std::string_view method, const json::RawJson& params, json::Value* result);
  // Sends one request like Call and returns once it is written (or has
  // failed): `*done` gets the outcome Call would have returned, on the
  // thread that brings it (see the top). A cancelled call tells the child
  // with notifications/cancelled before `*done` runs. `ctx` must stay
  // cancellable as long as the call runs: it is watched, not copied into
  // the answer. With kOnlyNow the request goes only when it can be written
  // at once (the child's input has room for the whole line now); otherwise
  // nothing is sent nor run, `*done` is left as it was and the result is
  // false, for a caller that must never wait on the child. True once
  // started (`*done` moved from); always with kWait.
  bool Start(const base::Context& ctx, std::string_view method, const json::RawJson& params, base::StartMode mode,
             CallCompletion* done);
  // Call with the result bound into a record.
  template <class T>
  base::Error CallInto(const base::Context& ctx, std::string_view method, const json::RawJson& params, T* target);

  // Sends a notification (no id, no answer); returns the write error. A
  // failed write closes the client as it does for Call.
  base::Error Notify(std::string_view method, const json::RawJson& params);

  // The initialize handshake as client `name` `version` (protocol version
  // 2025-03-26, no capabilities), then notifications/initialized, whose
  // write error is not returned (it closes the client). Whatever protocol
  // version the child answers is accepted.
  base::Result<InitializeResult> Initialize(const base::Context& ctx, const std::string& name,
                                            const std::string& version);
  // The child's tools/list.
  base::Result<std::vector<Tool>> ListTools(const base::Context& ctx);
  // tools/call of `name` with the raw arguments (left out when empty) and
  // `_meta` (left out when empty). No time limit of its own: ctx bounds it.
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& name, const json::RawJson& args,
                                        const json::ValueMap& meta);
  // CallTool through Start (the same modes): the result is decoded on the
  // answering thread.
  bool CallToolAsync(const base::Context& ctx, const std::string& name, const json::RawJson& args,
                     const json::ValueMap& meta, base::StartMode mode, ToolCallCompletion* done);

  // Whether the client has closed.
  bool IsClosed() const;
  // Closes the client with the reason "client closed" (see the top). Returns
  // without waiting for the child to exit.
  void Close();
  // Waits until the child has exited and been reaped and its on_exit hook
  // has returned, at most `timeout`; true when it has. Then, within what is
  // left of `timeout`, waits until the client's tasks have returned (the
  // close that follows the exit, the owner's on_close included).
  bool WaitExited(base::Clock::duration timeout);
  // The child's process id.
  pid_t pid() const { return pid_; }

 private:
  friend base::Result<std::shared_ptr<StdioClient>> NewStdioClient(const base::Context& ctx, StdioClientOptions opts);
  struct pendingCall;

  StdioClient() = default;
  void readLoop(int stdout_fd);
  void waitLoop(base::Context ctx);
  void handleLine(std::string_view line);
  // Writes one line. On failure, `*input_lost` tells whether the child's
  // input can no longer be used. With `only_now`, writes nothing and sets
  // `*deferred` unless the input has room for the whole line at once and
  // no other writer is under way.
  base::Error writeLine(const std::string& line, bool* input_lost, bool only_now = false, bool* deferred = nullptr);
  base::Error writeLineLocked(const std::string& line, bool* input_lost, bool only_now, bool* deferred)
      REQUIRES(write_mu_);
  // Takes the call out of the waiting ones; false when another has it.
  bool forget(const std::string& key, const std::shared_ptr<pendingCall>& call);
  // Runs the call's completion unless it has run already.
  static void finish(pendingCall& call, base::Result<json::Value> outcome);
  // The call's context has ended: tells the child and fails the call.
  void cancelled(const std::shared_ptr<pendingCall>& call, const base::Context& ctx);
  // Closes the client once; the first reason wins.
  void triggerClose(const std::string& reason);
  // Wakes the calls still waiting after the close (once; later calls do
  // nothing).
  void releaseWaiting();

  std::unique_ptr<base::Process> proc_;
  pid_t pid_ = -1;
  StdioCloseCallback on_close_;
  std::function<void(const base::ExitStatus&)> on_exit_;
  std::chrono::milliseconds kill_grace_{2000};
  std::chrono::milliseconds exit_reason_grace_{500};

  // Readable from the close on: wakes the reader and writers waiting for
  // room in the pipe.
  int wake_r_ = -1, wake_w_ = -1;

  base::Mutex write_mu_;  // also serialises writes
  int stdin_fd_ GUARDED_BY(write_mu_) = -1;

  std::atomic<int64_t> next_id_{0};

  mutable base::Mutex pend_mu_;
  std::map<std::string, std::shared_ptr<pendingCall>> pending_ GUARDED_BY(pend_mu_);
  bool closed_ GUARDED_BY(pend_mu_) = false;
  std::atomic<bool> close_started_{false};

  base::Mutex exit_mu_;
  base::CondVar exit_cv_;
  bool reaped_ GUARDED_BY(exit_mu_) = false;                     // the child has been reaped
  std::optional<base::ExitStatus> exited_ GUARDED_BY(exit_mu_);  // ... and on_exit has returned
  bool reader_done_ GUARDED_BY(exit_mu_) = false;

  // Readable from the client's end on: stops the copying of standard error.
  int pump_stop_r_ = -1, pump_stop_w_ = -1;
  // The waiter, the reader, a close's wait for the exit, cancellations and
  // the close on the end of the bound context; closed by the destructor.
  base::TaskGroup tasks_;
  // The copying of standard error, which may outlast the child (a
  // descendant may hold the pipe): apart, so that WaitExited need not wait
  // for it.
  base::TaskGroup error_pump_;
};

// Starts the child and its reader and waiter threads. The child is bound
// to ctx: when ctx ends, the client closes. Fails with "start local MCP
// process: %w".
base::Result<std::shared_ptr<StdioClient>> NewStdioClient(const base::Context& ctx, StdioClientOptions opts);

template <class T>
base::Error StdioClient::CallInto(const base::Context& ctx, std::string_view method, const json::RawJson& params,
                                  T* target) {
  json::Value result;
  if (base::Error err = Call(ctx, method, params, &result); !err.ok()) return err;
  if (target == nullptr || result.is_null()) return {};
  return json::Bind(result, *target);
}

}  // namespace kelvor::mcp
