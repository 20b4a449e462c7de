/*
 * Owns the tool configuration behind a reader-writer lock. Readers copy what they need and release
 * the lock; writers change the configuration under the writer lock, rebuild the sandbox roots when
 * allowed directories change, then save. New picks the directory: the one given, one under the
 * home directory, or a temporary fallback that must pass ownership and mode checks. NewIn creates
 * the directory, removes stale temporaries and loads the file, keeping the defaults when loading
 * fails.
 */
#include "localtools/guard/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/file.h"
#include "base/paths.h"
#include "base/stale_temps.h"
#include "base/text.h"
#include "localtools/guard/sandbox.h"

namespace kelvor::localtools::guard {

namespace paths = kelvor::base::paths;

namespace {

// The spill folder is a subfolder of the configuration directory.
constexpr std::string_view kSpillDirName = "spill";

// The list of strings in a decoded value: null is the empty list; anything
// but an array of strings is refused whole.
std::optional<std::vector<std::string>> stringList(const json::Value& v) {
  // Null gives an empty list, while something like ["a", 1] is refused entirely rather than kept
  // in part.
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const json::Value& e : v.as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

// A positive line limit from a decoded number, truncated toward zero. Values
// that do not fit a 64-bit integer are refused like other bad values.
std::optional<int64_t> positiveInteger(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.as_double();
  // A double at or above 2^63 cannot be cast to int64_t, so it is refused before the cast.
  // Example: 3.9 becomes 3, while 0.5, NaN and infinity are refused.
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (!std::isfinite(d) || d < 1.0 || d >= kTwoPow63) return std::nullopt;
  return static_cast<int64_t>(d);
}

bool isListKey(std::string_view key) { return key == "blockedCommands" || key == "allowedDirectories"; }

Error refuseConfigDir(const std::string& dir, std::string_view why) {
  return Error::New(fmt::format("refusing config directory {}: {}; set KELVOR_CONFIG_DIR", dir, why));
}

}  // namespace

namespace internal {

// The fallback lies where other users can create names: whoever made it
// first would choose this user's settings (the shell commands run with) and
// could put links in place of the files written there.
Result<std::string> DefaultConfigDir(const Result<std::string>& home, const std::string& temp_dir) {
  // A usable home directory is taken as it is; only the temporary fallback is created here and
  // checked.
  if (home.ok()) return paths::Join({*home, ".kelvor"});
  const std::string d = paths::Join({temp_dir, ".kelvor"});
  if (Error err = base::MkdirAll(d, 0700); !err.ok()) return Error::Wrap("create config directory", err);
  // Lstat does not follow a link, so a link placed at this name is refused as not being a
  // directory.
  auto st = base::Lstat(d);
  if (!st.ok()) return Error::Wrap("create config directory", st.error());
  if (!S_ISDIR(st->st_mode)) return refuseConfigDir(d, "not a directory");
  if (st->st_uid != ::geteuid()) {
    return refuseConfigDir(d, fmt::format("owned by uid {}, not by this user (uid {})", st->st_uid, ::geteuid()));
  }
  // Example: mode 0777 is refused with "mode 0777 lets other users write in it", while 0700
  // passes.
  if ((st->st_mode & 022) != 0) {
    return refuseConfigDir(d, fmt::format("mode {:04o} lets other users write in it", st->st_mode & 07777));
  }
  return d;
}

}  // namespace internal

std::string DefaultShellPath() {
  // Decided once per process: bash when /bin/bash is executable, else /bin/sh.
  static const std::string shell = ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
  return shell;
}

Config DefaultConfig() {
  Config c;
  c.AccessMode = std::string(kAccessFull);
  c.AllowedDirectories = {};
  c.BlockedCommands = {"mkfs", "dd if=", ":(){ :|:& };:", "shutdown -h", "reboot", "format c:"};
  c.DefaultShell = DefaultShellPath();
  c.FileReadLineLimit = kDefaultFileReadLineLimit;
  c.FileWriteLineLimit = kDefaultFileWriteLineLimit;
  return c;
}

// History recording and following history links are switched on only for a chosen directory, never
// for the temporary fallback.
ConfigManager::ConfigManager(std::string dir, DirOrigin origin)
    : cfg_(DefaultConfig()),
      config_dir_(std::move(dir)),
      config_path_(paths::Join({config_dir_, kConfigFileName})),
      history_path_(paths::Join({config_dir_, kHistoryFileName})),
      spill_dir_(paths::Join({config_dir_, kSpillDirName})),
      history_(origin == DirOrigin::kChosen),
      follow_history_links_(origin == DirOrigin::kChosen),
      started_at_(std::chrono::system_clock::now()) {
  // The roots must exist before any caller reads them, including DefaultWorkingDir.
  refreshRootsLocked();  // no other thread sees the manager yet
}

Result<std::unique_ptr<ConfigManager>> ConfigManager::New(std::string_view dir, const WarnFunc& warn) {
  // A directory given explicitly skips the ownership and mode checks that the fallback gets.
  if (!dir.empty()) return NewIn(std::string(dir), DirOrigin::kChosen, warn);
  const Result<std::string> home = paths::HomeDir();
  auto fallback = internal::DefaultConfigDir(home, paths::TempDir());
  if (!fallback.ok()) return fallback.error();
  // The fallback path counts as chosen when the home directory was found.
  return NewIn(std::move(fallback).value(), home.ok() ? DirOrigin::kChosen : DirOrigin::kTemporaryFallback, warn);
}

Result<std::unique_ptr<ConfigManager>> ConfigManager::NewIn(std::string d, DirOrigin origin, const WarnFunc& warn) {
  if (Error err = base::MkdirAll(d, 0700); !err.ok()) return Error::Wrap("create config directory", err);
  // What writers killed in mid-save left behind.
  for (std::string_view prefix : kConfigTempPrefixes) base::RemoveStaleTemps(d, prefix);
  std::unique_ptr<ConfigManager> m(new ConfigManager(std::move(d), origin));
  // A file that cannot be read or decoded leaves the defaults in force; load
  // says so through `warn`.
  m->load_error_ = m->load(warn);
  return m;
}

Config ConfigManager::Get() const {
  base::ReaderLock lock(mu_);
  // Callers get a copy, so later changes do not affect a Config they already hold.
  return cfg_;
}

int64_t ConfigManager::FileReadLineLimit() const {
  base::ReaderLock lock(mu_);
  return cfg_.FileReadLineLimit;
}

int64_t ConfigManager::FileWriteLineLimit() const {
  base::ReaderLock lock(mu_);
  return cfg_.FileWriteLineLimit;
}

Error ConfigManager::Reset(std::string* notice) {
  base::WriterLock lock(mu_);
  cfg_ = DefaultConfig();
  refreshRootsLocked();
  return saveLocked(notice);
}

Error ConfigManager::SetValue(std::string_view key, const std::vector<std::string>& list, std::string* notice) {
  // The list is turned into a JSON array so both overloads share one validation path.
  json::Value::Array items(list.begin(), list.end());
  return SetValue(key, json::Value(std::move(items)), notice);
}

Error ConfigManager::SetValue(std::string_view key, const json::Value& value, std::string* notice) {
  base::WriterLock lock(mu_);
  if (key == "defaultShell") {
    // A shell that is only whitespace is refused, but a valid one is stored untrimmed.
    if (!value.is_string() || base::TrimASCIISpace(value.as_string()).empty()) {
      return Error::New("defaultShell must be a non-empty string");
    }
    cfg_.DefaultShell = value.as_string();
    return saveLocked(notice);
  }
  if (isListKey(key)) {
    auto list = stringList(value);
    if (!list) return Error::Wrap(key, Error::New("expected array of strings"));
    if (key == "blockedCommands") {
      cfg_.BlockedCommands = std::move(*list);
    } else {
      cfg_.AllowedDirectories = std::move(*list);
      // Only allowed directories affect the sandbox roots, so only they trigger a rebuild.
      refreshRootsLocked();
    }
    return saveLocked(notice);
  }
  if (key == "fileReadLineLimit" || key == "fileWriteLineLimit") {
    auto n = positiveInteger(value);
    if (!n) return Error::New(fmt::format("{} must be a positive integer", key));
    (key == "fileReadLineLimit" ? cfg_.FileReadLineLimit : cfg_.FileWriteLineLimit) = *n;
    return saveLocked(notice);
  }
  if (key == "blockPrivateNetwork") {
    if (!value.is_bool()) return Error::New("blockPrivateNetwork must be a boolean");
    cfg_.BlockPrivateNetwork = value.as_bool();
    return saveLocked(notice);
  }
  // An unknown key changes nothing and saves nothing; the access mode cannot be set here.
  return Error::New(fmt::format("unsupported config key: {}", key));
}

std::string ConfigManager::DefaultWorkingDir() const {
  std::shared_ptr<const SandboxRoots> roots;
  {
    base::ReaderLock lock(mu_);
    // The copied pointer keeps this root set alive while it is scanned without the lock.
    roots = roots_;
  }
  // The first allowed root that exists as a directory wins; stat follows links. An empty path is
  // skipped, and "" comes back when no root qualifies, including when none is configured.
  for (const SandboxRoot& root : roots->allowed) {
    std::string candidate = root.Path();
    if (candidate.empty()) continue;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return candidate;
  }
  return "";
}

}  // namespace kelvor::localtools::guard
