/*
 * Builds the diagnostics report. WriteDiagnosticsReport first fills a summary with build facts and
 * the session file reduced to flags. MeasureNetwork then adds resolution, TCP connect or TLS
 * handshake timings and the server probe. The summary and the log tail, redacted inline and then
 * masked against the saved tokens, go into an in-memory zip from BuildZip, whose header times
 * ZeroDOSTimes clears. The bytes then go either through an atomic write at the named path or into
 * a freshly made default file. Network failures only fill summary fields; archive and file errors
 * are the only failures returned.
 */
#include "remoteagent/ops/report.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <memory>

#include "base/file.h"
#include "base/paths.h"
#include "http/dial.h"
#include "http/hostport.h"
#include "http/ipaddr.h"
#include "http/resolver.h"
#include "http/url.h"
#include "protocol/buildinfo.h"
#include "protocol/redact.h"
#include "protocol/version.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/log_tail.h"
#include "remoteagent/device/origin.h"
#include "remoteagent/device/persisted_config.h"
#include "remoteagent/ops/server_probe.h"

namespace kelvor::remoteagent::ops {

namespace {

using base::Error;
using base::Result;
using Steady = std::chrono::steady_clock;

// At most 200 log lines are included, and ReadLastLines gets 512 KiB as its longest line.
constexpr size_t kReportLogLines = 200;
constexpr size_t kReportMaxLogLine = 512 * 1024;
// Numbered names tried after the default one is taken.
constexpr int kMaxReportSuffix = 1000;
constexpr std::string_view kRedactedToken = "[REDACTED]";

// Measured on the steady clock, so a wall-clock change during a measurement cannot skew it.
int64_t MillisSince(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

std::string CompilerVersion() {
#if defined(__clang__)
  // The literals are joined at compile time into one string.
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

// ERR_get_error takes the earliest queued OpenSSL error, and the rest of the queue is cleared so
// that a later call reports no stale reason. With an empty queue, only `what` is reported.
Error TLSError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(fmt::format("tls: {}", what));
  const char* reason = ERR_reason_error_string(code);
  return Error::New(fmt::format("tls: {}: {}", what, reason ? reason : "unknown error"));
}

// A TLS connection to `address` for `host` with the default trust store and
// host check, made and closed at once; the whole within `timeout`.
Error HandshakeTLS(const std::string& host, const std::string& address, std::chrono::milliseconds timeout) {
  // One deadline covers the dial and the handshake together; the loop below waits only for what is
  // left of it.
  const auto deadline = Steady::now() + timeout;
  base::ScopedContext ctx = base::Context::WithTimeout(base::Context::Background(), timeout);
  const http::Dialer dialer{timeout, std::chrono::seconds(0), nullptr};
  auto conn = dialer.Dial(ctx, "tcp", address);
  // Cancelled as soon as the dial returns, because the handshake is bounded by `deadline` instead.
  ctx.Cancel();
  if (!conn.ok()) return conn.error();

  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!sctx) return TLSError("new context");
  // TLS 1.2 at least, and the peer must present a certificate that verifies against the system
  // trust store.
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(sctx.get()) != 1) return TLSError("load trust store");
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(sctx.get()), SSL_free);
  if (!ssl) return TLSError("new connection");
  // For an IP literal, the certificate is checked against the address and no SNI name is sent. For
  // a name, SNI and the host check both use it.
  if (http::IPAddr::Parse(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  const int fd = conn->fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(ssl.get(), fd);
  for (;;) {
    const int r = SSL_connect(ssl.get());
    // The handshake alone is the measurement; nothing is sent after it.
    if (r == 1) return Error();
    const int why = SSL_get_error(ssl.get(), r);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      // A failed certificate check is reported through its verify result, which is more specific
      // than the error queue's reason.
      const long verify = SSL_get_verify_result(ssl.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Error::New(fmt::format("tls: certificate: {}", X509_verify_cert_error_string(verify)));
      }
      return TLSError("handshake");
    }
    // Waits only for the rest of the deadline in the direction OpenSSL asked for. With a 4000 ms
    // timeout and 3900 ms spent, poll waits at most 100 ms. Its result is not checked, since the
    // next SSL_connect shows the outcome.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return Error::New("tls: handshake: i/o timeout");
    pollfd p{fd, static_cast<short>(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    base::PollRetry(&p, 1, static_cast<int>(left));
  }
}

// The three measurements, each one only after the one before it worked,
// except the server information, which is always asked for.
void MeasureNetwork(const std::string& origin, const ReportOptions& opts, DiagnosticsSummary& s) {
  // An origin that does not parse or has no host gets no measurement at all, not even the probe,
  // so every timing stays 0 and is omitted from the JSON.
  auto url = http::ParsedURL::Parse(origin);
  if (!url.ok() || url->host().empty()) return;
  const std::string& host = url->host();

  const auto dns_start = Steady::now();
  // Only the latency of a successful resolution is recorded; a failure names DNS and skips
  // connecting.
  auto addrs = http::SystemResolve(base::Context::Background(), host);
  if (!addrs.ok()) {
    s.NetworkError = "DNS failed: " + addrs.error().text();
  } else {
    s.DNSLatencyMS = MillisSince(dns_start);
    const bool tls = url->scheme() == "https";
    const uint16_t port = url->port() != 0 ? url->port() : (tls ? 443 : 80);
    const std::string address = http::JoinHostPort(host, std::to_string(port));
    const auto connect_start = Steady::now();
    Error err;
    if (tls) {
      err = HandshakeTLS(host, address, opts.connect_timeout);
    } else {
      base::ScopedContext ctx = base::Context::WithTimeout(base::Context::Background(), opts.connect_timeout);
      const http::Dialer dialer{opts.connect_timeout, std::chrono::seconds(0), nullptr};
      auto conn = dialer.Dial(ctx, "tcp", address);
      ctx.Cancel();
      if (!conn.ok()) err = conn.error();
    }
    if (!err.ok()) {
      s.NetworkError = (tls ? "TLS failed: " : "TCP failed: ") + err.text();
    } else {
      // The timer starts before the dial, so for https ConnectMS includes the TLS handshake.
      s.ConnectMS = MillisSince(connect_start);
    }
  }

  // The server probe runs even when resolution or connecting failed.
  const ServerProbe probe =
      ProbeServerInfo(opts.env != nullptr ? *opts.env : env::Default(), origin, opts.request_timeout);
  // A failed probe leaves both fields 0, which the JSON omits; a probe without a skew value
  // records 0.
  if (probe.error.ok()) {
    s.MCPInfoRTTMS = probe.rtt_ms;
    s.ClockSkewMS = probe.skew_ms.value_or(0);
  }
}

// The default report file, created for writing with mode 0600: a fresh
// name in the default folder, made exclusively (a link there is never
// followed).
struct ReportFile {
  base::UniqueFd fd;
  std::string path;
};

Result<ReportFile> CreateDefaultReportFile(const ReportOptions& opts) {
  ReportFile out;
  const std::string dir = opts.default_dir.empty() ? base::paths::TempDir() : opts.default_dir;
  // Unix seconds, taken once, so every candidate name shares the same stamp S.
  const int64_t stamp = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  // n = 0 tries kelvor-report-S.zip, and then kelvor-report-S-1.zip through -1000 follow, which
  // makes 1001 names in all.
  for (int n = 0; n <= kMaxReportSuffix; ++n) {
    const std::string name =
        n == 0 ? fmt::format("kelvor-report-{}.zip", stamp) : fmt::format("kelvor-report-{}-{}.zip", stamp, n);
    out.path = base::paths::Join({dir, name});
    // O_CREAT with O_EXCL never opens an existing file and O_NOFOLLOW refuses a final link. An
    // existing name moves on to the next number; any other error ends the search.
    auto fd = base::Open(out.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd.ok() && fd.error().Is(base::ErrKind::kExist)) continue;
    if (!fd.ok()) return Error::Wrap("create report " + out.path, fd.error());
    // fchmod sets 0600 whatever the umask. If it fails, the file just created is removed, so
    // nothing stays behind.
    if (::fchmod(fd->get(), 0600) != 0) {
      const Error err = Error::FromErrno("chmod", out.path, errno);
      ::unlink(out.path.c_str());
      return Error::Wrap("create report " + out.path, err);
    }
    out.fd = std::move(*fd);
    return out;
  }
  return Error::New(fmt::format("create report in {}: every name up to -{} is taken", dir, kMaxReportSuffix));
}

// The report at a path the user named: written to an exclusive temporary
// file beside it and renamed into place, so a link at the path is replaced,
// never followed, and a file there is replaced rather than rewritten (its
// mode, and any other link to it, stay as they were). A directory there is
// refused.
Error WriteReportAt(const std::string& path, std::string_view archive) {
  // Lstat does not follow a link, so only a real directory is refused. A link, even one to a
  // directory, is replaced by the rename.
  if (auto st = base::Lstat(path); st.ok() && S_ISDIR(st->st_mode)) {
    return Error::Wrap("create report " + path, Error::FromErrno("open", path, EISDIR));
  }
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  if (Error err = base::WriteFileAtomic(path, archive, opts); !err.ok())
    return Error::Wrap("create report " + path, err);
  return {};
}

Error ZipError(std::string_view what, zip_error_t* err) {
  return Error::New(fmt::format("build report archive: {}: {}", what, zip_error_strerror(err)));
}

Error ZipError(std::string_view what, zip_t* za) { return ZipError(what, zip_get_error(za)); }

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // Little-endian: the bytes 01 02 03 04 at `at` give 0x04030201. The caller must keep at + 4
  // within the string.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}
uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// Sets the DOS modification time and date of every entry, in the central
// directory and in the local headers, to 0. libzip keeps times as Unix
// times and cannot write this "no time" value itself; the CRC covers only
// the data, so the headers may be changed afterwards.
Error ZeroDOSTimes(std::string& zip) {
  const Error bad = Error::New("build report archive: unexpected archive layout");
  constexpr size_t kEOCDSize = 22, kCentralSize = 46, kLocalSize = 30;
  // Only an end record in the last 22 bytes is recognised, so an end record followed by an archive
  // comment counts as an unexpected layout.
  if (zip.size() < kEOCDSize || Le32(zip, zip.size() - kEOCDSize) != 0x06054b50) return bad;
  const size_t eocd = zip.size() - kEOCDSize;
  // In the end record, offset 10 holds the total entry count and offset 16 holds where the central
  // directory starts.
  const uint16_t count = Le16(zip, eocd + 10);
  size_t at = Le32(zip, eocd + 16);
  for (uint16_t i = 0; i < count; ++i) {
    // Each central record must end before the end record, and its local header must begin before
    // it. Offsets read from the bytes can therefore never reach outside the string.
    if (at + kCentralSize > eocd || Le32(zip, at) != 0x02014b50) return bad;
    const size_t local = Le32(zip, at + 42);
    if (local + kLocalSize > at || Le32(zip, local) != 0x04034b50) return bad;
    // The modification time and date sit at offset 12 of a central record and offset 10 of a local
    // header, two bytes each, so four zero bytes clear both.
    zip.replace(at + 12, 4, 4, '\0');
    zip.replace(local + 10, 4, 4, '\0');
    // The next record follows the fixed 46 bytes plus the name, extra and comment lengths. A
    // 16-byte name with no extra or comment advances 62 bytes.
    at += kCentralSize + Le16(zip, at + 28) + Le16(zip, at + 30) + Le16(zip, at + 32);
  }
  return Error();
}

}  // namespace

namespace internal {

Result<std::string> BuildZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  // The guard finalises `err` on every return path.
  std::unique_ptr<zip_error_t, decltype(&zip_error_fini)> err_guard(&err, zip_error_fini);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (buffer == nullptr) return ZipError("create buffer", &err);
  // The buffer outlives the archive, which gives it its bytes when closed.
  zip_source_keep(buffer);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> buffer_guard(buffer, zip_source_free);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
  if (za == nullptr) return ZipError("open", &err);
  auto discard = [](zip_t* z) { zip_discard(z); };
  // On any early return, the guard discards the unfinished archive.
  std::unique_ptr<zip_t, decltype(discard)> za_guard(za, discard);

  for (const ZipEntry& e : entries) {
    // With freep 0, libzip does not free the entry data. The data is read during zip_close, so
    // `entries` must outlive that call.
    zip_source_t* data = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    if (data == nullptr) return ZipError("add " + e.name, za);
    const zip_int64_t idx = zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // zip_file_add did not take the source when it failed, so it is freed here.
      zip_source_free(data);
      return ZipError("add " + e.name, za);
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // A compression flag of 0 asks libzip for its default deflate level.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0) return ZipError("add " + e.name, za);
  }
  // zip_close compresses the entries and writes the archive into `buffer`. On failure, the guard
  // still discards the archive.
  if (zip_close(za) != 0) return ZipError("finish", za);
  // A successful zip_close has already freed the archive, so the guard must not discard it again.
  za_guard.release();

  zip_stat_t st;
  if (zip_source_stat(buffer, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return ZipError("size", zip_source_error(buffer));
  }
  if (zip_source_open(buffer) != 0) return ZipError("read back", zip_source_error(buffer));
  // The whole archive is read in one call; a short read counts as a failure.
  std::string bytes(static_cast<size_t>(st.size), '\0');
  const zip_int64_t got = zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return ZipError("read back", zip_source_error(buffer));
  // The times are cleared after libzip has written the headers. A layout that does not match fails
  // the whole report.
  if (Error err = ZeroDOSTimes(bytes); !err.ok()) return err;
  return bytes;
}

}  // namespace internal

std::string readRedactedLogTail(const std::string& path, size_t n) {
  device::LogTail tail = device::ReadLastLines(path, n, kReportMaxLogLine);
  std::string out;
  for (const std::string& line : tail.lines) {
    out += protocol::RedactInlineSecrets(line);
    out += '\n';
  }
  return out;
}

namespace {

// `text` with every occurrence of the saved session's tokens masked too:
// the inline redaction finds tokens by their context, not bare ones.
std::string MaskSavedTokens(std::string text, const std::string& session_path) {
  // A session file that cannot be read or decoded leaves the text with only the inline redaction.
  auto saved = base::ReadRegularFile(session_path);
  if (!saved.ok()) return text;
  auto config = device::DecodePersistedConfig(*saved);
  if (!config.ok() || !config->session) return text;
  for (const std::string& token : {config->session->access_token, config->session->refresh_token}) {
    if (token.empty()) continue;
    // The search resumes after the inserted marker, so the marker itself is never searched again:
    // the token "abc" turns "abcXabc" into "[REDACTED]X[REDACTED]".
    for (size_t at = 0; (at = text.find(token, at)) != std::string::npos;) {
      text.replace(at, token.size(), kRedactedToken);
      at += kRedactedToken.size();
    }
  }
  return text;
}

}  // namespace

// The flags are set step by step. An unreadable file leaves all of them false, and a file that
// does not decode sets only device_json_exists.
DiagnosticsDeviceState inspectRedactedDeviceState(const std::string& path) {
  DiagnosticsDeviceState state;
  auto text = base::ReadRegularFile(path);
  if (!text.ok()) return state;
  state.device_json_exists = true;
  auto config = device::DecodePersistedConfig(*text);
  if (!config.ok()) return state;
  state.parses = true;
  // An empty device id stays null in the JSON.
  if (!config->device_id.empty()) state.device_id = config->device_id;
  if (config->session) {
    state.has_access_token = !config->session->access_token.empty();
    state.has_refresh_token = !config->session->refresh_token.empty();
  }
  return state;
}

Result<DiagnosticsReport> WriteDiagnosticsReport(std::string_view gateway_url, std::string_view config_path,
                                                 std::string_view zip_path, const ReportOptions& opts) {
  auto checked = device::ValidateServerOrigin(gateway_url);
  // An origin that fails validation is still reported and measured exactly as given.
  const std::string origin = checked.ok() ? *checked : std::string(gateway_url);
  // A session path that cannot be resolved gives "", which skips the device state and the log
  // tail.
  const std::string session_path = device::SessionPathOrDefault(config_path).value_or("");

  DiagnosticsReport report;
  DiagnosticsSummary& s = report.summary;
  // Truncated to whole seconds before formatting.
  s.GeneratedAt = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(base::Now()));
  s.AppVersion = protocol::FullVersion();
  s.CompilerVersion = CompilerVersion();
  s.Platform = protocol::kBuildOS;
  s.Arch = protocol::kBuildArch;
  s.ServerOrigin = origin;
  if (!session_path.empty()) s.DeviceState = inspectRedactedDeviceState(session_path);
  MeasureNetwork(origin, opts, s);

  // diagnostics.json is always the first entry, indented by 2.
  std::vector<internal::ZipEntry> entries{{"diagnostics.json", base::json::Encode(s, 2)}};
  if (!session_path.empty()) {
    // The log is looked for at logs/agent.log in the session file's folder.
    const std::string log = base::paths::Join({base::paths::Dir(session_path), "logs", "agent.log"});
    if (std::string tail = readRedactedLogTail(log, kReportLogLines); !tail.empty()) {
      // The saved tokens are masked after the inline redaction, and only when the tail has lines.
      entries.push_back({"agent-tail.log", MaskSavedTokens(std::move(tail), session_path)});
    }
  }
  // The archive is complete before any file is touched, so a build failure writes nothing.
  auto archive = internal::BuildZip(entries);
  if (!archive.ok()) return archive.error();

  if (!zip_path.empty()) {
    const std::string path(zip_path);
    if (Error err = WriteReportAt(path, *archive); !err.ok()) return err;
    report.path = path;
    return report;
  }
  auto file = CreateDefaultReportFile(opts);
  if (!file.ok()) return file.error();
  // WriteAll returns an errno value. On failure, the partly written default file is removed.
  if (int e = base::WriteAll(file->fd.get(), *archive); e != 0) {
    ::unlink(file->path.c_str());
    return Error::Wrap("write report " + file->path, Error::FromErrno("write", file->path, e));
  }
  // The descriptor is closed before the path is reported.
  file->fd.reset();
  report.path = file->path;
  return report;
}

}  // namespace kelvor::remoteagent::ops
