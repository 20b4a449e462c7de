/*
 * Tests device pairing with an Authenticator against the shared fake gateway: PKCE values, the
 * poll loop's waits and answers, clamping and expiry, error texts, a context deadline and opening
 * the link in a browser. VirtualEnv is a clock that moves only when Sleep is called and records
 * each wait, so tests can check the exact poll intervals without waiting. PairingTest::Make builds
 * an Authenticator on that clock or on the fast FakeEnv, with its printed instructions going to
 * out_. Each test sets up the gateway's answers with a pairing or queue command, runs
 * Authenticate, then checks the result, the printed text and the events the gateway logged after a
 * Mark. BrowserTest puts a script named xdg-open first on PATH that records its pid, each run and
 * its arguments, so tests can see which links were opened and that the opener was reaped.
 */
#include "remoteagent/ops/pairing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/sha256.h"
#include "base/text.h"
#include "env/fake_env.h"
#include "remoteagent/ops/browser.h"
#include "testutil/fake_gateway.h"
#include "testutil/real_world_env.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace kelvor::remoteagent::ops {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testutil::FakeGateway;
using testutil::TempDir;

// A clock that only moves when the poll loop sleeps, and remembers each
// wait; the rest of the world is the real one.
class VirtualEnv final : public testutil::RealWorldEnv {
 public:
  // Guarded by the same mutex as Sleep, so a reader on another thread never sees now_ halfway
  // through Sleep's update.
  base::Clock::time_point Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  // Returns at once: it records d and moves now_ forward by d. It returns false only when ctx is
  // already done, so the loop checks cancellation without any real wait; for example, waits of 1,
  // 1 and 3 s move the clock 5 s.
  bool Sleep(const base::Context& ctx, base::Clock::duration d) const override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
    return !ctx.Done();
  }

  // Each recorded wait is truncated to whole seconds, in the order the loop slept.
  std::vector<int64_t> SleepSeconds() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int64_t> out;
    for (auto d : sleeps_) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }

 private:
  // These fields are mutable because the Now and Sleep overrides are const; now_ starts at the
  // real clock's current time.
  mutable std::mutex mu_;
  mutable base::Clock::time_point now_ = base::Clock::now();
  mutable std::vector<base::Clock::duration> sleeps_;
};

class PairingTest : public ::testing::Test {
 protected:
  // Every test talks to the shared gateway, so a gateway that failed to start stops the test here
  // and prints its error.
  void SetUp() override { ASSERT_TRUE(gw_.ok()) << gw_.error(); }

  // An authenticator on the virtual clock, or on the fast one (the
  // gateway's second in 5 ms) when `vc` is null.
  Authenticator Make(const std::shared_ptr<VirtualEnv>& vc, bool auto_open = false,
                     PairingPromptFunc prompt = nullptr) {
    // With no VirtualEnv, fast_ is used, where a gateway second passes in 5 ms at speed 200.
    env::Env* env = vc ? static_cast<env::Env*>(vc.get()) : &fast_;
    return Authenticator(gw_.origin(), NewPairingHTTPClient(nullptr, true, *env), auto_open, std::move(prompt), &out_,
                         env);
  }

  // settings must be bare JSON members: for example, "interval":1 becomes
  // {"cmd":"pairing","interval":1}.
  void Pairing(const std::string& settings) { gw_.Command(R"({"cmd":"pairing",)" + settings + "}"); }

  env::FakeEnv fast_{env::FakeEnv::Options{.speed = 200}};
  FakeGateway& gw_ = FakeGateway::Shared();
  std::ostringstream out_;
};

TEST(PKCETest, VerifierIsRandomAndChallengeIsItsS256) {
  auto a = internal::generatePKCE();
  auto b = internal::generatePKCE();
  ASSERT_TRUE(a.ok() && b.ok());
  // 43 characters is the unpadded base64url length of 32 bytes, which is also the size of a
  // SHA-256 digest, so both values have that length.
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->challenge.size(), 43u);
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_TRUE(base::Base64URLDecode(a->verifier).has_value());
  EXPECT_EQ(a->challenge, base::Base64URLEncode(base::Sha256(a->verifier)));
}

