// Self-update against the fake gateway's release downloads, on stand-in
// executables and on a copy of the built one in a temporary directory.
#include "cmd/update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/procfs.h"
#include "base/sha256.h"
#include "cmd/daemon_spawn.h"
#include "cmd/update_cleanup.h"
#include "fake_daemon.h"
#include "http/netns.h"
#include "protocol/version.h"
#include "remoteagent/ops/daemon.h"
#include "run_kelvor.h"
#include "testutil/fake_gateway.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::FakeGateway;
using testutil::ScopedEnv;
using testutil::TempDir;

// Artifact name expected for this build. A later test checks that ArtifactName("linux", "amd64")
// equals it, and the namespace test builds the remote download path from it.
constexpr char kArtifact[] = "kelvor-linux-amd64";

// An executable of `size` bytes whose content depends on `tag`.
std::string Binary(const std::string& tag, size_t size = 4096) {
  // The shebang and tag line come first, so even tiny outputs differ by tag. The loop pads by
  // repeating the tag, and resize cuts the last repeat, so Binary("small", 1023) is exactly 1023
  // bytes. A size below the header's length truncates the header itself.
  std::string s = "#!/bin/sh\n# " + tag + "\n";
  while (s.size() < size) s += tag;
  s.resize(size);
  return s;
}

// Expected hashes are computed with the same SHA-256 routine, and the success messages show the
// first 12 characters of this string.
std::string Hex(std::string_view data) { return base::Sha256Hex(data); }

// The files of `dir`, by name.
std::vector<std::string> Listing(const std::string& dir) {
  // directory_iterator yields entries in no fixed order, so the names are sorted before being
  // compared. A result equal to {"kelvor"} shows that no temporary or backup file was left beside
  // the executable.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh TempDir, with HOME and the device config directory pointed into it. The
// gateway is one shared server, so tests clear any queued responses themselves and count requests
// only from a Mark.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test talks to the gateway, so a gateway that failed to start stops the test before
    // anything else runs.
    ASSERT_TRUE(gw_.ok()) << gw_.error();
    ResetExe();
  }

  // Mode 0700 is the baseline that lets tests see the new mode: 0700 plus every execute bit gives
  // 0711 after success. A failure must leave it at 0700.
  void ResetExe(const std::string& content = Binary("old")) {
    dir_.Write("bin/kelvor", content);
    ::chmod(exe_.c_str(), 0700);
  }
  // Publishes `artifact` with the release members in `extra` (JSON members
  // without braces, may be empty).
  base::json::Value Release(const std::string& artifact, const std::string& extra = "") {
    // Extra members go after a comma inside the same object. For example, Release(a,
    // R"("gzip":true)") sends {"cmd":"release","artifact_b64":"…","gzip":true}. The gateway's
    // reply is returned.
    return gw_.Command(R"({"cmd":"release","artifact_b64":")" + base::Base64StdEncode(artifact) + "\"" +
                       (extra.empty() ? "" : "," + extra) + "}");
  }
  // The local version 1.0.0 and commit aaaaaaa are why results report LocalVersion
  // "1.0.0+aaaaaaa". Both output streams point at the fixture so tests can read what the update
  // printed.
  SelfUpdateOptions Options() {
    SelfUpdateOptions o;
    o.gateway_url = gw_.origin();
    o.no_proxy = true;
    o.exe = exe_;
    o.out = &out_;
    o.err = &err_;
    o.local_version = "1.0.0";
    o.local_commit = "aaaaaaa";
    return o;
  }
  base::Result<selfUpdateResult> Update(const SelfUpdateOptions& o) {
    // Each call's output is checked on its own, so both streams are emptied before the update
    // runs.
    out_.str("");
    err_.str("");
    return performSelfUpdate(base::Context(), o);
  }
  base::Result<selfUpdateResult> Update() { return Update(Options()); }
  // After a successful update this is the new artifact; after a failure it must still be
  // Binary("old").
  std::string Downloaded() const { return TempDir::ReadAll(exe_); }
  // The dl-artifact requests since `since`.
  size_t ArtifactRequests(size_t since) { return gw_.Find(FakeGateway::RequestTo("dl-artifact"), since).size(); }

  // dir_ comes first because exe_, home_ and device_dir_ are built from it, and members initialize
  // in declaration order.
  TempDir dir_;
  FakeGateway& gw_ = FakeGateway::Shared();
  const std::string exe_ = dir_.Sub("bin/kelvor");
  std::ostringstream out_, err_;
  ScopedEnv home_{"HOME", dir_.Sub("home")};
  ScopedEnv device_dir_{"KELVOR_DEVICE_CONFIG_DIR", dir_.Sub("device")};
  // With nullopt this variable is left unset, so proxy behaviour in these tests comes from
  // o.no_proxy alone.
  ScopedEnv no_proxy_{"KELVOR_NO_PROXY", std::nullopt};
};

