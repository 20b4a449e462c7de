/*
 * Shared helpers for the fuzz targets: cutting an input into parts, reporting broken properties,
 * quoting bytes for reports, plain replacement, and fixture files in temporary directories.
 * Violation aborts unless its tag appears in KELVOR_FUZZ_KNOWN, and then prints each kind of
 * report once under a mutex. MakeTempDir records every directory in one list guarded by temp_mu;
 * its first call also registers removeTempDirs with atexit, so every directory made is deleted on
 * a normal exit.
 */
#include "fuzz_util.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/paths.h"

namespace kelvor::fuzz {

namespace {

// The variable is read on each call and entries must match whole: "request-json,call-summary"
// matches "call-summary" but not "call".
bool isKnown(std::string_view tag) {
  const char* env = std::getenv("KELVOR_FUZZ_KNOWN");
  if (env == nullptr) return false;
  std::string_view list(env);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == tag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::mutex temp_mu;
// Created by the first MakeTempDir together with the atexit hook, so removeTempDirs always finds
// it allocated.
std::vector<std::string>* temp_dirs = nullptr;  // guarded by temp_mu

void removeTempDirs() {
  std::lock_guard lock(temp_mu);
  std::error_code ec;
  for (const std::string& dir : *temp_dirs) std::filesystem::remove_all(dir, ec);
}

}  // namespace

// The parts are views into input and live only as long as its bytes; a trailing separator yields a
// trailing empty part.
std::vector<std::string_view> SplitParts(std::string_view input, size_t min_parts) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = input.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(input);
  while (parts.size() < min_parts) parts.emplace_back();
  return parts;
}

void Violation(std::string_view tag, const std::string& what) {
  if (isKnown(tag)) {
    static std::mutex mu;
    static std::set<std::string, std::less<>> reported;
    // Reports that differ only in the quoted or parenthesized part share one kind; with neither,
    // the whole text is the kind.
    const std::string kind = std::string(tag) + ": " + what.substr(0, what.find_first_of("\"'("));
    std::lock_guard lock(mu);
    if (reported.insert(kind).second) {
      std::fprintf(stderr, "fuzz: known fault [%.*s] (reported once, run goes on): %s\n", static_cast<int>(tag.size()),
                   tag.data(), what.c_str());
    }
    return;
  }
  std::fprintf(stderr, "fuzz: property broken [%.*s]: %s\n", static_cast<int>(tag.size()), tag.data(), what.c_str());
  std::abort();
}

std::string Show(std::string_view bytes) {
  if (bytes.size() > 300) return base::Quote(bytes.substr(0, 300)) + "...";
  return base::Quote(bytes);
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // Searching resumes after each replacement, so matches never overlap: "aaa" with "aa" replaced
  // gives one replacement.
  for (size_t at; (at = text.find(from)) != std::string_view::npos;) {
    out.append(text.substr(0, at));
    out.append(to);
    text.remove_prefix(at + from.size());
  }
  out.append(text);
  return out;
}

std::string MakeTempDir(std::string_view name) {
  std::string tmpl =
      kelvor::base::paths::Join({kelvor::base::paths::TempDir(), "kelvor-fuzz-" + std::string(name) + "-XXXXXX"});
  // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the real directory name.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  std::lock_guard lock(temp_mu);
  if (temp_dirs == nullptr) {
    temp_dirs = new std::vector<std::string>;
    std::atexit(removeTempDirs);
  }
  temp_dirs->push_back(tmpl);
  return tmpl;
}

void WriteFileOrAbort(const std::string& path, std::string_view content) {
  auto fd = kelvor::base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd.ok() || kelvor::base::WriteAll(fd->get(), content) != 0) std::abort();
}

}  // namespace kelvor::fuzz