TEST_F(PairingTest, PendingThenSlowDownThenApprovalPassesTheGatewaysChecks) {
  Pairing(R"("polls":["authorization_pending","slow_down","approve"],"interval":1,"user_email":"me@example.test")");
  auto vc = std::make_shared<VirtualEnv>();
  const size_t mark = gw_.Mark();
  auto token = Make(vc).Authenticate(base::Context::Background(), "");
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_FALSE(token->DeviceID.empty());
  EXPECT_FALSE(token->AccessToken.empty());
  EXPECT_FALSE(token->RefreshToken.empty());
  EXPECT_EQ(token->UserEmail, "me@example.test");
  // One wait before the first poll, two more seconds from the slow_down on.
  EXPECT_EQ(vc->SleepSeconds(), (std::vector<int64_t>{1, 1, 3}));

  auto started = gw_.WaitFor(FakeGateway::EventIs("pairing_started"), 5s, mark);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(FakeGateway::Str(*started, "client_id"), "kelvor-device");
  EXPECT_EQ(FakeGateway::Str(*started, "scope"), "mcp:tools");
  EXPECT_EQ(FakeGateway::Str(*started, "device_type"), "mcp");
  EXPECT_EQ(FakeGateway::Str(*started, "code_challenge_method"), "S256");
  EXPECT_EQ(FakeGateway::Str(*started, "device_name"), HostDeviceName());
  const Value* sent_id = started->Find("device_id");
  // An empty device ID passed to Authenticate counts as not sent whether the field is absent, null
  // or an empty string.
  EXPECT_TRUE(sent_id == nullptr || sent_id->is_null() || sent_id->as_string().empty());

  // All three polls must pass the gateway's checks, so the same client ID, device code and
  // verifier matching the challenge are sent on each poll.
  auto polls = gw_.WaitForCount(FakeGateway::EventIs("pairing_poll"), 3, 5s, mark);
  ASSERT_EQ(polls.size(), 3u);
  for (const Value& poll : polls) {
    for (const char* check : {"client_id_ok", "known_code", "verifier_ok", "pkce_ok"}) {
      const Value* ok = poll.Find(check);
      EXPECT_TRUE(ok != nullptr && ok->is_bool() && ok->as_bool()) << check << " in " << base::json::Encode(poll);
    }
  }
  // The approval event names the same device ID that Authenticate returned.
  EXPECT_TRUE(gw_.WaitFor(FakeGateway::EventIs("pairing_approved", {{"device_id", token->DeviceID}}), 5s, mark));
}

TEST_F(PairingTest, AKnownDeviceIdIsSentAndThePromptGetsTheStartAnswer) {
  std::vector<protocol::DeviceStartResponse> prompted;
  const size_t mark = gw_.Mark();
  auto token = Make(std::make_shared<VirtualEnv>(), /*auto_open=*/false, [&](const protocol::DeviceStartResponse& r) {
                 prompted.push_back(r);
               }).Authenticate(base::Context::Background(), "dev-known-7");
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_EQ(token->DeviceID, "dev-known-7");
  ASSERT_EQ(prompted.size(), 1u);
  EXPECT_EQ(prompted[0].UserCode, "WDJB-MJHT");
  EXPECT_FALSE(prompted[0].DeviceCode.empty());
  auto started = gw_.WaitFor(FakeGateway::EventIs("pairing_started"), 5s, mark);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(FakeGateway::Str(*started, "device_id"), "dev-known-7");
  // The instructions are printed with or without a prompt.
  EXPECT_NE(out_.str().find("  2. Confirm the pairing code matches:\n     WDJB-MJHT\n"), std::string::npos);
}

TEST_F(PairingTest, SlowDownThreeTimesPushesTheWaitFromFiveToEleven) {
  Pairing(R"("polls":["slow_down","slow_down","slow_down","approve"],"interval":5)");
  auto vc = std::make_shared<VirtualEnv>();
  auto token = Make(vc).Authenticate(base::Context::Background(), "");
  ASSERT_TRUE(token.ok()) << token.error().text();
  // Each slow_down adds 2 s to the current wait: 5 before the first poll, then 7, 9 and 11 after
  // each of the three slow_down answers.
  EXPECT_EQ(vc->SleepSeconds(), (std::vector<int64_t>{5, 7, 9, 11}));
}

