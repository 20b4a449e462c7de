#include "remoteagent/ops/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/netns.h"
#include "remoteagent/device/persisted_config.h"
#include "testutil/fake_gateway.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::remoteagent::ops {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testutil::FakeGateway;
using testutil::ScopedEnv;
using testutil::TempDir;

// What the archive's headers say of one entry, read byte by byte.
struct RawEntry {
  std::string name;
  uint16_t method = 0, local_method = 0;
  uint16_t dos_time = 0, dos_date = 0, local_time = 0, local_date = 0;
  std::string data;  // uncompressed, through libzip
};

uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16; }

// The entries of the zip file at `path`, in the order of its central
// directory; a test failure when it is no well-formed archive.
std::vector<RawEntry> ReadZip(const std::string& path) {
  const std::string bytes = TempDir::ReadAll(path);
  std::vector<RawEntry> out;
  const size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(eocd, std::string::npos) << "no end of central directory in " << path;
  if (eocd == std::string::npos) return out;
  const uint16_t count = U16(bytes, eocd + 10);
  size_t at = U32(bytes, eocd + 16);
  int zerr = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  EXPECT_NE(za, nullptr) << "libzip error " << zerr;
  for (uint16_t i = 0; i < count && za != nullptr; ++i) {
    EXPECT_EQ(bytes.substr(at, 4), std::string("PK\x01\x02", 4));
    RawEntry e;
    e.method = U16(bytes, at + 10);
    e.dos_time = U16(bytes, at + 12);
    e.dos_date = U16(bytes, at + 14);
    const uint16_t name_len = U16(bytes, at + 28), extra_len = U16(bytes, at + 30), comment_len = U16(bytes, at + 32);
    const uint32_t local = U32(bytes, at + 42);
    e.name = bytes.substr(at + 46, name_len);
    e.local_method = U16(bytes, local + 8);
    e.local_time = U16(bytes, local + 10);
    e.local_date = U16(bytes, local + 12);
    at += 46 + name_len + extra_len + comment_len;

    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(za, i, 0, &st), 0);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      e.data.resize(st.size);
      EXPECT_EQ(zip_fread(f, e.data.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    out.push_back(e);
  }
  if (za != nullptr) zip_discard(za);
  return out;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.ok()) << gw_.error();
    opts_.default_dir = out_.path();
  }
  std::string ConfigPath() const { return dir_.Sub("device.json"); }
  Value Summary(const std::vector<RawEntry>& entries) const {
    EXPECT_FALSE(entries.empty());
    return entries.empty() ? Value() : base::json::Parse(entries[0].data).value();
  }

  TempDir dir_;  // the device directory
  TempDir out_;  // where reports go
  ScopedEnv device_dir_{"KELVOR_DEVICE_CONFIG_DIR", dir_.path()};
  ScopedEnv no_proxy_{"KELVOR_NO_PROXY", "1"};
  FakeGateway& gw_ = FakeGateway::Shared();
  ReportOptions opts_;
};

