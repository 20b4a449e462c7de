#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "channel_fixture.h"
#include "protocol/envelope.h"
#include "protocol/sanitize.h"
#include "remoteagent/channel/channel.h"

namespace kelvor::remoteagent::channel {
namespace {

using namespace testing;

mcp::CallToolResult TextResult(std::string text) {
  mcp::CallToolResult r;
  r.Content.push_back(mcp::ContentBlock{"text", std::move(text), "", ""});
  return r;
}

base::Error Deliver(RemoteChannel& ch, const std::string& call_id, const std::string& status,
                    const std::optional<mcp::CallToolResult>& result, const std::string& error = "",
                    const std::string& origin = "") {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 25s);
  base::Error err = ch.UpdateCallResult(ctx, call_id, status, result, error, origin);
  cancel();
  return err;
}

class DeliveryTest : public ChannelTest {
 protected:
  void AddCall(const std::string& id) {
    gw_.Command(fmt::format(R"({{"cmd":"add_call","call_id":"{}","send":false}})", id));
  }

  // The JSON size of the result frame's payload for a sealed result. It
  // depends on the lengths of the call id and origin and on the result, not
  // on the nonce: a size found once is reused, since sealing a megabyte
  // (its compression above all) is the slow part.
  size_t SealedPayloadSize(const std::string& call_id, const mcp::CallToolResult& result, const std::string& origin) {
    const std::string measured =
        fmt::format("{}:{}:{}", call_id.size(), origin, std::hash<std::string>{}(base::json::Encode(result)));
    if (auto known = sealed_sizes_.find(measured); known != sealed_sizes_.end()) return known->second;
    const size_t size = SealPayload(call_id, result, origin);
    sealed_sizes_.emplace(measured, size);
    return size;
  }
  size_t SealPayload(const std::string& call_id, const mcp::CallToolResult& result, const std::string& origin) {
    const std::string key = internal::Inspect(*ch_).envelope_key;
    const std::string json = base::json::Encode(*protocol::SanitizeCallToolResult(result));
    const std::string sealed =
        protocol::EncryptEnvelope(key, json, fmt::format("result:{}:{}:completed", call_id, kDeviceId)).value();
    return base::json::Encode(protocol::CallResultPayload{call_id, "completed", std::nullopt, sealed, "", origin})
        .size();
  }

  // An origin instance that brings the sealed payload of `result` to
  // exactly `size` bytes.
  std::string OriginFor(const std::string& call_id, const mcp::CallToolResult& result, size_t size) {
    const size_t with_one = SealedPayloadSize(call_id, result, "o");
    EXPECT_LE(with_one, size);
    std::string origin(1 + size - with_one, 'o');
    EXPECT_EQ(SealedPayloadSize(call_id, result, origin), size);
    return origin;
  }

  // A text whose sealed payload is a little below `size`.
  mcp::CallToolResult ResultNear(const std::string& call_id, size_t size) {
    std::string text;
    uint64_t x = 88172645463325252ull;
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto grow = [&](size_t n) {
      for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        text.push_back(kAlphabet[x % 64]);
      }
    };
    grow(size);
    for (int round = 0; round < 8; ++round) {
      const size_t now = SealedPayloadSize(call_id, TextResult(text), "o");
      if (now + 200 <= size && now + 600 >= size) break;
      if (now + 400 > size) {
        text.resize(text.size() - std::min(text.size(), now + 400 - size));
      } else {
        grow(size - 400 - now);
      }
    }
    return TextResult(text);
  }

  std::map<std::string, size_t> sealed_sizes_;  // by call id length, origin and result
};

