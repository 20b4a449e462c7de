/*
 * Removes terminal escape sequences with two RE2 patterns, OSC before CSI. Each line that still
 * holds a bare carriage return is then cut down to its last redraw. The helpers Split and
 * ReplaceAll do the line work on views, without copying the pieces.
 */
#include "localtools/exec/output_clean.h"

#include <re2/re2.h>

#include <vector>

namespace kelvor::localtools::exec {

namespace {

// Byte-oriented: terminal output need not be valid UTF-8.
RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& OscPattern() {
  // A function-local static compiles the pattern once, on first use; C++ makes that initialisation
  // thread-safe.
  static const RE2 re("\x1b\\][^\x07\x1b]*(?:\x07|\x1b\\\\)", Latin1());
  return re;
}

const RE2& CsiPattern() {
  static const RE2 re("\x1b\\[[0-9;?]*[\x20-\x2f]*[\x40-\x7e]", Latin1());
  return re;
}

// Always returns at least one part, keeping empty ones: "a\n" gives "a" and "".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace

std::string cleanTerminalStream(std::string_view text, bool strip_escapes) {
  if (text.empty()) return std::string();
  std::string s(text);
  if (strip_escapes && s.find('\x1b') != std::string::npos) {
    RE2::GlobalReplace(&s, OscPattern(), "");
    RE2::GlobalReplace(&s, CsiPattern(), "");
  }
  if (s.find('\r') == std::string::npos) return s;

  // Recorded before normalising. When any CRLF was present, every rebuilt line is joined with
  // CRLF.
  const bool had_crlf = s.find("\r\n") != std::string::npos;
  std::string lf = ReplaceAll(s, "\r\n", "\n");
  // The CRs were all in CRLF pairs, so the unnormalised text is returned with its line ends
  // intact.
  if (lf.find('\r') == std::string::npos) return s;

  std::string out;
  out.reserve(lf.size());
  bool first = true;
  for (std::string_view line : Split(lf, '\n')) {
    if (!first) out.append(had_crlf ? "\r\n" : "\n");
    first = false;
    if (line.find('\r') == std::string_view::npos) {
      out.append(line);
      continue;
    }
    // Example: "10%\r50%\r100%" keeps "100%", and "done\r" skips its empty last segment and keeps
    // "done". A line of only CRs becomes empty.
    std::vector<std::string_view> segments = Split(line, '\r');
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
      if (!it->empty()) {
        out.append(*it);
        break;
      }
    }
  }
  return out;
}

}  // namespace kelvor::localtools::exec