// The gateway serves the same artifact three ways: plain, gzip recognised only by its leading
// bytes, and gzip announced by Content-Encoding. The size note gains "compressed" for both gzip
// forms.
TEST_F(UpdateTest, InstallsTheArtifactPlainOrGzipped) {
  struct Case {
    std::string name, release, size_note;
  };
  const Case cases[] = {
      {"plain", "", " (0.0 MiB)"},
      {"gzip, told by its magic bytes only", R"("gzip":true)", " (0.0 MiB compressed)"},
      {"gzip with Content-Encoding", R"("gzip":true,"gzip_content_encoding":true)", " (0.0 MiB compressed)"},
  };
  const std::string artifact = Binary("new-release");
  for (const Case& c : cases) {
    ResetExe();
    Release(artifact, c.release);
    // Only this case's requests are searched: the mark taken here is passed to WaitFor below.
    const size_t since = gw_.Mark();
    SelfUpdateOptions o = Options();
    o.progress = true;  // as on a terminal
    auto r = Update(o);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_TRUE(r->Updated) << c.name;
    // Progress goes to err_ and starts with a carriage return. The last line reaches 100% and ends
    // with a newline. A 4096-byte artifact shows as 0.00 MiB.
    EXPECT_TRUE(err_.str().starts_with("\r  Progress:") && err_.str().ends_with("100% (0.00 / 0.00 MiB)\n"))
        << c.name << ": " << err_.str();
    EXPECT_FALSE(r->UpToDate);
    EXPECT_EQ(r->LocalVersion, "1.0.0+aaaaaaa");
    // This release names no version, and the result reports 9.9.9.
    EXPECT_EQ(r->RemoteVersion, "9.9.9");
    EXPECT_EQ(r->BinarySHA256, Hex(artifact));
    EXPECT_EQ(r->BytesWritten, static_cast<int64_t>(artifact.size()));
    EXPECT_EQ(Downloaded(), artifact) << c.name;
    // 0700 plus the three execute bits is 0711.
    EXPECT_EQ(TempDir::PermissionBits(exe_), 0711u) << "the old bits plus every execute bit";
    // The hash in the message is cut to 12 hex characters and followed by an ellipsis.
    EXPECT_EQ(out_.str(), "Downloading kelvor-linux-amd64 v9.9.9" + c.size_note + "...\nUpdated kelvor to v9.9.9 (" +
                              exe_ + ", SHA256 " + Hex(artifact).substr(0, 12) + "\u2026).\n");
    EXPECT_EQ(Listing(dir_.Sub("bin")), std::vector<std::string>{"kelvor"}) << "no temporary file left";
    auto req = gw_.WaitFor(FakeGateway::RequestTo("dl-artifact"), 5s, since);
    ASSERT_TRUE(req.has_value());
    // Every case, including the plain one, is expected to ask for gzip.
    EXPECT_EQ(FakeGateway::Str(*req->Find("headers"), "accept-encoding"), "gzip") << c.name;
  }
}

// Every failure must keep the old bytes and mode 0700 and leave no temporary file. clear_queue
// after each case stops a queued response from reaching the next one.
TEST_F(UpdateTest, FailuresLeaveTheExecutableAndNoTemporaryFile) {
  const std::string artifact = Binary("new-release");
  // A 64-character checksum that does not match the artifact's hash.
  const std::string zeros(64, '0');
  struct Case {
    std::string name, artifact, release, queue, want;
  };
  // In the gzipped mismatch the "got" hash is still Hex(artifact), the hash of the decompressed
  // bytes. The queued cases replace the next dl-artifact response with an error status, a plain
  // body labelled gzip, or a truncated gzip body.
  const Case cases[] = {
      {"hash mismatch", artifact, R"("sha256":")" + zeros + "\"", "",
       "SHA-256 checksum mismatch for kelvor-linux-amd64 (expected " + zeros + ", got " + Hex(artifact) + ")"},
      {"gzipped, hash mismatch", artifact, R"("gzip":true,"sha256":")" + zeros + "\"", "",
       "SHA-256 checksum mismatch for kelvor-linux-amd64 (expected " + zeros + ", got " + Hex(artifact) + ")"},
      {"1023 bytes", Binary("small", 1023), "", "", "downloaded binary suspiciously small (1023 bytes)"},
      {"HTTP 500", artifact, "", R"({"cmd":"queue","endpoint":"dl-artifact","status":500,"body":"busy"})",
       "download " + gw_.origin() + "/dl/kelvor-linux-amd64 returned HTTP 500"},
      {"gzip header without gzip", artifact, "",
       R"({"cmd":"queue","endpoint":"dl-artifact","body":"plain text, not gzip","headers":{"Content-Encoding":"gzip"}})",
       "open gzip stream: gzip: invalid header (incorrect header check)"},
      {"gzip cut short", artifact, "",
       R"({"cmd":"queue","endpoint":"dl-artifact","body_b64":"H4sIAEv4IWsC/8tIzcnJVyjPL8o="})",
       "write update binary: unexpected EOF"},
  };
  for (const Case& c : cases) {
    ResetExe();
    Release(c.artifact, c.release);
    if (!c.queue.empty()) gw_.Command(c.queue);
    auto r = Update();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(Downloaded(), Binary("old")) << c.name;
    EXPECT_EQ(TempDir::PermissionBits(exe_), 0700u) << c.name;
    EXPECT_EQ(Listing(dir_.Sub("bin")), std::vector<std::string>{"kelvor"}) << c.name;
    gw_.Command(R"({"cmd":"clear_queue"})");
  }
  // The smallest artifact passes.
  Release(Binary("tiny", 1024));
  // Together with the 1023-byte case, this shows the smallest accepted artifact is 1024 bytes.
  auto r = Update();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Downloaded(), Binary("tiny", 1024));
}

