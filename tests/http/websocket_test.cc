#include "http/websocket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "base/spawn.h"
#include "http/netns.h"
#include "http/node_server.h"
#include "testutil/temp_dir.h"

namespace kelvor::http {
namespace {

using namespace std::chrono_literals;
using testing::NodeServer;
using Kind = WebSocketEvent::Kind;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::milliseconds(10000);
// A test address off the loopback range, used only inside a test's own
// network namespace.
constexpr const char* kTestAddress = "192.0.2.10";

// Read, bounded: when no event comes in time the connection is closed, which
// ends the read.
WebSocketEvent ReadWithin(WebSocket& ws, std::chrono::milliseconds bound = kBound) {
  auto pending = std::async(std::launch::async, [&ws] { return ws.Read(); });
  if (pending.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "no event within " << bound.count() << " ms";
    ws.Close();
  }
  return pending.get();
}

std::string ReadText(WebSocket& ws) {
  WebSocketEvent ev = ReadWithin(ws);
  EXPECT_EQ(ev.kind, Kind::kText) << ev.error.text();
  return ev.data;
}

std::unique_ptr<WebSocket> MustDial(const std::string& url, WebSocketOptions options = {}) {
  DialResult r = DialWebSocket(base::Context::Background(), url, std::move(options));
  EXPECT_TRUE(r.error.ok()) << url << ": " << r.error.text();
  EXPECT_EQ(r.status, r.error.ok() ? 101 : r.status);
  return std::move(r.socket);
}

std::string Local(const NodeServer& s, const std::string& path) {
  return "ws://127.0.0.1:" + std::to_string(s.port()) + path;
}

// The value of a header in the raw [name, value, ...] list of a server
// event; "<absent>" when there is none.
std::string RawHeader(const base::json::Value& ev, const std::string& name) {
  const auto& raw = ev.Find("headers")->as_array();
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    if (strcasecmp(raw[i].as_string().c_str(), name.c_str()) == 0) return raw[i + 1].as_string();
  }
  return "<absent>";
}

std::vector<std::string> RawHeaderValues(const base::json::Value& ev, const std::string& name) {
  std::vector<std::string> out;
  const auto& raw = ev.Find("headers")->as_array();
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    if (strcasecmp(raw[i].as_string().c_str(), name.c_str()) == 0) out.push_back(raw[i + 1].as_string());
  }
  return out;
}

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }
  // A connection to an echo that reads nothing more, once it has said so;
  // null when that failed.
  std::unique_ptr<WebSocket> DialStalled(WebSocketOptions opt) {
    auto ws = MustDial(Local(server_, "/echo"), std::move(opt));
    if (ws == nullptr) return nullptr;
    if (!ws->WriteText(R"({"cmd":"stall"})").ok() || ReadText(*ws) != "stalled") {
      ADD_FAILURE() << "the echo did not stall";
      return nullptr;
    }
    return ws;
  }
  NodeServer server_{"ws_server.mjs", {}};
};

TEST_F(WebSocketTest, TextRoundTripsAndPeerMessagesArrive) {
  auto ws = MustDial(Local(server_, "/echo"));
  ASSERT_NE(ws, nullptr);
  const std::vector<std::string> messages = {"hello", "h\xC3\xA9llo \xE2\x9C\x93", "",
                                             std::string(1 << 20, 'm')};  // spans many 64 KiB frames
  for (const std::string& m : messages) {
    ASSERT_TRUE(ws->WriteText(m).ok());
    EXPECT_EQ(ReadText(*ws), m);
  }
  ASSERT_TRUE(ws->WriteText(R"({"cmd":"send","binary":"raw bytes"})").ok());
  WebSocketEvent bin = ReadWithin(*ws);
  EXPECT_EQ(bin.kind, Kind::kBinary);
  EXPECT_EQ(bin.data, "raw bytes");
}