TEST_F(DeliveryTest, ResultsTravelOverTheTunnelOrFallBackToHTTP) {
  // The acknowledgement's wait, 400 ms, outlasts a megabyte's way to the
  // gateway and its acknowledgement back, also under the sanitizers.
  speed_ = 10;
  MustConnect();
  const mcp::CallToolResult small = TextResult(std::string("pong\0!x", 7));  // the NUL never leaves
  // Every call id of the table has the length of "r-0".
  const mcp::CallToolResult big = ResultNear("r-0", kResultFrameLimit);
  struct Case {
    std::string name;
    std::string setup;  // commands, one per line
    std::string status;
    std::optional<mcp::CallToolResult> result;
    size_t payload_size;  // 0: as it comes; else the origin instance pads the payload to it
    bool close_while_waiting;
    int ws, http;    // call_result events by way
    bool completed;  // a call_completed frame follows the HTTP post
    std::string error, fallback_reason;
  } cases[] = {
      {"acknowledged", "", "completed", small, 0, false, 1, 0, false, "", ""},
      {"no acknowledgement", R"({"cmd":"queue","endpoint":"ws-ack","withhold":true})", "completed", small, 0, false, 1,
       1, true, "", "timed out awaiting WSS call_result_ack"},
      {"rejected", R"({"cmd":"queue","endpoint":"ws-ack","ok":false,"error":"no room"})", "completed", small, 0, false,
       1, 1, true, "", "no room"},
      {"tunnel closed while waiting", R"({"cmd":"queue","endpoint":"ws-ack","withhold":true})", "completed", small, 0,
       true, 1, 1, false, "", "websocket closed"},
      {"exactly the limit", "", "completed", big, kResultFrameLimit, false, 1, 0, false, "", ""},
      {"one byte more", "", "completed", big, kResultFrameLimit + 1, false, 0, 1, true, "",
       "result exceeds WSS fast-path threshold"},
      {"stored nowhere", R"({"cmd":"queue","endpoint":"ws-ack","ok":false,"error":"no"}
{"cmd":"queue","endpoint":"call-result","status":503,"body":{}})",
       "completed", small, 0, false, 1, 2, false, "HTTP 503 storing call result", "no"},
      {"failed without a result", R"({"cmd":"queue","endpoint":"ws-ack","ok":false,"error":"no"}
{"cmd":"queue","endpoint":"call-result","status":503,"body":{}})",
       "failed", std::nullopt, 0, false, 1, 1, false, "HTTP 503 storing call result", "no"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("r-{}", ++n);
    AddCall(id);
    for (size_t at = 0; at < c.setup.size();) {
      size_t nl = c.setup.find('\n', at);
      gw_.Command(c.setup.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      at = nl == std::string::npos ? c.setup.size() : nl + 1;
    }
    const std::string origin = c.payload_size != 0 ? OriginFor(id, *c.result, c.payload_size) : "inst-1";
    const size_t mark = gw_.Mark();
    // An acknowledgement withheld to the end: nothing has to beat its wait,
    // so it runs out fast, and the post after it has its bound at the
    // test's speed.
    const bool waits_out = c.setup.find(R"("withhold":true)") != std::string::npos && !c.close_while_waiting;
    if (waits_out) env().QuietFor(kResultAckWait);
    base::Error err;
    std::thread deliver([&] { err = Deliver(*ch_, id, c.status, c.result, c.result ? "" : "boom", origin); });
    if (c.close_while_waiting) {
      ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("call_result", {{"via", "ws"}, {"call_id", id}}), 5s, mark));
      gw_.Command(R"({"cmd":"ws_close","code":1011})");
    }
    deliver.join();
    EXPECT_EQ(err.text(), c.error);

    auto ws = gw_.WaitForCount(FakeGateway::EventIs("call_result", {{"via", "ws"}, {"call_id", id}}),
                               static_cast<size_t>(c.ws), 5s, mark);
    auto posts = gw_.WaitForCount(
        [&](const Value& ev) {
          return FakeGateway::Str(ev, "event") == "request" && FakeGateway::Str(ev, "endpoint") == "call-result" &&
                 FakeGateway::Str(*ev.Find("params"), "call_id") == id;
        },
        static_cast<size_t>(c.http), 5s, mark);
    EXPECT_EQ(ws.size(), static_cast<size_t>(c.ws));
    EXPECT_EQ(posts.size(), static_cast<size_t>(c.http));
    std::vector<Value> sent;  // what each delivery attempt carried
    for (const Value& ev : ws) sent.push_back(ev);
    for (const Value& ev : posts) {
      EXPECT_EQ(FakeGateway::Str(ev, "verdict"), "ok");
      sent.push_back(*ev.Find("body_json"));
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      const Value& body = sent[i];
      EXPECT_EQ(FakeGateway::Str(body, "origin_instance"), origin);
      EXPECT_EQ(body.Find("result"), nullptr);  // never in plain once a key is usable
      const bool second_post = i == sent.size() - 1 && c.http == 2;
      if (c.result && !second_post) {
        EXPECT_EQ(FakeGateway::Str(body, "status"), "completed");
        EXPECT_EQ(FakeGateway::Str(body, "encrypted_result").rfind("enc:v1", 0), 0u);
      } else {
        EXPECT_EQ(FakeGateway::Str(body, "status"), "failed");
        EXPECT_EQ(FakeGateway::Str(body, "encrypted_result"), "");
        EXPECT_EQ(FakeGateway::Str(body, "error_message"),
                  c.result ? "Result could not be stored (HTTP 503 storing call result)" : "boom");
      }
    }
    // What the gateway opened is the sanitised result.
    Sync();
    for (const Value& ev : gw_.Find(FakeGateway::EventIs("call_result", {{"call_id", id}}), mark)) {
      if (FakeGateway::Str(ev, "status") != "completed") continue;
      const Value* opened = ev.Find("opened");
      ASSERT_NE(opened, nullptr) << base::json::Encode(ev);
      EXPECT_TRUE(opened->Find("ok")->as_bool()) << base::json::Encode(*opened);
      EXPECT_EQ(FakeGateway::Str(*opened, "key"), "current");
      if (c.payload_size == 0) {
        EXPECT_EQ(FakeGateway::Str(*opened, "text"), R"({"content":[{"type":"text","text":"pong!x"}]})");
      }
    }
    if (c.completed) {
      auto done = gw_.WaitFor(FakeGateway::EventIs("call_completed", {{"call_id", id}}), 5s, mark);
      EXPECT_TRUE(done.has_value());
    }
    if (!c.fallback_reason.empty()) {
      EXPECT_TRUE(WaitForLog(fmt::format("WSS fast-path result fallback to HTTP (call={}): {}", id, c.fallback_reason)))
          << Log();
    }
    gw_.Command(R"({"cmd":"clear_queue"})");
    ASSERT_TRUE(WaitUntil([&] { return ch_->IsReachable(); }, 10s));
  }
}

