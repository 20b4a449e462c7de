// Results delivered without a thread waiting for the gateway: the frame
// leaves before the caller returns, and each attempt ends exactly once,
// however it ends, with what the waiting delivery would have returned.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "remoteagent/channel/channel.h"

namespace kelvor::remoteagent::channel {
namespace {

using namespace testing;

// What the attempts' ends reported, and the fallbacks run meanwhile.
struct Ends {
  std::mutex mu;
  std::vector<std::string> errors;  // one per end
  std::vector<std::thread> offloaded;

  CallInbox::Offload Offload() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mu);
      offloaded.emplace_back(std::move(task));
    };
  }
  std::function<void(base::Error)> Done() {
    return [this](const base::Error& err) {
      std::lock_guard lock(mu);
      errors.push_back(err.ok() ? "ok" : err.text());
    };
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu);
      threads.swap(offloaded);
    }
    for (std::thread& t : threads) t.join();
  }
};

// The channel's clock runs fast: the acknowledgement wait lasts 200 ms,
// well beyond the gateway's round trips.
class AsyncDeliveryTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    speed_ = 10;  // the acknowledgement's wait lasts 400 ms
  }
};

TEST_F(AsyncDeliveryTest, EveryEndOfAnAttemptIsReportedOnce) {
  MustConnect();
  mcp::CallToolResult result;
  result.Content.push_back(mcp::ContentBlock{"text", "pong", "", ""});
  struct Case {
    std::string name;
    std::string setup;  // commands, one per line
    bool close_while_waiting;
    int ws, http;  // call_result events by way
    std::string error, fallback_reason;
  } cases[] = {
      {"acknowledged", "", false, 1, 0, "ok", ""},
      {"no acknowledgement", R"({"cmd":"queue","endpoint":"ws-ack","withhold":true})", false, 1, 1, "ok",
       "timed out awaiting WSS call_result_ack"},
      {"rejected", R"({"cmd":"queue","endpoint":"ws-ack","ok":false,"error":"no room"})", false, 1, 1, "ok", "no room"},
      {"tunnel closed while waiting", R"({"cmd":"queue","endpoint":"ws-ack","withhold":true})", true, 1, 1, "ok",
       "websocket closed"},
      {"stored nowhere", R"({"cmd":"queue","endpoint":"ws-ack","ok":false,"error":"no"}
{"cmd":"queue","endpoint":"call-result","status":503,"body":{}})",
       false, 1, 2, "HTTP 503 storing call result", "no"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("a-{}", ++n);
    gw_.Command(fmt::format(R"({{"cmd":"add_call","call_id":"{}","send":false}})", id));
    for (size_t at = 0; at < c.setup.size();) {
      size_t nl = c.setup.find('\n', at);
      gw_.Command(c.setup.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      at = nl == std::string::npos ? c.setup.size() : nl + 1;
    }
    const size_t mark = gw_.Mark();
    // An acknowledgement withheld to the end: nothing has to beat its wait,
    // so it runs out fast, and the post after it has its bound at the
    // test's speed.
    const bool waits_out = c.setup.find(R"("withhold":true)") != std::string::npos && !c.close_while_waiting;
    if (waits_out) env().QuietFor(kResultAckWait);
    Ends ends;
    ch_->UpdateCallResultAsync(base::Context::Background(), 25s, id, "completed", result, "", "inst-1", ends.Offload(),
                               ends.Done());
    // The frame has left; an acknowledgement withheld holds nobody up.
    if (!c.setup.empty() && c.setup.find("withhold") != std::string::npos) {
      EXPECT_TRUE(ends.Errors().empty());
    }
    if (c.close_while_waiting) {
      ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("call_result", {{"via", "ws"}, {"call_id", id}}), 5s, mark));
      gw_.Command(R"({"cmd":"ws_close","code":1011})");
    }
    ASSERT_TRUE(WaitUntil([&] { return !ends.Errors().empty(); }, 10s));
    ends.Join();
    EXPECT_EQ(ends.Errors(), std::vector<std::string>{c.error});

    // The attempt has ended: the gateway has seen all it is going to.
    Sync();
    size_t ws = 0, posts = 0;
    for (const Value& ev : gw_.Find(FakeGateway::EventIs("call_result", {{"via", "ws"}, {"call_id", id}}), mark)) {
      ++ws;
      EXPECT_EQ(FakeGateway::Str(ev, "origin_instance"), "inst-1");
      EXPECT_EQ(ev.Find("result"), nullptr);  // never in plain once a key is usable
    }
    for (const Value& ev : gw_.Find(FakeGateway::RequestTo("call-result"), mark)) {
      if (FakeGateway::Str(*ev.Find("params"), "call_id") == id) ++posts;
    }
    EXPECT_EQ(ws, static_cast<size_t>(c.ws));
    EXPECT_EQ(posts, static_cast<size_t>(c.http));
    if (!c.fallback_reason.empty()) {
      EXPECT_TRUE(WaitForLog(fmt::format("WSS fast-path result fallback to HTTP (call={}): {}", id, c.fallback_reason)))
          << Log();
    }
    // Whatever came late (an acknowledgement after the wait ran out, the
    // tunnel's close) ends nothing a second time.
    ends.Join();
    EXPECT_EQ(ends.Errors().size(), 1u);
    gw_.Command(R"({"cmd":"clear_queue"})");
    ASSERT_TRUE(WaitUntil([&] { return ch_->IsReachable(); }, 10s));
  }
}

}  // namespace
}  // namespace kelvor::remoteagent::channel