TEST_F(WebSocketTest, UpgradeCarriesTheExtraHeadersAndTheRequestTarget) {
  WebSocketOptions opt;
  opt.headers = {
      {"Authorization", "Bearer tok-1"}, {"X-Kelvor-Signature", "sig=="}, {"X-Multi", "a"}, {"X-Multi", "b"}};
  auto ws = MustDial(Local(server_, "/ws/v1/device?device_id=dev%201&fast_path=1"), opt);
  ASSERT_NE(ws, nullptr);
  const base::json::Value* up = server_.WaitForEvent("upgrade");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->Find("url")->as_string(), "/ws/v1/device?device_id=dev%201&fast_path=1");
  EXPECT_EQ(RawHeader(*up, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(RawHeader(*up, "X-Kelvor-Signature"), "sig==");
  EXPECT_EQ(RawHeaderValues(*up, "X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(RawHeader(*up, "Host"), "127.0.0.1:" + std::to_string(server_.port()));
  // Compression stays off, and the library does not announce itself.
  EXPECT_EQ(RawHeader(*up, "Sec-WebSocket-Extensions"), "<absent>");
  EXPECT_EQ(RawHeader(*up, "User-Agent"), "<absent>");
}

TEST_F(WebSocketTest, PingsAreAnsweredBothWays) {
  auto ws = MustDial(Local(server_, "/echo"));
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->Ping("hb-1").ok());
  WebSocketEvent pong = ReadWithin(*ws);
  EXPECT_EQ(pong.kind, Kind::kPong);
  EXPECT_EQ(pong.data, "hb-1");
  const base::json::Value* ping = server_.WaitForEvent("ping");
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->Find("data")->as_string(), "hb-1");

  // The server's ping is answered by the client on its own.
  ASSERT_TRUE(ws->WriteText(R"({"cmd":"ping","data":"srv"})").ok());
  EXPECT_EQ(ReadText(*ws), R"({"pong":"srv"})");

  EXPECT_EQ(ws->Ping(std::string(126, 'p')).text(), "websocket: ping payload of 126 bytes is over 125");
}

TEST_F(WebSocketTest, PeerCloseReportsCodeAndReason) {
  struct Case {
    std::string command;
    int code;
    std::string reason, text;
  };
  const Case cases[] = {
      {R"({"cmd":"close","code":1000,"reason":"done"})", 1000, "done", "websocket: close 1000 (normal): done"},
      {R"({"cmd":"close","code":1001,"reason":"restart"})", 1001, "restart",
       "websocket: close 1001 (going away): restart"},
      {R"({"cmd":"close","code":4001,"reason":"policy"})", 4001, "policy", "websocket: close 4001: policy"},
      {R"({"cmd":"close"})", 1005, "", "websocket: close 1005 (no status)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto ws = MustDial(Local(server_, "/echo"));
    ASSERT_NE(ws, nullptr);
    ASSERT_TRUE(ws->WriteText(c.command).ok());
    WebSocketEvent end = ReadWithin(*ws);
    ASSERT_EQ(end.kind, Kind::kEnd);
    EXPECT_EQ(end.end, WebSocketEnd::kPeerClosed);
    EXPECT_EQ(end.close_code, c.code);
    EXPECT_EQ(end.close_reason, c.reason);
    EXPECT_EQ(end.error.text(), c.text);
    // The end stays; writes fail with it.
    EXPECT_EQ(ReadWithin(*ws).error.text(), c.text);
    EXPECT_EQ(ws->WriteText("late").text(), c.text);
  }
}

TEST_F(WebSocketTest, DropWithoutCloseFrameIsReportedAsSuch) {
  auto ws = MustDial(Local(server_, "/echo"));
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->WriteText(R"({"cmd":"drop"})").ok());
  WebSocketEvent end = ReadWithin(*ws);
  ASSERT_EQ(end.kind, Kind::kEnd);
  EXPECT_EQ(end.end, WebSocketEnd::kDropped);
  EXPECT_EQ(end.close_code, 1006);
  EXPECT_EQ(end.error.text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST_F(WebSocketTest, MessagesUpToFourMiBArriveAndALargerOneEndsTheConnection) {
  auto ws = MustDial(Local(server_, "/echo"));
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->WriteText(R"({"cmd":"send","size":4194304})").ok());
  EXPECT_EQ(ReadText(*ws).size(), 4194304u);

  ASSERT_TRUE(ws->WriteText(R"({"cmd":"send","size":4194305})").ok());
  WebSocketEvent end = ReadWithin(*ws);
  ASSERT_EQ(end.kind, Kind::kEnd);
  EXPECT_EQ(end.end, WebSocketEnd::kTooBig);
  EXPECT_EQ(end.error.text(), "websocket: read limit exceeded: message over 4194304 bytes");
  // The peer is sent a close frame saying why (1009), though the kernel may
  // reset the connection first, for the unread rest of the message.
  const base::json::Value* closed = server_.WaitForEvent("close");
  ASSERT_NE(closed, nullptr);
  double code = closed->Find("code")->as_double();
  EXPECT_TRUE(code == 1009 || code == 1006) << code;
}

// The connection reads on its own: a peer's close is known, and writes fail
// with it, though nobody called Read.
TEST_F(WebSocketTest, PeerCloseIsNoticedWithoutARead) {
  auto ws = MustDial(Local(server_, "/echo"));
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->WriteText(R"({"cmd":"close","code":1001,"reason":"restart"})").ok());
  base::Error err;
  const auto bound = SteadyClock::now() + kBound;
  while (err.ok() && SteadyClock::now() < bound) {
    std::this_thread::sleep_for(5ms);
    err = ws->WriteText("still there?");
  }
  EXPECT_EQ(err.text(), "websocket: close 1001 (going away): restart");
  // What came before the close is still read first.
  WebSocketEvent ev = ReadWithin(*ws);
  while (ev.kind == Kind::kText) ev = ReadWithin(*ws);
  EXPECT_EQ(ev.end, WebSocketEnd::kPeerClosed);
}

// Messages that arrive faster than they are read wait in a bounded queue:
// reading stops while it is full (by count or by bytes) and goes on as
// Read makes room, and nothing is lost or reordered.
TEST_F(WebSocketTest, MessagesReadAheadArriveWholeAndInOrder) {
  auto ws = MustDial(Local(server_, "/echo"));
  ASSERT_NE(ws, nullptr);
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 12; i++) sizes.push_back((1 << 20) + i);  // more bytes than the queue holds
  for (size_t i = 0; i < 150; i++) sizes.push_back(i);             // more messages than it holds
  for (size_t size : sizes) {
    ASSERT_TRUE(ws->WriteText(R"({"cmd":"send","size":)" + std::to_string(size) + "}").ok());
  }
  for (size_t i = 0; i < sizes.size(); i++) {
    WebSocketEvent ev = ReadWithin(*ws);
    ASSERT_EQ(ev.kind, Kind::kText) << "message " << i << ": " << ev.error.text();
    ASSERT_EQ(ev.data.size(), sizes[i]) << "message " << i;
  }
  ASSERT_TRUE(ws->WriteText("after").ok());
  EXPECT_EQ(ReadText(*ws), "after");
}