TEST_F(UpdateTest, TheSizeLimitIs128MiB) {
  // The limit is checked on both sides: exactly kMaxArtifactBytes must pass and one byte more must
  // fail.
  for (const int64_t size : {kMaxArtifactBytes, kMaxArtifactBytes + 1}) {
    ResetExe();
    // artifact_repeat lets the gateway build the large artifact itself instead of receiving it as
    // base64. Since every byte is 'x', gzip keeps the transfer small.
    gw_.Command(
        R"({"cmd":"release","artifact_repeat":{"text":"x","count":)" + std::to_string(size) + R"(},"gzip":true})", 60s);
    auto r = Update();
    if (size == kMaxArtifactBytes) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      // Reaching the limit exactly is not an error; the whole artifact is written.
      EXPECT_EQ(r->BytesWritten, size);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "downloaded binary exceeds 128 MiB safety limit");
      EXPECT_EQ(Downloaded(), Binary("old"));
    }
    // Whether the update passes or is refused, no partial file stays in bin.
    EXPECT_EQ(Listing(dir_.Sub("bin")), std::vector<std::string>{"kelvor"});
  }
}

TEST_F(UpdateTest, WhetherAnUpdateIsDue) {
  const std::string old_binary = Binary("old");
  struct Case {
    std::string name;
    std::string local_version, local_commit;
    std::string artifact, release;
    bool force, check;
    bool updated;
    std::string out;  // "" when the download's lines are expected
  };
  // The release publishes the current executable's own hash in capitals. Since the bytes match, no
  // update is due even though the default version is higher, which shows the comparison ignores
  // letter case.
  const std::string upper_hash = base::UpperASCII(Hex(old_binary));
  const std::string same_bytes = R"("sha256":")" + upper_hash + "\"";
  // These cases show that an equal version still counts as due when the local commit is empty or
  // "dev", or when the commit matches but the bytes differ. An older release is only installed
  // with force, and a check never installs.
  const Case cases[] = {
      {"same hash in capitals, higher version", "1.0.0", "aaaaaaa", old_binary, same_bytes, false, false, false,
       "kelvor v1.0.0+aaaaaaa is already up to date.\n"},
      {"newer version", "1.0.0", "aaaaaaa", Binary("n"), R"("version":"1.0.1")", false, false, true, ""},
      {"same version, local commit unknown", "1.0.0", "", Binary("n"), R"("version":"1.0.0","commit":"bbbbbbb")", false,
       false, true, ""},
      {"same version, local commit dev", "1.0.0", "dev", Binary("n"), R"("version":"1.0.0")", false, false, true, ""},
      {"same version and commit, other bytes", "1.0.0", "aaaaaaa", Binary("n"),
       R"("version":"1.0.0","commit":"aaaaaaa")", false, false, true, ""},
      {"older release", "1.0.0", "aaaaaaa", Binary("n"), R"("version":"0.9.0")", false, false, false,
       "kelvor v1.0.0+aaaaaaa is already up to date.\n"},
      {"older release, forced", "1.0.0", "aaaaaaa", Binary("n"), R"("version":"0.9.0")", true, false, true, ""},
      {"check, due", "1.0.0", "aaaaaaa", Binary("n"), R"("version":"2.0.0","commit":"ccc")", false, true, false,
       "Current binary:  v1.0.0+aaaaaaa (linux/amd64)\nGateway release: v2.0.0+ccc (" + gw_.origin() +
           ")\nUpdate available! Run 'kelvor update' to install.\n"},
      {"check, not due", "1.0.0", "aaaaaaa", old_binary, R"("version":"2.0.0")", false, true, false,
       "Current binary:  v1.0.0+aaaaaaa (linux/amd64)\nGateway release: v2.0.0 (" + gw_.origin() +
           ")\nAlready up to date.\n"},
      {"full_version when version gives nothing", "1.0.0", "aaaaaaa", Binary("n"),
       R"("version":"","full_version":"nightly-7")", false, true, false,
       "Current binary:  v1.0.0+aaaaaaa (linux/amd64)\nGateway release: vnightly-7 (" + gw_.origin() +
           ")\nAlready up to date.\n"},
  };
  for (const Case& c : cases) {
    ResetExe();
    Release(c.artifact, c.release);
    SelfUpdateOptions o = Options();
    o.local_version = c.local_version;
    o.local_commit = c.local_commit;
    o.force = c.force;
    o.check_only = c.check;
    const size_t since = gw_.Mark();
    auto r = Update(o);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Updated, c.updated) << c.name;
    // UpToDate is expected exactly when nothing was installed and the output does not say an
    // update is available ("vailable" matches "Update available!"). So "check, due" expects
    // UpToDate false even though nothing was updated.
    EXPECT_EQ(r->UpToDate, !c.updated && c.out.find("vailable") == std::string::npos) << c.name;
    if (c.out.empty()) {
      // rfind(prefix, 0) == 0 tests that the output starts with the download line; the rest
      // depends on the artifact's size and hash.
      EXPECT_EQ(out_.str().rfind("Downloading kelvor-linux-amd64 v", 0), 0u) << c.name << ": " << out_.str();
      EXPECT_EQ(Downloaded(), c.artifact) << c.name;
    } else {
      EXPECT_EQ(out_.str(), c.out) << c.name;
      EXPECT_EQ(Downloaded(), old_binary) << c.name;
      // Deciding that nothing is due must not fetch the artifact. Only the manifest is consulted.
      EXPECT_EQ(ArtifactRequests(since), 0u) << c.name << ": nothing downloaded";
    }
  }
}