TEST_F(PairingTest, PrintsTheInstructionsWithTheExpiryInMinutes) {
  struct Case {
    int64_t expires_in;
    std::string minutes;
  } cases[] = {{90, "1"}, {600, "10"}, {59, "1"}, {86400, "1440"}, {4000000000, "1440"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    out_.str("");
    // deny ends each run after one poll, so only the printed expiry differs between cases.
    Pairing(R"("polls":["deny"],"interval":1,"expires_in":)" + std::to_string(c.expires_in));
    auto token = Make(std::make_shared<VirtualEnv>()).Authenticate(base::Context::Background(), "");
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().text(), "The user denied the pairing");
    const std::string link = gw_.origin() + "/device?user_code=WDJB-MJHT";
    EXPECT_EQ(out_.str(), "\nPlease complete authentication:\n  1. Verify this computer in your browser:\n     " +
                              link + "\n  2. Confirm the pairing code matches:\n     WDJB-MJHT\n  Code expires in " +
                              c.minutes + " minutes.\n\n");
  }
}

TEST_F(PairingTest, ExpiryEndsTheLoopAndZeroEndsItWithoutPolling) {
  struct Case {
    int64_t expires_in;
    size_t polls;
  } cases[] = {{0, 0}, {-30, 0}, {3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    Pairing(R"("polls":["authorization_pending"],"interval":1,"expires_in":)" + std::to_string(c.expires_in));
    const size_t mark = gw_.Mark();
    auto token = Make(std::make_shared<VirtualEnv>()).Authenticate(base::Context::Background(), "");
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().text(), "authorization timeout: pairing code was not approved in time");
    gw_.Command(R"({"cmd":"state"})");  // every poll event is written before this ack
    // Only poll events logged after this case's mark are counted.
    EXPECT_EQ(gw_.Find(FakeGateway::EventIs("pairing_poll"), mark).size(), c.polls);
  }
}

TEST_F(PairingTest, OutOfRangeIntervalsAreClampedBeforeUse) {
  struct Case {
    int64_t interval;
    int64_t first_wait;
  } cases[] = {{0, 2}, {-7, 2}, {9000000000000, 86400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    Pairing(R"("polls":["approve"],"interval":)" + std::to_string(c.interval));
    auto vc = std::make_shared<VirtualEnv>();
    auto token = Make(vc).Authenticate(base::Context::Background(), "");
    ASSERT_TRUE(token.ok()) << token.error().text();
    EXPECT_EQ(vc->SleepSeconds(), (std::vector<int64_t>{c.first_wait}));
  }
}

TEST_F(PairingTest, TransientPollFailuresAreRetriedAndFinalOnesEndThePairing) {
  struct Case {
    std::string polls;
    std::string want;  // "" for approval
  } cases[] = {
      {R"([{"status":500,"body":{"error":"down"}},{"status":200,"body":"not json"},"approve"])", ""},
      {R"([{"status":200,"body":{"token_type":"Bearer"}}])", "device authorization refused"},
      {R"([{"status":400,"body":{"error":"expired_token"}}])", "expired_token"},
      {R"([{"status":400,"body":{"error":"access_denied","error_description":"no\u001b]0;owned\u0007 way"}}])",
       "no\\x1b]0;owned\\x07 way"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.polls);
    Pairing(R"("interval":1,"polls":)" + c.polls);
    auto token = Make(std::make_shared<VirtualEnv>()).Authenticate(base::Context::Background(), "");
    if (c.want.empty()) {
      ASSERT_TRUE(token.ok()) << token.error().text();
    } else {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error().text(), c.want);
    }
  }
}

TEST_F(PairingTest, ARefusedOrUnansweredStartFailsWithItsText) {
  struct Case {
    std::string queued;
    std::string want;
  } cases[] = {
      {R"({"status":403,"body":{"error":"blocked","error_description":"device \u001b[2Jbanned"}})",
       "device \\x1b[2Jbanned"},
      {R"({"status":500,"body":{"error":"oops"}})", "HTTP 500 starting device flow"},
      {R"({"status":502,"body":"bad gateway"})", "HTTP 502 starting device flow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    // The case's status and body become a queue command for the device-start endpoint once the cmd
    // and endpoint fields are added.
    Value cmd = base::json::Parse(c.queued).value();
    cmd.Set("cmd", "queue");
    cmd.Set("endpoint", "device-start");
    gw_.Command(base::json::Encode(cmd));
    auto token = Make(std::make_shared<VirtualEnv>()).Authenticate(base::Context::Background(), "");
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().text(), c.want);
  }
  // With the connection dropped there is no HTTP status. The error keeps the "request device code:
  // " prefix before the transport's own text, which varies, so only the prefix is checked.
  gw_.Command(R"({"cmd":"queue","endpoint":"device-start","drop":true})");
  auto dropped = Make(std::make_shared<VirtualEnv>()).Authenticate(base::Context::Background(), "");
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().text().rfind("request device code: ", 0), 0u) << dropped.error().text();
}