TEST_F(WebSocketTest, WriteDeadlineClosesTheConnection) {
  WebSocketOptions opt;
  opt.write_timeout = 300ms;
  auto ws = DialStalled(opt);
  ASSERT_NE(ws, nullptr);

  // The peer reads nothing more: once the socket buffers are full a write
  // cannot finish.
  const std::string chunk(1 << 20, 'w');
  base::Error err;
  auto started = SteadyClock::now();
  for (int i = 0; i < 256 && err.ok(); i++) {
    started = SteadyClock::now();
    err = ws->WriteText(chunk);
  }
  EXPECT_EQ(err.text(), "websocket write: i/o timeout");
  EXPECT_LT(SteadyClock::now() - started, 3s);
  WebSocketEvent end = ReadWithin(*ws);
  ASSERT_EQ(end.kind, Kind::kEnd);
  EXPECT_EQ(end.end, WebSocketEnd::kWriteTimeout);
  EXPECT_EQ(end.error.text(), "websocket: write deadline exceeded; connection closed");
  EXPECT_EQ(ws->WriteText("after").text(), "websocket: write deadline exceeded; connection closed");
}

TEST_F(WebSocketTest, ConcurrentWritersNeverInterleave) {
  auto ws = MustDial(Local(server_, "/echo"));
  ASSERT_NE(ws, nullptr);
  constexpr int kThreads = 12, kEach = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < kEach; n++) {
        // Sizes up to 200 KiB, so messages span several frames.
        std::string m = std::to_string(t) + ":" + std::to_string(n) + ":";
        m += std::string(static_cast<size_t>((t * 7919 + n * 104729) % 200000), static_cast<char>('a' + t));
        if (!ws->WriteText(m).ok()) failures++;
        if (n % 10 == 0 && !ws->Ping(std::to_string(t)).ok()) failures++;
      }
    });
  }
  std::map<int, int> next;  // per writer, the count it must send next
  int texts = 0;
  while (texts < kThreads * kEach) {
    WebSocketEvent ev = ReadWithin(*ws);
    if (ev.kind == Kind::kPong) continue;
    ASSERT_EQ(ev.kind, Kind::kText) << ev.error.text();
    texts++;
    size_t a = ev.data.find(':'), b = ev.data.find(':', a + 1);
    ASSERT_NE(b, std::string::npos) << ev.data.substr(0, 40);
    int t = std::stoi(ev.data.substr(0, a)), n = std::stoi(ev.data.substr(a + 1, b - a - 1));
    EXPECT_EQ(n, next[t]) << "writer " << t << " out of order";
    next[t] = n + 1;
    std::string body = ev.data.substr(b + 1);
    EXPECT_EQ(body, std::string(body.size(), static_cast<char>('a' + t))) << "message of writer " << t << " mixed";
    EXPECT_EQ(body.size(), static_cast<size_t>((t * 7919 + n * 104729) % 200000));
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

// Queued writes keep their place among waited ones, and the room they
// take is given back as they are written: with room for two messages only,
// many messages one after another still go.
TEST_F(WebSocketTest, QueuedWritesGoInOrderAndGiveTheirRoomBack) {
  WebSocketOptions opt;
  opt.max_queued_writes = 1 << 20;
  auto ws = MustDial(Local(server_, "/echo"), opt);
  ASSERT_NE(ws, nullptr);
  const std::string big(512 << 10, 'q');
  for (int round = 0; round < 40; round++) {
    ASSERT_TRUE(ws->QueueText("a" + std::to_string(round)).ok()) << "round " << round;
    ASSERT_TRUE(ws->QueuePing("p").ok()) << "round " << round;
    ASSERT_TRUE(ws->WriteText("b" + std::to_string(round)).ok()) << "round " << round;
    ASSERT_TRUE(ws->QueueText(big).ok()) << "round " << round;
    std::vector<std::string> got;
    bool pong = false;
    while (got.size() < 3) {
      WebSocketEvent ev = ReadWithin(*ws);
      if (ev.kind == Kind::kPong) {
        EXPECT_EQ(ev.data, "p");
        EXPECT_EQ(got.size(), 1u) << "the pong answers the ping queued between the first two messages";
        pong = true;
        continue;
      }
      ASSERT_EQ(ev.kind, Kind::kText) << ev.error.text();
      got.push_back(ev.data);
    }
    EXPECT_TRUE(pong);
    EXPECT_EQ(got[0], "a" + std::to_string(round));
    EXPECT_EQ(got[1], "b" + std::to_string(round));
    EXPECT_EQ(got[2], big);
  }
  EXPECT_EQ(ws->QueuePing(std::string(126, 'x')).text(), "websocket: ping payload of 126 bytes is over 125");
}

// A handler set while messages wait for Read (more than the queue holds,
// so reading has stopped) gets those first and every later one, each once
// and in order, on the I/O thread, where it may queue writes; pongs and the
// end still come through Read, and the handler has stopped by the end.
TEST_F(WebSocketTest, AHandlerTakesEveryMessageInOrderWhileReadKeepsPongsAndTheEnd) {
  auto ws = MustDial(Local(server_, "/echo"));
  ASSERT_NE(ws, nullptr);
  constexpr size_t kSent = 150;
  for (size_t i = 0; i < kSent; i++) {
    ASSERT_TRUE(ws->WriteText(R"({"cmd":"send","size":)" + std::to_string(i) + "}").ok());
  }
  // The first is read here. The others are read ahead meanwhile, until the
  // queue is full and reading stops; the pause only gives them the time to
  // (how many wait when the handler comes must not matter to the outcome).
  EXPECT_EQ(ReadText(*ws), "");
  std::this_thread::sleep_for(300ms);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  bool running = false, overlapped = false, after_end = false, ended = false;
  WebSocket* conn = ws.get();
  ws->SetMessageHandler([&](WebSocketEvent ev) {
    {
      std::lock_guard<std::mutex> lock(mu);
      overlapped = overlapped || running;
      after_end = after_end || ended;
      running = true;
    }
    EXPECT_EQ(ev.kind, Kind::kText);
    // A write queued from the handler goes out; its echo comes back here.
    if (ev.data == "reply") {
      EXPECT_TRUE(conn->QueueText("from the handler").ok());
    }
    std::lock_guard<std::mutex> lock(mu);
    running = false;
    seen.push_back(std::move(ev.data));
    cv.notify_all();
  });
  ASSERT_TRUE(ws->WriteText("reply").ok());
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return seen.size() >= kSent + 1; })) << seen.size() << " messages";
    ASSERT_EQ(seen.size(), kSent + 1);
    for (size_t i = 1; i < kSent; i++) ASSERT_EQ(seen[i - 1], std::string(i, 'x')) << "message " << i;
    EXPECT_EQ(seen[kSent - 1], "reply");
    EXPECT_EQ(seen[kSent], "from the handler");
  }

  ASSERT_TRUE(ws->QueuePing("p").ok());
  WebSocketEvent pong = ReadWithin(*ws);
  EXPECT_EQ(pong.kind, Kind::kPong);
  EXPECT_EQ(pong.data, "p");

  ASSERT_TRUE(ws->WriteText(R"({"cmd":"close","code":1000,"reason":"done"})").ok());
  WebSocketEvent end = ReadWithin(*ws);
  ASSERT_EQ(end.kind, Kind::kEnd);
  EXPECT_EQ(end.end, WebSocketEnd::kPeerClosed);
  std::lock_guard<std::mutex> lock(mu);
  ended = true;
  EXPECT_FALSE(running) << "the handler still ran when Read reported the end";
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(after_end);
  EXPECT_EQ(seen.size(), kSent + 1);
}

