// The fake gateway (tests/gateway/gateway.mjs, a node process) for GoogleTest
// tests: it starts the gateway, reads its port from the first event, sends
// JSON commands and waits for their acknowledgement, and waits, always with a
// bound, for events that match. The destructor stops the process (SIGTERM,
// then SIGKILL) and reaps it, so no gateway outlives its test. The commands
// and events are described in tests/gateway/README.md.
//
// FakeGateway::Shared() is one gateway for every test of an executable that
// needs no options of its own: each call resets it to the state of a fresh
// start, and its events from before the reset are never matched again.
//
// Thread-safety: Send, WaitFor, Find and the accessors may be called from any
// thread; one reader thread collects the events. Shared() and Reset() are
// called from the test's main thread, outside of the waits.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/spawn.h"

#ifndef KELVOR_TEST_SRC_DIR
#error "fake_gateway.h needs KELVOR_TEST_SRC_DIR (set for every test executable)"
#endif

namespace kelvor::testutil {

using EventPredicate = std::function<bool(const base::json::Value&)>;

class FakeGateway {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{10000};

  struct Options {
    std::string host;  // default 127.0.0.1
    int port = 0;      // 0: a free port
    std::string tls_cert, tls_key;
    std::string server_key;  // base64url X25519 private key; default a fresh one
    std::vector<std::string> extra_args;
    std::chrono::milliseconds start_wait = kDefaultWait;
  };

  FakeGateway() : FakeGateway(Options{}) {}

  // Starts the gateway and waits for it to listen; ok() tells whether it did.
  explicit FakeGateway(Options opts) {
    base::SpawnOptions so;
    so.argv = {"node", std::string(KELVOR_TEST_SRC_DIR) + "/gateway/gateway.mjs"};
    if (!opts.host.empty()) so.argv.insert(so.argv.end(), {"--host", opts.host});
    if (opts.port != 0) so.argv.insert(so.argv.end(), {"--port", std::to_string(opts.port)});
    if (!opts.tls_cert.empty()) so.argv.insert(so.argv.end(), {"--tls-cert", opts.tls_cert, "--tls-key", opts.tls_key});
    if (!opts.server_key.empty()) so.argv.insert(so.argv.end(), {"--server-key", opts.server_key});
    so.argv.insert(so.argv.end(), opts.extra_args.begin(), opts.extra_args.end());
    so.env = base::Environ();
    so.stdin_mode = base::StdioMode::kPipe;
    so.stdout_mode = base::StdioMode::kPipe;
    so.stderr_to_stdout = true;  // one stream: event lines, and anything else is kept as stderr text
    auto spawned = base::Process::Spawn(so);
    if (!spawned.ok()) {
      error_ = "spawn fake gateway: " + spawned.error().text();
      return;
    }
    proc_ = std::move(spawned.value());
    reader_ = std::thread([this, fd = proc_->ReleaseStdout()] { ReadEvents(fd); });
    auto listening = WaitFor(EventIs("listening"), opts.start_wait);
    if (!listening) {
      error_ = "fake gateway did not start: " + Stderr();
      return;
    }
    port_ = static_cast<int>(Num(*listening, "port"));
    origin_ = Str(*listening, "origin");
    server_public_key_ = Str(*listening, "server_x25519_public");
  }

  ~FakeGateway() { Stop(); }
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // The executable's shared gateway, started on first use and reset at every
  // call, so that a fixture that takes it (`FakeGateway& gw_ =
  // FakeGateway::Shared();`) finds it as after a fresh start on the same
  // port with the same server key. A gateway that exited or did not take
  // the reset is replaced by a new one. It is stopped and reaped when the
  // executable exits.
  static FakeGateway& Shared() {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    FakeGateway*& shared = SharedSlot();
    if (shared == nullptr) {
      static const pid_t owner = ::getpid();
      // Only the process that started it stops it: a forked child that
      // exits leaves the gateway to its parent.
      std::atexit([] {
        if (::getpid() != owner) return;
        delete SharedSlot();
        SharedSlot() = nullptr;
      });
    } else if (shared->ok() && !shared->exited() && shared->Reset()) {
      return *shared;
    }
    delete shared;
    shared = new FakeGateway();
    return *shared;
  }

