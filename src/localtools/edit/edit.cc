/*
 * Applies search-and-replace edits to one file in memory and then writes the result.
 * prepareEditBuffer reads the file, either through the sandbox's checked read or by its path. It
 * rejects binary content, checks the optional hash guard against the raw bytes, and converts CRLF
 * to LF. It then places every edit against the same unedited text, sorts and overlap-checks the
 * resulting spans, and splices them in a single pass that restores CRLF. EditBlockEx wraps this
 * with path validation, a per-path lock, a checkpoint that is committed only after the atomic
 * write succeeds, and a text-plus-JSON result. EditChangedConflict re-reads the file to describe a
 * guarded write that found the file changed.
 */
#include "localtools/edit/edit.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "localtools/edit/failure_report.h"
#include "localtools/edit/fileio.h"
#include "localtools/edit/match.h"
#include "localtools/edit/syntax.h"
#include "localtools/edit/text_util.h"
#include "localtools/guard/config.h"
#include "localtools/guard/file_errors.h"
#include "localtools/guard/filehash.h"
#include "localtools/read/binary.h"

namespace kelvor::localtools::edit {

namespace json = base::json;
using base::Error;
using base::Result;

namespace {

// One edit as given, its texts not yet normalised.
struct EditRef {
  std::string_view oldString;
  std::string_view newString;
  int64_t expectedReplacements;
};

// `s` with CRLF turned into LF: `s` itself when it holds no CRLF, else a
// view of `*storage`.
std::string_view lfView(std::string_view s, std::string* storage) {
  if (s.find("\r\n") == std::string_view::npos) return s;
  *storage = base::CRLFToLF(s);
  return *storage;
}

// base::CRLFToLF inside `s` itself: the file's bytes are not held twice.
void crlfToLFInPlace(std::string* s) {
  // The write index `w` never passes the read index `r`, so each byte is read before it can be
  // overwritten. For example, "a\r\nb" becomes "a\nb" with w=3; a lone '\r' not followed by '\n'
  // is kept.
  size_t w = 0;
  for (size_t r = 0; r < s->size(); ++r) {
    if ((*s)[r] == '\r' && r + 1 < s->size() && (*s)[r + 1] == '\n') continue;
    (*s)[w++] = (*s)[r];
  }
  s->resize(w);
}

size_t countLF(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Appends `piece`, every LF written as CRLF when `crlf`.
void appendText(std::string* out, std::string_view piece, bool crlf) {
  if (!crlf) {
    out->append(piece);
    return;
  }
  // Each LF in `piece` is emitted as CRLF, so "x\ny" becomes "x\r\ny". The text and replacements
  // were normalised to LF beforehand, so no CRLF is doubled.
  for (size_t pos = 0;;) {
    const size_t lf = piece.find('\n', pos);
    if (lf == std::string_view::npos) {
      out->append(piece.substr(pos));
      return;
    }
    out->append(piece.substr(pos, lf - pos));
    out->append("\r\n");
    pos = lf + 1;
  }
}

// The text with every span replaced (spans sorted, not overlapping), in one
// buffer of its final size; LF written as CRLF when `crlf`.
std::string splice(std::string_view text, const std::vector<resolvedByteSpan>& spans, bool crlf) {
  // Computes the exact output size first so `out` never reallocates. For example, text "a\nb\n" (4
  // bytes, 2 LF) with "b" replaced by "c\nd" gives size 4-1+3=6 and lfs 2-0+1=3, so 9 bytes are
  // reserved for "a\r\nc\r\nd\r\n".
  size_t size = text.size();
  size_t lfs = crlf ? countLF(text) : 0;
  for (const auto& s : spans) {
    const std::string_view replaced = text.substr(s.startByte, s.endByte - s.startByte);
    size = size - replaced.size() + s.replacement.size();
    if (crlf) lfs = lfs - countLF(replaced) + countLF(s.replacement);
  }
  std::string out;
  out.reserve(size + lfs);
  size_t at = 0;
  for (const auto& s : spans) {
    // Relies on the spans being sorted and non-overlapping, so `s.startByte` is never before `at`.
    appendText(&out, text.substr(at, s.startByte - at), crlf);
    appendText(&out, s.replacement, crlf);
    at = s.endByte;
  }
  appendText(&out, text.substr(at), crlf);
  return out;
}

std::string editGuardMismatch(const std::string& target, std::string_view want, std::string_view short_digest,
                              int64_t lines) {
  return fmt::format(
      "[ERR_HASH_CONFLICT] expected_sha256 mismatch on {} (expected prefix {}, actual sha256={}, total {} lines); "
      "re-read file before editing",
      target, base::Quote(want), short_digest, lines);
}

}  // namespace

// The current bytes decide the message. A non-empty ChangedOnDiskMessage is returned as is;
// otherwise the plain mismatch message is returned, carrying the file's present short digest and
// line count.
Error EditChangedConflict(const std::string& target, std::string_view expected_sha256) {
  auto read = base::ReadRegularFile(target);
  if (!read.ok()) return guard::wrapFileAccessError("read file for edit", target, read.error());
  if (std::string touched =
          ChangedOnDiskMessage(target, NormalizeHashGuard(expected_sha256), guard::sha256FullHex(*read));
      !touched.empty()) {
    return Error::New(std::move(touched));
  }
  return Error::New(editGuardMismatch(target, NormalizeHashGuard(expected_sha256), guard::sha256ShortHex(*read),
                                      base::countLogicalLinesBytes(*read)));
}

Result<EditBuffer> prepareEditBuffer(const std::string& target, std::string_view old_string,
                                     std::string_view new_string, int64_t expected_replacements,
                                     const std::vector<EditItem>& edits, std::string_view expected_sha256,
                                     bool keep_original, const guard::ConfigManager* sandbox) {
  // A non-empty old_string or new_string together with a non-empty edits list is rejected. With
  // edits empty, a new_string without an old_string fails on the next check.
  if ((!old_string.empty() || !new_string.empty()) && !edits.empty()) {
    return Error::New("provide either old_string/new_string OR edits[], not both");
  }
  std::vector<EditRef> list;
  if (edits.empty()) {
    if (old_string.empty()) {
      return Error::New(
          "old_string must not be empty (or supply edits[]); use write_file to create or overwrite an entire file");
    }
    list.push_back({old_string, new_string, expected_replacements});
  } else {
    list.reserve(edits.size());
    for (const auto& e : edits) list.push_back({e.OldString, e.NewString, e.ExpectedReplacements});
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].oldString.empty()) return Error::New(fmt::format("edit #{} has empty old_string", i + 1));
  }