// A peer that reads nothing: queued writes return at once, fill their room
// (refused then, the connection still open), and the first that misses its
// deadline ends the connection, as a waited write would.
TEST_F(WebSocketTest, QueuedWritesAreBoundedAndTheirDeadlineEndsTheConnection) {
  WebSocketOptions opt;
  // Long enough for the queuing of 32 MiB under the sanitizers on a loaded
  // machine (1.5 s ran out there while the test was still queuing).
  opt.write_timeout = 4s;
  opt.max_queued_writes = 32 << 20;
  auto ws = DialStalled(opt);
  ASSERT_NE(ws, nullptr);

  const std::string chunk(1 << 20, 'w');
  base::Error err;
  const auto started = SteadyClock::now();
  int queued = 0;
  for (; queued < 64 && err.ok(); queued++) err = ws->QueueText(chunk);
  EXPECT_EQ(err.text(), "websocket: write queue full");
  EXPECT_LT(SteadyClock::now() - started, opt.write_timeout) << "queuing never waits for the writes";
  EXPECT_GE(queued, 31);

  WebSocketEvent end = ReadWithin(*ws);
  ASSERT_EQ(end.kind, Kind::kEnd);
  EXPECT_EQ(end.end, WebSocketEnd::kWriteTimeout);
  EXPECT_EQ(end.error.text(), "websocket: write deadline exceeded; connection closed");
  EXPECT_EQ(ws->QueueText("after").text(), "websocket: write deadline exceeded; connection closed");
  EXPECT_EQ(ws->WriteText("after").text(), "websocket: write deadline exceeded; connection closed");
  ws->Close();
  EXPECT_EQ(ws->QueueText("closed").text(), "websocket: write deadline exceeded; connection closed");
}

