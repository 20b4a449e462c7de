/*
 * Replaces the running executable in place with the build published by the gateway.
 * performSelfUpdate names the artifact for the OS and architecture and fetches the manifest,
 * falling back to the gateway's version and a checksum list. It then decides whether an update is
 * due, and DownloadAndInstall streams the body through DownloadSink into a temporary file beside
 * the executable, checks its size and SHA-256, and renames it over the executable. The clients
 * built by newUpdateHTTPClient hold hash sources and redirects to HTTPS or a local host.
 * RunUpdateCmd wires up the flags and streams, and after an install postUpdateRestartActiveTunnel
 * moves the OS service or background agent onto the new binary.
 */
#include "cmd/update.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"
#include "cmd/daemon_spawn.h"
#include "cmd/gateway_url.h"
#include "cmd/restart.h"
#include "cmd/service.h"
#include "protocol/buildinfo.h"
#include "protocol/protocol.h"
#include "protocol/version.h"
#include "remoteagent/device/logger.h"
#include "remoteagent/device/origin.h"
#include "remoteagent/ops/daemon.h"

namespace kelvor::cmd {

namespace {

using base::Error;
using base::Result;

// 64 KiB: the read size used when hashing a file and the output buffer size for each inflate call.
constexpr size_t kReadBuffer = 64 << 10;
// Bounds the chain in CheckUpdateRedirect: once five URLs have been requested, the next redirect
// is refused.
constexpr int kMaxRequests = 5;
constexpr double kMiB = 1024.0 * 1024.0;

// A stream that drops what it is given, for absent writers.
std::ostream& Discard() {
  // A stream with no buffer sets badbit, so every write to it is dropped without error; both
  // absent writers share this one stream.
  static std::ostream null(nullptr);
  return null;
}

std::string Hex(std::string_view digest) { return base::HexEncode(digest); }

// The body of a GET to `url` within `cap` bytes: the response, or the
// client's error.
Result<http::Response> Get(const base::Context& ctx, const http::HTTPClient& client, const std::string& url,
                           size_t cap) {
  auto req = http::NewHTTPRequest("GET", url);
  if (!req.ok()) return req.error();
  // The cap is set per request, so the manifest, the info reply and the checksum list each get
  // their own limit.
  req->max_body_bytes = cap;
  return client.Do(ctx, *req);
}

// Refuses a source of hashes that is neither https nor a local host.
Error CheckHashSource(std::string_view what, const std::string& url) {
  auto parsed = http::ParsedURL::Parse(url);
  // A URL that does not parse, one with a non-HTTP scheme, and plain http to a host that is not
  // local are all refused.
  if (parsed.ok() && parsed->is_http() && IsTrustedHashSource(*parsed)) return {};
  return Error::New(fmt::format("refusing {} {}: SHA-256 checksums must come over HTTPS or from a local host", what,
                                base::Quote(url)));
}

// The checksum list's lines that name `artifact` fill its hash in, the last
// one winning; an entry is added when the manifest has none of that name.
void ApplyChecksumList(std::string_view text, const std::string& origin, const std::string& artifact,
                       downloadIndexResponse* manifest) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = base::TrimSpace(text.substr(0, nl));
    // Moves past the line and its newline; a last line with no newline takes the rest of the text
    // and ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 2) continue;
    std::string_view name = fields[1];
    // Lines follow the sha256sum form "<hash> <name>", where a leading '*' on the name marks
    // binary mode and is dropped.
    if (!name.empty() && name[0] == '*') name.remove_prefix(1);
    // Only 64-character hashes for exactly this artifact count; a line for another artifact, or
    // one with a shorter hash, is skipped.
    if (name != artifact || fields[0].size() != 64) continue;
    const std::string hash = base::LowerASCII(fields[0]);
    bool found = false;
    // Every entry with the artifact's name is updated, not only the first, so duplicate entries
    // end up with the same hash.
    for (downloadBinaryEntry& e : manifest->binaries) {
      if (e.name == artifact) {
        e.sha256 = hash;
        found = true;
      }
    }
    // A new entry gets the default URL origin/dl/<artifact>, the same path performSelfUpdate falls
    // back to.
    if (!found) {
      downloadBinaryEntry e;
      e.name = artifact;
      e.url = origin + "/dl/" + artifact;
      e.sha256 = hash;
      manifest->binaries.push_back(std::move(e));
    }
  }
}