TEST_F(UpdateTest, ManifestFallbacksAndRefusals) {
  const std::string artifact = Binary("via-checksums");
  // When no manifest is published, the remote version is taken from this server version.
  gw_.Command(R"({"cmd":"config","server_version":"7.7.7"})");

  // No manifest: the checksum list names the artifact (with a '*'), the
  // download comes from /dl/NAME, the version from /api/mcp-info.
  Release(artifact, R"("index":false,"checksums_star":true)");
  // Here the gateway serves no index. The artifact and its hash are found in the checksum list,
  // whose entry marks the name with '*'.
  auto r = Update();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->Updated);
  EXPECT_EQ(r->RemoteVersion, "7.7.7");
  EXPECT_EQ(out_.str().rfind("Downloading kelvor-linux-amd64 v7.7.7...\n", 0), 0u) << out_.str();
  EXPECT_EQ(Downloaded(), artifact);

  // A manifest without the artifact, pointing at its checksum list.
  ResetExe();
  // The manifest omits the artifact and instead points at the checksum list, and the update still
  // installs it.
  Release(artifact, R"("list_artifact":false,"checksums_in_index":true)");
  r = Update();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Downloaded(), artifact);

  const std::string no_artifact = "gateway " + gw_.origin() + " does not publish artifact kelvor-linux-amd64";
  struct Case {
    std::string name, release, queue, want;
  };
  // Three different gaps give the same "does not publish" error. A 63-digit checksum is not a full
  // SHA-256, so its entry counts as missing. A dropped connection leaves want empty, and only a
  // prefix is checked because the transport error's tail can vary.
  const Case cases[] = {
      {"a 63-digit checksum", R"("index":false,"checksums_sha256":")" + std::string(63, 'a') + "\"", "", no_artifact},
      {"nothing at all", R"("index":false,"checksums":false)", "", no_artifact},
      {"another platform only", R"("artifact_name":"kelvor-darwin-arm64","checksums":false)", "", no_artifact},
      {"an entry without hash", R"("sha256":"","checksums":false)", "",
       "gateway " + gw_.origin() + " did not provide SHA-256 checksum for kelvor-linux-amd64"},
      {"a manifest that does not parse", "", R"({"cmd":"queue","endpoint":"dl-index","body":"<html>"})",
       "parse /dl/index.json: invalid character '<' looking for beginning of value"},
      {"a gateway that cannot be reached", "", R"({"cmd":"queue","endpoint":"dl-index","drop":true})", ""},
      {"a file URL to download", R"("url":"file:///etc/passwd")", "",
       "download file:///etc/passwd: unsupported protocol scheme \"file\""},
  };
  for (const Case& c : cases) {
    ResetExe();
    Release(artifact, c.release);
    if (!c.queue.empty()) gw_.Command(c.queue);
    r = Update();
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(
          r.error().text().rfind("reach gateway " + gw_.origin() + ": Get \"" + gw_.origin() + "/dl/index.json\": ", 0),
          0u)
          << c.name << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
    EXPECT_EQ(Downloaded(), Binary("old")) << c.name;
    gw_.Command(R"({"cmd":"clear_queue"})");
  }
  // A plain-HTTP gateway on a non-local host is rejected while the options are checked, before any
  // request.
  EXPECT_EQ(Update([&] {
              SelfUpdateOptions o = Options();
              o.gateway_url = "http://gateway.example";
              return o;
            }())
                .error()
                .text(),
            "invalid gateway URL \"http://gateway.example\": unsafe server URL \"http://gateway.example\": HTTPS "
            "required for non-local hosts");
}