// The body of a sealed result made around its envelope text, where that
// text lies, is byte for byte the encoded request, whatever the texts
// beside it hold.
TEST(SealedResultBodyTest, IsTheEncodedRequestAroundTheEnvelope) {
  const std::string envelope = "enc:v1z:AbC-_09xyz";
  struct Case {
    std::string status, error, origin;
  } cases[] = {
      {"completed", "", "inst-1"},
      {"completed", "", ""},
      {"failed", "a \"quoted\" <error> & more", R"("encrypted_result":"@")"},
      {"completed", "", "inst \xc3\xa9 \\ \n \x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    const internal::SealedBodyParts parts = internal::SealedResultBody(c.status, c.error, c.origin);
    EXPECT_EQ(parts.head + envelope + parts.tail,
              base::json::Encode(protocol::CompleteCallRequest{c.status, std::nullopt, envelope, c.error, c.origin}));
  }
}

// A tunnel closed by Unsubscribe (the agent's shutdown) releases a result
// waiting for its acknowledgement at once, which then goes over HTTP.
TEST_F(DeliveryTest, UnsubscribeReleasesAResultWaitingForItsAcknowledgement) {
  speed_ = 10;  // the acknowledgement's wait, 400 ms, outlasts the gateway's round trips
  MustConnect();
  AddCall("r-unsub");
  gw_.Command(R"({"cmd":"queue","endpoint":"ws-ack","withhold":true})");
  const size_t mark = gw_.Mark();
  base::Error err;
  std::thread deliver([&] { err = Deliver(*ch_, "r-unsub", "completed", TextResult("late")); });
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("call_result", {{"via", "ws"}, {"call_id", "r-unsub"}}), 5s, mark));
  const auto closed = env().Now();
  // The withheld acknowledgement never comes: the drain passes fast, and
  // the post after it runs at the test's speed again.
  env().QuietFor(kUnsubscribeDrain);
  ch_->Unsubscribe();
  deliver.join();
  // Released by the end of the drain, before its own wait ran out.
  EXPECT_LT(env().Now() - closed, kResultAckWait);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(gw_.WaitFor(FakeGateway::EventIs("call_result", {{"via", "http"}, {"call_id", "r-unsub"}}), 5s, mark));
  EXPECT_TRUE(WaitForLog("WSS fast-path result fallback to HTTP (call=r-unsub): websocket closed")) << Log();
}

// A tunnel closed by Unsubscribe while acknowledgements of results already
// sent are on their way still reads them: none of those results is posted
// a second time.
TEST_F(DeliveryTest, UnsubscribeReadsTheAcknowledgementsOnTheirWay) {
  MustConnect();
  // On their way for half the drain.
  const auto on_the_way = std::chrono::duration_cast<milliseconds>(env().RealDuration(kUnsubscribeDrain / 2));
  gw_.Command(fmt::format(R"({{"cmd":"queue","endpoint":"ws-ack","delay_ms":{},"times":-1}})", on_the_way.count()));
  constexpr int kResults = 6;
  const size_t mark = gw_.Mark();
  std::vector<base::Error> errs(kResults);
  std::vector<std::thread> senders;
  for (int i = 0; i < kResults; ++i) {
    AddCall(fmt::format("u-{}", i));
    senders.emplace_back([&, i] { errs[i] = Deliver(*ch_, fmt::format("u-{}", i), "completed", TextResult("x")); });
  }
  ASSERT_EQ(gw_.WaitForCount(FakeGateway::EventIs("call_result", {{"via", "ws"}}), kResults, 5s, mark).size(),
            static_cast<size_t>(kResults));
  ch_->Unsubscribe();
  for (std::thread& t : senders) t.join();
  for (const base::Error& err : errs) EXPECT_TRUE(err.ok()) << err.text();
  Sync();
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("call-result"), mark).empty()) << "an acknowledged result was posted";
  EXPECT_EQ(gw_.Find(FakeGateway::EventIs("call_result"), mark).size(), static_cast<size_t>(kResults));
}