// The download, streamed into the temporary file and its digest at once:
// gzip is undone when the header says so or the body starts with its magic
// bytes; at most one byte past the size limit is taken.
class DownloadSink {
 public:
  DownloadSink(int fd, std::ostream& progress_out, bool progress)
      : fd_(fd), progress_out_(progress_out), progress_(progress) {}
  ~DownloadSink() {
    if (inflating_) inflateEnd(&zs_);
  }
  DownloadSink(const DownloadSink&) = delete;
  DownloadSink& operator=(const DownloadSink&) = delete;

  // Records the status and whether Content-Encoding says gzip. A progress meter starts only for a
  // 200 with a positive Content-Length; a missing, zero or non-numeric length (strtoll gives 0)
  // shows no meter.
  void OnHead(const http::ResponseHead& head) {
    status_ = head.status;
    const std::string* encoding = head.Header("Content-Encoding");
    header_gzip_ = encoding != nullptr && base::LowerASCII(base::TrimSpace(*encoding)) == "gzip";
    const std::string* length = head.Header("Content-Length");
    int64_t total = 0;
    if (length != nullptr) total = std::strtoll(length->c_str(), nullptr, 10);
    if (progress_ && head.status == 200 && total > 0) meter_.emplace(total, progress_out_);
  }

  // One piece of the body. A failure stops the download and is kept as
  // failure(), the error the update reports.
  Error Feed(std::string_view raw) {
    if (status_ != 200) return {};  // an error page, never the executable
    if (meter_) meter_->Add(static_cast<int64_t>(raw.size()));
    // The encoding cannot be judged from the magic bytes until two bytes have arrived, so a
    // one-byte first piece is held in pending_; a gzip header skips the wait.
    if (!decided_) {
      pending_.append(raw);
      if (pending_.size() < 2 && !header_gzip_) return {};
      if (Error e = Decide(); !e.ok()) return failure_ = e;
      const std::string first = std::move(pending_);
      // The held bytes go out first, through the same Take path as any later piece.
      return failure_ = Take(first);
    }
    return failure_ = Take(raw);
  }

  // After the body ended: what was held back, and a gzip stream that
  // stopped short.
  Error Finish() {
    if (status_ != 200) return {};
    // A body shorter than two bytes, empty included, is decided here and treated as plain unless
    // the header said gzip.
    if (!decided_) {
      if (Error e = Decide(); !e.ok()) return e;
      const std::string first = std::move(pending_);
      if (Error e = Take(first); !e.ok()) return e;
    }
    // A gzip body must end at a member boundary: if no header has been parsed the body ended
    // before the gzip header, otherwise the last member was cut short.
    if (gzip_ && (!header_done_ || !member_done_)) {
      if (!header_done_) return Error::New("open gzip stream: unexpected EOF");
      return Error::Wrap("write update binary", Error::New("unexpected EOF"));
    }
    return {};
  }

  const Error& failure() const { return failure_; }
  bool exceeded() const { return exceeded_; }
  bool meter_shown() const { return meter_.has_value(); }
  int64_t written() const { return written_; }
  std::string Digest() { return Hex(hash_.Sum()); }

 private:
  Error Decide() {
    decided_ = true;
    // The gzip magic 0x1f 0x8b is checked only when the header did not already say gzip.
    gzip_ = header_gzip_ || (pending_.size() >= 2 && static_cast<unsigned char>(pending_[0]) == 0x1f &&
                             static_cast<unsigned char>(pending_[1]) == 0x8b);
    if (!gzip_) return {};
    // 16 + MAX_WBITS tells zlib to expect a gzip wrapper with the largest window. inflating_ is
    // set only after this succeeds, so the destructor ends only a stream that was started.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Error::New("open gzip stream: cannot start inflater");
    inflating_ = true;
    return StartMember();
  }

  Error StartMember() {
    // Each member gets a fresh header record, and inflateGetHeader has to be called again after
    // every reset so that header_done_ follows the current member.
    gz_header_ = {};
    header_done_ = false;
    member_done_ = false;
    if (inflateGetHeader(&zs_, &gz_header_) != Z_OK) return Error::New("open gzip stream: cannot start inflater");
    return {};
  }