TEST(UpdateRedirectTest, TheRuleOfEachRedirect) {
  // value() means each literal below must parse.
  auto U = [](const std::string& s) { return http::ParsedURL::Parse(s).value(); };
  struct Case {
    std::string name;
    std::vector<std::string> via;
    std::string next;
    bool hashes;
    std::string want;
  };
  // A refusal depends on the whole chain, not only the last hop: an https URL anywhere in via
  // forbids a later http target. Five earlier hops refuse the sixth URL, while four are allowed.
  // With hashes set, plain http is only accepted to local or private addresses.
  const Case cases[] = {
      {"http to http", {"http://a.example/x"}, "http://b.example/y", false, ""},
      {"http to https", {"http://a.example/x"}, "https://b.example/y", false, ""},
      {"https to https", {"https://a.example/x"}, "https://b.example/y", false, ""},
      {"https to http",
       {"https://a.example/x"},
       "http://b.example/y",
       false,
       "refusing insecure redirect from https to http"},
      {"https anywhere before",
       {"http://a.example/", "https://a.example/"},
       "http://a.example/z",
       false,
       "refusing insecure redirect from https to http"},
      {"fifth redirect",
       {"http://a/1", "http://a/2", "http://a/3", "http://a/4", "http://a/5"},
       "http://a/6",
       false,
       "stopped after 5 redirects"},
      {"fourth redirect", {"http://a/1", "http://a/2", "http://a/3", "http://a/4"}, "http://a/5", false, ""},
      {"hashes: to a local http host", {"http://127.0.0.1:9/x"}, "http://localhost:8/y", true, ""},
      {"hashes: to a private http host", {"http://127.0.0.1:9/x"}, "http://10.1.2.3/y", true, ""},
      {"hashes: to https", {"http://127.0.0.1:9/x"}, "https://cdn.example/y", true, ""},
      {"hashes: to a remote http host",
       {"http://127.0.0.1:9/x"},
       "http://cdn.example/y",
       true,
       "refusing redirect to http://cdn.example/y: SHA-256 checksums must come over HTTPS or from a local host"},
  };
  for (const Case& c : cases) {
    std::vector<http::ParsedURL> via;
    for (const std::string& v : c.via) via.push_back(U(v));
    // An empty error text means the redirect is allowed.
    EXPECT_EQ(CheckUpdateRedirect(U(c.next), via, c.hashes).text(), c.want) << c.name;
  }
}

TEST_F(UpdateTest, RedirectsOfTheDownload) {
  const std::string artifact = Binary("redirected");
  // Each queued response redirects the download back to its own path; "times" sets how many
  // responses are queued.
  const std::string to_self =
      R"({"cmd":"queue","endpoint":"dl-artifact","status":302,"headers":{"Location":"/dl/kelvor-linux-amd64"},"times":)";
  Release(artifact);
  // Four redirects, then the real artifact, so the fifth request succeeds.
  gw_.Command(to_self + "4}");
  auto r = Update();
  ASSERT_TRUE(r.ok()) << "four redirects are followed: " << r.error().text();
  EXPECT_EQ(Downloaded(), artifact);

  ResetExe();
  // A fifth redirect goes over the limit shown in the redirect rules above, and the URL in the
  // message is the gateway's own download path.
  gw_.Command(to_self + "5}");
  r = Update();
  ASSERT_FALSE(r.ok());
  const std::string url = gw_.origin() + "/dl/kelvor-linux-amd64";
  EXPECT_EQ(r.error().text(), "download " + url + ": Get \"" + url + "\": stopped after 5 redirects");
  gw_.Command(R"({"cmd":"clear_queue"})");

  // A redirect to a file URL is refused by scheme, and the executable stays as it was.
  gw_.Command(R"({"cmd":"queue","endpoint":"dl-artifact","status":301,"headers":{"Location":"file:///etc/passwd"}})");
  r = Update();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "download " + url + ": Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
  EXPECT_EQ(Downloaded(), Binary("old"));
}

// A manifest or checksum list that would reach us over plain HTTP from a
// host that is not local is refused; the download itself may come from
// there, since its hash is checked. The remote host is a second address of
// the loopback interface in a network namespace of the test's own.
TEST(UpdateNetnsTest, HashesComeOnlyOverHTTPSOrFromALocalHost) {
  // Per the comment above, the test runs in a network namespace of its own, so an extra loopback
  // address can stand for a non-local host.
  KELVOR_TEST_IN_OWN_NETNS();
  constexpr char kRemote[] = "198.51.100.7";
  http::testing::AddLoopbackAddress(kRemote);
  TempDir dir;
  ScopedEnv home("HOME", dir.Sub("home"));
  ScopedEnv device_dir("KELVOR_DEVICE_CONFIG_DIR", dir.Sub("device"));
  // local listens on a local address and remote on kRemote, which counts as a non-local host
  // reached over plain HTTP.
  FakeGateway local;
  FakeGateway::Options remote_opts;
  remote_opts.host = kRemote;
  FakeGateway remote(remote_opts);
  ASSERT_TRUE(local.ok()) << local.error();
  ASSERT_TRUE(remote.ok()) << remote.error();
  const std::string artifact = Binary("remote-build");
  remote.Command(R"({"cmd":"release","artifact_b64":")" + base::Base64StdEncode(artifact) + "\"}");
  const std::string remote_dl = remote.origin() + "/dl/" + kArtifact;

  const std::string exe = dir.Write("bin/kelvor", Binary("old"));
  SelfUpdateOptions o;
  o.no_proxy = true;
  o.exe = exe;
  o.local_version = "1.0.0";
  const std::string refusal = ": SHA-256 checksums must come over HTTPS or from a local host";

  // Naming the remote host as gateway fails at URL validation.
  o.gateway_url = remote.origin();
  EXPECT_EQ(performSelfUpdate(base::Context(), o).error().text(), "invalid gateway URL \"" + remote.origin() +
                                                                      "\": unsafe server URL \"" + remote.origin() +
                                                                      "\": HTTPS required for non-local hosts");

  o.gateway_url = local.origin();
  // The local gateway needs a release of its own before the manifest request is redirected.
  local.Command(R"({"cmd":"release","artifact_b64":"eA=="})");
  // The manifest carries hashes, so being redirected to the remote host over HTTP is refused.
  local.Command(R"({"cmd":"queue","endpoint":"dl-index","status":302,"headers":{"Location":")" + remote.origin() +
                R"(/dl/index.json"}})");
  EXPECT_EQ(performSelfUpdate(base::Context(), o).error().text(),
            "reach gateway " + local.origin() + ": Get \"" + remote.origin() +
                "/dl/index.json\": refusing redirect to " + remote.origin() + "/dl/index.json" + refusal);

  // The local manifest points its checksum list at the remote host, and that list is refused by
  // its URL.
  local.Command(R"({"cmd":"release","artifact_b64":"eA==","list_artifact":false,"checksums_in_index":true,)"
                R"("checksums_url":")" +
                remote.origin() + R"(/dl/SHA256SUMS"})");
  EXPECT_EQ(performSelfUpdate(base::Context(), o).error().text(),
            "refusing checksum list \"" + remote.origin() + "/dl/SHA256SUMS\"" + refusal);
  // Both refusals happened before any connection to remote, whose request log stays empty.
  EXPECT_TRUE(remote.Find(FakeGateway::EventIs("request")).empty()) << "nothing was asked of the remote host";
  EXPECT_EQ(TempDir::ReadAll(exe), Binary("old"));

  // The local manifest names the remote download and its hash.
  local.Command(R"({"cmd":"release","artifact_b64":")" + base::Base64StdEncode(artifact) + R"(","url":")" + remote_dl +
                "\"}");
  auto r = performSelfUpdate(base::Context(), o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->Updated);
  EXPECT_EQ(TempDir::ReadAll(exe), artifact);
  EXPECT_TRUE(remote.WaitFor(FakeGateway::RequestTo("dl-artifact"), 5s).has_value());
}

