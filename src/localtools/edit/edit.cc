#include "localtools/edit/edit.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "localtools/edit/failure_report.h"
#include "localtools/edit/fileio.h"
#include "localtools/edit/match.h"
#include "localtools/edit/syntax.h"
#include "localtools/edit/text_util.h"
#include "localtools/guard/config.h"
#include "localtools/guard/file_errors.h"
#include "localtools/guard/filehash.h"
#include "localtools/guard/text.h"
#include "localtools/read/binary.h"

namespace kelvor::localtools::edit {

namespace json = base::json;
using base::Error;
using base::Result;

namespace {

std::string lfToCrlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + static_cast<size_t>(std::count(s.begin(), s.end(), '\n')));
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

Result<EditBuffer> prepareEditBuffer(const std::string& target, std::string_view old_string,
                                     std::string_view new_string, int64_t expected_replacements,
                                     const std::vector<EditItem>& edits, std::string_view expected_sha256) {
  if ((!old_string.empty() || !new_string.empty()) && !edits.empty()) {
    return Error::New("provide either old_string/new_string OR edits[], not both");
  }
  std::vector<EditItem> list;
  if (edits.empty()) {
    if (old_string.empty()) {
      return Error::New(
          "old_string must not be empty (or supply edits[]); use write_file to create or overwrite an entire file");
    }
    list.push_back({std::string(old_string), std::string(new_string), expected_replacements});
  } else {
    list = edits;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].OldString.empty()) return Error::New(fmt::format("edit #{} has empty old_string", i + 1));
  }

  auto raw = base::ReadRegularFile(target);
  if (!raw.ok()) return guard::wrapFileAccessError("read file for edit", target, raw.error());
  if (read::isLikelyBinary(*raw)) {
    return Error::New(fmt::format("[ERR_BINARY_FILE] {} appears to be a binary file ({} bytes)", target, raw->size()));
  }
  const std::string full = guard::sha256FullHex(*raw);
  const std::string short_digest = full.substr(0, 16);
  const bool had_crlf = raw->find("\r\n") != std::string::npos;
  const std::string text = guard::crlfToLF(*raw);
  const int64_t old_lines = guard::countLogicalLinesBytes(text);

  const std::string want = normalizeHashGuard(expected_sha256);
  if (!want.empty() && !hashGuardMatches(want, full)) {
    return Error::New(fmt::format(
        "[ERR_HASH_CONFLICT] expected_sha256 mismatch on {} (expected prefix {}, actual sha256={}, total {} lines); "
        "re-read file before editing",
        target, base::Quote(want), short_digest, old_lines));
  }

  const EditSource src(text);
  EditBuffer out;
  std::vector<resolvedByteSpan> spans;
  for (size_t i = 0; i < list.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const std::string old_text = guard::crlfToLF(list[i].OldString);
    const std::string new_text = guard::crlfToLF(list[i].NewString);
    const int expected = list[i].ExpectedReplacements < 1 ? 1
                         : list[i].ExpectedReplacements > INT32_MAX ? INT32_MAX
                                                                    : static_cast<int>(list[i].ExpectedReplacements);
    auto placed = resolveSingleEditWithPrefixRecovery(src, expected, old_text, new_text, index);
    if (!placed.ok()) {
      StrippedPrefixes stripped = stripAllLineNumberPrefixes(old_text);
      const std::string& needle = stripped.allPrefixed ? stripped.text : old_text;
      return Error::New(
          formatEditFailureContext(text, needle, target, short_digest, index, placed.error().text()));
    }
    out.records.push_back({index, placed->tier, placed->startLine, placed->endLine, placed->count});
    for (auto& s : placed->spans) spans.push_back(std::move(s));
  }

  std::sort(spans.begin(), spans.end(), [](const resolvedByteSpan& a, const resolvedByteSpan& b) {
    return a.startByte != b.startByte ? a.startByte < b.startByte : a.endByte < b.endByte;
  });
  for (size_t i = 1; i < spans.size(); ++i) {
    const auto& prev = spans[i - 1];
    const auto& cur = spans[i];
    if (cur.startByte < prev.endByte || (cur.startByte == prev.startByte && cur.endByte == prev.endByte)) {
      return Error::New(fmt::format(
          "[ERR_EDIT_OVERLAP] overlapping edits on {}: edit #{} (lines {}-{}) overlaps with edit #{} (lines {}-{}); "
          "merge overlapping blocks into a single edit item",
          target, prev.editIndex, prev.startLine, prev.endLine, cur.editIndex, cur.startLine, cur.endLine));
    }
  }

  std::string spliced;
  spliced.reserve(text.size() + 128);
  size_t at = 0;
  for (const auto& s : spans) {
    spliced.append(text, at, s.startByte - at);
    spliced += s.replacement;
    at = s.endByte;
  }
  spliced.append(text, at, std::string::npos);

  out.lineCount = guard::countLogicalLinesBytes(spliced);
  out.content = had_crlf ? lfToCrlf(spliced) : std::move(spliced);
  out.diagnostics = quickSyntaxCheck(target, out.content, "rewrite");
  out.original = std::move(raw).value();
  return out;
}

Result<mcp::CallToolResult> EditBlockEx(const EditEnv& env, const EditBlockOptions& opts) {
  auto validated = env.config.ValidatePath(opts.FilePath);
  if (!validated.ok()) return validated.error();
  auto resolved = resolveWriteTarget(env.config, *validated);
  if (!resolved.ok()) return resolved.error();
  const std::string target = std::move(resolved).value();
  PathLock lock = env.locks.LockPath(target);

  auto buffer = prepareEditBuffer(target, opts.OldString, opts.NewString, opts.ExpectedReplacements, opts.Edits,
                                  opts.ExpectedSHA256);
  if (!buffer.ok()) return buffer.error();
  FileCheckpoint cp = env.checkpoints.PrepareFile("edit_block", target);
  auto written = env.WriteAtomic(target, buffer->content);
  if (!written.ok()) return Error::Wrap("write edited file", written.error());
  FileCheckpoint stored = env.checkpoints.Commit(std::move(cp));

  int replaced = 0;
  for (const auto& r : buffer->records) replaced += r.Count;
  std::string text = fmt::format(
      "Successfully applied {} edit(s) across {} block(s) to {} (sha256={}, total {} lines, checkpoint={}):", replaced,
      buffer->records.size(), written->target, written->sha256, buffer->lineCount, stored.ID);
  for (const auto& r : buffer->records) {
    text += fmt::format("\n- edit #{} (tier={}, lines {}-{}, replacements={})", r.Index, r.Tier, r.StartLine,
                        r.EndLine, r.Count);
  }
  text += formatSyntaxWarningBlock(buffer->diagnostics, stored.ID);

  json::ValueMap data;
  data["path"] = json::Value(written->target);
  data["sha256"] = json::Value(written->sha256);
  data["applied_edits"] = json::Value(static_cast<int64_t>(replaced));
  data["applied_blocks"] = json::Value(static_cast<int64_t>(buffer->records.size()));
  data["total_lines"] = json::Value(buffer->lineCount);
  data["checkpoint_id"] = json::Value(stored.ID);
  data["syntax_valid"] = json::Value(buffer->diagnostics.empty());
  if (!buffer->diagnostics.empty()) {
    json::Value::Array list;
    for (const auto& d : buffer->diagnostics) list.emplace_back(d);
    data["syntax_diagnostics"] = json::Value(std::move(list));
  }
  return mcp::TextResultWithData(std::move(text), std::move(data));
}

}  // namespace kelvor::localtools::edit