  Error Take(std::string_view data) { return gzip_ ? Inflate(data) : Write(data); }

  Error Inflate(std::string_view data) {
    std::string out(kReadBuffer, '\0');
    // zlib takes a non-const input pointer but does not write through next_in.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      // After a member ends, any leftover input starts another member; with no input left the call
      // returns and Finish later finds member_done_ set.
      if (member_done_) {
        if (zs_.avail_in == 0) return {};
        // Another gzip member follows, as in a concatenated stream.
        if (inflateReset(&zs_) != Z_OK) return Error::New("open gzip stream: cannot start inflater");
        if (Error e = StartMember(); !e.ok()) return e;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out.data());
      zs_.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      // gz_header_.done becomes 1 once zlib has read the whole member header, and that decides
      // which message a later error gets.
      if (gz_header_.done == 1) header_done_ = true;
      // Z_BUF_ERROR only means no progress was possible, for instance on an empty piece, and is
      // not treated as a failure.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        const std::string why = zs_.msg != nullptr ? zs_.msg : "corrupt data";
        if (!header_done_) return Error::Wrap("open gzip stream", Error::New("gzip: invalid header (" + why + ")"));
        return Error::Wrap("write update binary", Error::New("gzip: " + why));
      }
      // Whatever this call produced is written, even when the same call also ended the member.
      if (Error e = Write(std::string_view(out.data(), out.size() - zs_.avail_out)); !e.ok()) return e;
      if (rc == Z_STREAM_END) {
        member_done_ = true;
        continue;
      }
      // Output that did not fill the buffer means the input is used up.
      if (zs_.avail_out != 0 || rc == Z_BUF_ERROR) return {};
    }
  }

  Error Write(std::string_view data) {
    if (data.empty()) return {};
    // The check runs before writing, so the file never grows past kMaxArtifactBytes; exceeded_
    // lets DownloadAndInstall report the limit instead of the bare "size limit".
    if (written_ + static_cast<int64_t>(data.size()) > kMaxArtifactBytes) {
      exceeded_ = true;
      return Error::New("size limit");
    }
    if (int e = base::WriteAll(fd_, data)) return Error::Wrap("write update binary", Error::Errno("write", e));
    // The digest covers the bytes written after decompression, and those are what get compared
    // with the manifest's hash.
    hash_.Update(data);
    written_ += static_cast<int64_t>(data.size());
    return {};
  }

  int fd_;
  std::ostream& progress_out_;
  bool progress_;
  std::optional<internal::ProgressMeter> meter_;
  long status_ = 0;
  bool header_gzip_ = false;
  bool decided_ = false;
  bool gzip_ = false;
  // Bytes held back until the encoding is decided.
  std::string pending_;
  z_stream zs_{};
  gz_header gz_header_{};
  bool inflating_ = false;
  bool header_done_ = false;
  bool member_done_ = false;
  bool exceeded_ = false;
  Error failure_;
  int64_t written_ = 0;
  base::Sha256Hasher hash_;
};

// The temporary file beside the executable, removed unless it was put in
// place.
class TempDownload {
 public:
  explicit TempDownload(base::TempFile file) : file_(std::move(file)) {}
  // The descriptor is closed before the unlink; after Keep the path names the installed executable
  // and must stay.
  ~TempDownload() {
    file_.fd.reset();
    if (!kept_) ::unlink(file_.path.c_str());
  }
  int fd() const { return file_.fd.get(); }
  const std::string& path() const { return file_.path; }
  // Flushes and closes the file.
  Error Seal() {
    // fsync runs before close so the contents are on disk before the rename puts this file in
    // place of the executable.
    if (::fsync(file_.fd.get()) != 0) return Error::FromErrno("sync", file_.path, errno);
    // The descriptor is released before close so the destructor never closes it a second time,
    // whether or not close succeeds.
    const int fd = file_.fd.release();
    if (::close(fd) != 0) return Error::FromErrno("close", file_.path, errno);
    return {};
  }
  void Keep() { kept_ = true; }

 private:
  base::TempFile file_;
  bool kept_ = false;
};

