#include "http/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"

namespace kelvor::http {

namespace {

struct Lookup {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  std::vector<IPAddr> addrs GUARDED_BY(mu);
  base::Error err GUARDED_BY(mu);
};

void RunLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::vector<IPAddr> addrs;
  base::Error err;
  if (rc == 0) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      auto ep = Endpoint::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
      if (ep && std::find(addrs.begin(), addrs.end(), ep->addr) == addrs.end()) addrs.push_back(ep->addr);
    }
    freeaddrinfo(res);
  } else {
    std::string reason;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      reason = "no such host";
    } else if (rc == EAI_SYSTEM) {
      reason = base::ErrnoText(errno);
    } else {
      reason = gai_strerror(rc);
    }
    err = base::Error::New(fmt::format("lookup {}: {}", host, reason));
  }
  base::MutexLock lock(lookup->mu);
  lookup->addrs = std::move(addrs);
  lookup->err = err;
  lookup->done = true;
  lookup->cv.NotifyAll();
}

}  // namespace

base::Result<std::vector<IPAddr>> SystemResolve(const base::Context& ctx, const std::string& host) {
  if (ctx.Done()) return ctx.Err();
  auto lookup = std::make_shared<Lookup>();
  try {
    // Detached: getaddrinfo cannot be cancelled, and a caller whose context
    // ends must not wait for it (nor must the process's exit). The thread
    // holds nothing but the lookup it shares with the caller and its own
    // copy of the host, so it outlives nothing it uses.
    std::thread([lookup, host] { RunLookup(lookup, host); }).detach();
  } catch (const std::system_error& e) {
    return base::Error::New(fmt::format("lookup {}: start resolver thread: {}", host, e.what()));
  }
  auto wake = ctx.OnDone([lookup] {
    base::MutexLock lock(lookup->mu);
    lookup->cv.NotifyAll();
  });
  base::MutexLock lock(lookup->mu);
  lookup->cv.Wait(lock, [&]() REQUIRES(lookup->mu) { return lookup->done || ctx.Done(); });
  if (!lookup->done) return ctx.Err();
  if (!lookup->err.ok()) return lookup->err;
  return lookup->addrs;
}

}  // namespace kelvor::http