// ---------------------------------------------------------------- restarting what runs

class UpdateRestartTest : public UpdateTest {
 protected:
  // Every daemon pid the test recorded in started_ is killed, so none outlives the test.
  void TearDown() override {
    for (pid_t pid : started_) testing::KillFakeDaemon(pid);
  }
  // The pid comes from the saved launch state, and 0 is returned when that state cannot be loaded.
  pid_t DaemonPid() {
    auto state = remoteagent::ops::LoadDaemonLaunchState();
    return state.ok() ? static_cast<pid_t>(state->pid) : 0;
  }

  ScopedEnv record_{testing::kFakeDaemonRecordEnv, dir_.Sub("record")};
  ScopedEnv mode_{testing::kFakeDaemonModeEnv, std::nullopt};
  std::vector<pid_t> started_;
};

TEST_F(UpdateRestartTest, TheBackgroundDaemonIsRestartedOnTheNewExecutable) {
  // The executable and both of its releases are the stand-in daemon, named
  // like this test program so that it passes for a live agent.
  const std::string exe = testing::InstallFakeDaemon(dir_, "", 2000);
  dir_.Write("device/device.json", "{}");
  DaemonSettings settings;
  settings.server_url = gw_.origin();
  settings.device_name = "Box";
  std::ostringstream spawn_out, spawn_err;
  // spawnBackgroundDaemonWithExe returns 0 on success; its error output is shown if it fails.
  ASSERT_EQ(spawnBackgroundDaemonWithExe(exe, settings, spawn_out, spawn_err), 0) << spawn_err.str();
  const pid_t first = DaemonPid();
  started_.push_back(first);

  const std::string release = testing::FakeDaemonScript(3000);
  Release(release);
  SelfUpdateOptions o = Options();
  o.exe = exe;
  auto r = Update(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->Updated);
  EXPECT_EQ(TempDir::ReadAll(exe), release);

  ::unlink(dir_.Sub("record").c_str());
  std::ostringstream out, err;
  // The record was removed just before, so the record read below can only have been written by the
  // restarted process.
  postUpdateRestartActiveTunnel(exe, out, err);
  const pid_t second = DaemonPid();
  started_.push_back(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(err.str(), "");
  // A prefix check: the restart is announced with the old PID and the new tunnel with the new one.
  EXPECT_EQ(out.str().rfind("Restarting background Kelvor daemon (PID " + std::to_string(first) + ")...\n" +
                                "Kelvor background tunnel started (PID " + std::to_string(second) + ")\n",
                            0),
            0u)
      << out.str();
  const testing::FakeDaemonRecord rec = testing::ReadFakeDaemonRecord(dir_.Sub("record"));
  EXPECT_EQ(rec.pid, second);
  // The restarted daemon gets the original settings' server and name back, together with --_bg,
  // --no-open and a log file under device/logs.
  const std::vector<std::string> want = {
      "remote", "--_bg", "--no-open", "--server", gw_.origin(), "--log-file", dir_.Sub("device/logs/agent.log"),
      "--name", "Box"};
  EXPECT_EQ(rec.args, want);
  EXPECT_NE(remoteagent::ops::ReadAliveDaemonPID("").pid, first);
}

TEST_F(UpdateRestartTest, AnInteractiveAgentGetsANoteAndKeepsRunning) {
  // No launch state is saved here, only a pid file, so the agent is treated as an interactive
  // session.
  const std::string agent_exe = testing::InstallFakeDaemon(dir_);
  testing::OwnedChild agent({agent_exe});
  ASSERT_TRUE(agent.ok());
  // The agent only passes as live once its process name matches this test program's, so the test
  // waits for that before recording it.
  ASSERT_TRUE(agent.WaitForComm(testing::OwnComm()));
  ASSERT_TRUE(remoteagent::ops::WriteDaemonPID("", agent.pid()).ok());

  std::ostringstream out, err;
  // The interactive agent is given a note and is neither stopped nor restarted.
  postUpdateRestartActiveTunnel(agent_exe, out, err);
  EXPECT_EQ(out.str(), "Note: an interactive 'kelvor remote' session is active (PID " + std::to_string(agent.pid()) +
                           "). Restart it when convenient to run the updated binary.\n");
  EXPECT_TRUE(agent.running());
}

// ---------------------------------------------------------------- the built program

// The real executable, copied into a temporary directory, checks and
// updates itself; a daemon keeps running under --no-restart.
TEST_F(UpdateRestartTest, TheBuiltProgramUpdatesItsCopy) {
  const std::string copy = dir_.Sub("prog/kelvor");
  // The copy is set to mode 0750 so the mode can be checked after the update.
  testing::CopyKelvor(copy);
  ::chmod(copy.c_str(), 0750);
  const std::vector<std::string> env = {"HOME=" + dir_.Sub("home"), "KELVOR_DEVICE_CONFIG_DIR=" + dir_.Sub("device")};
  const std::string version = protocol::FullVersion();

  // The release is the copy itself, so its hash matches and no update is due even though 9.9.9 is
  // higher than the local version.
  gw_.Command(R"({"cmd":"release","artifact_path":")" + copy + R"(","version":"9.9.9"})");
  testing::KelvorRun run = testing::RunKelvor(copy, {"update", "--server", gw_.origin()}, env);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "kelvor v" + version + " is already up to date.\n");
  // update, upgrade and self-update all reach the same command.
  run = testing::RunKelvor(copy, {"upgrade", "--check", "--server", gw_.origin()}, env);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Current binary:  v" + version + " (linux/amd64)\nGateway release: v9.9.9 (" + gw_.origin() +
                         ")\nAlready up to date.\n");

  // A checksum of all 'f' cannot match, so the run fails with exit code 1 and prints "Update
  // failed: " before the error.
  Release(Binary("new"), R"("sha256":")" + std::string(64, 'f') + "\"");
  run = testing::RunKelvor(copy, {"self-update", "--server", gw_.origin()}, env);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Update failed: SHA-256 checksum mismatch for kelvor-linux-amd64 (expected " +
                         std::string(64, 'f') + ", got " + Hex(Binary("new")) + ")\n");
  EXPECT_EQ(Listing(dir_.Sub("prog")), std::vector<std::string>{"kelvor"});

  // A background daemon of this program (a stand-in named kelvor) keeps
  // running under --no-restart.
  const std::string daemon_exe = testing::InstallFakeDaemon(dir_, "kelvor");
  testing::OwnedChild daemon({daemon_exe});
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(daemon.WaitForComm("kelvor"));
  // Both the pid file and the launch state are written, so the daemon looks like a background
  // daemon that a restart would otherwise replace.
  ASSERT_TRUE(remoteagent::ops::WriteDaemonPID("", daemon.pid()).ok());
  remoteagent::ops::DaemonLaunchState state;
  state.pid = daemon.pid();
  ASSERT_TRUE(remoteagent::ops::SaveDaemonLaunchState(&state).ok());

  Release(Binary("new"));
  run = testing::RunKelvor(copy, {"update", "--no-restart", "--server", gw_.origin()}, env);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Downloading kelvor-linux-amd64 v9.9.9 (0.0 MiB)...\nUpdated kelvor to v9.9.9 (" + copy +
                         ", SHA256 " + Hex(Binary("new")).substr(0, 12) + "\u2026).\n");
  EXPECT_EQ(TempDir::ReadAll(copy), Binary("new"));
  // 0750 plus every execute bit is 0751.
  EXPECT_EQ(TempDir::PermissionBits(copy), 0751u);
  EXPECT_TRUE(daemon.running()) << "the daemon keeps running the old program";
}