// Results the gateway could not store (tunnel down, HTTP refused) are kept,
// the newest within the bound, and delivered once the tunnel is ready again;
// the call whose result was dropped, offered again by the pending list, is
// answered as lost and never handed over to run again.
TEST_F(DeliveryTest, ResultsTheGatewayCouldNotStoreAreDeliveredOnceTheTunnelIsReadyAgain) {
  limits_.kept_results = 2;
  MustConnect();
  gw_.Command(R"({"cmd":"config","ws_mode":"refuse"})");
  gw_.Command(R"({"cmd":"ws_drop"})");
  ASSERT_TRUE(WaitUntil([&] { return internal::Inspect(*ch_).ws_state != TunnelState::kJoined; }, 5s));
  // Both the post and its "failed" stand-in are refused, for each result.
  gw_.Command(R"({"cmd":"queue","endpoint":"call-result","status":503,"body":{},"times":6})");
  for (const char* id : {"o-1", "o-2", "o-3"}) {
    AddCall(id);
    EXPECT_EQ(Deliver(*ch_, id, "completed", TextResult(std::string("answer of ") + id)).text(),
              "HTTP 503 storing call result");
  }
  EXPECT_TRUE(WaitForLog("Result of call o-1 dropped before the gateway stored it: only the newest 2 results"))
      << Log();

  const size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"config","ws_mode":"accept"})");
  auto all = gw_.WaitForCount(FakeGateway::EventIs("call_result"), 3, 10s, mark);
  ASSERT_EQ(all.size(), 3u);
  std::vector<Value> back;
  for (const Value& ev : all) {
    if (FakeGateway::Str(ev, "call_id") != "o-1") {
      back.push_back(ev);
      continue;
    }
    EXPECT_EQ(FakeGateway::Str(ev, "status"), "failed");
    EXPECT_EQ(FakeGateway::Str(ev, "error_message"),
              "result lost: the call ran on this device, but its result was dropped before the gateway stored it; "
              "it is not run again");
  }
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(FakeGateway::Str(back[0], "call_id"), "o-2");
  EXPECT_EQ(FakeGateway::Str(back[1], "call_id"), "o-3");
  for (const Value& ev : back) {
    EXPECT_EQ(FakeGateway::Str(ev, "via"), "ws");
    EXPECT_EQ(FakeGateway::Str(ev, "status"), "completed");
    EXPECT_EQ(FakeGateway::Str(*ev.Find("opened"), "text"),
              R"({"content":[{"type":"text","text":"answer of )" + FakeGateway::Str(ev, "call_id") + R"("}]})");
  }
  EXPECT_TRUE(WaitForLog("Delivering 2 result(s) the gateway has not stored yet")) << Log();
  // Stored once: a later readiness sends nothing again.
  gw_.Command(R"({"cmd":"ws_drop"})");
  ASSERT_TRUE(WaitForLog("Tunnel restored (fast_path=true)"));
  ASSERT_TRUE(WaitUntil([&] { return ch_->IsReachable(); }, 10s));
  Sync();
  EXPECT_EQ(gw_.Find(FakeGateway::EventIs("call_result"), mark).size(), 3u);
  EXPECT_EQ(calls_.size(), 0u) << "a call that ran was handed over again";
}

// A result whose attempt failed while the gateway stays reachable (an
// attempt that ran out of time under load) goes again once another result
// was stored, without waiting for a reconnection.
TEST_F(DeliveryTest, AResultWhoseAttemptFailedGoesAgainOnceAnotherIsStored) {
  MustConnect();
  AddCall("late-1");
  AddCall("late-2");
  gw_.Command(R"({"cmd":"queue","endpoint":"ws-ack","ok":false,"error":"busy"})");
  gw_.Command(R"({"cmd":"queue","endpoint":"call-result","status":503,"body":{},"times":2})");
  EXPECT_FALSE(Deliver(*ch_, "late-1", "completed", TextResult("first")).ok());
  // The failed attempt's events may still be on their way to the test:
  // once the gateway has answered a later command, they are all in.
  Sync();

  const size_t mark = gw_.Mark();
  EXPECT_TRUE(Deliver(*ch_, "late-2", "completed", TextResult("second")).ok());
  auto stored = gw_.WaitForCount(FakeGateway::EventIs("call_result"), 2, 10s, mark);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(FakeGateway::Str(stored[0], "call_id"), "late-2");
  EXPECT_EQ(FakeGateway::Str(stored[1], "call_id"), "late-1");
  EXPECT_EQ(FakeGateway::Str(*stored[1].Find("opened"), "text"), R"({"content":[{"type":"text","text":"first"}]})");
  EXPECT_TRUE(ch_->IsReachable()) << "no reconnection in between";
}

