// The HTTPS server of tests/http/fixtures/tls_server.mjs for GoogleTest
// tests: HTTP/2 beside HTTP/1.1 (or HTTP/1.1 alone), every connection kept
// open until the client closes it, each request answered 200 with its path.
// It reports each connection it accepts and closes and each request, so a
// test can count the connections its requests took. Every wait is bounded
// (NodeServer's), and the server ends with the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "http/node_server.h"
#include "testutil/test_certs.h"

namespace kelvor::http::testing {

class TlsServer {
 public:
  TlsServer(const testutil::TestCerts& certs, bool http1, const std::string& host = "127.0.0.1")
      : node_("tls_server.mjs", Args(certs, http1, host)) {}

  bool ok() const { return node_.ok(); }
  uint16_t port() const { return static_cast<uint16_t>(node_.port()); }
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("https://{}:{}{}", host, node_.port(), path);
  }

  // The connections accepted before the request for `path` arrived (waiting
  // for that request); -1 when it never came.
  int ConnectionsBy(const std::string& path) {
    const base::json::Value* req = node_.WaitFor([&](const base::json::Value& v) {
      return NodeServer::Is(v, "request") && v.Find("path")->as_string() == path;
    });
    if (req == nullptr) return -1;
    return static_cast<int>(node_.Events("connection").size());
  }
  // Waits for the `n`th connection, for `n` connections to have closed, or
  // for the `n`th request.
  bool WaitConnections(int n) { return WaitCount("connection", n); }
  bool WaitClosed(int n) { return WaitCount("close", n); }
  bool WaitRequests(int n) { return WaitCount("request", n); }
  int Connections() { return static_cast<int>(node_.Events("connection").size()); }
  int Closed() { return static_cast<int>(node_.Events("close").size()); }
  std::vector<base::json::Value> Requests() { return node_.Events("request"); }

 private:
  static std::vector<std::string> Args(const testutil::TestCerts& certs, bool http1, const std::string& host) {
    std::vector<std::string> args = {"--cert", certs.cert, "--key", certs.key, "--host", host};
    if (http1) args.push_back("--http1");
    return args;
  }
  // Polls: a predicate of WaitFor is asked again on every wake-up, so it
  // cannot count events itself.
  bool WaitCount(const std::string& event, int n) {
    const auto deadline = std::chrono::steady_clock::now() + NodeServer::kWait;
    while (static_cast<int>(node_.Events(event).size()) < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  NodeServer node_;
};

}  // namespace kelvor::http::testing