  // Returns the gateway to the state of a fresh start (the "reset" command)
  // and forgets its events until then: Mark(), and every default `since`,
  // count from after the reset, and an earlier `since` means the same.
  // False when the gateway did not acknowledge it.
  bool Reset() {
    std::string id;
    auto ack = SendWithId(R"({"cmd":"reset"})", kDefaultWait, &id);
    const base::json::Value* ok = ack ? ack->Find("ok") : nullptr;
    if (ok == nullptr || !ok->as_bool()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    // Everything up to the acknowledgement came before the reset.
    for (size_t i = events_.size(); i > 0; --i) {
      const base::json::Value& ev = events_[i - 1];
      if (Str(ev, "event") == "ack" && Str(ev, "id") == id) {
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(i));
        dropped_ += i;
        break;
      }
    }
    other_output_.clear();
    return true;
  }

  bool ok() const { return error_.empty() && port_ != 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& origin() const { return origin_; }
  const std::string& server_public_key() const { return server_public_key_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

  // Sends one command, a JSON object text such as
  // R"({"cmd":"queue","endpoint":"token","status":401})"; an "id" is added.
  // Returns its acknowledgement (check "ok"), or nothing when none came
  // within the bound or the text is not a JSON object.
  std::optional<base::json::Value> Send(const std::string& command_json,
                                        std::chrono::milliseconds bound = kDefaultWait) {
    return SendWithId(command_json, bound, nullptr);
  }

  // Send that also expects "ok": true; a refusal or a missing ack fails the test.
  base::json::Value Command(const std::string& command_json, std::chrono::milliseconds bound = kDefaultWait) {
    auto ack = Send(command_json, bound);
    EXPECT_TRUE(ack.has_value()) << "no ack for " << command_json << "; gateway output: " << Stderr();
    if (!ack) return base::json::Value();
    const base::json::Value* ok = ack->Find("ok");
    EXPECT_TRUE(ok != nullptr && ok->as_bool()) << command_json << " refused: " << Str(*ack, "error");
    return *ack;
  }

  // Registers a device with its public keys (unpadded base64url), as if it
  // had registered itself, so that its signatures verify.
  void RegisterDeviceKeys(const std::string& device_id, const std::string& ed25519_public,
                          const std::string& x25519_public) {
    base::json::Value cmd = base::json::Value::EmptyObject();
    cmd.Set("cmd", "register_device");
    cmd.Set("device_id", device_id);
    cmd.Set("ed25519_public", ed25519_public);
    cmd.Set("x25519_public", x25519_public);
    Command(base::json::Encode(cmd));
  }

  // The index of the next event; pass it as `since` to wait for later ones only.
  size_t Mark() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_ + events_.size();
  }

  std::vector<base::json::Value> Find(const EventPredicate& pred, size_t since = 0) const {
    std::lock_guard<std::mutex> lock(mu_);
    return FindLocked(pred, since);
  }

  // The first event from `since` on that matches, or nothing after the bound
  // (or once the gateway has exited).
  std::optional<base::json::Value> WaitFor(const EventPredicate& pred, std::chrono::milliseconds bound = kDefaultWait,
                                           size_t since = 0) {
    auto found = WaitForCount(pred, 1, bound, since);
    if (found.empty()) return std::nullopt;
    return found.front();
  }

  // The first n matching events from `since` on; fewer when the bound passed.
  std::vector<base::json::Value> WaitForCount(const EventPredicate& pred, size_t n,
                                              std::chrono::milliseconds bound = kDefaultWait, size_t since = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto found = FindLocked(pred, since);
      if (found.size() >= n) {
        found.resize(n);
        return found;
      }
      if (eof_) return found;
      const size_t seen = events_.size();
      if (!changed_.wait_until(lock, deadline, [&] { return eof_ || events_.size() > seen; })) return found;
    }
  }

  // What the gateway wrote that was not an event (its standard error).
  std::string Stderr() const {
    std::lock_guard<std::mutex> lock(mu_);
    return other_output_;
  }

  // Stops the gateway: SIGTERM, SIGKILL to its group after 3 s, then reaps it.
  void Stop() {
    if (!proc_) return;
    if (!proc_->exited()) {
      (void)proc_->Signal(SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!proc_->TryWait().has_value() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!proc_->TryWait().has_value()) (void)proc_->SignalGroup(SIGKILL);
    }
    proc_->CloseStdin();
    proc_->Wait();
    if (reader_.joinable()) reader_.join();
    proc_.reset();
  }

