/*
 * Reads each listed file in a single streaming pass that hashes all of it, samples its start for
 * binary content, counts its lines and keeps only the leading lines that fit. ReadMultipleFilesEx
 * walks the paths in order and joins the results into one text answer. Each file gets a body
 * allowance from what is left of the byte budget, a read_file style header, and any cut or
 * truncation notices. Once too little budget remains, that file and every later one are only
 * named, with sizes from summarizeSkippedFile, in a closing note.
 */
#include "localtools/read/read_multiple.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "localtools/read/binary.h"
#include "localtools/read/file_io.h"
#include "localtools/read/line_reader.h"
#include "localtools/read/read_file.h"

namespace kelvor::localtools::read {

using base::Error;
using base::Result;

namespace {

// A file after the first starts only when more than 511 bytes of the budget remain; a skipped file
// adds nothing to the output, so every later file is skipped too.
constexpr int64_t kRoomForAnotherFile = 511;  // more than this must be left to start a file
constexpr int64_t kReservePerFile = 160;
// Floor of a body allowance: with a budget of 100 bytes the first file still gets max(100 - 0 -
// 160, 256) = 256 bytes of body.
constexpr int64_t kMinAllowance = 256;

// Below 1 picks the default, otherwise the value is capped at max: Clamp(0, 250, 1000) is 250 and
// Clamp(5000, 250, 1000) is 1000.
int64_t Clamp(int64_t v, int64_t def, int64_t max) { return v < 1 ? def : std::min(v, max); }

// What one streaming pass learnt about a file.
struct FileHead {
  int64_t size = 0;
  bool binary = false;
  std::string sha16;
  int64_t totalLines = 0;
  int64_t taken = 0;
  std::string body;
  size_t firstLineCut = 0;     // when the first line was cut: the bytes it was cut at, else 0
  uint64_t firstLineLeft = 0;  // the bytes of the cut first line not shown
};

// Reads the file once: digest, binary sample and line count over all of it,
// and the first `max_lines` lines as shown within `allowance` bytes of body.
// The first line is always taken, cut at the allowance or the read cap,
// whichever is smaller, when it is longer.
Result<FileHead> ReadHead(const guard::CheckedPath& checked, int64_t max_lines, int64_t allowance,
                          bool line_numbers) {
  auto file = ReadOnlyFile::Open(checked);
  if (!file.ok()) return file.error();
  const size_t first_cap = std::min(static_cast<size_t>(std::max<int64_t>(allowance, 0)), kReadOutputCap);

  FileHead head;
  base::Sha256Hasher hash;
  std::string sample;
  std::string cur;       // the kept start of the current line
  uint64_t cur_len = 0;  // its full length so far
  char cur_last = 0;     // its last byte so far
  bool collecting = max_lines > 0;
  // Bytes of the current line past this limit are only counted in cur_len, so a huge line costs no
  // memory; whether a line fits is decided later on its full length.
  auto keep_limit = [&]() -> size_t {
    if (!collecting) return 0;
    if (head.taken == 0) return first_cap + 1;
    const std::string prefix = FormatReadLine(head.taken + 1, "", line_numbers);
    const int64_t room = allowance - static_cast<int64_t>(head.body.size()) - 1 - static_cast<int64_t>(prefix.size());
    return room < 0 ? 1 : static_cast<size_t>(room) + 1;
  };
  // Ends a line: counts it, then adds it to the body if it fits, or else stops collecting for the
  // rest of the file while counting goes on.
  auto finish_line = [&](bool had_lf) {
    ++head.totalLines;
    if (collecting) {
      uint64_t content = cur_len;
      if (had_lf && cur_len > 0 && cur_last == '\r') --content;  // CR LF counts as LF
      if (cur.size() > content) cur.resize(static_cast<size_t>(content));
      std::string line = FormatReadLine(head.taken + 1, "", line_numbers);
      const uint64_t formatted = line.size() + content;
      const size_t sep = head.taken > 0 ? 1 : 0;
      // The test needs a non-empty body, so the first line always goes in, however long it is.
      if (!head.body.empty() && head.body.size() + sep + formatted > static_cast<uint64_t>(allowance)) {
        collecting = false;
      } else {
        // A first line longer than first_cap is cut at a UTF-8 boundary so that prefix plus text
        // fit in first_cap; with line numbers the prefix "   1 | " takes 7 bytes, so first_cap 256
        // keeps at most 249 bytes of text.
        if (head.taken == 0 && formatted > first_cap) {
          cur = std::string(base::utf8::CutAtBoundary(cur, first_cap - std::min(line.size(), first_cap)));
          head.firstLineCut = first_cap;
          head.firstLineLeft = content - cur.size();
        }
        line += cur;
        if (sep) head.body += '\n';
        head.body += line;
        ++head.taken;
        if (head.taken >= max_lines || head.firstLineCut > 0) collecting = false;
      }
    }
    cur.clear();
    cur_len = 0;
    cur_last = 0;
  };

  // The whole file is read even after collecting stops, because the digest and the line count
  // cover all of it.
  std::vector<char> buf(kStreamBufferBytes);
  for (;;) {
    auto got = file->Read(buf.data(), buf.size());
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    std::string_view chunk(buf.data(), *got);
    head.size += static_cast<int64_t>(chunk.size());
    hash.Update(chunk);
    if (sample.size() < kBinarySampleBytes) {
      sample.append(chunk.substr(0, kBinarySampleBytes - sample.size()));
    }
    while (!chunk.empty()) {
      // Splits the chunk at each newline; a line may span chunks, with its kept start in cur and
      // its full length in cur_len.
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      const size_t limit = keep_limit();
      if (cur.size() < limit) cur.append(part.substr(0, limit - cur.size()));
      if (!part.empty()) {
        cur_len += part.size();
        cur_last = part.back();
      }
      if (nl == std::string_view::npos) break;
      finish_line(true);
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline still counts, and a final newline adds no empty line: "a\nb" and
  // "a\nb\n" both give 2 lines, and an empty file gives 0.
  if (cur_len > 0) finish_line(false);
  head.binary = isLikelyBinary(sample);
  head.sha16 = base::HexEncode(hash.Sum()).substr(0, 16);
  return head;
}

}  // namespace

std::string summarizeSkippedFile(const guard::ConfigManager& config, const std::string& path) {
  auto checked = config.CheckPath(path);
  if (!checked.ok()) return path;
  auto st = checked->Stat();
  if (!st.ok() || S_ISDIR(st->st_mode)) return path;
  return fmt::format("{} ({} bytes)", path, static_cast<int64_t>(st->st_size));
}

Result<mcp::CallToolResult> ReadMultipleFilesEx(const guard::ConfigManager& config,
                                                const ReadMultipleFilesOptions& opts) {
  const int64_t budget = Clamp(opts.MaxTotalBytes, kDefaultMultiReadBudget, kMaxMultiReadBudget);
  const int64_t max_lines = Clamp(opts.MaxLinesPerFile, kDefaultLinesPerFile, kMaxLinesPerFile);
  std::string out;
  std::vector<std::string> skipped;
  for (size_t i = 0; i < opts.Paths.size(); ++i) {
    const std::string& path = opts.Paths[i];
    if (i > 0) {
      if (budget - static_cast<int64_t>(out.size()) > kRoomForAnotherFile) {
        out += "\n---\n";
      } else {
        skipped.push_back(summarizeSkippedFile(config, path));
        continue;
      }
    }
    auto checked = config.CheckPath(path);
    if (!checked.ok()) {
      // Sandbox refusals and read errors become one line with the path as given, and the next file
      // follows.
      out += fmt::format("{}: Error - {}\n", path, checked.error().text());
      continue;
    }
    const std::string* resolved = &checked->path;
    // The budget still left minus the per-file reserve, at least kMinAllowance: with a 98304-byte
    // budget and 90000 bytes written, 98304 - 90000 - 160 = 8144.
    const int64_t allowance = std::max(budget - static_cast<int64_t>(out.size()) - kReservePerFile, kMinAllowance);
    auto head = ReadHead(*checked, max_lines, allowance, opts.LineNumbers);
    if (!head.ok()) {
      out += fmt::format("{}: Error - {}\n", path, head.error().text());
      continue;
    }
    if (head->binary) {
      out += fmt::format("{}: [Binary file, {} bytes]\n", path, head->size);
      continue;
    }
    out += fmt::format("[File: {} | Lines: 1-{} of {} | SHA256: {}]\n", *resolved, head->taken, head->totalLines,
                       head->sha16);
    out += head->body;
    out += '\n';
    if (head->firstLineCut == kReadOutputCap) {
      out += fmt::format("[... line 1 cut at {} KiB cap, {} bytes left out ...]\n", kReadOutputCap / 1024,
                         head->firstLineLeft);
    } else if (head->firstLineCut > 0) {
      out += fmt::format("[... line 1 cut at {}-byte budget, {} bytes left out ...]\n", head->firstLineCut,
                         head->firstLineLeft);
    }
    // The continuation offset is taken itself, 0-based: after 250 of 1000 lines, offset=250 starts
    // at the 251st line.
    if (head->taken < head->totalLines) {
      out += fmt::format("[... truncated at {}/{} lines; use read_file(path={}, offset={}) for more ...]\n",
                         head->taken, head->totalLines, base::Quote(*resolved), head->taken);
    }
  }
  if (!skipped.empty()) {
    std::string names;
    for (size_t i = 0; i < skipped.size(); ++i) {
      if (i > 0) names += ", ";
      names += skipped[i];
    }
    out += fmt::format(
        "\n[Budget limit ({} KiB) reached; skipped {} remaining file(s): {}. Use read_file_outline or read_file "
        "with offset/length.]",
        budget / 1024, skipped.size(), names);
  }
  return mcp::TextResult(std::move(out));
}

}  // namespace kelvor::localtools::read