TEST_F(ReportTest, ArchiveHoldsTheSummaryAndTheRedactedLogTailWithoutAnyToken) {
  device::PersistedConfig config{"dev-r1", device::AuthContext{gw_.origin()},
                                 device::SavedTokens{"TOKA-access-5150", "TOKR-refresh-8080", "me@example.test"}};
  dir_.WriteFile("device.json", device::EncodePersistedConfig(config));
  std::string log;
  for (int i = 1; i <= 250; ++i) log += "line " + std::to_string(i) + "\r\n";
  log += "refresh ok access_token=TOKA-access-5150 refresh_token=TOKR-refresh-8080\n";
  log += "GET /device/info Authorization: Bearer TOKA-access-5150\n";
  log += "bare TOKA-access-5150 and TOKR-refresh-8080 in a message\n";
  log += "proxy https://me:TOKP-proxy-pass@proxy.example.test:8080/ db_password=TOKW-word\n";
  log += "last line without a line feed";
  dir_.Write("logs/agent.log", log);

  auto report = WriteDiagnosticsReport(gw_.origin(), ConfigPath(), "", opts_);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(TempDir::PermissionBits(report->path), 0600u);
  EXPECT_EQ(std::filesystem::path(report->path).parent_path(), out_.path());

  const std::vector<RawEntry> entries = ReadZip(report->path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "diagnostics.json");
  EXPECT_EQ(entries[1].name, "agent-tail.log");
  for (const RawEntry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.local_method, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.dos_time, 0);
    EXPECT_EQ(e.dos_date, 0);
    EXPECT_EQ(e.local_time, 0);
    EXPECT_EQ(e.local_date, 0);
    for (const char* secret : {"TOKA", "TOKR", "TOKP", "TOKW", "me@example.test"}) {
      EXPECT_EQ(e.data.find(secret), std::string::npos) << secret << " in " << e.data.substr(e.data.size() - 400);
    }
  }

  const std::string& tail = entries[1].data;
  EXPECT_EQ(tail.substr(0, 9), "line 56\nl");  // 200 lines: 56..250 and the five above
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 200);
  EXPECT_TRUE(tail.ends_with("last line without a line feed\n"));
  EXPECT_EQ(tail.find('\r'), std::string::npos);
  EXPECT_NE(tail.find("Bearer [REDACTED]"), std::string::npos);

  const Value summary = Summary(entries);
  EXPECT_EQ(entries[0].data, base::json::Encode(report->summary, 2));
  EXPECT_EQ(summary.Find("serverOrigin")->as_string(), gw_.origin());
  EXPECT_EQ(summary.Find("platform")->as_string(), "linux");
  EXPECT_EQ(summary.Find("networkError"), nullptr);
  EXPECT_EQ(
      base::json::Encode(*summary.Find("deviceState")),
      R"({"deviceId":"dev-r1","deviceJsonExists":true,"hasAccessToken":true,"hasRefreshToken":true,"parses":true})");
  EXPECT_TRUE(
      std::regex_match(summary.Find("generatedAt")->as_string(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(gw_.Find(FakeGateway::RequestTo("device-info")).empty());
}

TEST_F(ReportTest, ServerInformationIsTimedAndItsClockRead) {
  gw_.Command(R"({"cmd":"config","date_shift_s":-90})");
  gw_.Command(R"({"cmd":"queue","endpoint":"mcp-info","status":404,"delay_ms":40})");
  auto report = WriteDiagnosticsReport(gw_.origin(), ConfigPath(), "", opts_);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_GE(report->summary.MCPInfoRTTMS, 40);
  EXPECT_LT(report->summary.ClockSkewMS, -89000);
  EXPECT_GT(report->summary.ClockSkewMS, -91000);
  EXPECT_TRUE(report->summary.NetworkError.empty()) << report->summary.NetworkError;
  auto probe = gw_.WaitFor(FakeGateway::RequestTo("mcp-info"), 5s);
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->Find("bearer")->is_null());

  // No device.json and no log: flags only, and no tail entry.
  const std::vector<RawEntry> entries = ReadZip(report->path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(
      base::json::Encode(*Summary(entries).Find("deviceState")),
      R"({"deviceId":null,"deviceJsonExists":false,"hasAccessToken":false,"hasRefreshToken":false,"parses":false})");
}

TEST_F(ReportTest, NetworkFailuresBecomeTheNetworkError) {
  struct Case {
    std::string origin;
    std::string error_prefix;  // "" for no network fields at all
  };
  const Case cases[] = {
      {"http://127.0.0.1:1", "TCP failed: dial tcp 127.0.0.1:1: connect: connection refused"},
      {"https://127.0.0.1:" + std::to_string(gw_.port()), "TLS failed: "},
      {"not a url", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    auto report = WriteDiagnosticsReport(c.origin, ConfigPath(), "", opts_);
    ASSERT_TRUE(report.ok()) << report.error().text();
    const Value summary = Summary(ReadZip(report->path));
    EXPECT_EQ(summary.Find("serverOrigin")->as_string(), c.origin);
    if (c.error_prefix.empty()) {
      for (const char* key : {"dnsLatencyMs", "connectLatencyMs", "mcpInfoRttMs", "clockSkewMs", "networkError"}) {
        EXPECT_EQ(summary.Find(key), nullptr) << key;
      }
    } else {
      ASSERT_NE(summary.Find("networkError"), nullptr);
      EXPECT_TRUE(summary.Find("networkError")->as_string().starts_with(c.error_prefix))
          << summary.Find("networkError")->as_string();
    }
  }
}

// The lookup asks the system's resolver, so it runs where no query can
// leave the machine.
TEST(ReportNetnsTest, FailedLookupIsTheNetworkErrorAndSkipsTheConnection) {
  KELVOR_TEST_IN_OWN_NETNS();
  TempDir dir;
  ReportOptions opts;
  opts.default_dir = dir.path();
  auto report = WriteDiagnosticsReport("https://no-such-host.invalid", dir.Sub("device.json"), "", opts);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_TRUE(report->summary.NetworkError.starts_with("DNS failed: lookup no-such-host.invalid"))
      << report->summary.NetworkError;
  EXPECT_EQ(report->summary.ConnectMS, 0);
  EXPECT_EQ(report->summary.MCPInfoRTTMS, 0);
}

TEST_F(ReportTest, DefaultFileIsCreatedAfreshWithoutFollowingALink) {
  const std::string victim = out_.Write("victim.txt", "keep me");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto t : {now, now + 1}) out_.Symlink(victim, "kelvor-report-" + std::to_string(t) + ".zip");

  auto report = WriteDiagnosticsReport("", ConfigPath(), "", opts_);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_TRUE(std::regex_match(std::filesystem::path(report->path).filename().string(),
                               std::regex(R"(kelvor-report-\d+-1\.zip)")))
      << report->path;
  EXPECT_FALSE(std::filesystem::is_symlink(report->path));
  EXPECT_EQ(TempDir::PermissionBits(report->path), 0600u);
  EXPECT_EQ(out_.ReadFile("victim.txt"), "keep me");
  EXPECT_EQ(ReadZip(report->path).size(), 1u);
}

TEST_F(ReportTest, GivenFileIsReplacedAndMadePrivate) {
  const std::string path = out_.Write("mine.zip", "old content");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto report = WriteDiagnosticsReport("", ConfigPath(), path, opts_);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->path, path);
  EXPECT_EQ(TempDir::PermissionBits(path), 0600u);
  EXPECT_EQ(ReadZip(path).size(), 1u);

  auto failed = WriteDiagnosticsReport("", ConfigPath(), out_.Sub("missing/dir/r.zip"), opts_);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().text().starts_with("create report " + out_.Sub("missing/dir/r.zip") + ": "))
      << failed.error().text();
}

