// The result courier: every result is one attempt, over the tunnel with an
// acknowledgement or over HTTP, ended exactly once however it ends, through
// the waiting entry and the one that returns at once alike; results the
// gateway did not store are kept and go again, one attempt at a time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "protocol/envelope.h"
#include "protocol/sanitize.h"
#include "remoteagent/channel/channel.h"

namespace kelvor::remoteagent::channel {
namespace {

using namespace testing;

// What the ends of attempts begun without waiting reported, and the
// fallbacks run meanwhile, each on a thread of its own.
struct Ends {
  std::mutex mu;
  std::vector<std::string> errors;  // one per end: the error's text, empty for none
  std::vector<std::thread> offloaded;

  ResultCourier::Offload Offload() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mu);
      offloaded.emplace_back(std::move(task));
    };
  }
  std::function<void(base::Error)> Done() {
    return [this](const base::Error& err) {
      std::lock_guard lock(mu);
      errors.push_back(err.text());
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

// The two ways into an attempt: waiting for its end, or told it by `done`.
enum class Entry { kWaiting, kNotWaiting };
constexpr Entry kEntries[] = {Entry::kWaiting, Entry::kNotWaiting};
const char* EntryName(Entry e) { return e == Entry::kWaiting ? "waiting" : "not waiting"; }

class ResultCourierTest : public ChannelTest {
 protected:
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

  // The log's lines on the call's falling back to HTTP.
  std::string FallbackLines(const std::string& call_id) const {
    const std::string log = Log(), mark = fmt::format("fallback to HTTP (call={})", call_id);
    std::string lines;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      lines += log.substr(at, log.find('\n', at) - at) + "\n";
    }
    return lines;
  }

  std::map<std::string, size_t> sealed_sizes_;  // by call id length, origin and result
};

TEST_F(ResultCourierTest, EveryAttemptEndsOnceOverTheTunnelOrOverHTTP) {
  // The acknowledgement's wait, a second, outlasts a megabyte's way to the
  // gateway and its acknowledgement back, also under the sanitizers on a
  // loaded machine (400 ms did not).
  speed_ = 4;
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
    bool kept;       // the gateway stored nothing for the call: its result stays kept
    std::string error, fallback_reason;
  } cases[] = {
      {"acknowledged", "", "completed", small, 0, false, 1, 0, false, false, "", ""},
      {"no acknowledgement", R"({"cmd":"queue","endpoint":"ws-ack","withhold":true})", "completed", small, 0, false, 1,
       1, true, false, "", "timed out awaiting WSS call_result_ack"},
      {"rejected", R"({"cmd":"queue","endpoint":"ws-ack","ok":false,"error":"no room"})", "completed", small, 0, false,
       1, 1, true, false, "", "no room"},
      {"tunnel closed while waiting", R"({"cmd":"queue","endpoint":"ws-ack","withhold":true})", "completed", small, 0,
       true, 1, 1, false, false, "", "websocket closed"},
      {"exactly the limit", "", "completed", big, kResultFrameLimit, false, 1, 0, false, false, "", ""},
      {"one byte more", "", "completed", big, kResultFrameLimit + 1, false, 0, 1, true, false, "",
       "result exceeds WSS fast-path threshold"},
      {"stored nowhere", R"({"cmd":"queue","endpoint":"ws-ack","ok":false,"error":"no"}
{"cmd":"queue","endpoint":"call-result","status":503,"body":{}})",
       "completed", small, 0, false, 1, 2, false, false, "HTTP 503 storing call result", "no"},
      {"failed without a result", R"({"cmd":"queue","endpoint":"ws-ack","ok":false,"error":"no"}
{"cmd":"queue","endpoint":"call-result","status":503,"body":{}})",
       "failed", std::nullopt, 0, false, 1, 1, false, true, "HTTP 503 storing call result", "no"},
  };
  for (const Entry entry : kEntries) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, EntryName(entry)));
      const std::string id = fmt::format("{}-{}", entry == Entry::kWaiting ? 'r' : 'a', ++n);
      AddCall(id);
      Commands(c.setup);
      const std::string origin = c.payload_size != 0 ? OriginFor(id, *c.result, c.payload_size) : "inst-1";
      const std::string error_text = c.result ? "" : "boom";
      const size_t mark = gw_.Mark();
      // An acknowledgement withheld to the end: nothing has to beat its wait,
      // so it runs out fast, and the post after it has its bound at the
      // test's speed.
      const bool withheld = c.setup.find(R"("withhold":true)") != std::string::npos;
      if (withheld && !c.close_while_waiting) env().QuietFor(kResultAckWait);
      std::string err;
      std::thread deliver;
      Ends ends;
      if (entry == Entry::kWaiting) {
        deliver = std::thread([&] { err = Deliver(*ch_, id, c.status, c.result, error_text, origin).text(); });
      } else {
        ch_->UpdateCallResultAsync(base::Context::Background(), 25s, id, c.status, c.result, error_text, origin,
                                   ends.Offload(), ends.Done());
        // The frame has left; an acknowledgement withheld holds nobody up.
        if (withheld) {
          EXPECT_TRUE(ends.Errors().empty());
        }
      }
      if (c.close_while_waiting) {
        ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("call_result", {{"via", "ws"}, {"call_id", id}}), 5s, mark));
        gw_.Command(R"({"cmd":"ws_close","code":1011})");
      }
      if (entry == Entry::kWaiting) {
        deliver.join();
        EXPECT_EQ(err, c.error);
      } else {
        ASSERT_TRUE(WaitUntil([&] { return !ends.Errors().empty(); }, 10s));
        ends.Join();
        EXPECT_EQ(ends.Errors(), std::vector<std::string>{c.error});
      }

      auto ws = gw_.WaitForCount(FakeGateway::EventIs("call_result", {{"via", "ws"}, {"call_id", id}}),
                                 static_cast<size_t>(c.ws), 5s, mark);
      auto is_post = [&](const Value& ev) {
        return FakeGateway::RequestTo("call-result")(ev) && FakeGateway::Str(*ev.Find("params"), "call_id") == id;
      };
      auto posts = gw_.WaitForCount(is_post, static_cast<size_t>(c.http), 5s, mark);
      EXPECT_EQ(ws.size(), static_cast<size_t>(c.ws));
      EXPECT_EQ(posts.size(), static_cast<size_t>(c.http));
      // The attempt has ended: the gateway has seen all it is going to.
      Sync();
      EXPECT_EQ(gw_.Find(FakeGateway::EventIs("call_result", {{"via", "ws"}, {"call_id", id}}), mark).size(),
                static_cast<size_t>(c.ws));
      EXPECT_EQ(gw_.Find(is_post, mark).size(), static_cast<size_t>(c.http)) << FallbackLines(id);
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
        EXPECT_TRUE(
            WaitForLog(fmt::format("WSS fast-path result fallback to HTTP (call={}): {}", id, c.fallback_reason)))
            << Log();
      }
      // Whatever came late (the tunnel's close, a wait running out after the
      // acknowledgement) ends nothing a second time.
      ends.Join();
      if (entry == Entry::kNotWaiting) {
        EXPECT_EQ(ends.Errors().size(), 1u);
      }
      EXPECT_EQ(ch_->ResultState(id), c.kept ? ResultStore::State::kKept : ResultStore::State::kAbsent);
      // Stored now, so that no later case's frames meet its re-delivery.
      if (c.kept) {
        EXPECT_TRUE(Deliver(*ch_, id, c.status, c.result, error_text, origin).ok());
      }
      gw_.Command(R"({"cmd":"clear_queue"})");
      ASSERT_TRUE(WaitUntil([&] { return ch_->IsReachable(); }, 10s));
    }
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
TEST_F(ResultCourierTest, UnsubscribeReleasesAResultWaitingForItsAcknowledgement) {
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
  // Released by the end of the drain, before its own wait ran out: the
  // close releases it before Unsubscribe returns (the post after it is not
  // part of that, and runs at the test's speed).
  EXPECT_LT(env().Now() - closed, kResultAckWait);
  deliver.join();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(gw_.WaitFor(FakeGateway::EventIs("call_result", {{"via", "http"}, {"call_id", "r-unsub"}}), 5s, mark));
  EXPECT_TRUE(WaitForLog("WSS fast-path result fallback to HTTP (call=r-unsub): websocket closed")) << Log();
}