TEST_F(PairingTest, GatewayTextsReachTheTerminalWithoutControlCharacters) {
  Pairing(
      R"("polls":["deny"],"user_code":"AB\u001b[31mCD","verification_uri_complete":"https://x.example/\u001b]8;;evil\u0007")");
  auto token = Make(std::make_shared<VirtualEnv>()).Authenticate(base::Context::Background(), "");
  ASSERT_FALSE(token.ok());
  const std::string printed = out_.str();
  // No raw ESC or BEL byte may reach the terminal; both the user code and the link are printed
  // with them escaped.
  EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
  EXPECT_EQ(printed.find('\x07'), std::string::npos) << printed;
  EXPECT_NE(printed.find("     AB\\x1b[31mCD\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("     https://x.example/\\x1b]8;;evil\\x07\n"), std::string::npos) << printed;
}

TEST_F(PairingTest, AnEndedContextEndsThePolling) {
  // The gateway's answers stand in the Env, so that no real exchange runs
  // under the deadline: the start answered, every poll pending, the code
  // valid far beyond the deadline. The deadline's 10 s pass at ten times
  // real time (1 s: room for the first poll also under the sanitizers
  // beside others), but for the second before the first poll, which skips
  // ahead to 100 ms before it, and the rest up to 100 ms before its end;
  // its end and the 10 s allowed beyond it pass at ten times again.
  env::FakeEnv fast(env::FakeEnv::Options{.speed = 10});
  // Both values are atomics because the hook runs on the pairing's thread while the test thread
  // reads them.
  std::atomic<int> polls{0};
  std::atomic<bool> answered{false};
  base::Clock::time_point answered_at;  // written before `answered`
  fast.SetExchangeHook([&](const base::Context&, const http::HTTPClient&,
                           const http::HTTPRequest& req) -> std::optional<base::Result<http::Response>> {
    http::Response resp;
    resp.status = 200;
    // Only the start request is told apart. Every other request counts as a poll and gets a 400
    // authorization_pending, so the loop can end only through the context.
    if (req.url.RequestURI() == "/device/start") {
      answered_at = fast.Now();
      answered = true;
      resp.body = R"({"device_code":"dc","user_code":"UC","verification_uri":"https://x.example/",)"
                  R"("expires_in":3600,"interval":1})";
    } else {
      ++polls;
      resp.status = 400;
      resp.body = R"({"error":"authorization_pending"})";
    }
    return base::Result<http::Response>(std::move(resp));
  });
  const auto start = fast.Now();
  base::ScopedContext ctx = fast.WithTimeout(base::Context::Background(), 10s);
  Authenticator auth(gw_.origin(), NewPairingHTTPClient(nullptr, true, fast), false, nullptr, &out_, &fast);
  // The result starts as an error, so a thread that never assigned it cannot pass the checks.
  base::Result<protocol::DeviceTokenResponse> token = base::Error::New("not run");
  base::Clock::duration took{};  // on the pairing's thread, as it returns
  std::thread pairing([&] {
    token = auth.Authenticate(ctx, "");
    took = fast.Now() - start;
  });
  // The start's answer comes before the 1 s wait for the first poll.
  EXPECT_TRUE(testutil::WaitUntil([&] { return answered.load() || ctx.Done(); }, 10s));
  // answered_at + 900ms is 100 ms before the 1 s wait for the first poll ends, given the start's
  // interval of 1.
  if (answered) fast.SkipAhead(answered_at + 900ms - fast.Now(), 200);
  EXPECT_TRUE(testutil::WaitUntil([&] { return polls.load() >= 1 || ctx.Done(); }, 10s));
  // This skips to 100 ms before the 10 s deadline, once a poll has shown the loop is running.
  fast.SkipAhead(start + 9900ms - fast.Now(), 1000);
  pairing.join();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().text(), "context deadline exceeded");
  // The polling went on until the deadline, and ended there.
  EXPECT_GE(polls.load(), 1);
  // The pairing must have run at least until the deadline and ended before the 10 s allowed beyond
  // it ran out.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);
}

// A fake opener first on PATH that records its arguments and its pid.
class BrowserTest : public PairingTest {
 protected:
  void SetUp() override {
    PairingTest::SetUp();
    // The script writes its pid and appends one line to runs on each run. It writes the argument
    // count and each argument, one per line, to args.tmp, then renames that file to args, so
    // WaitForArgs never reads a half-written file.
    const std::string script =
        "#!/bin/sh\n"
        "echo $$ > \"" +
        dir_.Sub("pid") +
        "\"\n"
        "echo run >> \"" +
        dir_.Sub("runs") +
        "\"\n"
        "printf '%s\\n' \"$#\" \"$@\" > \"" +
        dir_.Sub("args.tmp") +
        "\"\n"
        "mv \"" +
        dir_.Sub("args.tmp") + "\" \"" + dir_.Sub("args") + "\"\n";
    const std::string opener = dir_.Write("bin/xdg-open", script);
    // The opener must be executable to be found on PATH.
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
    const char* old = std::getenv("PATH");
    // The fake bin directory goes in front of the existing PATH; when PATH is unset, /usr/bin:/bin
    // follows instead.
    path_ = std::make_unique<testutil::ScopedEnv>("PATH", dir_.Sub("bin") + ":" + (old ? old : "/usr/bin:/bin"));
  }

  // The recorded argument lines, once the opener has run (bounded wait).
  std::string WaitForArgs(std::chrono::milliseconds bound) {
    // The opener is a real process, so the wait uses the real steady clock, not a fake Env. It
    // returns "" when args has not appeared within the bound.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (dir_.Exists("args")) return dir_.ReadFile("args");
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  // How many times the opener ran.
  size_t Runs() const {
    const std::string runs = dir_.Exists("runs") ? dir_.ReadFile("runs") : "";
    // Each run appends one line, so the number of newlines is the number of runs.
    return static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }

  // Whether the opener's process is gone, not left as a zombie (bounded wait).
  bool OpenerReaped() {
    const std::string pid = std::string(base::TrimSpace(dir_.ReadFile("pid")));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      // A zombie still has a /proc entry, so the entry going away shows that the process was
      // waited on, not just that it exited.
      if (!std::filesystem::exists("/proc/" + pid)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<testutil::ScopedEnv> path_;
};

TEST_F(BrowserTest, PairingOpensTheLinkAsOneArgumentAndReapsTheOpener) {
  // This link has a blank as well as shell characters, so the Authenticator must pairing-succeed
  // without opening it.
  Pairing(R"js("polls":["approve"],"verification_uri_complete":"https://x.example/device?code=A B;$(id)")js");
  auto token = Make(std::make_shared<VirtualEnv>(), /*auto_open=*/true).Authenticate(base::Context::Background(), "");
  ASSERT_TRUE(token.ok()) << token.error().text();
  // A link with a blank is not opened; one without is, verbatim: once the
  // second pairing's opener has run and gone, it is the only one that ran.
  Pairing(R"js("polls":["approve"],"verification_uri_complete":"https://x.example/device?code=A;$(id)&b='c'")js");
  token = Make(std::make_shared<VirtualEnv>(), /*auto_open=*/true).Authenticate(base::Context::Background(), "");
  ASSERT_TRUE(token.ok()) << token.error().text();
  // "1" is the argument count, so the whole link arrives as one argument with $(id) and the quotes
  // left as they are, not run by a shell.
  EXPECT_EQ(WaitForArgs(5s), "1\nhttps://x.example/device?code=A;$(id)&b='c'\n");
  EXPECT_TRUE(OpenerReaped());
  EXPECT_EQ(Runs(), 1u);
}

TEST_F(BrowserTest, OnlyHttpAndHttpsLinksAreOpened) {
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"HTTPS://x.example/a", true},
      {"http://127.0.0.1:8/p", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https:x.example", false},
      {"-https://x.example", false},
      {"https://x.example/\n", false},
      {"", false},
  };
  // The scheme is matched regardless of case and needs a host after "//". A leading dash, a
  // trailing newline, other schemes and the empty string are all refused.
  for (const Case& c : cases) EXPECT_EQ(internal::IsBrowsableURL(c.url), c.opened) << c.url;
  // The refused link runs no opener: once the later one has run and gone,
  // it is the only one that ran.
  tryOpenBrowser("file:///etc/passwd");
  tryOpenBrowser("http://127.0.0.1:8/p");
  EXPECT_EQ(WaitForArgs(5s), "1\nhttp://127.0.0.1:8/p\n");
  EXPECT_TRUE(OpenerReaped());
  EXPECT_EQ(Runs(), 1u);
}

}  // namespace
}  // namespace kelvor::remoteagent::ops