// A path the user names is replaced, never written through: a link there
// (pointed at an important file by mistake) is replaced by the report and
// its target keeps its bytes and mode; another link to a file there keeps
// the old content; a directory there is refused and left alone.
TEST_F(ReportTest, GivenPathIsReplacedNeverWrittenThrough) {
  const std::string target = out_.Write("important.conf", "keep me\n");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const std::string link = out_.Sub("report.zip");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto report = WriteDiagnosticsReport("", ConfigPath(), link, opts_);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadZip(link).size(), 1u);
  EXPECT_EQ(TempDir::PermissionBits(link), 0600u);
  EXPECT_EQ(out_.ReadFile("important.conf"), "keep me\n");
  EXPECT_EQ(TempDir::PermissionBits(target), 0644u);

  const std::string shared = out_.Write("shared.zip", "old bytes");
  const std::string other_name = out_.Sub("other-name.zip");
  ASSERT_EQ(::link(shared.c_str(), other_name.c_str()), 0);
  ASSERT_TRUE(WriteDiagnosticsReport("", ConfigPath(), shared, opts_).ok());
  EXPECT_EQ(out_.ReadFile("other-name.zip"), "old bytes");
  EXPECT_EQ(ReadZip(shared).size(), 1u);

  out_.MakeDir("a-dir.zip");
  auto refused = WriteDiagnosticsReport("", ConfigPath(), out_.Sub("a-dir.zip"), opts_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "create report " + out_.Sub("a-dir.zip") + ": open " + out_.Sub("a-dir.zip") + ": is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(out_.Sub("a-dir.zip")));
  EXPECT_TRUE(std::filesystem::is_empty(out_.Sub("a-dir.zip")));
}

TEST(ReportDeviceStateTest, SessionIsReducedToFlags) {
  TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string want;
  };
  const Case cases[] = {
      {"missing", std::nullopt,
       R"({"deviceId":null,"deviceJsonExists":false,"hasAccessToken":false,"hasRefreshToken":false,"parses":false})"},
      {"corrupt", "{not json",
       R"({"deviceId":null,"deviceJsonExists":true,"hasAccessToken":false,"hasRefreshToken":false,"parses":false})"},
      {"no refresh token", R"({"deviceId":"d7","session":{"access_token":"a"}})",
       R"({"deviceId":"d7","deviceJsonExists":true,"hasAccessToken":true,"hasRefreshToken":false,"parses":true})"},
      {"no device id", R"({"deviceId":""})",
       R"({"deviceId":null,"deviceJsonExists":true,"hasAccessToken":false,"hasRefreshToken":false,"parses":true})"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Sub(c.name + ".json");
    if (c.file) dir.WriteFile(c.name + ".json", *c.file);
    EXPECT_EQ(base::json::Encode(inspectRedactedDeviceState(path)), c.want) << c.name;
  }
}

TEST(ReportLogTailTest, LongLineEndsTheReading) {
  TempDir dir;
  const std::string path = dir.Write("agent.log", "one\ntwo\n" + std::string(512 * 1024 + 1, 'x') + "\nthree\n");
  EXPECT_EQ(readRedactedLogTail(path, 200), "one\ntwo\n");
  EXPECT_EQ(readRedactedLogTail(dir.Sub("none.log"), 200), "");
  dir.WriteFile("empty.log", "");
  EXPECT_EQ(readRedactedLogTail(dir.Sub("empty.log"), 200), "");
}

}  // namespace
}  // namespace kelvor::remoteagent::ops