// ---------------------------------------------------------------- pieces

TEST(UpdatePiecesTest, ProgressLines) {
  std::ostringstream out;
  // For a 20 MiB total, each 1 MiB added moves 5%, so 20 lines are printed; after 3 MiB the line
  // reads " 15% (3.00 / 20.00 MiB)". The final Add(0) prints nothing.
  internal::ProgressMeter meter(20 * 1024 * 1024, out);
  for (int i = 0; i < 20; i++) meter.Add(1024 * 1024);
  meter.Add(0);
  std::string want;
  for (int pct = 5; pct <= 100; pct += 5) {
    want += fmt::format("\r  Progress: {:3d}% ({:.2f} / 20.00 MiB)", pct, pct / 5.0);
  }
  EXPECT_EQ(out.str(), want);
  std::ostringstream over;
  // With a total of 10 bytes, 7 bytes gives 70%. Reaching 14 is capped at 100%, and adding 1 more
  // prints 100% again. Byte counts this small round to 0.00 MiB.
  internal::ProgressMeter small(10, over);
  small.Add(7);
  small.Add(7);
  small.Add(1);
  EXPECT_EQ(over.str(),
            "\r  Progress:  70% (0.00 / 0.00 MiB)\r  Progress: 100% (0.00 / 0.00 MiB)"
            "\r  Progress: 100% (0.00 / 0.00 MiB)");
}