  // Taken before the read: a change after it, even during the read, makes
  // the file differ from this state when a guarded write is about to
  // replace it.
  std::optional<FileState> state;
  std::string raw;
  // Without a sandbox, the state is taken before reading. If the file was not there at that
  // moment, the state is taken again once the read has succeeded.
  if (sandbox != nullptr) {
    auto read = ReadCheckedFile(*sandbox, target);
    if (!read.ok()) return guard::wrapFileAccessError("read file for edit", target, read.error());
    state = read->state;
    raw = std::move(read->data);
  } else {
    state = CurrentFileState(target);
    auto read = base::ReadRegularFile(target);
    if (!read.ok()) return guard::wrapFileAccessError("read file for edit", target, read.error());
    if (!state) state = CurrentFileState(target);  // it came into being meanwhile
    raw = std::move(read).value();
  }
  if (read::isLikelyBinary(raw)) {
    return Error::New(fmt::format("[ERR_BINARY_FILE] {} appears to be a binary file ({} bytes)", target, raw.size()));
  }
  // The digest covers the bytes exactly as read, before any CRLF normalisation, so the guard
  // compares against what is on disk. `short_digest` is its first 16 hex characters.
  const std::string full = guard::sha256FullHex(raw);
  const std::string short_digest = full.substr(0, 16);
  const bool had_crlf = raw.find("\r\n") != std::string::npos;
  // The normalised text: the bytes as read when they hold no CRLF; else a
  // copy when the original must be kept, or the same bytes normalised in place.
  std::string normalized;
  std::string_view text = raw;
  if (had_crlf && keep_original) {
    normalized = base::CRLFToLF(raw);
    text = normalized;
  } else if (had_crlf) {
    crlfToLFInPlace(&raw);
    text = raw;
  }
  // Counted on the LF text; this count only feeds the mismatch message.
  const int64_t old_lines = base::countLogicalLinesBytes(text);