TEST_F(WebSocketTest, CloseFromAnotherThreadEndsBlockedReadsAndWrites) {
  auto ws = MustDial(Local(server_, "/echo"));
  ASSERT_NE(ws, nullptr);
  auto reading = std::async(std::launch::async, [&] { return ws->Read(); });
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  ws->Close();
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
  WebSocketEvent end = reading.get();
  EXPECT_EQ(end.end, WebSocketEnd::kClosed);
  EXPECT_EQ(end.error.text(), "websocket: use of closed connection");
  ws->Close();  // again: nothing happens
  EXPECT_EQ(ws->WriteText("x").text(), "websocket: use of closed connection");
  EXPECT_EQ(ws->Ping().text(), "websocket: use of closed connection");

  // A write stuck behind a peer that reads nothing fails at once too.
  auto stuck = MustDial(Local(server_, "/echo"));
  ASSERT_NE(stuck, nullptr);
  ASSERT_TRUE(stuck->WriteText(R"({"cmd":"stall"})").ok());
  EXPECT_EQ(ReadText(*stuck), "stalled");
  std::atomic<bool> stop{false};
  auto writing = std::async(std::launch::async, [&] {
    base::Error err;
    for (int i = 0; i < 256 && err.ok() && !stop; i++) err = stuck->WriteText(std::string(1 << 20, 's'), 60s);
    return err;
  });
  EXPECT_EQ(writing.wait_for(1500ms), std::future_status::timeout) << "the writes should be blocked by now";
  auto closed_at = SteadyClock::now();
  stuck->Close();
  stop = true;
  ASSERT_EQ(writing.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(writing.get().text(), "websocket: use of closed connection");
  EXPECT_LT(SteadyClock::now() - closed_at, 2s);

  // Destroying joins the I/O thread without waiting for the peer.
  auto destroy_at = SteadyClock::now();
  stuck.reset();
  ws.reset();
  EXPECT_LT(SteadyClock::now() - destroy_at, 2s);
}

TEST_F(WebSocketTest, RefusedUpgradeShowsItsStatusAndBody) {
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : {Case{401, "token expired"}, Case{503, ""}}) {
    std::string url = Local(
        server_, "/refuse?status=" + std::to_string(c.status) + "&body=" + (c.body.empty() ? "" : "token%20expired"));
    DialResult r = DialWebSocket(base::Context::Background(), url, {});
    EXPECT_EQ(r.socket, nullptr);
    EXPECT_EQ(r.error.text(), "websocket: bad handshake");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(WebSocketTest, OpeningEndsAtItsDeadlineOrWithTheContext) {
  WebSocketOptions opt;
  opt.handshake_timeout = 300ms;
  auto started = SteadyClock::now();
  DialResult r = DialWebSocket(base::Context::Background(), Local(server_, "/silent"), opt);
  EXPECT_EQ(r.error.text(), "websocket: opening timed out after 300ms");
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(SteadyClock::now() - started, 3s);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  started = SteadyClock::now();
  r = DialWebSocket(ctx, Local(server_, "/silent"), {});
  canceller.join();
  EXPECT_EQ(r.error.text(), "websocket dial: context canceled");
  EXPECT_LT(SteadyClock::now() - started, 3s);
}

TEST_F(WebSocketTest, TheDialFunctionMakesTheConnection) {
  std::vector<std::string> dialled;
  std::mutex mu;
  const std::string port = std::to_string(server_.port());
  WebSocketOptions opt;
  opt.dial = [&](const base::Context& ctx, std::string_view network, std::string_view address) {
    {
      std::lock_guard<std::mutex> lock(mu);
      dialled.push_back(std::string(network) + " " + std::string(address));
    }
    EXPECT_TRUE(ctx.Deadline().has_value()) << "the dial runs under the opening's deadline";
    return Dialer{}.Dial(ctx, "tcp", "127.0.0.1:" + port);
  };
  auto ws = MustDial("ws://gateway.test:" + port + "/echo", opt);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(dialled, (std::vector<std::string>{"tcp gateway.test:" + port}));
  const base::json::Value* up = server_.WaitForEvent("upgrade");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(RawHeader(*up, "Host"), "gateway.test:" + port);
  ASSERT_TRUE(ws->WriteText("via hook").ok());
  EXPECT_EQ(ReadText(*ws), "via hook");

  // Its failure is the dial's failure, marked when it was the proxy's.
  opt.dial = [](const base::Context&, std::string_view, std::string_view address) -> base::Result<Conn> {
    return base::Error::New("dial tcp " + std::string(address) + ": connect: connection refused");
  };
  EXPECT_EQ(DialWebSocket(base::Context::Background(), "ws://gateway.test:1/", opt).error.text(),
            "dial tcp gateway.test:1: connect: connection refused");
  opt.proxy = "http://proxy.test:3128";
  EXPECT_EQ(DialWebSocket(base::Context::Background(), "ws://gateway.test:1/", opt).error.text(),
            "proxy: dial tcp proxy.test:3128: connect: connection refused");
}

// Text messages as fragments and raw bytes, from a server that writes the
// exact frames (opcode, FIN, payload in hex; see raw_ws_server.mjs). Every
// text message is judged as a whole: bytes that are UTF-8 only together are
// delivered joined, and one that is not UTF-8 is never delivered and fails
// the connection with close code 1007, whatever its fragments look like.
TEST(WebSocketRawFramesTest, TextIsCheckedAsAWholeMessage) {
  NodeServer server("raw_ws_server.mjs", {});
  ASSERT_TRUE(server.ok());
  const std::string hello = "1+68656c6c6f";  // a valid text message, "hello"
  struct Case {
    std::string name, frames;
    std::vector<std::pair<Kind, std::string>> want;  // the messages, in order; empty: the connection fails
  };
  const Case cases[] = {
      // Valid as a whole: delivered, and the message after it too.
      {"code point split over three fragments", "1-e2,0-82,0+ac," + hello, {{Kind::kText, "\xE2\x82\xAC"}}},
      {"four-byte code point split", "1-f09f,0+9880," + hello, {{Kind::kText, "\xF0\x9F\x98\x80"}}},
      {"empty final continuation after a whole code point", "1-e282ac,0+," + hello, {{Kind::kText, "\xE2\x82\xAC"}}},
      {"empty fragments in the middle", "1-e2,0-,0-82,0+ac," + hello, {{Kind::kText, "\xE2\x82\xAC"}}},
      {"a ping between the fragments", "1-e282,9+,0+ac," + hello, {{Kind::kText, "\xE2\x82\xAC"}}},
      {"an empty text message", "1+," + hello, {{Kind::kText, ""}}},
      {"binary bytes are not text", "2-e282,0+," + hello, {{Kind::kBinary, "\xE2\x82"}}},
      // Not UTF-8 as a whole: nothing is delivered, not even what follows.
      {"open code point before an empty final continuation", "1-e282,0+," + hello, {}},
      {"open code point at the end of the last fragment", "1-68,0+e282," + hello, {}},
      {"overlong two-byte form", "1+c0af," + hello, {}},
      {"overlong three-byte form", "1+e080af," + hello, {}},
      {"encoded surrogate", "1+eda080," + hello, {}},
      {"surrogate split over fragments", "1-ed,0+a080," + hello, {}},
      {"above U+10FFFF", "1+f4908080," + hello, {}},
      {"stray continuation byte", "1+6180," + hello, {}},
  };
  int conn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.frames);
    conn++;
    std::string query = c.frames;
    for (size_t at; (at = query.find('+')) != std::string::npos;) query.replace(at, 1, "%2B");
    auto ws = MustDial("ws://127.0.0.1:" + std::to_string(server.port()) + "/?frames=" + query);
    ASSERT_NE(ws, nullptr);
    if (c.want.empty()) {
      WebSocketEvent end = ReadWithin(*ws);
      ASSERT_EQ(end.kind, Kind::kEnd) << "delivered: " << end.data;
      EXPECT_EQ(end.end, WebSocketEnd::kInvalidText);
      EXPECT_EQ(end.error.text(), "websocket: invalid UTF-8 in text message");
      EXPECT_EQ(ws->WriteText("after").text(), "websocket: invalid UTF-8 in text message");
      const base::json::Value* closed = server.WaitFor([&](const base::json::Value& v) {
        return NodeServer::Is(v, "close") && v.Find("conn")->as_double() == conn;
      });
      ASSERT_NE(closed, nullptr) << "the client sent no close frame";
      EXPECT_EQ(closed->Find("code")->as_double(), 1007);
      continue;
    }
    for (const auto& [kind, data] : c.want) {
      WebSocketEvent ev = ReadWithin(*ws);
      EXPECT_EQ(ev.kind, kind) << ev.error.text();
      EXPECT_EQ(ev.data, data);
    }
    EXPECT_EQ(ReadText(*ws), "hello");
    // The connection is still whole both ways.
    ASSERT_TRUE(ws->WriteText("still open").ok());
    EXPECT_EQ(ReadText(*ws), "still open");
  }
}