std::string SizeNote(const downloadBinaryEntry& e) {
  // The compressed size is preferred when known; for example, gzip_size_bytes of 5242880 prints "
  // (5.0 MiB compressed)".
  if (e.gzip_size_bytes > 0) return fmt::format(" ({:.1f} MiB compressed)", e.gzip_size_bytes / kMiB);
  if (e.size_bytes > 0) return fmt::format(" ({:.1f} MiB)", e.size_bytes / kMiB);
  return "";
}

// Downloads the entry into a temporary file beside `exe`, verifies it and
// puts it in place; returns the digest and the byte count.
struct Installed {
  std::string digest;
  int64_t bytes = 0;
};
Result<Installed> DownloadAndInstall(const base::Context& ctx, const SelfUpdateOptions& opts, const std::string& url,
                                     const std::string& artifact, const downloadBinaryEntry& entry, std::ostream& err) {
  auto req = http::NewHTTPRequest("GET", url);
  if (!req.ok()) return Error::Wrap(fmt::format("download {}", url), req.error());
  // Our own header: the body arrives as sent, so its magic bytes can be read.
  req->headers = {{"Accept-Encoding", "gzip"}};
  // The raw body may reach twice the artifact limit; the sink applies the limit itself to the
  // bytes it writes.
  req->max_body_bytes = static_cast<size_t>(kMaxArtifactBytes) * 2;

  const std::string dir = base::paths::Dir(opts.exe);
  // The temporary file goes in the executable's own directory, so the final rename stays within
  // one filesystem.
  if (Error e = base::MkdirAll(dir, 0755); !e.ok()) return e;
  auto created = base::CreateTempFile(dir, kUpdateTempPrefix);
  if (!created.ok()) return created.error();
  TempDownload temp(std::move(created).value());

  DownloadSink sink(temp.fd(), err, opts.progress);
  req->on_head = [&](const http::ResponseHead& head) { sink.OnHead(head); };
  req->body_sink = [&](std::string_view piece) { return sink.Feed(piece); };
  auto resp = newUpdateHTTPClient(kDownloadTimeout, opts.no_proxy, false).Do(ctx, *req);
  // Ends the meter's carriage-return line before any later message.
  if (sink.meter_shown()) err << "\n";
  // The checks run in order: the size limit, then the sink's own error, then the client's error,
  // the status and the raw cap, so the most specific message is the one reported.
  if (sink.exceeded()) {
    return Error::New(fmt::format("downloaded binary exceeds {} MiB safety limit", kMaxArtifactBytes >> 20));
  }
  if (!sink.failure().ok()) return sink.failure();  // the client's error wraps it
  if (!resp.ok()) return Error::Wrap(fmt::format("download {}", url), resp.error());
  if (resp->status != 200) return Error::New(fmt::format("download {} returned HTTP {}", url, resp->status));
  if (resp->body_capped) {
    return Error::New(fmt::format("downloaded binary exceeds {} MiB safety limit", kMaxArtifactBytes >> 20));
  }
  // Finish runs only after a complete 200 response; its failure can also come from the size limit
  // when the held bytes are flushed here.
  if (Error e = sink.Finish(); !e.ok()) {
    if (!sink.exceeded()) return e;
    return Error::New(fmt::format("downloaded binary exceeds {} MiB safety limit", kMaxArtifactBytes >> 20));
  }
  // A body that passed every other check but is smaller than kMinArtifactBytes is refused before
  // the hash is compared.
  if (sink.written() < kMinArtifactBytes) {
    return Error::New(fmt::format("downloaded binary suspiciously small ({} bytes)", sink.written()));
  }
  const std::string digest = sink.Digest();
  // The sink's digest is compared with the manifest hash after lowercasing the manifest hash.
  if (digest != base::LowerASCII(entry.sha256)) {
    return Error::New(
        fmt::format("SHA-256 checksum mismatch for {} (expected {}, got {})", artifact, entry.sha256, digest));
  }
  // The file is sealed only after verification; any earlier return leaves TempDownload to unlink
  // it.
  if (Error e = temp.Seal(); !e.ok()) return e;
  if (Error e = replaceExecutableFile(opts.exe, temp.path(), false); !e.ok()) return e;
  // Keep is called only after the rename, so a failed replace still removes the temporary file.
  temp.Keep();
  return Installed{digest, sink.written()};
}

}  // namespace