// A tunnel closed by Unsubscribe while acknowledgements of results already
// sent are on their way still reads them: none of those results is posted
// a second time.
TEST_F(ResultCourierTest, UnsubscribeReadsTheAcknowledgementsOnTheirWay) {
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
TEST_F(ResultCourierTest, ResultsTheGatewayCouldNotStoreAreDeliveredOnceTheTunnelIsReadyAgain) {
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
TEST_F(ResultCourierTest, AResultWhoseAttemptFailedGoesAgainOnceAnotherIsStored) {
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

TEST_F(ResultCourierTest, WithoutAUsableKeyTheResultTravelsInPlain) {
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

// An acknowledgement that comes after its wait ran out finds nothing to
// end: the attempt went on over HTTP and ended there, once.
TEST_F(ResultCourierTest, AnAcknowledgementAfterItsWaitEndsNothing) {
  MustConnect();
  for (const Entry entry : kEntries) {
    SCOPED_TRACE(EntryName(entry));
    const std::string id = fmt::format("late-ack-{}", entry == Entry::kWaiting ? 'w' : 'n');
    AddCall(id);
    AddCall(id + "-next");
    // The wait runs out within some 20 ms; the acknowledgement comes at
    // 600, late even where a loaded machine lets the wait's end lag.
    gw_.Command(R"({"cmd":"queue","endpoint":"ws-ack","delay_ms":600})");
    const size_t mark = gw_.Mark();
    env().QuietFor(kResultAckWait);
    Ends ends;
    if (entry == Entry::kWaiting) {
      EXPECT_TRUE(Deliver(*ch_, id, "completed", TextResult("late")).ok());
    } else {
      ch_->UpdateCallResultAsync(base::Context::Background(), 25s, id, "completed", TextResult("late"), "", "",
                                 ends.Offload(), ends.Done());
      ASSERT_TRUE(WaitUntil([&] { return !ends.Errors().empty(); }, 10s));
    }
    ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("call_result", {{"via", "http"}, {"call_id", id}}), 5s, mark));
    // The late acknowledgement has been sent once the gateway has slept past
    // it, and read once a result sent after it is acknowledged.
    gw_.Command(R"({"cmd":"sleep","ms":610})");
    EXPECT_TRUE(Deliver(*ch_, id + "-next", "completed", TextResult("next")).ok());
    ends.Join();
    if (entry == Entry::kNotWaiting) {
      EXPECT_EQ(ends.Errors(), std::vector<std::string>{""});
    }
    Sync();
    EXPECT_EQ(gw_.Find(FakeGateway::EventIs("call_result", {{"call_id", id}}), mark).size(), 2u);
    EXPECT_EQ(ch_->ResultState(id), ResultStore::State::kAbsent);
    EXPECT_TRUE(
        WaitForLog(fmt::format("WSS fast-path result fallback to HTTP (call={}): timed out awaiting WSS "
                               "call_result_ack",
                               id)))
        << Log();
  }
}

// A kept result is under one attempt at a time: while a doorbell's attempt
// at it waits for its acknowledgement, further doorbells of the call and a
// redelivery of the kept results leave it alone.
TEST_F(ResultCourierTest, AKeptResultIsUnderOneAttemptAtATime) {
  speed_ = 4;  // the acknowledgement's wait lasts a second, the window for the racers
  MustConnect();
  const std::string refuse = R"({"cmd":"queue","endpoint":"ws-ack","ok":false,"error":"busy"}
{"cmd":"queue","endpoint":"call-result","status":503,"body":{},"times":2})";
  for (const char* id : {"one-1", "one-2"}) {
    AddCall(id);
    Commands(refuse);
    EXPECT_FALSE(Deliver(*ch_, id, "completed", TextResult(std::string("kept ") + id)).ok());
  }
  AddCall("one-3");
  Sync();
  const size_t mark = gw_.Mark();
  gw_.Command(R"({"cmd":"queue","endpoint":"ws-ack","withhold":true})");
  gw_.Command(R"({"cmd":"ring","call_id":"one-1"})");
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("call_result", {{"via", "ws"}, {"call_id", "one-1"}}), 5s, mark));
  // The racers: the call offered twice more, and a stored result, after
  // which the kept results go again.
  gw_.Command(R"({"cmd":"ring","call_id":"one-1"})");
  gw_.Command(R"({"cmd":"ring","call_id":"one-1","inline":true})");
  EXPECT_TRUE(Deliver(*ch_, "one-3", "completed", TextResult("stored")).ok());
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("call_result", {{"via", "ws"}, {"call_id", "one-2"}}), 5s, mark));
  EXPECT_EQ(ch_->ResultState("one-1"), ResultStore::State::kDelivering) << "the race came too late to show anything";
  // The first attempt's wait runs out; it is stored over HTTP.
  ASSERT_TRUE(gw_.WaitFor(FakeGateway::EventIs("call_result", {{"via", "http"}, {"call_id", "one-1"}}), 10s, mark));
  ASSERT_TRUE(WaitUntil([&] { return ch_->ResultState("one-1") == ResultStore::State::kAbsent; }, 5s));
  Sync();
  EXPECT_EQ(gw_.Find(FakeGateway::EventIs("call_result", {{"call_id", "one-1"}}), mark).size(), 2u);
  EXPECT_EQ(gw_.Find(FakeGateway::EventIs("call_result", {{"call_id", "one-2"}}), mark).size(), 1u);
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("call-claim"), mark).empty());
  EXPECT_EQ(calls_.size(), 0u);
  EXPECT_TRUE(WaitForLog("Delivering 1 result(s) the gateway has not stored yet")) << Log();
}