  // Predicates: an event of a kind whose text members equal the given values.
  static EventPredicate EventIs(std::string kind, std::vector<std::pair<std::string, std::string>> fields = {}) {
    return [kind = std::move(kind), fields = std::move(fields)](const base::json::Value& ev) {
      if (Str(ev, "event") != kind) return false;
      for (const auto& [k, v] : fields) {
        if (Str(ev, k) != v) return false;
      }
      return true;
    };
  }
  // A request event of one endpoint (as named in README.md).
  static EventPredicate RequestTo(const std::string& endpoint) { return EventIs("request", {{"endpoint", endpoint}}); }

  // The number member `key` of an object, or 0 when absent or not a number.
  static double Num(const base::json::Value& v, const std::string& key) {
    const base::json::Value* m = v.is_object() ? v.Find(key) : nullptr;
    return m != nullptr && m->is_number() ? m->as_double() : 0;
  }

  // The text member `key` of an object, or "" when absent or not a text.
  static std::string Str(const base::json::Value& v, const std::string& key) {
    const base::json::Value* m = v.is_object() ? v.Find(key) : nullptr;
    return m != nullptr && m->is_string() ? m->as_string() : std::string();
  }

 private:
  static FakeGateway*& SharedSlot() {
    static FakeGateway* shared = nullptr;
    return shared;
  }

  bool exited() const {
    std::lock_guard<std::mutex> lock(mu_);
    return eof_;
  }

  std::optional<base::json::Value> SendWithId(const std::string& command_json, std::chrono::milliseconds bound,
                                              std::string* id_out) {
    auto parsed = base::json::Parse(command_json);
    if (!parsed.ok() || !parsed->is_object() || !proc_) return std::nullopt;
    std::string id;  // a decimal text, distinct from the node driver's
    {
      std::lock_guard<std::mutex> lock(mu_);
      id = std::to_string(++next_id_);
    }
    if (id_out != nullptr) *id_out = id;
    base::json::Value cmd = *parsed;
    cmd.Set("id", base::json::Value(id));
    const size_t since = Mark();
    if (!WriteLine(base::json::Encode(cmd) + "\n")) return std::nullopt;
    return WaitFor(EventIs("ack", {{"id", id}}), bound, since);
  }

  // Events are numbered from the start; those before dropped_ are gone.
  std::vector<base::json::Value> FindLocked(const EventPredicate& pred, size_t since) const {
    std::vector<base::json::Value> out;
    for (size_t i = std::max(since, dropped_) - dropped_; i < events_.size(); ++i) {
      if (pred(events_[i])) out.push_back(events_[i]);
    }
    return out;
  }

  // Writes without letting a gateway that already exited raise SIGPIPE.
  bool WriteLine(const std::string& line) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool ok = true;
    size_t off = 0;
    std::lock_guard<std::mutex> lock(write_mu_);
    while (off < line.size()) {
      ssize_t n = ::write(proc_->stdin_fd(), line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (!ok) {
      const timespec none{0, 0};
      sigtimedwait(&pipe_set, nullptr, &none);  // drop the SIGPIPE this thread raised
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }

  void ReadEvents(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      size_t nl;
      bool added = false;
      while ((nl = buf.find('\n', start)) != std::string::npos) {
        std::string line = buf.substr(start, nl - start);
        start = nl + 1;
        auto v = base::json::Parse(line);
        std::lock_guard<std::mutex> lock(mu_);
        if (v.ok() && v->is_object() && !Str(*v, "event").empty()) {
          events_.push_back(*v);
        } else {
          other_output_ += line + "\n";
        }
        added = true;
      }
      buf.erase(0, start);
      if (added) changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    if (!buf.empty()) other_output_ += buf;
    eof_ = true;
    changed_.notify_all();
  }

  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  std::string error_;
  int port_ = 0;
  std::string origin_;
  std::string server_public_key_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::vector<base::json::Value> events_;
  size_t dropped_ = 0;  // events forgotten at a reset, counted in Mark()
  std::string other_output_;
  bool eof_ = false;
  uint64_t next_id_ = 0;
  std::mutex write_mu_;  // serialises command lines; taken after mu_ is released
};

}  // namespace kelvor::testutil