  const std::string want = NormalizeHashGuard(expected_sha256);
  // An empty guard skips the check entirely. A guard that is too short and one that differs
  // produce different errors.
  if (!want.empty()) {
    const HashGuardCheck check = CheckHashGuard(want, full);
    if (check == HashGuardCheck::kTooShort) return Error::New(HashGuardTooShortMessage(want, target, short_digest));
    if (check == HashGuardCheck::kMismatch) return Error::New(editGuardMismatch(target, want, short_digest, old_lines));
  }

  // Every edit resolves against this single source built from the unedited text, not against the
  // output of earlier edits.
  LazyEditSource src(text);
  EditBuffer out;
  out.readState = state;
  std::vector<resolvedByteSpan> spans;
  for (size_t i = 0; i < list.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    std::string old_storage, new_storage;
    // The edit texts are normalised as well, so an old_string sent with CRLF can match the LF
    // text.
    const std::string_view old_text = lfView(list[i].oldString, &old_storage);
    const std::string_view new_text = lfView(list[i].newString, &new_storage);
    const int64_t want_count = list[i].expectedReplacements;
    // Clamps the requested count to a range that fits in an int. For example, 0 or -3 becomes 1,
    // and 5000000000 becomes 2147483647.
    const int expected = want_count < 1 ? 1 : want_count > INT32_MAX ? INT32_MAX : static_cast<int>(want_count);
    auto placed = resolveSingleEditWithPrefixRecovery(src, expected, old_text, new_text, index);
    if (!placed.ok()) {
      // When every line of old_text carries a line-number prefix, the closest-match report
      // searches for the stripped text instead.
      StrippedPrefixes stripped = stripAllLineNumberPrefixes(old_text);
      const std::string_view needle = stripped.allPrefixed ? std::string_view(stripped.text) : old_text;
      return Error::New(formatEditFailureContext(text, needle, target, short_digest, index, placed.error().text()));
    }
    out.records.push_back({index, placed->tier, placed->startLine, placed->endLine, placed->count});
    for (auto& s : placed->spans) spans.push_back(std::move(s));
  }

  // Ordering by start, then by end, means an overlap can only occur between neighbours, so one
  // pass over adjacent pairs is enough.
  std::sort(spans.begin(), spans.end(), [](const resolvedByteSpan& a, const resolvedByteSpan& b) {
    return a.startByte != b.startByte ? a.startByte < b.startByte : a.endByte < b.endByte;
  });
  for (size_t i = 1; i < spans.size(); ++i) {
    const auto& prev = spans[i - 1];
    const auto& cur = spans[i];
    // For example, [10,20) followed by [15,25) is rejected, as are two identical spans found by
    // two different edits. [10,20) followed by [20,30) is adjacent and allowed.
    if (cur.startByte < prev.endByte || (cur.startByte == prev.startByte && cur.endByte == prev.endByte)) {
      return Error::New(fmt::format(
          "[ERR_EDIT_OVERLAP] overlapping edits on {}: edit #{} (lines {}-{}) overlaps with edit #{} (lines {}-{}); "
          "merge overlapping blocks into a single edit item",
          target, prev.editIndex, prev.startLine, prev.endLine, cur.editIndex, cur.startLine, cur.endLine));
    }
  }