// The channel stopping with attempts under way, waiting or not: each ends
// once, over HTTP, before Stop returns, and nothing of them runs after.
TEST_F(ResultCourierTest, StoppingTheChannelEndsEveryAttemptUnderWayOnce) {
  MustConnect();
  gw_.Command(R"({"cmd":"queue","endpoint":"ws-ack","withhold":true,"times":-1})");
  constexpr int kNotWaiting = 4;
  const size_t mark = gw_.Mark();
  Ends ends;
  for (int i = 0; i < kNotWaiting; ++i) {
    const std::string id = fmt::format("stop-{}", i);
    AddCall(id);
    ch_->UpdateCallResultAsync(base::Context::Background(), 25s, id, "completed", TextResult("x"), "", "",
                               ends.Offload(), ends.Done());
  }
  AddCall("stop-w");
  base::Error waited = base::Error::New("not ended");
  std::thread waiting([&] { waited = Deliver(*ch_, "stop-w", "completed", TextResult("w")); });
  ASSERT_EQ(gw_.WaitForCount(FakeGateway::EventIs("call_result", {{"via", "ws"}}), kNotWaiting + 1, 5s, mark).size(),
            static_cast<size_t>(kNotWaiting + 1));
  // The withheld acknowledgements never come: the drain passes fast.
  env().QuietFor(kUnsubscribeDrain);
  ch_->Stop();
  const std::vector<std::string> at_stop = ends.Errors();
  waiting.join();
  ends.Join();
  EXPECT_EQ(at_stop, std::vector<std::string>(kNotWaiting, "")) << "an attempt ended after Stop, or failed";
  EXPECT_EQ(ends.Errors(), at_stop) << "an attempt ended again after Stop";
  EXPECT_TRUE(waited.ok()) << waited.text();
  Sync();
  EXPECT_EQ(gw_.Find(FakeGateway::EventIs("call_result", {{"via", "http"}}), mark).size(),
            static_cast<size_t>(kNotWaiting + 1));
}