TEST(WebSocketDialTest, BadInputIsRefusedBeforeAnyDial) {
  struct Case {
    std::string url;
    HeaderList headers;
    std::string proxy, ca_file, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", {}, "", "", "websocket: unsupported URL scheme \"http\""},
      {"127.0.0.1:1/x", {}, "", "", "parse websocket URL \"127.0.0.1:1/x\": missing protocol scheme"},
      {"ws://user:secret@127.0.0.1:1/", {}, "", "", "websocket: the URL must not carry user information"},
      {"ws://127.0.0.1:1/", {{"X-Bad", "a\r\nInjected: 1"}}, "", "", "invalid header field value for \"X-Bad\""},
      {"ws://127.0.0.1:1/",
       {{"sec-websocket-key", "x"}},
       "",
       "",
       "websocket: header Sec-Websocket-Key is written by the handshake"},
      {"ws://127.0.0.1:1/", {{"Host", "elsewhere"}}, "", "", "websocket: header Host is written by the handshake"},
      {"ws://127.0.0.1:1/", {}, "socks5://127.0.0.1:1080", "", "websocket: unsupported proxy scheme \"socks5\""},
      {"wss://127.0.0.1:1/", {}, "", "/nonexistent/ca.pem", "websocket: load CA file /nonexistent/ca.pem: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    bool dialled = false;
    WebSocketOptions opt;
    opt.headers = c.headers;
    opt.proxy = c.proxy;
    opt.ca_file = c.ca_file;
    opt.dial = [&](const base::Context&, std::string_view, std::string_view) -> base::Result<Conn> {
      dialled = true;
      return base::Error::New("no dial expected");
    };
    DialResult r = DialWebSocket(base::Context::Background(), c.url, opt);
    EXPECT_EQ(r.error.text().substr(0, c.want.size()), c.want) << r.error.text();
    EXPECT_FALSE(dialled);
  }
}

