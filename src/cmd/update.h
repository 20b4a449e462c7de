// Self-update: the executable replaced by the release the gateway publishes.
// The release manifest (/dl/index.json, or a checksum list) names the
// artifact of this platform ("kelvor-linux-amd64") with its SHA-256; the
// artifact is downloaded (gzip undone by its magic bytes or its header),
// checked for size and hash in a temporary file beside the executable,
// flushed to disk and renamed over the executable in one step (a running
// program may be renamed over on Linux, so no backup is made). A running
// OS service or background daemon is then restarted on the new file.
//
// Downloaded code runs only after its hash matched, and the hash itself is
// trusted only when it came over HTTPS or from a local host: the manifest's
// and the checksum list's requests and redirects are held to that, while the
// download may use plain HTTP. Every request and redirect speaks http or
// https only, at most four redirects are followed, and none from https to
// anything else.
//
// Used on the command's one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/command.h"
#include "http/client.h"
#include "http/url.h"

namespace kelvor::cmd {

// Bounds of a release.
inline constexpr int64_t kMaxManifestBytes = 1 << 20;
inline constexpr int64_t kMaxChecksumListBytes = 256 << 10;
inline constexpr int64_t kMinArtifactBytes = 1024;
inline constexpr int64_t kMaxArtifactBytes = 128 << 20;
inline constexpr std::chrono::seconds kManifestTimeout{20};
inline constexpr std::chrono::seconds kDownloadTimeout{300};
inline constexpr std::chrono::seconds kUpdateCommandTimeout{300};
// The temporary download beside the executable: this, then a number.
inline constexpr std::string_view kUpdateTempPrefix = ".kelvor-update-";

// One published artifact of the manifest.
struct downloadBinaryEntry {
  static constexpr std::string_view kJsonTypeName = "main.downloadBinaryEntry";

  std::string name;
  std::string url;
  std::string gzip_url;  // preferred when present
  std::string sha256;    // of the executable itself, any letter case
  int64_t size_bytes = 0;
  int64_t gzip_size_bytes = 0;

  template <class V>
  void JsonFields(V& v) {
    v.Field("name", name);
    v.Field("url", url);
    v.Field("gzip_url", gzip_url, base::json::kOmitEmpty);
    v.Field("sha256", sha256);
    v.Field("size_bytes", size_bytes);
    v.Field("gzip_size_bytes", gzip_size_bytes, base::json::kOmitEmpty);
  }
};

// The release manifest at /dl/index.json.
struct downloadIndexResponse {
  static constexpr std::string_view kJsonTypeName = "main.downloadIndexResponse";

  std::string version;
  std::string full_version;
  std::string commit;
  std::string build_time;
  std::string checksums;  // URL of a checksum list
  std::vector<downloadBinaryEntry> binaries;

  template <class V>
  void JsonFields(V& v) {
    v.Field("version", version);
    v.Field("full_version", full_version, base::json::kOmitEmpty);
    v.Field("commit", commit, base::json::kOmitEmpty);
    v.Field("build_time", build_time, base::json::kOmitEmpty);
    v.Field("checksums", checksums, base::json::kOmitEmpty);
    v.Field("binaries", binaries);
  }
};

struct selfUpdateResult {
  bool Updated = false;
  bool UpToDate = false;
  std::string LocalVersion;
  std::string RemoteVersion;
  std::string BinarySHA256;
  int64_t BytesWritten = 0;
};

// What one self-update works with.
struct SelfUpdateOptions {
  std::string gateway_url;
  bool check_only = false;
  bool force = false;
  bool no_proxy = false;
  std::string exe;              // the executable to replace
  std::string os;               // empty: this build's
  std::string arch;             // empty: this build's
  std::ostream* out = nullptr;  // null discards
  std::ostream* err = nullptr;  // null discards
  // Whether the download's progress is drawn on `err` (a terminal).
  bool progress = false;
  // The running build's version and commit; an empty version means this
  // build's version and commit.
  std::string local_version;
  std::string local_commit;
};

// `update [--check] [--force] [--server url] [--no-proxy] [--no-restart]`
// (also `upgrade`, `self-update`): 0 when up to date, updated or checked; 1
// when the update failed ("Update failed: %v", or "Permission denied
// updating %s."); 2 for a flag error.
int RunUpdateCmd(const Invocation& inv);

// Checks the manifest and, when an update is due (or forced), downloads,
// verifies and installs it. Every failure leaves the executable untouched and
// no temporary file behind.
base::Result<selfUpdateResult> performSelfUpdate(const base::Context& ctx, const SelfUpdateOptions& opts);

// The manifest of the gateway at `origin`, with hashes from its checksum
// list for the artifact when the manifest gives none. Fails with "reach
// gateway %s: %w", "parse /dl/index.json: %w", or the refusal of a checksum
// list that does not come over HTTPS or from a local host.
base::Result<downloadIndexResponse> fetchDownloadManifest(const base::Context& ctx, const http::HTTPClient& client,
                                                          const std::string& origin, const std::string& artifact);

// The gateway client of the update: no clock tracker, the proxy switch, and
// the update's redirect rule (CheckUpdateRedirect); `hashes` holds every
// request it follows to the sources a hash may come from.
http::HTTPClient newUpdateHTTPClient(std::chrono::milliseconds timeout, bool no_proxy, bool hashes);

// The update's redirect rule: "stopped after 5 redirects" once five requests
// were made, "refusing insecure redirect from https to %s" when a request of
// the chain used https and the next one does not, and, for `hashes`, a
// refusal of any target that is neither https nor a local host.
base::Error CheckUpdateRedirect(const http::ParsedURL& next, const std::vector<http::ParsedURL>& via, bool hashes);

// Whether a hash read from `url` can be trusted: https, or a local host.
bool IsTrustedHashSource(const http::ParsedURL& url);

// "kelvor-<os>-<arch>", with ".exe" for windows.
std::string ArtifactName(std::string_view os, std::string_view arch);

// Puts the verified file `tmp` in place of `exe`. Elsewhere than Windows:
// `tmp` takes the old file's permission bits plus every execute bit (0755
// when the old file cannot be examined) and its owner (best effort), and is
// renamed over `exe`, the directory flushed. On Windows (`windows`): the
// executable is moved aside to "<exe>.old" first and moved back when the
// rename fails; the backup is removed when it can be.
base::Error replaceExecutableFile(const std::string& exe, const std::string& tmp, bool windows);

// Lowercase hex SHA-256 of the file at `path`.
base::Result<std::string> sha256FileHex(const std::string& path);

// After an update: restarts a running OS service, or stops the recorded
// background daemon and starts it again from `exe` with its saved settings;
// an interactive agent gets a note. Problems are warnings on `err`.
void postUpdateRestartActiveTunnel(const std::string& exe, std::ostream& out, std::ostream& err);

namespace internal {

// The download's progress line on a terminal: "\r  Progress: %3d%% (%.2f /
// %.2f MiB)" each time another 5 % has arrived, and at 100 %.
class ProgressMeter {
 public:
  ProgressMeter(int64_t total, std::ostream& out) : total_(total), out_(out) {}
  void Add(int64_t n);

 private:
  int64_t total_;
  int64_t current_ = 0;
  int64_t last_pct_ = 0;
  std::ostream& out_;
};

}  // namespace internal

}  // namespace kelvor::cmd