  // CRLF comes back as the splice writes: a file with mixed line endings
  // comes out with CRLF on every line. The line count is that of the LF
  // text, which has as many LF bytes and the same last byte.
  out.content = splice(text, spans, had_crlf);
  out.lineCount = base::countLogicalLinesBytes(out.content);
  // Releases the spans and the normalised copy, and also `raw` unless the caller keeps it, so only
  // the new content stays held during the syntax check.
  spans = {};
  normalized = std::string();
  if (keep_original) {
    out.original = std::move(raw);
  } else {
    raw = std::string();
  }
  // The check runs on the final bytes, with CRLF already restored.
  out.diagnostics = quickSyntaxCheck(target, out.content, "rewrite");
  return out;
}

Result<mcp::CallToolResult> EditBlockEx(const EditEnv& env, const EditBlockOptions& opts) {
  // Errors from validation and resolution are returned unwrapped.
  auto validated = env.config.ValidatePath(opts.FilePath);
  if (!validated.ok()) return validated.error();
  auto resolved = resolveWriteTarget(env.config, *validated);
  if (!resolved.ok()) return resolved.error();
  const std::string target = std::move(resolved).value();
  // The lock covers the read, the write and the checkpoint commit, so two calls on one path cannot
  // interleave.
  PathLock lock = env.locks.LockPath(target);

  // The original bytes are not kept because this path never writes them back. Passing the config
  // makes the read go through the checked handle.
  auto buffer = prepareEditBuffer(target, opts.OldString, opts.NewString, opts.ExpectedReplacements, opts.Edits,
                                  opts.ExpectedSHA256, /*keep_original=*/false, &env.config);
  if (!buffer.ok()) return buffer.error();
  // The checkpoint is prepared only after every edit has been placed, so a failed edit leaves no
  // checkpoint. It is committed only after the write succeeds.
  FileCheckpoint cp = env.checkpoints.PrepareFile("edit_block", target, &env.config);
  // A guarded edit replaces only the very file that the guard was checked on.
  std::optional<UnchangedSinceRead> unchanged;
  // The write is conditioned on the file being unchanged only when a guard was given and the
  // pre-read state could be seen.
  if (!NormalizeHashGuard(opts.ExpectedSHA256).empty() && buffer->readState) {
    unchanged = UnchangedSinceRead{*buffer->readState};
  }
  auto written = env.WriteAtomic(target, buffer->content, unchanged ? &*unchanged : nullptr);
  if (!written.ok()) {
    // A write refused because the file changed becomes the hash-conflict error; any other failure
    // is wrapped.
    if (unchanged && unchanged->changed) return EditChangedConflict(target, opts.ExpectedSHA256);
    return Error::Wrap("write edited file", written.error());
  }
  FileCheckpoint stored = env.checkpoints.Commit(std::move(cp));

  // Sums the replacement counts of all records, so "edits" in the message means blocks replaced,
  // while "blocks" is the number of edit items.
  int replaced = 0;
  for (const auto& r : buffer->records) replaced += r.Count;
  std::string text = fmt::format(
      "Successfully applied {} edit(s) across {} block(s) to {} (sha256={}, total {} lines, checkpoint={}):", replaced,
      buffer->records.size(), written->target, written->sha256, buffer->lineCount, stored.ID);
  for (const auto& r : buffer->records) {
    text += fmt::format("\n- edit #{} (tier={}, lines {}-{}, replacements={})", r.Index, r.Tier, r.StartLine, r.EndLine,
                        r.Count);
  }
  text += formatSyntaxWarningBlock(buffer->diagnostics, stored.ID);

  json::ValueMap data;
  data["path"] = json::Value(written->target);
  data["sha256"] = json::Value(written->sha256);
  data["applied_edits"] = json::Value(static_cast<int64_t>(replaced));
  data["applied_blocks"] = json::Value(static_cast<int64_t>(buffer->records.size()));
  data["total_lines"] = json::Value(buffer->lineCount);
  data["checkpoint_id"] = json::Value(stored.ID);
  // The content counts as syntax-valid exactly when the check produced no diagnostics.
  data["syntax_valid"] = json::Value(buffer->diagnostics.empty());
  if (!buffer->diagnostics.empty()) data["syntax_diagnostics"] = json::Value::StringArray(buffer->diagnostics);
  return mcp::TextResultWithData(std::move(text), std::move(data));
}

}  // namespace kelvor::localtools::edit
