/*
 * Builds the display text of a version and commit, and orders builds. ParseVersion reduces a
 * version to three numbers, which CompareSemver compares part by part. IsRemoteBuildNewer uses
 * CompareSemver first and looks at commits only when the versions tie. In every function an empty
 * or "dev" commit counts as unknown.
 */
#include "protocol/version.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "base/text.h"
#include "protocol/buildinfo.h"

namespace kelvor::protocol {

namespace {

std::string_view DropLeadingV(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  return v;
}

bool IsUnknownCommit(std::string_view commit) { return commit.empty() || commit == "dev"; }

// A plain decimal integer, or 0 for anything else (empty, signs, overflow).
int64_t PartValue(std::string_view part) {
  if (part.empty()) return 0;
  for (char c : part) {
    // Anything other than digits is rejected before from_chars, which would otherwise accept a
    // leading '-'.
    if (c < '0' || c > '9') return 0;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // A value beyond int64 fails with result_out_of_range and counts as 0.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return n;
}

std::array<int64_t, 3> ParseVersion(std::string_view v) {
  v = DropLeadingV(base::TrimSpace(v));
  // Cuts at the first '+' or '-', dropping pre-release and metadata, so "v1.2.3-rc1+abc" becomes
  // "1.2.3"; with neither sign, npos keeps the whole text.
  v = v.substr(0, v.find_first_of("+-"));
  std::array<int64_t, 3> parts{0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t dot = v.find('.');
    parts[i] = PartValue(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::string FormatVersionWithCommit(std::string_view version, std::string_view commit) {
  version = DropLeadingV(base::TrimSpace(version));
  commit = base::TrimSpace(commit);
  if (size_t plus = version.find('+'); plus != std::string_view::npos) {
    // Metadata serves as the commit only when none was given, so ("v0.2.0+abc", "") gives
    // "0.2.0+abc".
    if (commit.empty()) commit = version.substr(plus + 1);
    version = version.substr(0, plus);
  }
  if (IsUnknownCommit(commit)) return std::string(version);
  std::string out(version);
  out += '+';
  out += commit;
  return out;
}

std::string FullVersion() { return FormatVersionWithCommit(kBuildVersion, kBuildCommit); }

int CompareSemver(std::string_view a, std::string_view b) {
  auto pa = ParseVersion(a);
  auto pb = ParseVersion(b);
  for (size_t i = 0; i < pa.size(); ++i) {
    if (pa[i] < pb[i]) return -1;
    if (pa[i] > pb[i]) return 1;
  }
  return 0;
}

bool IsRemoteBuildNewer(std::string_view local_version, std::string_view local_commit, std::string_view remote_version,
                        std::string_view remote_commit, bool unknown_local_commit) {
  if (base::TrimSpace(remote_version).empty()) return false;
  int cmp = CompareSemver(local_version, remote_version);
  if (cmp < 0) return true;
  if (cmp > 0) return false;
  local_commit = base::TrimSpace(local_commit);
  remote_commit = base::TrimSpace(remote_commit);
  if (IsUnknownCommit(remote_commit)) return false;
  if (IsUnknownCommit(local_commit)) return unknown_local_commit;
  // Reached only with equal versions and both commits known; "abc1234" and "abc1234ef" count as
  // the same commit, while "abc" and "abd" differ, giving true.
  return !(local_commit.starts_with(remote_commit) || remote_commit.starts_with(local_commit));
}

}  // namespace kelvor::protocol