TEST(WebSocketDialTest, ARefusedConnectionIsTheDialersError) {
  // A port that was just free: nothing listens there.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string port = std::to_string(ntohs(a.sin_port));
  ::close(s);
  DialResult r = DialWebSocket(base::Context::Background(), "ws://127.0.0.1:" + port + "/", {});
  EXPECT_EQ(r.error.text(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

// --- Inside a network namespace of the test's own.

// A test certificate authority and a server certificate it signed for
// gateway.test and the test address, made fresh with openssl.
struct TestCerts {
  std::string ca, cert, key;
};

TestCerts MakeCerts(const testutil::TempDir& dir) {
  TestCerts c{dir.Sub("ca.pem"), dir.Sub("server.pem"), dir.Sub("server.key")};
  dir.WriteFile("ext.cnf", std::string("subjectAltName=DNS:gateway.test,IP:") + kTestAddress + "\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir.Sub("ca.key"), "-out", c.ca, "-days", "2", "-subj", "/CN=kelvor test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", c.key, "-out",
       dir.Sub("server.csr"), "-subj", "/CN=gateway.test"},
      {"openssl", "x509", "-req", "-in", dir.Sub("server.csr"), "-CA", c.ca, "-CAkey", dir.Sub("ca.key"),
       "-CAcreateserial", "-out", c.cert, "-days", "2", "-extfile", dir.Sub("ext.cnf")},
  };
  for (const auto& argv : steps) {
    base::SpawnOptions so;
    so.argv = argv;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
    auto out = base::RunCapture(ctx, so);
    cancel();
    EXPECT_TRUE(out.ok() && out->status.success()) << argv[1] << ": " << (out.ok() ? out->err : out.error().text());
  }
  return c;
}

TEST(WebSocketNetnsTest, WssVerifiesTheServerName) {
  KELVOR_TEST_IN_OWN_NETNS();
  testing::AddLoopbackAddress(kTestAddress);
  testutil::TempDir dir;
  TestCerts certs = MakeCerts(dir);
  NodeServer server("ws_server.mjs", {"--host", kTestAddress, "--cert", certs.cert, "--key", certs.key});
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  WebSocketOptions opt;
  opt.ca_file = certs.ca;
  // Every name leads to the test address: what is checked is the name.
  opt.dial = [&](const base::Context& ctx, std::string_view, std::string_view) {
    return Dialer{}.Dial(ctx, "tcp", std::string(kTestAddress) + ":" + port);
  };

  struct Case {
    std::string host;
    bool with_ca;
    std::string want_error;  // "" for success
    std::string servername;  // what the server saw as SNI
  };
  const Case cases[] = {
      {"gateway.test", true, "", "gateway.test"},
      {kTestAddress, true, "", ""},  // an address is verified, and sent no SNI
      {"other.test", true, "tls handshake with other.test: certificate verify failed (hostname mismatch)", ""},
      {"gateway.test", false,
       "tls handshake with gateway.test: certificate verify failed (unable to get local issuer certificate)", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.with_ca ? " with the test CA" : " with system roots only"));
    WebSocketOptions o = opt;
    if (!c.with_ca) o.ca_file.clear();
    const std::string path = "/echo?case=" + std::to_string(++n);
    DialResult r = DialWebSocket(base::Context::Background(), "wss://" + c.host + ":" + port + path, o);
    if (!c.want_error.empty()) {
      EXPECT_EQ(r.error.text(), c.want_error);
      EXPECT_EQ(r.socket, nullptr);
      continue;
    }
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    ASSERT_TRUE(r.socket->WriteText("over tls").ok());
    EXPECT_EQ(ReadText(*r.socket), "over tls");
    // The server's events arrive on their own pipe, after the echo maybe: its
    // upgrade event, written after the handshake's, says that both are here.
    auto this_upgrade = [&](const base::json::Value& v) {
      const base::json::Value* url = v.Find("url");
      return NodeServer::Is(v, "upgrade") && url != nullptr && url->is_string() && url->as_string() == path;
    };
    ASSERT_NE(server.WaitFor(this_upgrade), nullptr);
    const auto tls = server.Events("tls");
    ASSERT_FALSE(tls.empty());
    EXPECT_EQ(tls.back().Find("servername")->as_string(), c.servername);
  }

  // The ends of a connection read the same over TLS.
  auto closing = MustDial("wss://gateway.test:" + port + "/echo", opt);
  ASSERT_NE(closing, nullptr);
  ASSERT_TRUE(closing->WriteText(R"({"cmd":"close","code":1001,"reason":"restart"})").ok());
  WebSocketEvent end = ReadWithin(*closing);
  EXPECT_EQ(end.end, WebSocketEnd::kPeerClosed);
  EXPECT_EQ(end.close_code, 1001);
  auto dropped = MustDial("wss://gateway.test:" + port + "/echo", opt);
  ASSERT_NE(dropped, nullptr);
  ASSERT_TRUE(dropped->WriteText(R"({"cmd":"drop"})").ok());
  end = ReadWithin(*dropped);
  EXPECT_EQ(end.end, WebSocketEnd::kDropped);
  EXPECT_EQ(end.close_code, 1006);
}

TEST(WebSocketNetnsTest, ConnectProxyInFrontOfATestAddress) {
  KELVOR_TEST_IN_OWN_NETNS();
  testing::AddLoopbackAddress(kTestAddress);
  testutil::TempDir dir;
  TestCerts certs = MakeCerts(dir);
  NodeServer plain("ws_server.mjs", {"--host", kTestAddress});
  NodeServer tls("ws_server.mjs", {"--host", kTestAddress, "--cert", certs.cert, "--key", certs.key});
  NodeServer proxy("connect_proxy.mjs", {"--auth", "user:p@ss", "--map", std::string("gateway.test=") + kTestAddress});
  ASSERT_TRUE(plain.ok() && tls.ok() && proxy.ok());
  const std::string proxy_url = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  std::vector<std::string> dialled;
  WebSocketOptions opt;
  opt.proxy = proxy_url;
  opt.ca_file = certs.ca;
  opt.dial = [&](const base::Context& ctx, std::string_view network, std::string_view address) {
    dialled.push_back(std::string(address));
    return Dialer{}.Dial(ctx, network, address);
  };

  for (const auto& [url, server] : {std::pair<std::string, NodeServer*>{"ws://gateway.test:", &plain},
                                    std::pair<std::string, NodeServer*>{"wss://gateway.test:", &tls}}) {
    std::string authority = "gateway.test:" + std::to_string(server->port());
    SCOPED_TRACE(url);
    auto ws = MustDial(url + std::to_string(server->port()) + "/echo", opt);
    ASSERT_NE(ws, nullptr);
    ASSERT_TRUE(ws->WriteText("through the proxy").ok());
    EXPECT_EQ(ReadText(*ws), "through the proxy");
    const base::json::Value* connect = proxy.WaitFor([&](const base::json::Value& v) {
      return NodeServer::Is(v, "connect") && v.Find("target")->as_string() == authority;
    });
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->Find("authorization")->as_string(), "Basic dXNlcjpwQHNz");
    const base::json::Value* up = server->WaitForEvent("upgrade");
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(RawHeader(*up, "Host"), authority);
  }
  // Only the proxy was ever dialled.
  EXPECT_EQ(dialled, (std::vector<std::string>(2, "127.0.0.1:" + std::to_string(proxy.port()))));

  opt.proxy = "http://user:wrong@127.0.0.1:" + std::to_string(proxy.port());
  DialResult r = DialWebSocket(base::Context::Background(), "ws://gateway.test:" + std::to_string(plain.port()), opt);
  EXPECT_EQ(r.error.text(),
            "proxy CONNECT gateway.test:" + std::to_string(plain.port()) + ": HTTP 407 Proxy Authentication Required");
}

}  // namespace
}  // namespace kelvor::http
