// Holds the exchanges of a FakeEnv to one request URI until the test lets
// them go, then sends them on the real transport: a test lets its fake
// clock skip ahead while the code under test waits for that answer, and
// learns when the answer is back. A held exchange goes on by itself after
// 10 s of real time, so that a test that fails never hangs. The destructor
// lets every one go and removes the hook; the env must outlive it, and the
// code under test must be done with the env's exchanges by then.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "env/fake_env.h"

namespace kelvor::testutil {

class HeldExchange {
 public:
  HeldExchange(env::FakeEnv& env, std::string request_uri) : env_(env), uri_(std::move(request_uri)) {
    env_.SetExchangeHook([this](const base::Context& ctx, const http::HTTPClient& client,
                                const http::HTTPRequest& req) -> std::optional<base::Result<http::Response>> {
      if (req.url.RequestURI() != uri_) return std::nullopt;
      {
        base::MutexLock lock(mu_);
        ++asked_;
        changed_.NotifyAll();
        (void)changed_.WaitFor(lock, std::chrono::seconds(10), [this]() REQUIRES(mu_) { return released_; });
      }
      base::Result<http::Response> answer = client.Do(ctx, req);
      base::MutexLock lock(mu_);
      ++answered_;
      changed_.NotifyAll();
      return answer;
    });
  }
  ~HeldExchange() {
    Release();
    env_.SetExchangeHook(nullptr);
  }
  HeldExchange(const HeldExchange&) = delete;
  HeldExchange& operator=(const HeldExchange&) = delete;

  // Whether an exchange to the URI began within `bound`.
  bool WaitAsked(std::chrono::milliseconds bound) {
    base::MutexLock lock(mu_);
    return changed_.WaitFor(lock, bound, [this]() REQUIRES(mu_) { return asked_ > 0; });
  }
  // Lets the held exchanges, and every later one, go on.
  void Release() {
    base::MutexLock lock(mu_);
    released_ = true;
    changed_.NotifyAll();
  }
  // Whether an answer to the URI came back within `bound`.
  bool WaitAnswered(std::chrono::milliseconds bound) {
    base::MutexLock lock(mu_);
    return changed_.WaitFor(lock, bound, [this]() REQUIRES(mu_) { return answered_ > 0; });
  }

 private:
  env::FakeEnv& env_;
  const std::string uri_;
  base::Mutex mu_;
  base::CondVar changed_;
  int asked_ GUARDED_BY(mu_) = 0;
  int answered_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvor::testutil