// ---------------------------------------------------------------- pieces

std::string ArtifactName(std::string_view os, std::string_view arch) {
  // For example, os "windows" and arch "amd64" give kelvor-windows-amd64.exe; other systems get no
  // suffix.
  std::string name = fmt::format("kelvor-{}-{}", os, arch);
  if (os == "windows") name += ".exe";
  return name;
}

bool IsTrustedHashSource(const http::ParsedURL& url) {
  // Plain http is allowed only when isLocalHost accepts the host.
  return url.scheme() == "https" || (url.scheme() == "http" && remoteagent::device::isLocalHost(url.host()));
}

Error CheckUpdateRedirect(const http::ParsedURL& next, const std::vector<http::ParsedURL>& via, bool hashes) {
  // via holds the URLs already requested.
  if (static_cast<int>(via.size()) >= kMaxRequests) return Error::New("stopped after 5 redirects");
  // Once any earlier hop was https, every later one must be too, so a downgrade anywhere in the
  // chain is refused.
  for (const http::ParsedURL& u : via) {
    if (u.scheme() == "https" && next.scheme() != "https") {
      return Error::New(fmt::format("refusing insecure redirect from https to {}", next.scheme()));
    }
  }
  // Only clients built with hashes=true apply the hash-source rule; the download client passes
  // false, and the artifact is checked by its hash instead.
  if (hashes && !IsTrustedHashSource(next)) {
    return Error::New(fmt::format(
        "refusing redirect to {}: SHA-256 checksums must come over HTTPS or from a local host", next.Redacted()));
  }
  return {};
}

http::HTTPClient newUpdateHTTPClient(std::chrono::milliseconds timeout, bool no_proxy, bool hashes) {
  http::HTTPClientOptions o;
  o.timeout = timeout;
  o.no_proxy = no_proxy;
  o.check_redirect = [hashes](const http::ParsedURL& next, const std::vector<http::ParsedURL>& via) {
    return CheckUpdateRedirect(next, via, hashes);
  };
  return http::HTTPClient(std::move(o));
}

