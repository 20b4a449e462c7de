// A tiny HTTP/1.1 server on a loopback port for the HTTP tests: one thread
// that accepts connections one at a time, reads a request head and its
// Content-Length body, records them and lets the test's handler write the
// raw response. Every connection is
// closed after its response. Stopping (the destructor) bounds every wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelvor::http::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line: "/x" or, through a proxy, "http://h/x"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;                                          // Content-Length bytes, as received

  // The value of the first header of that name (any case), or "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return true;
    }
    return false;
  }
};

class HttpServer {
 public:
  // What the handler writes with; Write returns false once the peer is gone
  // or the server is stopping.
  class Conn {
   public:
    Conn(int fd, const std::atomic<bool>* stop) : fd_(fd), stop_(stop) {}
    bool Write(std::string_view data) {
      while (!data.empty()) {
        if (stop_->load()) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    // Sleeps up to `d`, cut short when the server stops or the peer hangs up.
    void Sleep(std::chrono::milliseconds d) {
      auto until = std::chrono::steady_clock::now() + d;
      while (!stop_->load() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char c;
          if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;  // peer closed
        }
      }
    }

   private:
    int fd_;
    const std::atomic<bool>* stop_;
  };
  using Handler = std::function<void(const HttpRequest&, Conn&)>;

  // Listens on 127.0.0.1, or on ::1 when `ipv6` is set.
  explicit HttpServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)), ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0) << "bind: " << strerror(errno);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ =
        ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (or "http://[::1]:...").
  std::string URL(std::string_view path = "/") const {
    return std::string(ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
  }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

  // A complete response with Content-Length and Connection: close.
  static std::string Response(int status, std::string_view content_type, std::string_view body,
                              std::string_view extra_headers = "") {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    r += extra_headers;
    r += "\r\n";
    r += body;
    return r;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_++;
      HttpRequest req;
      if (ReadHead(c, &req)) {
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        Conn conn(c, &stop_);
        handler_(req, conn);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  // Reads up to the blank line ending the request head, then the body its
  // Content-Length announces, within 5 s.
  bool ReadHead(int c, HttpRequest* req) {
    std::string head;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Appends what arrives to `buf`; false once the peer is gone, the
    // server stops or the time is up.
    auto read_more = [&](std::string* buf) {
      while (!stop_ && std::chrono::steady_clock::now() <= until) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf->append(chunk, static_cast<size_t>(n));
        return true;
      }
      return false;
    };
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > (1 << 20) || !read_more(&head)) return false;
    }
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    head.resize(head.find("\r\n\r\n"));
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req->method = line.substr(0, sp1);
    req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string h = head.substr(pos, end - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        size_t v = h.find_first_not_of(' ', colon + 1);
        req->headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
      }
      pos = end + 2;
    }
    std::string length = req->Header("Content-Length");
    size_t want = length.empty() ? 0 : std::stoul(length);
    while (rest.size() < want) {
      if (!read_more(&rest)) return false;
    }
    req->body = rest.substr(0, want);
    return true;
  }

  Handler handler_;
  bool ipv6_ = false;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace kelvor::http::testing
