// config.json on disk: reading it at start, with a warning for whatever the
// configuration does not take from it, and saving, which first keeps the
// bytes of a file that was not taken whole so that replacing it loses
// nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/stale_temps.h"
#include "base/text.h"
#include "localtools/guard/config.h"

namespace kelvor::localtools::guard {

namespace paths = kelvor::base::paths;

namespace {

// config.json as read: lists that are absent or null stay unset, so that they
// keep their defaults, while an empty list replaces them; the scalars of
// which only some values are taken are optional, so that a value given and
// passed over can be told from none.
struct ConfigFile {
  std::string AccessMode;
  bool LockModelConfig = false;
  bool BlockPrivateNetwork = false;
  std::optional<std::vector<std::string>> AllowedDirectories;
  std::optional<std::vector<std::string>> BlockedCommands;
  std::optional<std::string> DefaultShell;
  std::optional<int64_t> FileReadLineLimit;
  std::optional<int64_t> FileWriteLineLimit;

  template <class V>
  void JsonFields(V& v) {
    v.Field("accessMode", AccessMode);
    v.Field("lockModelConfig", LockModelConfig);
    v.Field("blockPrivateNetwork", BlockPrivateNetwork);
    v.Field("allowedDirectories", AllowedDirectories);
    v.Field("blockedCommands", BlockedCommands);
    v.Field("defaultShell", DefaultShell);
    v.Field("fileReadLineLimit", FileReadLineLimit);
    v.Field("fileWriteLineLimit", FileWriteLineLimit);
  }
};

// The keys of a record, in declaration order.
struct KeyLister {
  std::vector<std::string> keys;
  template <class T, class... Flags>
  void Field(std::string_view key, T&, Flags...) {
    keys.push_back(base::LowerASCII(key));
  }
};

constexpr std::string_view kDefaultsInForce =
    "the guardrails are at their defaults (no allowed directories, full access) until it is fixed";

// Why a start did not take the file whole; the save's notice repeats it.
constexpr std::string_view kUnreadable = "could not be read";
constexpr std::string_view kUndecodable = "could not be decoded";
constexpr std::string_view kValuesNotTaken = "held values that the configuration does not take";

// The members of a decoded config.json object that no field takes (keys
// match without regard to ASCII case, as when binding).
std::vector<std::string> unknownKeys(const json::Value& root) {
  std::vector<std::string> out;
  if (!root.is_object()) return out;
  KeyLister known;
  ConfigFile().JsonFields(known);
  for (const auto& [key, value] : root.as_object()) {
    const std::string folded = base::LowerASCII(key);
    if (std::find(known.keys.begin(), known.keys.end(), folded) == known.keys.end()) out.push_back(key);
  }
  return out;
}

void notePositiveLimit(std::vector<std::string>& notes, std::string_view key, const std::optional<int64_t>& value,
                       int64_t in_force) {
  if (value && *value < 1)
    notes.push_back(fmt::format("{} {} is not a positive integer; {} stays", key, *value, in_force));
}

// " (line L, column C)" for the byte at `offset` of the file, so that a hand
// edit can be found; "" when the error names no place.
std::string positionNote(std::string_view data, int64_t offset) {
  if (offset < 0) return "";
  const base::TextPosition at = base::PositionAt(data, static_cast<size_t>(offset));
  return fmt::format(" (line {}, column {})", at.line, at.column);
}

// At most this many numbered names are tried for the kept copy.
constexpr int kKeptNameAttempts = 1000;

// Copies the current bytes of `path` into a new file beside it, named by
// kKeptConfigSuffix and numbered when taken, created exclusively with mode
// 0600 and flushed. Returns its path, or "" when `path` no longer exists.
Result<std::string> keepBytesBeside(const std::string& path) {
  auto data = base::ReadRegularFile(path);
  if (!data.ok()) {
    if (data.error().IsNotExist()) return std::string();
    return data.error();
  }
  const std::string stem = path + std::string(kKeptConfigSuffix);
  for (int n = 0; n < kKeptNameAttempts; ++n) {
    const std::string kept = n == 0 ? stem : fmt::format("{}.{}", stem, n);
    auto fd = base::Open(kept, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd.ok()) {
      if (fd.error().Is(base::ErrKind::kExist)) continue;
      return fd.error();
    }
    ::fchmod(fd->get(), 0600);  // whatever the umask
    int e = base::WriteAll(fd->get(), *data);
    const char* op = "write";
    if (e == 0 && ::fsync(fd->get()) != 0) {
      e = errno;
      op = "sync";
    }
    if (e == 0 && ::close(fd->release()) != 0) {
      e = errno;
      op = "close";
    }
    if (e != 0) {
      ::unlink(kept.c_str());
      return Error::FromErrno(op, kept, e);
    }
    base::SyncDir(paths::Dir(kept));
    return kept;
  }
  return Error::New(fmt::format("{} and {} numbered names after it are taken", stem, kKeptNameAttempts - 1));
}

}  // namespace

bool IsConfigTempName(std::string_view name) {
  for (std::string_view prefix : kConfigTempPrefixes) {
    if (base::IsTempName(name, prefix)) return true;
  }
  return false;
}

// A closed stderr loses the warning only.
void WarnOnStderr(const std::string& line) { (void)base::WriteAll(STDERR_FILENO, "[kelvor] warning: " + line + "\n"); }

Error ConfigManager::load(const WarnFunc& warn) {
  auto say = [&](std::string line) {
    if (warn) warn(line);
  };
  auto data = base::ReadRegularFile(config_path_);
  config_file_found_ = data.ok() || !data.error().IsNotExist();
  if (!data.ok()) {
    if (data.error().IsNotExist()) return Error();
    {
      base::WriterLock lock(mu_);  // uncontended: load runs before the manager is shared
      not_taken_ = kUnreadable;
    }
    say(fmt::format("cannot read config file: {}; {}; changes cannot be saved while it cannot be read",
                    data.error().text(), kDefaultsInForce));
    return Error::New(fmt::format("cannot read config file: {}", data.error().text()));
  }
  auto root = json::Parse(*data);
  ConfigFile file;
  Error err = root.ok() ? json::Bind(*root, file, "Config") : root.error();
  if (!err.ok()) {
    {
      base::WriterLock lock(mu_);  // uncontended: load runs before the manager is shared
      not_taken_ = kUndecodable;
    }
    const std::string why =
        fmt::format("cannot decode config file {}: {}{}", config_path_, err.text(), positionNote(*data, err.offset()));
    say(fmt::format("{}; {}; the first configuration change replaces it and keeps a copy of its bytes beside it", why,
                    kDefaultsInForce));
    return Error::New(why);
  }

  std::vector<std::string> notes;
  for (const std::string& key : unknownKeys(*root))
    notes.push_back(fmt::format("unknown key {} is ignored", base::Quote(key)));

  base::WriterLock lock(mu_);
  if (file.AccessMode == kAccessReadOnly || file.AccessMode == kAccessFull) {
    cfg_.AccessMode = file.AccessMode;
  } else if (!file.AccessMode.empty()) {
    notes.push_back(fmt::format("accessMode {} is not \"full\" or \"read_only\"; access stays {}",
                                base::Quote(file.AccessMode), base::Quote(cfg_.AccessMode)));
  }
  cfg_.LockModelConfig = file.LockModelConfig;
  cfg_.BlockPrivateNetwork = file.BlockPrivateNetwork;
  if (file.DefaultShell && !file.DefaultShell->empty()) {
    cfg_.DefaultShell = *file.DefaultShell;
  } else if (file.DefaultShell) {
    notes.push_back(fmt::format("defaultShell is empty; {} stays", cfg_.DefaultShell));
  }
  if (file.FileReadLineLimit && *file.FileReadLineLimit > 0) cfg_.FileReadLineLimit = *file.FileReadLineLimit;
  notePositiveLimit(notes, "fileReadLineLimit", file.FileReadLineLimit, cfg_.FileReadLineLimit);
  if (file.FileWriteLineLimit && *file.FileWriteLineLimit > 0) cfg_.FileWriteLineLimit = *file.FileWriteLineLimit;
  notePositiveLimit(notes, "fileWriteLineLimit", file.FileWriteLineLimit, cfg_.FileWriteLineLimit);
  if (file.AllowedDirectories) {
    cfg_.AllowedDirectories = std::move(*file.AllowedDirectories);
    refreshRootsLocked();
  }
  if (file.BlockedCommands) cfg_.BlockedCommands = std::move(*file.BlockedCommands);

  if (!notes.empty()) {
    not_taken_ = kValuesNotTaken;
    for (const std::string& note : notes) say(fmt::format("config file {}: {}", config_path_, note));
    say(
        fmt::format("config file {}: the first configuration change rewrites it without these and keeps a copy of "
                    "its bytes beside it",
                    config_path_));
  }
  return Error();
}

Error ConfigManager::saveLocked(std::string* notice) {
  if (notice != nullptr) notice->clear();
  if (!not_taken_.empty()) {
    auto kept = keepBytesBeside(config_path_);
    if (!kept.ok()) return Error::Wrap(fmt::format("keep {} before replacing it", config_path_), kept.error());
    if (!kept->empty()) {
      kept_notice_ = fmt::format("{} {} at start-up; its bytes are kept in {}", config_path_, not_taken_, *kept);
    }
    not_taken_.clear();
  }
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.remove_stale_temps = base::kStaleTempAge;
  if (Error err = base::WriteFileAtomic(config_path_, json::Encode(cfg_, 2), opts); !err.ok()) return err;
  if (notice != nullptr) *notice = std::move(kept_notice_);
  kept_notice_.clear();
  return Error();
}

}  // namespace kelvor::localtools::guard