// Reads in kReadBuffer pieces until end of file; a missing or unreadable file returns an error,
// which performSelfUpdate turns into an empty local hash.
Result<std::string> sha256FileHex(const std::string& path) {
  auto file = base::OpenRegularFile(path);
  if (!file.ok()) return file.error();
  base::Sha256Hasher hash;
  std::string buf(kReadBuffer, '\0');
  for (;;) {
    const ssize_t n = base::ReadRetry(file->fd.get(), buf.data(), buf.size());
    if (n < 0) return Error::FromErrno("read", path, errno);
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return Hex(hash.Sum());
}

Error replaceExecutableFile(const std::string& exe, const std::string& tmp, bool windows) {
  // Windows path: an existing executable is renamed to .old, the new file is moved in, and if that
  // move fails the old one is renamed back; the backup is unlinked at the end.
  if (windows) {
    const std::string backup = exe + ".old";
    ::unlink(backup.c_str());
    bool moved = false;
    if (::access(exe.c_str(), F_OK) == 0) {
      if (::rename(exe.c_str(), backup.c_str()) != 0) {
        return Error::Wrap("move active Windows executable aside", Error::FromErrno("rename", exe, errno));
      }
      moved = true;
    }
    if (::rename(tmp.c_str(), exe.c_str()) != 0) {
      const int e = errno;
      if (moved) ::rename(backup.c_str(), exe.c_str());
      return Error::FromErrno("rename", tmp + " " + exe, e);
    }
    ::unlink(backup.c_str());
    return {};
  }
  // Keeps the old permission bits and adds execute for everyone, so 0640 becomes 0751; with no
  // existing file, 0755 is used.
  mode_t mode = 0755;
  if (auto st = base::Stat(exe); st.ok()) {
    mode = (st->st_mode & 0777) | 0111;
    // Best effort: an update run by another user keeps the file its owner's.
    (void)::chown(tmp.c_str(), st->st_uid, st->st_gid);
  }
  if (::chmod(tmp.c_str(), mode) != 0) return Error::FromErrno("chmod", tmp, errno);
  // rename replaces the executable in one step, and SyncDir then persists the directory entry.
  if (::rename(tmp.c_str(), exe.c_str()) != 0) return Error::FromErrno("rename", tmp + " " + exe, errno);
  base::SyncDir(base::paths::Dir(exe));
  return {};
}

Result<downloadIndexResponse> fetchDownloadManifest(const base::Context& ctx, const http::HTTPClient& client,
                                                    const std::string& origin, const std::string& artifact) {
  downloadIndexResponse manifest;
  // The manifest is optional: a non-200 status falls back to the info endpoint, but a transport
  // error ends the fetch.
  auto index = Get(ctx, client, origin + "/dl/index.json", static_cast<size_t>(kMaxManifestBytes));
  if (!index.ok()) return Error::Wrap(fmt::format("reach gateway {}", origin), index.error());
  if (index->status == 200) {
    if (Error e = base::json::Decode(index->body, manifest, downloadIndexResponse::kJsonTypeName); !e.ok()) {
      return Error::Wrap("parse /dl/index.json", e);
    }
  } else {
    // No manifest: the gateway's own version stands in, and only a checksum
    // list can name the artifact.
    auto info = Get(ctx, client, origin + "/api/mcp-info", static_cast<size_t>(kMaxManifestBytes));
    // A failed info request leaves the version and commit empty.
    if (info.ok()) {
      protocol::MCPInfoResponse mcp;
      // A body that does not decode leaves the version empty.
      (void)base::json::Decode(info->body, mcp, protocol::MCPInfoResponse::kJsonTypeName);
      manifest.version = mcp.ServerVersion;
      manifest.commit = mcp.ServerBuildCommit;
    }
  }

  // A manifest that already hashes the artifact is returned as it is; otherwise the checksum list,
  // either named by the manifest or at origin/dl/SHA256SUMS, fills the hash in.
  const bool hashed =
      std::any_of(manifest.binaries.begin(), manifest.binaries.end(),
                  [&](const downloadBinaryEntry& e) { return e.name == artifact && !e.sha256.empty(); });
  if (hashed) return manifest;
  const std::string named = std::string(base::TrimSpace(manifest.checksums));
  const std::string list_url = !named.empty() ? named : origin + "/dl/SHA256SUMS";
  // A list URL that is neither https nor local fails the whole fetch, while a list that cannot be
  // fetched or does not return 200 is ignored and leaves the hash empty for performSelfUpdate to
  // refuse.
  if (Error e = CheckHashSource("checksum list", list_url); !e.ok()) return e;
  auto list = Get(ctx, client, list_url, static_cast<size_t>(kMaxChecksumListBytes));
  if (list.ok() && list->status == 200) ApplyChecksumList(list->body, origin, artifact, &manifest);
  return manifest;
}

namespace internal {

void ProgressMeter::Add(int64_t n) {
  // Non-positive counts are ignored; with no known total the count still grows but nothing prints.
  if (n <= 0) return;
  current_ += n;
  if (total_ <= 0) return;
  const int64_t pct = current_ * 100 / total_;
  const int64_t shown = std::min<int64_t>(pct, 100);
  // Prints at each 5-point step and whenever the count is at or past 100%: after 7% has been
  // shown, 11% stays silent and 12% prints. A body larger than its Content-Length prints 100% on
  // every further piece.
  if (shown >= last_pct_ + 5 || pct >= 100) {
    last_pct_ = shown;
    out_ << fmt::format("\r  Progress: {:3d}% ({:.2f} / {:.2f} MiB)", shown, current_ / kMiB, total_ / kMiB);
    out_.flush();
  }
}

}  // namespace internal

// ---------------------------------------------------------------- the update

Result<selfUpdateResult> performSelfUpdate(const base::Context& ctx, const SelfUpdateOptions& opts) {
  std::ostream& out = opts.out != nullptr ? *opts.out : Discard();
  std::ostream& err = opts.err != nullptr ? *opts.err : Discard();
  const std::string os = opts.os.empty() ? std::string(protocol::kBuildOS) : opts.os;
  const std::string arch = opts.arch.empty() ? std::string(protocol::kBuildArch) : opts.arch;
  const std::string local_version = opts.local_version.empty() ? protocol::kBuildVersion : opts.local_version;
  const std::string local_commit = opts.local_version.empty() ? protocol::kBuildCommit : opts.local_commit;

  if (Error err = RequireGatewayURL(opts.gateway_url); !err.ok()) return err;
  auto origin = remoteagent::device::ValidateServerOrigin(opts.gateway_url);
  if (!origin.ok())
    return Error::Wrap(fmt::format("invalid gateway URL {}", base::Quote(opts.gateway_url)), origin.error());
  const std::string artifact = ArtifactName(os, arch);

  auto manifest =
      fetchDownloadManifest(ctx, newUpdateHTTPClient(kManifestTimeout, opts.no_proxy, true), *origin, artifact);
  if (!manifest.ok()) return manifest.error();
  // The first entry with the artifact's name is the one used.
  auto entry_it = std::find_if(manifest->binaries.begin(), manifest->binaries.end(),
                               [&](const downloadBinaryEntry& e) { return e.name == artifact; });
  if (entry_it == manifest->binaries.end()) {
    return Error::New(fmt::format("gateway {} does not publish artifact {}", *origin, artifact));
  }
  const downloadBinaryEntry entry = *entry_it;
  // An entry without a hash is refused before anything is compared or downloaded.
  if (entry.sha256.empty()) {
    return Error::New(fmt::format("gateway {} did not provide SHA-256 checksum for {}", *origin, artifact));
  }

  selfUpdateResult result;
  result.LocalVersion = protocol::FormatVersionWithCommit(local_version, local_commit);
  result.RemoteVersion = protocol::FormatVersionWithCommit(manifest->version, manifest->commit);
  // Falls back to full_version when the formatted version and commit come out empty.
  if (result.RemoteVersion.empty()) result.RemoteVersion = manifest->full_version;
  // An unreadable executable gives an empty hash, which never counts as a match.
  const std::string local_hash = sha256FileHex(opts.exe).value_or("");
  result.BinarySHA256 = local_hash;

  // Due is decided in order: the same hash as published means not due, a newer remote build means
  // due, and otherwise only an equal semantic version with a known but different hash is due, as
  // with a rebuild under the same version.
  bool due = false;
  if (!local_hash.empty() && local_hash == base::LowerASCII(entry.sha256)) {
    due = false;
  } else if (protocol::IsRemoteBuildNewer(local_version, local_commit, manifest->version, manifest->commit, true)) {
    due = true;
  } else {
    due = !local_hash.empty() && protocol::CompareSemver(local_version, manifest->version) == 0;
  }

  // Check mode reports and returns before any download, even when --force is given.
  if (opts.check_only) {
    out << fmt::format("Current binary:  v{} ({}/{})\n", result.LocalVersion, os, arch)
        << fmt::format("Gateway release: v{} ({})\n", result.RemoteVersion, *origin)
        << (due ? "Update available! Run 'kelvor update' to install.\n" : "Already up to date.\n");
    result.UpToDate = !due;
    return result;
  }
  // --force downloads even when nothing is due.
  if (!due && !opts.force) {
    out << fmt::format("kelvor v{} is already up to date.\n", result.LocalVersion);
    result.UpToDate = true;
    return result;
  }

  // The gzip URL is preferred, then the plain URL, then origin/dl/<artifact>.
  const std::string url = !entry.gzip_url.empty() ? entry.gzip_url
                          : !entry.url.empty()    ? entry.url
                                                  : *origin + "/dl/" + artifact;
  out << fmt::format("Downloading {} v{}{}...\n", artifact, result.RemoteVersion, SizeNote(entry));
  // Flushed so this line appears before the progress meter writes to the error stream.
  out.flush();
  auto installed = DownloadAndInstall(ctx, opts, url, artifact, entry, err);
  if (!installed.ok()) return installed.error();
  // Only the first 12 hex digits of the digest are printed.
  out << fmt::format("Updated kelvor to v{} ({}, SHA256 {}\u2026).\n", result.RemoteVersion, opts.exe,
                     installed->digest.substr(0, 12));
  result.Updated = true;
  result.BinarySHA256 = installed->digest;
  result.BytesWritten = installed->bytes;
  return result;
}

void postUpdateRestartActiveTunnel(const std::string& exe, std::ostream& out, std::ostream& err) {
  // An active service is restarted through the manager and nothing else is touched; the recorded
  // agent is looked at only when there is no active service.
  if (isOSServiceActive()) {
    out << "Restarting Kelvor OS service...\n";
    if (Error e = restartOSService(); !e.ok()) {
      err << fmt::format("Warning: failed to restart OS service automatically ({}); run 'kelvor service restart'.\n",
                         e.text());
    } else {
      out << "Kelvor OS service restarted on new binary.\n";
    }
    return;
  }
  const pid_t pid = RecordedAgentPID();
  if (pid == 0) return;
  // A recorded PID that is not a background daemon is an interactive session, which is left
  // running with a note.
  if (!remoteagent::ops::IsBackgroundDaemonProcess(pid)) {
    out << fmt::format(
        "Note: an interactive 'kelvor remote' session is active (PID {}). Restart it when convenient to run the "
        "updated binary.\n",
        pid);
    return;
  }
  out << fmt::format("Restarting background Kelvor daemon (PID {})...\n", pid);
  TellStopFailure(err, remoteagent::ops::StopDaemon(""));  // the respawn goes ahead either way
  // The respawn runs the given executable path, which now holds the new binary.
  if (int status = respawnSavedDaemonWithBinary(exe, out, err); status != 0) {
    err << fmt::format(
        "Warning: background daemon failed to restart automatically (exit {}). Run 'kelvor remote --daemon'.\n",
        status);
  }
}

int RunUpdateCmd(const Invocation& inv) {
  std::string server;
  bool check = false, force = false, no_proxy = false, no_restart = false;
  FlagSet flags = inv.Flags();
  flags.String(&server, "server", "", "Override gateway URL (defaults to saved server or compiled gateway)");
  flags.Bool(&check, "check", false, "Only check whether a newer CLI version is available");
  flags.Bool(&force, "force", false, "Re-download and reinstall even if already up to date");
  flags.Bool(&no_proxy, "no-proxy", false, "Bypass HTTP_PROXY/HTTPS_PROXY when downloading update");
  flags.Bool(&no_restart, "no-restart", false, "Do not automatically restart running background daemon or OS service");
  if (ParseResult r = flags.Parse(inv.args); r != ParseResult::kOk) return ParseExitStatus(r);
  // Set in the process environment, overwriting any old value, so every later request in this
  // process bypasses proxies.
  if (no_proxy) ::setenv("KELVOR_NO_PROXY", "1", 1);

  auto exe = base::paths::Executable();
  if (!exe.ok() || exe->empty()) {
    inv.err() << fmt::format("Cannot determine current executable path: {}\n",
                             exe.ok() ? "empty path" : exe.error().text());
    return kExitFailure;
  }
  base::ScopedContext ctx = base::Context::WithTimeout(base::Context(), kUpdateCommandTimeout);
  SelfUpdateOptions opts;
  opts.gateway_url = resolveGatewayURL(server, "");
  opts.check_only = check;
  opts.force = force;
  // Proxy bypass applies when either the flag or the environment check enables it.
  opts.no_proxy = no_proxy || http::IsNoProxyEnabled();
  opts.exe = *exe;
  opts.out = &inv.out();
  opts.err = &inv.err();
  // The meter shows only when the error stream is the process's standard error and that is a
  // terminal, so captured output never gets carriage-return lines.
  opts.progress = &inv.err() == &std::cerr && remoteagent::device::IsTerminalWriter(STDERR_FILENO);
  auto result = performSelfUpdate(ctx, opts);
  // The deadline ends as soon as the update returns, so the restart below runs without it.
  ctx.Cancel();
  if (!result.ok()) {
    // A permission error gets a short message that names the executable.
    if (result.error().Is(base::ErrKind::kPermission)) {
      inv.err() << fmt::format("Permission denied updating {}.\n", *exe);
    } else {
      inv.err() << fmt::format("Update failed: {}\n", result.error().text());
    }
    return kExitFailure;
  }
  // The restart happens only after an actual install, never after a check or an up-to-date result.
  if (result->Updated && !no_restart) postUpdateRestartActiveTunnel(*exe, inv.out(), inv.err());
  return kExitOK;
}

}  // namespace kelvor::cmd
