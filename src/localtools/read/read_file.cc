#include "localtools/read/read_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "base/utf8.h"
#include "localtools/guard/file_errors.h"
#include "localtools/guard/filehash.h"
#include "localtools/net/fetch.h"
#include "localtools/read/binary.h"
#include "localtools/read/digest_cache.h"
#include "localtools/read/file_io.h"
#include "localtools/read/line_reader.h"
#include "localtools/read/mime.h"
#include "localtools/read/text_lines.h"

namespace kelvor::localtools::read {

using base::Error;
using base::Result;
using mcp::CallToolResult;
namespace json = base::json;

namespace {

constexpr int64_t kCapKiB = kReadOutputCap / 1024;

// a + b, clamped to the int64 range (window ends may be huge).
int64_t SatAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// The start index of a window over n lines: offset, or n + offset for a
// negative one (not below 0), and never past n.
int64_t WindowStart(int64_t offset, int64_t n) {
  int64_t s = offset >= 0 ? offset : std::max<int64_t>(SatAdd(n, offset), 0);
  return std::min(s, n);
}

int64_t DefaultRangeLength(int64_t read_line_limit) { return std::min(read_line_limit, kDefaultRangeLines); }

std::string BinaryNotice(const std::string& path, int64_t size) {
  return fmt::format("[Binary file: {} ({} bytes)]", path, size);
}

// The text whose lines the in-memory forms count: `raw` itself, or with CR LF
// pairs turned into LF, in `*storage`, when it holds a CR at all.
std::string_view NormalizedText(std::string_view raw, std::string* storage) {
  if (raw.find('\r') == std::string_view::npos) return raw;
  *storage = base::CRLFToLF(raw);
  return *storage;
}

size_t DecimalDigits(int64_t v) {
  size_t n = 1;
  for (; v >= 10; v /= 10) ++n;
  return n;
}

// The length of a line as FormatReadLine shows it (number >= 1).
size_t ShownLength(int64_t number, size_t text_length, bool line_numbers) {
  return line_numbers ? std::max<size_t>(DecimalDigits(number), 4) + 3 + text_length : text_length;
}

// Appends a line as FormatReadLine shows it.
void AppendShownLine(std::string* out, int64_t number, std::string_view text, bool line_numbers) {
  if (line_numbers) fmt::format_to(std::back_inserter(*out), "{:4d} | ", number);
  out->append(text);
}

// An empty body with room for at most `body_bound` bytes of lines (no more
// than the cap allows), the header that is put in front of them once its
// figures are known, and a notice after them.
std::string ReservedBody(size_t path_size, size_t body_bound) {
  std::string body;
  body.reserve(2 * path_size + 256 + std::min(body_bound, kReadOutputCap));
  return body;
}

// Fills `block` from the file, stopping early only at its end: a read that
// returns nothing, or a short read once `expected` bytes are in (a short
// read of a regular file that brings the bytes its size promised is its
// end, and asking again would only return nothing).
Result<size_t> ReadBlock(ReadOnlyFile& f, char* block, size_t size, size_t expected = SIZE_MAX) {
  size_t have = 0;
  while (have < size) {
    auto got = f.Read(block + have, size - have);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    const bool short_read = *got < size - have;
    have += *got;
    if (short_read && have >= expected) break;
  }
  return have;
}

// Reads up to `want` bytes, stopping early only at the end of the file.
Result<std::string> ReadUpTo(ReadOnlyFile& f, size_t want) {
  std::string out(want, '\0');
  auto have = ReadBlock(f, out.data(), want);
  if (!have.ok()) return have.error();
  out.resize(*have);
  return out;
}

Result<CallToolResult> StreamingTail(ReadOnlyFile& f, const std::string& path, int64_t size, int64_t offset) {
  const int64_t start = std::max<int64_t>(size - kTailWindowBytes, 0);
  if (Error err = f.Seek(start); !err.ok()) return err;
  auto chunk = ReadUpTo(f, static_cast<size_t>(kTailWindowBytes));
  if (!chunk.ok()) return chunk.error();
  std::string_view data = *chunk;
  if (start != 0) {
    const size_t nl = data.find('\n');
    if (nl != std::string_view::npos && nl != data.size() - 1) data.remove_prefix(nl + 1);
  }
  std::string normalized;
  TextLines lines(NormalizedText(data, &normalized));
  const auto n = static_cast<uint64_t>(lines.size());
  // -offset without overflow for the most negative offset.
  const uint64_t want = static_cast<uint64_t>(-(offset + 1)) + 1;
  const uint64_t keep = std::min(want, n);
  std::string text =
      fmt::format("[File: {} | Tail {} line(s) of large file ({} bytes) | streaming mode]\n", path, keep, size);
  const size_t header = text.size();
  size_t at = lines.StartOf(static_cast<int64_t>(n - keep));
  for (uint64_t i = 0; i < keep; ++i) {
    if (i > 0) text += '\n';
    const std::string_view line = lines.LineAt(at, &at);
    if (text.size() - header + line.size() > kReadOutputCap) break;
    text.append(line);
  }
  return mcp::TextResultWithData(std::move(text), json::ValueMap{{"path", json::Value(path)},
                                                                 {"size_bytes", json::Value(size)},
                                                                 {"streaming", json::Value(true)},
                                                                 {"truncated", json::Value(true)}});
}

Result<CallToolResult> StreamingWindow(ReadOnlyFile& f, const std::string& path, int64_t size, int64_t window,
                                       int64_t offset, bool line_numbers) {
  if (Error err = f.Seek(0); !err.ok()) return err;
  LineReader reader(f, kStreamBufferBytes);
  int64_t index = 0;
  while (index < offset && reader.SkipLine()) ++index;

  std::string body;
  std::string line;
  int64_t appended = 0;
  int64_t last = offset;  // 1-based number of the last line appended
  bool stopped = false;
  bool first_cut = false;
  uint64_t left_out = 0;  // bytes of the cut first line not shown
  if (index == offset) {
    for (;; ++index) {
      if (index - offset >= window) {
        stopped = !reader.AtEnd();
        break;
      }
      const std::string prefix = line_numbers ? fmt::format("{:4d} | ", index + 1) : std::string();
      const size_t sep = appended > 0 ? 1 : 0;
      const size_t used = body.size() + sep + prefix.size();
      // Keep only what can be shown, plus one byte that tells an overflow
      // (and, for a cut line, whether the cut falls inside a character).
      const size_t room = used >= kReadOutputCap ? 0 : kReadOutputCap - used;
      LineInfo info;
      if (!reader.ReadLine(room + 1, &line, &info)) break;
      const uint64_t content = info.length - info.trailingCR;  // CR and LF trimmed at the end
      if (line.size() > content) line.resize(static_cast<size_t>(content));
      const uint64_t formatted = prefix.size() + content;
      if (!body.empty() && body.size() + sep + formatted > kReadOutputCap) {
        stopped = true;
        break;
      }
      if (body.empty() && used + content > kReadOutputCap) {
        // A first line longer than the cap: show its start, not the whole
        // line, which in a minified file can be the whole file.
        line = std::string(base::utf8::CutAtBoundary(line, room));
        first_cut = true;
        left_out = content - line.size();
      }
      if (sep) body += '\n';
      body += prefix;
      body += line;
      ++appended;
      last = index + 1;
      if (first_cut) {
        stopped = true;
        break;
      }
    }
  }
  const int64_t start_line = appended > 0 ? offset + 1 : offset;
  std::string text =
      fmt::format("[File: {} | Lines: {}-{} (large file {} bytes, streaming mode)]\n", path, start_line, last, size) +
      body;
  if (first_cut && reader.AtEnd()) {
    text += fmt::format("\n[... line {} cut at {} KiB cap, {} bytes left out; nothing follows it ...]", last, kCapKiB,
                        left_out);
  } else if (first_cut) {
    // The offset reaches the next line, not the rest of this one.
    text += fmt::format(
        "\n[... line {} cut at {} KiB cap, {} bytes left out; streaming window ended at line {}; call read_file "
        "with offset={} to read the lines after it ...]",
        last, kCapKiB, left_out, last, last);
  } else if (stopped) {
    text += fmt::format("\n[... streaming window ended at line {}; call read_file with offset={} to continue ...]",
                        last, last);
  }
  return mcp::TextResultWithData(std::move(text), json::ValueMap{{"path", json::Value(path)},
                                                                 {"start_line", json::Value(start_line)},
                                                                 {"end_line", json::Value(last)},
                                                                 {"size_bytes", json::Value(size)},
                                                                 {"streaming", json::Value(true)},
                                                                 {"truncated", json::Value(stopped)}});
}

// Opens the file that a read reads: the one the sandbox checked.
using FileOpener = std::function<Result<ReadOnlyFile>()>;

// readLargeFileStreaming on the file that `open` opens.
Result<CallToolResult> StreamingRead(const FileOpener& open, const std::string& path, int64_t size, int64_t window,
                                     int64_t offset, bool line_numbers) {
  auto file = open();
  if (!file.ok()) return guard::wrapFileAccessError("read file", path, file.error());
  char sample[kStreamSampleBytes];
  auto got = file->Read(sample, sizeof sample);
  const size_t sampled = got.ok() ? *got : 0;
  if (isLikelyBinary(std::string_view(sample, sampled))) return mcp::TextResult(BinaryNotice(path, size));
  if (offset < 0) return StreamingTail(*file, path, size, offset);
  return StreamingWindow(*file, path, size, window, offset, line_numbers);
}

// readLargeFileMultiStreaming on the file that `open` opens, once per range.
Result<CallToolResult> MultiStreamingRead(const FileOpener& open, const std::string& path, int64_t size,
                                          int64_t read_line_limit, const std::vector<ReadLineRange>& ranges,
                                          bool line_numbers) {
  std::string body =
      fmt::format("[File: {} | Ranges: {} (large file {} bytes, streaming mode)]\n", path, ranges.size(), size);
  bool stopped = false;
  for (size_t r = 0; r < ranges.size(); ++r) {
    const ReadLineRange& range = ranges[r];
    const int64_t length = range.Length >= 1 ? range.Length : DefaultRangeLength(read_line_limit);
    auto part = StreamingRead(open, path, size, length, range.Offset, line_numbers);
    if (!part.ok()) return part.error();
    std::string text = r > 0 ? "\n" : "";
    if (!part->Content.empty()) text += part->Content.front().Text;
    if (text.size() + body.size() > kReadOutputCap) {
      stopped = true;
      break;
    }
    body += text;
  }
  if (stopped) body += fmt::format("\n[... multi-range streaming output truncated at {} KiB cap ...]", kCapKiB);
  return mcp::TextResultWithData(std::move(body), json::ValueMap{{"path", json::Value(path)},
                                                                 {"size_bytes", json::Value(size)},
                                                                 {"streaming", json::Value(true)},
                                                                 {"truncated", json::Value(stopped)}});
}

// A file read whole (at most the in-memory limit and one byte more).
struct WholeFile {
  ReadBuffer fresh;                                // the bytes read, unless...
  std::shared_ptr<const DigestCache::Entry> kept;  // ...they are exactly the bytes kept for the file
  bool over = false;                               // the file holds more than the limit
  std::string_view bytes() const { return kept ? kept->bytes.view() : fresh.view(); }
};

// Reads the file whole. With `kept` (the bytes remembered for it, of the
// size it had at open) the file is read in blocks that are compared with
// them: an unchanged file then needs no buffer of its own, one pass over the
// kept bytes and none to index its lines, which were counted when kept. Where the file differs, what was read is copied
// over and the rest read as usual.
Result<WholeFile> ReadWhole(ReadOnlyFile& f, std::shared_ptr<const DigestCache::Entry> kept) {
  WholeFile out;
  if (kept == nullptr) {
    auto over = f.ReadAllLimited(kInMemoryReadLimit, &out.fresh);
    if (!over.ok()) return over.error();
    out.over = *over;
    return out;
  }
  const std::string_view old = kept->bytes.view();
  std::unique_ptr<char[]> block(new char[TextLines::kBlockBytes]);
  size_t at = 0;
  for (;;) {
    auto got = ReadBlock(f, block.get(), TextLines::kBlockBytes, old.size() - at);
    if (!got.ok()) return got.error();
    const std::string_view now(block.get(), *got);
    if (now.empty()) break;
    if (old.size() - at < now.size() || std::memcmp(now.data(), old.data() + at, now.size()) != 0) {
      out.fresh.append(old.substr(0, at));
      out.fresh.append(now);
      auto over = f.ReadMoreLimited(kInMemoryReadLimit, &out.fresh);
      if (!over.ok()) return over.error();
      out.over = *over;
      return out;
    }
    at += now.size();
    // A short block already met the end of the file; reading again would
    // only return nothing.
    if (now.size() < TextLines::kBlockBytes) break;
  }
  if (at == old.size()) {
    out.kept = std::move(kept);
  } else {
    out.fresh.append(old.substr(0, at));  // the file is shorter now
  }
  return out;
}

CallToolResult ImageResult(std::string_view content, const std::string& mime) {
  CallToolResult r;
  mcp::ContentBlock block;
  block.Type = "image";
  block.Data = base::Base64StdEncode(content);
  block.MimeType = mime;
  r.Content.push_back(std::move(block));
  return r;
}

}  // namespace

std::string FormatReadLine(int64_t number, std::string_view text, bool line_numbers) {
  if (!line_numbers) return std::string(text);
  return fmt::format("{:4d} | {}", number, text);
}

CallToolResult FormatWindowRead(const std::string& path, const TextLines& lines, const std::string& sha16,
                                int64_t offset, int64_t window, bool line_numbers) {
  const int64_t n = lines.size();
  const int64_t s = WindowStart(offset, n);
  const int64_t end = offset < 0 ? n : SatAdd(s, window);
  size_t at = lines.StartOf(s);
  const auto shown_lines = static_cast<size_t>(std::min<int64_t>(std::min(n, end) - s, kReadOutputCap));
  std::string body = ReservedBody(path.size(), lines.text().size() - at + (line_numbers ? 16 * shown_lines : 0));
  bool capped = false;
  uint64_t left_out = 0;  // bytes of a first line longer than the cap not shown
  int64_t e = s;
  for (int64_t i = s; i < std::min(n, end); ++i) {
    size_t next = 0;
    std::string_view line = lines.LineAt(at, &next);
    const size_t shown = ShownLength(i + 1, line.size(), line_numbers);
    const size_t sep = i > s ? 1 : 0;
    if (!body.empty() && body.size() + sep + shown > kReadOutputCap) {
      capped = true;
      break;
    }
    if (shown > kReadOutputCap) {
      // The window's first line alone is over the cap (a minified bundle,
      // one-line JSON): show its start, and let the next call go on after it.
      const size_t cut = base::utf8::CutAtBoundary(line, kReadOutputCap - (shown - line.size())).size();
      left_out = line.size() - cut;
      line = line.substr(0, cut);
    }
    if (sep) body += '\n';
    AppendShownLine(&body, i + 1, line, line_numbers);
    at = next;
    e = i + 1;
    if (left_out > 0) {
      capped = true;
      break;
    }
  }
  const int64_t start_line = e > s ? s + 1 : s;
  body.insert(0, fmt::format("[File: {} | Lines: {}-{} of {} | SHA256: {}]\n", path, start_line, e, n, sha16));
  if (left_out > 0 && e == n) {
    fmt::format_to(std::back_inserter(body), "\n[... line {} cut at {} KiB cap, {} bytes left out; nothing follows it ...]",
                   e, kCapKiB, left_out);
  } else if (left_out > 0) {
    // The offset reaches the next line, not the rest of this one.
    fmt::format_to(std::back_inserter(body),
                   "\n[... line {} cut at {} KiB cap, {} bytes left out; call read_file with offset={} to read the "
                   "lines after it ...]",
                   e, kCapKiB, left_out, e);
  } else if (capped) {
    fmt::format_to(std::back_inserter(body),
                   "\n[... truncated at line {} ({} KiB cap); call read_file with offset={} to continue ...]", e,
                   kCapKiB, e);
  } else if (e < n) {
    fmt::format_to(std::back_inserter(body),
                   "\n[... {} more line(s) remaining; call read_file with offset={} to continue ...]", n - e, e);
  }
  return mcp::TextResultWithData(std::move(body), json::ValueMap{{"path", json::Value(path)},
                                                                 {"sha256", json::Value(sha16)},
                                                                 {"start_line", json::Value(start_line)},
                                                                 {"end_line", json::Value(e)},
                                                                 {"total_lines", json::Value(n)},
                                                                 {"truncated", json::Value(capped || e < n)}});
}

CallToolResult formatMultiRangeRead(const std::string& path, const TextLines& lines, const std::string& sha16,
                                    int64_t read_line_limit, bool line_numbers,
                                    const std::vector<ReadLineRange>& ranges) {
  const int64_t n = lines.size();
  std::string body = ReservedBody(path.size(), lines.text().size() + 48 * ranges.size());
  int64_t written = 0;
  bool cut = false;
  for (size_t r = 0; r < ranges.size() && !cut; ++r) {
    const ReadLineRange& range = ranges[r];
    const int64_t s = WindowStart(range.Offset, n);
    int64_t e;
    if (range.Offset < 0 && range.Length < 1) {
      e = n;
    } else {
      e = SatAdd(s, range.Length >= 1 ? range.Length : DefaultRangeLength(read_line_limit));
    }
    e = std::min(e, n);
    const std::string heading =
        fmt::format("{}--- [Lines {}-{} of {}] ---\n", r > 0 ? "\n" : "", s != e ? s + 1 : s, e, n);
    if (!body.empty() && body.size() + heading.size() > kReadOutputCap) {
      cut = true;
      break;
    }
    body += heading;
    ++written;
    size_t at = lines.StartOf(s);
    for (int64_t i = s; i < e; ++i) {
      size_t next = 0;
      const std::string_view line = lines.LineAt(at, &next);
      const size_t sep = i > s ? 1 : 0;
      if (body.size() + sep + ShownLength(i + 1, line.size(), line_numbers) > kReadOutputCap) {
        cut = true;
        break;
      }
      if (sep) body += '\n';
      AppendShownLine(&body, i + 1, line, line_numbers);
      at = next;
    }
  }
  body.insert(0, fmt::format("[File: {} | Ranges: {}/{} ({} total lines) | SHA256: {}]\n", path, written, ranges.size(),
                             n, sha16));
  if (cut) fmt::format_to(std::back_inserter(body), "\n[... multi-range output truncated at {} KiB cap ...]", kCapKiB);
  return mcp::TextResultWithData(std::move(body), json::ValueMap{{"path", json::Value(path)},
                                                                 {"sha256", json::Value(sha16)},
                                                                 {"range_count", json::Value(written)},
                                                                 {"total_lines", json::Value(n)},
                                                                 {"truncated", json::Value(cut)}});
}

Result<CallToolResult> readLargeFileStreaming(const std::string& path, int64_t size, int64_t window, int64_t offset,
                                              bool line_numbers) {
  return StreamingRead([&] { return ReadOnlyFile::Open(path); }, path, size, window, offset, line_numbers);
}

Result<CallToolResult> readLargeFileMultiStreaming(const std::string& path, int64_t size, int64_t read_line_limit,
                                                   const std::vector<ReadLineRange>& ranges, bool line_numbers) {
  return MultiStreamingRead([&] { return ReadOnlyFile::Open(path); }, path, size, read_line_limit, ranges,
                            line_numbers);
}

Result<CallToolResult> ReadFileEx(const base::Context& ctx, const guard::ConfigManager& config,
                                  const ReadFileOptions& opts, DigestCache* digests) {
  if (opts.IsURL) {
    net::FetchURLOptions fetch;
    fetch.URL = opts.Path;
    fetch.TimeoutMs = net::kReadFileFetchTimeoutMs;
    fetch.MaxBytes = net::kReadFileFetchMaxBytes;
    return net::FetchURL(ctx, config, fetch);
  }
  auto checked = config.CheckReadPath(opts.Path);
  if (!checked.ok()) return checked.error();
  const std::string& path = checked->path;
  const base::UniqueFd& handle = checked->handle;

  // The status of the file checked, through its handle when there is one.
  auto status = checked->Stat();
  if (!status.ok()) return guard::wrapFileAccessError("read file", path, status.error());
  const struct stat st = *status;
  if (S_ISDIR(st.st_mode)) {
    return Error::New(fmt::format("path {} is a directory; call list_directory instead of read_file", path));
  }
  if (!S_ISREG(st.st_mode)) return NotRegularFileError(path);
  const FileOpener open = [&]() -> Result<ReadOnlyFile> {
    if (handle.ok()) return ReadOnlyFile::Reopen(handle, st, path);
    return ReadOnlyFile::Open(path);  // the kernel gave no name for the handle
  };

  const int64_t read_line_limit = config.FileReadLineLimit();
  if (opts.Ranges.size() > kMaxReadRanges) {
    return Error::New(fmt::format("ranges exceeds maximum of {} slices per read_file call", kMaxReadRanges));
  }
  const int64_t window = opts.Length >= 1 ? opts.Length : read_line_limit;

  auto stream = [&](int64_t size) -> Result<CallToolResult> {
    if (opts.Ranges.size() == 1) {
      const ReadLineRange& range = opts.Ranges.front();
      const int64_t length = range.Length >= 1 ? range.Length : DefaultRangeLength(read_line_limit);
      return StreamingRead(open, path, size, length, range.Offset, opts.LineNumbers);
    }
    if (opts.Ranges.empty()) return StreamingRead(open, path, size, window, opts.Offset, opts.LineNumbers);
    return MultiStreamingRead(open, path, size, read_line_limit, opts.Ranges, opts.LineNumbers);
  };

  const auto size = static_cast<int64_t>(st.st_size);
  if (size > kInMemoryReadLimit) return stream(size);

  auto file = open();
  if (!file.ok()) return guard::wrapFileAccessError("read file", path, file.error());
  const DigestCache::Key key{file->stat().st_dev, file->stat().st_ino};
  std::shared_ptr<const DigestCache::Entry> kept =
      digests ? digests->lookup(key, static_cast<size_t>(file->size())) : nullptr;
  auto whole = ReadWhole(*file, std::move(kept));
  if (!whole.ok()) return guard::wrapFileAccessError("read file", path, whole.error());
  if (whole->over) {
    // The file grew past the in-memory limit since it was stat-ed.
    struct stat now {};
    const bool known = ::fstat(file->fd(), &now) == 0 && now.st_size > kInMemoryReadLimit;
    return stream(known ? static_cast<int64_t>(now.st_size) : kInMemoryReadLimit + 1);
  }

  const std::string_view raw = whole->bytes();
  const std::string mime = MimeTypeByExtension(PathExtension(path));
  if (mime.rfind("image/", 0) == 0) return ImageResult(raw, mime);
  if (isLikelyBinary(raw)) return mcp::TextResult(BinaryNotice(path, static_cast<int64_t>(raw.size())));

  const std::string sha16 = whole->kept ? whole->kept->digest : guard::sha256ShortHex(raw);
  std::string normalized;
  const TextLines lines = whole->kept && !whole->kept->has_cr ? TextLines(raw, whole->kept->block_lfs)
                                                              : TextLines(NormalizedText(raw, &normalized));
  CallToolResult result =
      opts.Ranges.empty() ? FormatWindowRead(path, lines, sha16, opts.Offset, window, opts.LineNumbers)
                          : formatMultiRangeRead(path, lines, sha16, read_line_limit, opts.LineNumbers, opts.Ranges);
  if (digests && !whole->kept) digests->remember(key, std::move(whole->fresh), sha16);
  return result;
}

}  // namespace kelvor::localtools::read
