// A Node test server of tests/http/fixtures for GoogleTest tests: starts the
// script, collects the JSON event lines it prints, gives the port of its
// first {"event":"listening"} line and waits, always with a bound, for events
// that match. The destructor kills the server's process group and reaps it,
// so no server outlives its test.
//
// Thread-safety: the accessors and waits may be called from any thread; one
// reader thread collects the events.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/spawn.h"

namespace kelvor::http::testing {

inline std::string FixturePath(const std::string& name) {
  return std::string(KELVOR_TEST_SRC_DIR) + "/http/fixtures/" + name;
}

class NodeServer {
 public:
  static constexpr std::chrono::seconds kWait{15};

  // Starts `node <fixture script> args...` and waits for it to listen.
  NodeServer(const std::string& script, std::vector<std::string> args) {
    base::SpawnOptions so;
    so.argv = {"node", FixturePath(script)};
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.stderr_mode = base::StdioMode::kPipe;
    auto proc = base::Process::Spawn(so);
    if (!proc.ok()) {
      ADD_FAILURE() << "start node " << script << ": " << proc.error().text();
      return;
    }
    proc_ = std::move(*proc);
    out_ = proc_->ReleaseStdout();
    err_ = proc_->ReleaseStderr();
    reader_ = std::thread([this] { ReadLines(); });
    const base::json::Value* ev = WaitFor([](const base::json::Value& v) { return Is(v, "listening"); });
    if (ev == nullptr) {
      ADD_FAILURE() << script << " did not start listening (npm ci in tests/http/fixtures installs its "
                    << "packages); its standard error:\n"
                    << Stderr();
      return;
    }
    port_ = static_cast<int>(ev->Find("port")->as_double());
  }

  ~NodeServer() {
    if (proc_) {
      (void)proc_->SignalGroup(SIGKILL);
      proc_->Wait();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

  static bool Is(const base::json::Value& v, const std::string& event) {
    const base::json::Value* e = v.Find("event");
    return e != nullptr && e->is_string() && e->as_string() == event;
  }

  // The first event (in arrival order) that matches, waiting up to `wait`
  // for it; nullptr when none came. The pointer stays valid for the
  // server's lifetime.
  const base::json::Value* WaitFor(const std::function<bool(const base::json::Value&)>& match,
                                   std::chrono::milliseconds wait = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    const base::json::Value* found = nullptr;
    cv_.wait_for(lock, wait, [&] {
      for (const auto& ev : events_) {
        if (match(*ev)) {
          found = ev.get();
          return true;
        }
      }
      return done_;
    });
    return found;
  }
  const base::json::Value* WaitForEvent(const std::string& event, std::chrono::milliseconds wait = kWait) {
    return WaitFor([&](const base::json::Value& v) { return Is(v, event); }, wait);
  }

  // Every event named `event` so far.
  std::vector<base::json::Value> Events(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<base::json::Value> out;
    for (const auto& ev : events_) {
      if (Is(*ev, event)) out.push_back(*ev);
    }
    return out;
  }

  // What the server wrote to standard error so far (read without blocking).
  std::string Stderr() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      if (err_ < 0 || ::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  void ReadLines() {
    std::string pending;
    char buf[65536];
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) break;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        auto v = base::json::Parse(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        if (!v.ok()) continue;
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(std::make_unique<base::json::Value>(std::move(*v)));
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<base::Process> proc_;
  int out_ = -1, err_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<base::json::Value>> events_;  // under mu_
  bool stop_ = false;                                       // under mu_
  bool done_ = false;                                       // under mu_
};

}  // namespace kelvor::http::testing
