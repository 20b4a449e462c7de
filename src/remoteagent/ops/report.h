// The diagnostics report: one zip file holding diagnostics.json (the build,
// the platform, the gateway origin, the redacted state of the saved session
// and three network measurements: name resolution, connection, server
// information) and, when there is one, agent-tail.log (the last 200 lines of
// the agent log, each through the secret redaction). No token or e-mail
// enters it: the session is reduced to flags.
//
// The archive is built in memory and written through a descriptor of our
// own, so the file has mode 0600 whatever the umask. The default file, in
// the temporary directory, is created exclusively without following a link,
// with "-1", "-2", ... before ".zip" when the name is taken. A path the
// caller names gets the archive through an exclusive temporary file beside
// it and a rename: a link there is replaced, never followed, an existing
// file is replaced, not rewritten (its mode stays), a directory is refused. Entries are
// DEFLATE-compressed and carry no modification time (DOS date and time 0).
//
// Runs on the caller's thread; the measurements run one after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "remoteagent/ops/status_snapshot.h"

namespace kelvor::remoteagent::ops {

// The saved session reduced to flags. Written with its keys sorted.
struct DiagnosticsDeviceState {
  std::optional<std::string> device_id;  // null when unknown
  bool device_json_exists = false;
  bool has_access_token = false;
  bool has_refresh_token = false;
  bool parses = false;

  template <class V>
  void JsonFields(V& v) {
    v.Field("deviceId", device_id);
    v.Field("deviceJsonExists", device_json_exists);
    v.Field("hasAccessToken", has_access_token);
    v.Field("hasRefreshToken", has_refresh_token);
    v.Field("parses", parses);
  }
};

// diagnostics.json.
struct DiagnosticsSummary {
  static constexpr std::string_view kJsonTypeName = "remoteagent.DiagnosticsSummary";

  std::string GeneratedAt;  // UTC RFC 3339, whole seconds
  std::string AppVersion;   // version with commit
  std::string CompilerVersion;
  std::string Platform;  // "linux"
  std::string Arch;      // "amd64"
  std::string ServerOrigin;
  int64_t DNSLatencyMS = 0;
  int64_t ConnectMS = 0;  // TCP, with the TLS handshake for https
  int64_t MCPInfoRTTMS = 0;
  int64_t ClockSkewMS = 0;
  DiagnosticsDeviceState DeviceState;
  std::string NetworkError;  // "DNS failed: ...", "TLS failed: ...", "TCP failed: ..."

  template <class V>
  void JsonFields(V& v) {
    namespace json = base::json;
    v.Field("generatedAt", GeneratedAt);
    v.Field("appVersion", AppVersion);
    v.Field("compilerVersion", CompilerVersion);
    v.Field("platform", Platform);
    v.Field("arch", Arch);
    v.Field("serverOrigin", ServerOrigin);
    v.Field("dnsLatencyMs", DNSLatencyMS, json::kOmitEmpty);
    v.Field("connectLatencyMs", ConnectMS, json::kOmitEmpty);
    v.Field("mcpInfoRttMs", MCPInfoRTTMS, json::kOmitEmpty);
    v.Field("clockSkewMs", ClockSkewMS, json::kOmitEmpty);
    v.Field("deviceState", DeviceState);
    v.Field("networkError", NetworkError, json::kOmitEmpty);
  }
};

struct DiagnosticsReport {
  std::string path;  // the zip file written
  DiagnosticsSummary summary;
};

struct ReportOptions {
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds request_timeout{5000};
  // The server probe's transport and the clock of its time-out; null:
  // env::Default().
  env::Env* env = nullptr;
  // The folder of the default report file; "" for the temporary directory.
  std::string default_dir;
};

// Writes the report for `gateway_url` (as ValidateServerOrigin normalises
// it, else as given) and the session file `config_path`
// (empty: the default device.json) to `zip_path`, or, when that is empty, to
// "kelvor-report-<unix seconds>.zip" in the temporary directory. A given
// path is replaced as the header says (mode 0600). Only file errors fail
// it: "create report <path>: ..." (a directory there: "open <path>: is a
// directory"; a failed write of a given path too), "write report <path>:
// ...", or the archive's "build report archive: ..."; a failure leaves
// nothing behind and the path as it was.
// Network failures become fields of the summary.
base::Result<DiagnosticsReport> WriteDiagnosticsReport(std::string_view gateway_url, std::string_view config_path,
                                                       std::string_view zip_path, const ReportOptions& opts);

// The last `n` lines of the log at `path`, each through RedactInlineSecrets,
// joined with line feeds plus a final one; "" when the file cannot be opened
// or holds no line. Reading stops at a line over 512 KiB.
std::string readRedactedLogTail(const std::string& path, size_t n);

// The session file at `path` reduced to flags.
DiagnosticsDeviceState inspectRedactedDeviceState(const std::string& path);

namespace internal {

// One zip entry.
struct ZipEntry {
  std::string name;
  std::string data;
};
// The bytes of a zip archive of `entries`, in order, DEFLATE-compressed,
// with DOS date and time 0; "build report archive: ..." on failure.
base::Result<std::string> BuildZip(const std::vector<ZipEntry>& entries);

}  // namespace internal

}  // namespace kelvor::remoteagent::ops
