// The call inbox: doorbells and their queue, claims, the arguments opened
// with the envelope key (after a bootstrap when they do not open), the
// hand-over to the agent, and the answers of calls that ran here already.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "channel_fixture.h"
#include "remoteagent/channel/channel.h"

namespace kelvor::remoteagent::channel {
namespace {

using namespace testing;

class CallInboxTest : public ChannelTest {};

// A call the gateway offers again after it ran here, while its result is
// not stored, is answered with the kept result: it never reaches the agent
// again, nor is it claimed.
TEST_F(CallInboxTest, ACallOfferedAgainIsAnsweredWithItsKeptResult) {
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
TEST_F(CallInboxTest, AFloodOfDoorbellsCostsAFixedNumberOfThreadsAndARealCallIsServed) {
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
TEST_F(CallInboxTest, DoorbellsCoalesceWhileTheirCallWaitsAndAFullQueueDropsTheRest) {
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

TEST_F(CallInboxTest, ClaimsAreRetriedTwiceWithOneTokenAndAcceptedOnlyForThisCall) {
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

TEST_F(CallInboxTest, ANewSessionStopsAClaimSequenceBeforeItsNextAttempt) {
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

TEST_F(CallInboxTest, DoorbellsReachTheAgentOnlyForThisDevice) {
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

TEST_F(CallInboxTest, ARotatedGatewayKeyLeadsToOneBootstrapAndTheCallIsDelivered) {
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

TEST_F(CallInboxTest, ArgumentsThatDoNotOpenEndTheCallAsFailed) {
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

TEST_F(CallInboxTest, PendingCallsAreRecoveredWhenTheTunnelBecomesReady) {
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