// A call the gateway offers again after it ran here, while its result is
// not stored, is answered with the kept result: it never reaches the agent
// again, nor is it claimed.
TEST_F(DeliveryTest, ACallOfferedAgainIsAnsweredWithItsKeptResult) {
  // One doorbell at a time: each starts only once the one before it, and
  // its attempt at the kept result, has ended. With more, a doorbell could
  // find the previous attempt still under way (its last answer seen by the
  // gateway, not yet by the channel) and rightly be dropped.
  limits_.doorbell_threads = 1;
  MustConnect();
  AddCall("again-1");
  const std::string refuse = R"({"cmd":"queue","endpoint":"ws-ack","ok":false,"error":"busy"}
{"cmd":"queue","endpoint":"call-result","status":503,"body":{},"times":2})";
  auto refuse_once = [&] {
    gw_.Command(refuse.substr(0, refuse.find('\n')));
    gw_.Command(refuse.substr(refuse.find('\n') + 1));
  };
  refuse_once();
  EXPECT_FALSE(Deliver(*ch_, "again-1", "completed", TextResult("kept")).ok());
  Sync();  // its events are all in before the first mark

  struct Case {
    std::string name;
    bool inline_call;
    bool stored;  // whether the gateway takes the answer this time
  } cases[] = {{"to be claimed, refused again", false, false}, {"inline, stored", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.stored) refuse_once();
    const size_t mark = gw_.Mark();
    gw_.Command(fmt::format(R"({{"cmd":"ring","call_id":"again-1","inline":{}}})", c.inline_call));
    auto answer = gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", "again-1"}, {"via", "ws"}}), 5s, mark);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(FakeGateway::Str(*answer->Find("opened"), "text"), R"({"content":[{"type":"text","text":"kept"}]})");
    if (!c.stored) {
      ASSERT_TRUE(gw_.WaitForCount(FakeGateway::RequestTo("call-result"), 2, 5s, mark).size() == 2);
    }
    Sync();
    EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("call-claim"), mark).empty());
    EXPECT_EQ(calls_.size(), 0u);
  }
  // Stored: the result is forgotten, and a further doorbell goes to the
  // agent as any other (which drops a duplicate).
  const size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"ring","call_id":"again-1"})");
  EXPECT_EQ(calls_.WaitFor(1).size(), 1u);
  Sync();
  EXPECT_TRUE(gw_.Find(FakeGateway::EventIs("call_result"), mark).empty());
}

// The thread and descriptor count of this process.
size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A flood of doorbells for calls the gateway does not know: each is claimed
// three times, but never more than the doorbell threads at once, so the
// process gains a fixed number of threads and descriptors; a real call
// behind the flood is still delivered.
TEST_F(DeliveryTest, AFloodOfDoorbellsCostsAFixedNumberOfThreadsAndARealCallIsServed) {
  limits_.doorbell_threads = 4;
  MustConnect();
  constexpr int kFlood = 400;
  std::string frames;
  for (int i = 0; i < kFlood; ++i) {
    if (!frames.empty()) frames += ",";
    frames += fmt::format(R"({{"type":"new_call","payload":{{"call_id":"ghost-{}","device_id":"{}","user_id":"u"}}}})",
                          i, kDeviceId);
  }
  const size_t threads_before = Entries("/proc/self/task");
  const size_t fds_before = Entries("/proc/self/fd");
  std::atomic<bool> sampling{true};
  std::atomic<size_t> most_threads{0}, most_fds{0};
  std::thread sampler([&] {
    while (sampling) {
      most_threads = std::max(most_threads.load(), Entries("/proc/self/task"));
      most_fds = std::max(most_fds.load(), Entries("/proc/self/fd"));
      std::this_thread::sleep_for(2ms);
    }
  });
  const size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"ws_send","frames":[)" + frames + "]}");
  gw_.Command(R"({"cmd":"new_call","call_id":"real-1","tool_name":"read_file","args":{"path":"/r"},"encrypt":true})");
  auto got = calls_.WaitFor(1, 30s);
  auto claims = gw_.WaitForCount(FakeGateway::RequestTo("call-claim"), 3 * kFlood, 30s, mark);
  sampling = false;
  sampler.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Call.ID, "real-1");
  EXPECT_EQ(got[0].Call.ToolArgs.text, R"({"path":"/r"})");
  EXPECT_EQ(claims.size(), static_cast<size_t>(3 * kFlood));
  // The four doorbell threads, the control queue's and a few of the
  // process's own pool, and what their requests hold open (a socket and a
  // transfer's wake-up pair each); never a thread per doorbell.
  EXPECT_LE(most_threads.load(), threads_before + 16) << "threads before: " << threads_before;
  EXPECT_LE(most_fds.load(), fds_before + 32) << "descriptors before: " << fds_before;
}