// An attempt whose acknowledgement comes back before the thread that
// began it has left the courier (that thread held up just after the frame
// left): Stop waits for that thread too, so the channel never goes while
// the courier is still in use.
TEST_F(ResultCourierTest, StopWaitsForTheThreadThatBeganAnAttempt) {
  MustConnect();
  AddCall("held-1");
  Ends ends;
  const std::thread::id starter = std::this_thread::get_id();
  std::atomic<bool> armed{true}, stopped{false}, stopped_while_held{false};
  std::thread stopper;
  env().OnRealDuration([&](base::Clock::duration d) {
    // The acknowledgement's wait is the first thing after the frame left.
    if (std::this_thread::get_id() != starter || d != kResultAckWait || !armed.exchange(false)) return;
    if (!WaitUntil([&] { return !ends.Errors().empty(); }, 10s)) return;  // acknowledged meanwhile
    stopper = std::thread([&] {
      ch_->Stop();
      stopped = true;
    });
    // Nothing is to happen here; a Stop that does not wait returns at once.
    stopped_while_held = WaitUntil([&] { return stopped.load(); }, 300ms);
  });
  ch_->UpdateCallResultAsync(base::Context::Background(), 25s, "held-1", "completed", TextResult("x"), "", "",
                             ends.Offload(), ends.Done());
  env().OnRealDuration(nullptr);
  ASSERT_TRUE(stopper.joinable()) << "the attempt was not held where the test expected it";
  stopper.join();
  ends.Join();
  EXPECT_FALSE(stopped_while_held) << "Stop returned while the attempt's starter was still in the courier";
  EXPECT_EQ(ends.Errors(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace kelvor::remoteagent::channel