TEST(UpdatePiecesTest, ReplacingTheWindowsWayRestoresOnFailure) {
  TempDir dir;
  const std::string exe = dir.Write("kelvor.exe", "old");
  const std::string tmp = dir.Write(".kelvor-update-1", "new");
  // With the move-aside flag set, the old file goes to kelvor.exe.old and the new one takes its
  // place. The backup is then removed.
  ASSERT_TRUE(replaceExecutableFile(exe, tmp, true).ok());
  EXPECT_EQ(TempDir::ReadAll(exe), "new");
  EXPECT_FALSE(dir.Exists("kelvor.exe.old")) << "the backup of a program no longer running is removed";
  // A missing temporary file makes the replacement fail, and the moved executable is put back.
  EXPECT_FALSE(replaceExecutableFile(exe, dir.Sub("missing"), true).ok());
  EXPECT_EQ(TempDir::ReadAll(exe), "new") << "the moved executable is put back";

  // Elsewhere: one rename, the old bits plus execute bits, no backup.
  const std::string unix_exe = dir.Write("kelvor", "old");
  ::chmod(unix_exe.c_str(), 0640);
  // 0640 plus every execute bit is 0751, and no backup is made.
  const std::string unix_tmp = dir.Write(".kelvor-update-2", "new");
  ASSERT_TRUE(replaceExecutableFile(unix_exe, unix_tmp, false).ok());
  EXPECT_EQ(TempDir::PermissionBits(unix_exe), 0751u);
  EXPECT_FALSE(dir.Exists("kelvor.old"));
  const std::string fresh_tmp = dir.Write(".kelvor-update-3", "first");
  // A target that did not exist receives mode 0755.
  ASSERT_TRUE(replaceExecutableFile(dir.Sub("absent"), fresh_tmp, false).ok());
  EXPECT_EQ(TempDir::PermissionBits(dir.Sub("absent")), 0755u);

  // sha256FileHex hashes the file's contents; a missing file gives an "open" error naming the
  // path.
  EXPECT_EQ(sha256FileHex(unix_exe).value_or(""), Hex("new"));
  EXPECT_EQ(sha256FileHex(dir.Sub("nope")).error().text(), "open " + dir.Sub("nope") + ": no such file or directory");
  // Only the Windows name carries the .exe suffix.
  EXPECT_EQ(ArtifactName("linux", "amd64"), kArtifact);
  EXPECT_EQ(ArtifactName("windows", "amd64"), "kelvor-windows-amd64.exe");
}

TEST(UpdatePiecesTest, StartUpCleanUpRemovesOnlyABackupThisPlatformMakes) {
  TempDir dir;
  const std::string exe = dir.Write("bin/kelvor", "program");
  dir.Write("bin/kelvor.old", "the user's own file");
  dir.Symlink(exe, "link");
  // On this platform nothing is moved aside, so cleanup must leave a kelvor.old alone, since it
  // may be the user's own file.
  EXPECT_FALSE(kUpdateMovesExecutableAside) << "a Linux update makes no backup";
  internal::cleanupOldUpdatedExecutable(exe, kUpdateMovesExecutableAside);
  EXPECT_TRUE(dir.Exists("bin/kelvor.old"));
  // The argument-free form also leaves that file in place.
  cleanupOldUpdatedExecutable();
  EXPECT_TRUE(dir.Exists("bin/kelvor.old"));
  // Where the update moves the program aside, its backup goes, found through
  // the resolved path.
  internal::cleanupOldUpdatedExecutable(dir.Sub("link"), true);
  EXPECT_FALSE(dir.Exists("bin/kelvor.old"));
  EXPECT_TRUE(dir.Exists("bin/kelvor"));
}

}  // namespace
}  // namespace kelvor::cmd