// Doorbells of a call that waits already coalesce into it; beyond the
// queue's bound doorbells are dropped (the call stays with the gateway) and
// the log says so, without a line per doorbell.
TEST_F(DeliveryTest, DoorbellsCoalesceWhileTheirCallWaitsAndAFullQueueDropsTheRest) {
  limits_.doorbell_threads = 1;
  limits_.doorbells_waiting = 8;
  speed_ = 20;  // the claims' pauses last 25 and 75 ms, their bound 750 ms
  MustConnect();
  gw_.Command(R"({"cmd":"add_call","call_id":"blocker","send":false})");
  gw_.Command(R"({"cmd":"add_call","call_id":"dup","send":false})");
  // The blocker's claim holds the one thread while every doorbell below is
  // read (a few milliseconds).
  gw_.Command(R"({"cmd":"queue","endpoint":"call-claim","delay_ms":200,"pass":true})");
  const size_t mark = gw_.Mark();
  std::string frames;
  auto bell = [&](const std::string& id) {
    if (!frames.empty()) frames += ",";
    frames += fmt::format(R"({{"type":"new_call","payload":{{"call_id":"{}","device_id":"{}"}}}})", id, kDeviceId);
  };
  bell("blocker");
  for (int i = 0; i < 5; ++i) bell("dup");
  for (int i = 0; i < 20; ++i) bell(fmt::format("extra-{}", i));
  gw_.Command(R"({"cmd":"ws_send","frames":[)" + frames + "]}");
  auto got = calls_.WaitFor(2, 10s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Call.ID, "blocker");
  EXPECT_EQ(got[1].Call.ID, "dup");
  ASSERT_TRUE(WaitForLog("Too many doorbells waiting; call ")) << Log();
  // Every doorbell that found room was claimed, each once; the extra calls
  // are unknown to the gateway and claimed three times. A last unknown call,
  // rung now that the queue has room, falls due after every extra at each of
  // its three claims: once its third claim is in, every sequence before it
  // has ended.
  frames.clear();
  bell("last");
  gw_.Command(R"({"cmd":"ws_send","frames":[)" + frames + "]}");
  auto is_last = [](const Value& ev) {
    return FakeGateway::RequestTo("call-claim")(ev) && FakeGateway::Str(*ev.Find("params"), "call_id") == "last";
  };
  ASSERT_EQ(gw_.WaitForCount(is_last, 3, 10s, mark).size(), 3u);
  Sync();
  auto claims = gw_.Find(FakeGateway::RequestTo("call-claim"), mark);
  size_t dup = 0, extra = 0;
  for (const Value& c : claims) {
    const std::string id = FakeGateway::Str(*c.Find("params"), "call_id");
    dup += id == "dup";
    extra += id.rfind("extra-", 0) == 0;
  }
  EXPECT_EQ(dup, 1u);
  EXPECT_LT(extra, 20u * 3);
  EXPECT_EQ(extra % 3, 0u);
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = log.find("Too many doorbells"); at != std::string::npos;
       at = log.find("Too many doorbells", at + 1)) {
    lines++;
  }
  EXPECT_LT(lines, 10u);
}

TEST_F(DeliveryTest, WithoutAUsableKeyTheResultTravelsInPlain) {
  gw_.Command(R"({"cmd":"config","mcp_info_overrides":{"serverX25519PublicKey":""}})");
  MustConnect();
  AddCall("p-1");
  const size_t mark = gw_.Mark();
  EXPECT_TRUE(Deliver(*ch_, "p-1", "completed", TextResult("plain")).ok());
  auto ev = gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", "p-1"}}), 5s, mark);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(FakeGateway::Str(*ev, "encrypted_result"), "");
  const Value* result = ev->Find("result");
  ASSERT_NE(result, nullptr);
  const auto content = Members(*result, "content");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(FakeGateway::Str(content[0], "text"), "plain");
}

TEST_F(DeliveryTest, ClaimsAreRetriedTwiceWithOneTokenAndAcceptedOnlyForThisCall) {
  speed_ = 20;  // the pauses last 25 and 75 ms, far beyond a claim's round trip
  MustConnect();
  struct Case {
    std::string name;
    std::string queue;      // answers of call-claim
    std::string overrides;  // claim_overrides of the call
    int claims;
    bool delivered;
  } cases[] = {
      {"500, 500, 200", R"({"cmd":"queue","endpoint":"call-claim","status":500,"body":{},"times":2})", "", 3, true},
      {"three failures", R"({"cmd":"queue","endpoint":"call-claim","status":500,"body":{},"times":3})", "", 3, false},
      {"claimed elsewhere", R"({"cmd":"queue","endpoint":"call-claim","status":200,"body":{"claimed":false}})", "", 1,
       false},
      {"an answer that does not decode", R"({"cmd":"queue","endpoint":"call-claim","status":200,"body":"{"})", "", 2,
       true},
      {"another call", "", R"({"id":"someone-else"})", 1, false},
      {"another device", "", R"({"device_id":"dev-other"})", 1, false},
      {"no device", "", R"({"device_id":""})", 1, true},
  };
  int n = 0;
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("k-{}", ++n);
    if (!c.queue.empty()) gw_.Command(c.queue);
    const size_t mark = gw_.Mark();
    gw_.Command(fmt::format(R"({{"cmd":"new_call","call_id":"{}","inline":false,"args":{{"n":{}}}{}}})", id, n,
                            c.overrides.empty() ? "" : ",\"claim_overrides\":" + c.overrides));
    auto claims = gw_.WaitForCount(FakeGateway::RequestTo("call-claim"), static_cast<size_t>(c.claims), 5s, mark);
    ASSERT_EQ(claims.size(), static_cast<size_t>(c.claims));
    if (c.delivered) delivered++;
    auto got = calls_.WaitFor(delivered, c.delivered ? 5s : 300ms);
    EXPECT_EQ(got.size(), delivered);
    Sync();
    EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("call-claim"), mark).size(), static_cast<size_t>(c.claims));
    const std::string token = FakeGateway::Str(*claims[0].Find("body_json"), "claim_token");
    EXPECT_EQ(token.size(), 36u);
    for (size_t i = 0; i < claims.size(); ++i) {
      EXPECT_EQ(FakeGateway::Str(*claims[i].Find("body_json"), "claim_token"), token);
      EXPECT_EQ(FakeGateway::Str(claims[i], "target"),
                fmt::format("/device/calls/{}/claim?device_id={}", id, kDeviceId));
      EXPECT_EQ(FakeGateway::Str(claims[i], "verdict"), "ok");
      if (i > 0) {
        const double gap = FakeGateway::Num(claims[i], "t") - FakeGateway::Num(claims[i - 1], "t");
        EXPECT_GE(OnChannelClock(gap), (i == 1 ? kClaimRetryFirst : kClaimRetrySecond).count());
      }
    }
    if (c.delivered) {
      const ClaimedCallDelivery& d = got.back();
      EXPECT_EQ(d.Call.ID, id);
      EXPECT_TRUE(d.Claimed);
      EXPECT_EQ(d.Call.ToolArgs.text, fmt::format(R"({{"n":{}}})", n));
    }
    if (c.name.rfind("another", 0) == 0) {
      EXPECT_TRUE(WaitForLog(fmt::format("Claim of call {} answered with call", id))) << Log();
    }
    gw_.Command(R"({"cmd":"clear_queue"})");
  }
}

TEST_F(DeliveryTest, ANewSessionStopsAClaimSequenceBeforeItsNextAttempt) {
  MustConnect();
  gw_.Command(R"({"cmd":"queue","endpoint":"call-claim","status":500,"body":{},"times":-1})");
  // The first claim is held until the new session is in place, so that the
  // new session surely comes before the second attempt.
  base::Mutex mu;
  base::CondVar cv;
  bool claiming = false, released = false;
  env().fake().SetExchangeHook([&](const base::Context&, const http::HTTPClient&,
                                   const http::HTTPRequest& req) -> std::optional<base::Result<http::Response>> {
    if (req.url.RequestURI().find("/claim") == std::string::npos) return std::nullopt;
    base::MutexLock lock(mu);
    claiming = true;
    cv.NotifyAll();
    (void)cv.WaitFor(lock, 10s, [&]() REQUIRES(mu) { return released; });  // bounded: then it goes on
    return std::nullopt;
  });
  const size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"new_call","call_id":"s-1","inline":false})");
  {
    base::MutexLock lock(mu);
    ASSERT_TRUE(cv.WaitFor(lock, 5s, [&]() REQUIRES(mu) { return claiming; }));
  }
  ch_->SetTokens(base::Context::Background(), "acc-2", "ref-2", "");
  {
    base::MutexLock lock(mu);
    released = true;
    cv.NotifyAll();
  }
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::RequestTo("call-claim"), 5s, mark).has_value());
  env().SleepFor(kClaimRetryFirst + 400ms);
  Sync();
  EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("call-claim"), mark).size(), 1u);
  env().fake().SetExchangeHook(nullptr);  // it refers to this test's locals
}

TEST_F(DeliveryTest, DoorbellsReachTheAgentOnlyForThisDevice) {
  MustConnect();
  struct Case {
    std::string name, extra;
    bool claimed, delivered;
  } cases[] = {
      {"inline, sealed", R"("encrypt":true)", false, true},
      {"inline for no device", R"("encrypt":true,"call_device_id":"")", false, true},
      {"inline with another id is claimed", R"("inline_overrides":{"id":"other"})", true, true},
      {"inline for another device is claimed", R"("inline_overrides":{"device_id":"dev-other"})", true, true},
      {"doorbell without a device", R"("doorbell_device_id":"")", false, false},
      {"doorbell for another device", R"("doorbell_device_id":"dev-other")", false, false},
  };
  int n = 0;
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("d-{}", ++n);
    const size_t mark = gw_.Mark();
    gw_.Command(fmt::format(
        R"({{"cmd":"new_call","call_id":"{}","tool_name":"read_file","args":{{"path":"/p{}"}},{}}})", id, n, c.extra));
    if (c.delivered) delivered++;
    auto got = calls_.WaitFor(delivered, c.delivered ? 5s : 300ms);
    ASSERT_EQ(got.size(), delivered);
    if (c.delivered) {
      EXPECT_EQ(got.back().Call.ID, id);
      EXPECT_EQ(got.back().Call.ToolName, "read_file");
      EXPECT_EQ(got.back().Call.ToolArgs.text, fmt::format(R"({{"path":"/p{}"}})", n));
    }
    Sync();
    EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("call-claim"), mark).size(), c.claimed ? 1u : 0u);
  }
  EXPECT_EQ(Log().find("Envelope decryption failed"), std::string::npos);
}

TEST_F(DeliveryTest, ARotatedGatewayKeyLeadsToOneBootstrapAndTheCallIsDelivered) {
  MustConnect();
  const std::string old_key = internal::Inspect(*ch_).envelope_key;
  gw_.Command(R"({"cmd":"rotate_server_key"})");
  const size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"new_call","call_id":"rot-1","tool_name":"read_file","args":{"path":"/x"},"encrypt":true})");
  auto got = calls_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Call.ToolArgs.text, R"({"path":"/x"})");
  Sync();
  EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("mcp-info"), mark).size(), 1u);
  EXPECT_NE(internal::Inspect(*ch_).envelope_key, old_key);
  EXPECT_NE(Log().find("Envelope decryption failed for call rot-1; refreshing gateway X25519 key"), std::string::npos);

  EXPECT_TRUE(Deliver(*ch_, "rot-1", "completed", TextResult("done")).ok());
  auto result = gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", "rot-1"}}), 5s, mark);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(FakeGateway::Str(*result->Find("opened"), "key"), "current");
}

TEST_F(DeliveryTest, ArgumentsThatDoNotOpenEndTheCallAsFailed) {
  MustConnect();
  const size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"new_call","call_id":"bad-1","encrypted_args":"enc:v1:AAAA"})");
  auto result = gw_.WaitFor(FakeGateway::EventIs("call_result", {{"call_id", "bad-1"}}), 10s, mark);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(FakeGateway::Str(*result, "status"), "failed");
  EXPECT_EQ(FakeGateway::Str(*result, "error_message"),
            "argument decryption failed: ciphertext shorter than GCM nonce");
  Sync();
  EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("mcp-info"), mark).size(), 1u);
  EXPECT_EQ(calls_.size(), 0u);
}

TEST_F(DeliveryTest, PendingCallsAreRecoveredWhenTheTunnelBecomesReady) {
  RegisterAtGateway();
  gw_.Command(R"({"cmd":"add_call","call_id":"pend-1","args":{"a":1}})");
  gw_.Command(R"({"cmd":"add_call","call_id":"pend-2","pending_inline":true,"args":{"a":2}})");
  const size_t mark = gw_.Mark();
  MustConnect();
  auto got = calls_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Call.ID, "pend-1");
  EXPECT_EQ(got[1].Call.ID, "pend-2");
  Sync();
  EXPECT_EQ(gw_.Find(FakeGateway::RequestTo("call-claim"), mark).size(), 1u);
  EXPECT_NE(Log().find("Recovered 2 pending remote call(s) after reconnect"), std::string::npos);
}

}  // namespace
}  // namespace kelvor::remoteagent::channel
