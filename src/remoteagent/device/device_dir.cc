/*
 * Finds the device directory and the paths inside it, spells device ids as reversible file-name
 * words, and writes device files atomically. DefaultDeviceConfigDir feeds every path helper
 * through InDeviceDir. IdentityFilePath joins the session file's directory with the word from
 * DeviceIDFileWord. DeviceIDFromFileWord reverses that spelling and accepts a word only when
 * spelling its id again gives the same word back.
 */
#include "remoteagent/device/device_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/sha256.h"

namespace kelvor::remoteagent::device {

namespace {

using base::Error;
using base::Result;

// The encoder writes escapes only with these upper-case digits, and the decoder looks digits up in
// the same table. For example, '/' (0x2F) becomes "%2F", while "%2f" does not decode.
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// The bytes that stand for themselves in a file-name word.
bool IsPlainWordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

Error RefuseTempDeviceDir(const std::string& dir, std::string_view why) {
  return Error::New(fmt::format("refusing device directory {}: {}; set {}", dir, why, kDeviceConfigDirEnv));
}

// The fallback directory lies where other users can create names, so it is
// made here when missing and then used only if nobody else can reach into it.
Result<std::string> PrivateTempDeviceDir(const std::string& temp_dir) {
  const std::string dir = base::paths::Join({temp_dir, kDeviceDirName});
  // EEXIST is accepted so that an existing entry is checked below rather than refused; Lstat is
  // used so that a symlink in that place fails the directory check.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno("mkdir", dir, errno);
  auto st = base::Lstat(dir);
  if (!st.ok()) return st.error();
  if (!S_ISDIR(st->st_mode)) return RefuseTempDeviceDir(dir, "not a directory");
  if (st->st_uid != ::geteuid()) return RefuseTempDeviceDir(dir, fmt::format("owned by uid {}", st->st_uid));
  // 077 keeps only the group and other bits. A mode of 0755 leaves 055 and is refused, with 0755
  // shown in the message; only a mode such as 0700 passes.
  if ((st->st_mode & 077) != 0) {
    return RefuseTempDeviceDir(dir, fmt::format("mode {:04o} lets other users in", st->st_mode & 07777));
  }
  return dir;
}

// Every default path goes through here, so each one fails exactly as DefaultDeviceConfigDir does.
Result<std::string> InDeviceDir(std::initializer_list<std::string_view> rel) {
  auto dir = DefaultDeviceConfigDir();
  if (!dir.ok()) return dir.error();
  std::vector<std::string> parts{*dir};
  parts.insert(parts.end(), rel.begin(), rel.end());
  return base::paths::Join(parts);
}

}  // namespace

namespace internal {

Result<std::string> DeviceConfigDirFrom(std::string_view env_dir, const Result<std::string>& home,
                                        const std::string& temp_dir) {
  // A non-empty environment value wins and skips the ownership checks; a home directory comes
  // next; the temporary directory is created and checked only when no home is found.
  if (!env_dir.empty()) return std::string(env_dir);
  if (home.ok()) return base::paths::Join({*home, kDeviceDirName});
  return PrivateTempDeviceDir(temp_dir);
}

}  // namespace internal

Result<std::string> DefaultDeviceConfigDir() {
  // An unset variable is treated the same as an empty one.
  const char* env = std::getenv(kDeviceConfigDirEnv);
  return internal::DeviceConfigDirFrom(env != nullptr ? env : "", base::paths::HomeDir(), base::paths::TempDir());
}

Result<std::string> DefaultDeviceConfigPath() { return InDeviceDir({"device.json"}); }
Result<std::string> DefaultAgentLogPath() { return InDeviceDir({"logs", "agent.log"}); }
Result<std::string> DefaultAgentPIDPath() { return InDeviceDir({"agent.pid"}); }
Result<std::string> DefaultDaemonStatePath() { return InDeviceDir({"daemon.json"}); }

Result<std::string> SessionPathOrDefault(std::string_view session_path) {
  if (session_path.empty()) return DefaultDeviceConfigPath();
  return std::string(session_path);
}

Result<std::string> DeviceIDFileWord(std::string_view device_id) {
  if (device_id.empty()) return Error::New("empty device id");
  std::string word;
  // Each plain byte is copied and every other byte takes three characters, so "ab/c" becomes
  // "ab%2Fc".
  for (char c : device_id) {
    if (IsPlainWordByte(c)) {
      word += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      word += '%';
      word += kHexDigits[b >> 4];
      word += kHexDigits[b & 0xF];
    }
  }
  // The limit applies to the spelled length. An id of 43 '/' bytes spells to 129 characters and is
  // hashed, giving "~" followed by 64 hex digits, while a 128-letter id is kept as is.
  if (word.size() > kMaxDeviceIDWord) word = fmt::format("~{}", base::Sha256Hex(device_id));
  return word;
}

Result<std::string> IdentityFilePath(std::string_view session_path, std::string_view device_id) {
  auto word = DeviceIDFileWord(device_id);
  if (!word.ok()) return word.error();
  auto session = SessionPathOrDefault(session_path);
  if (!session.ok()) return session.error();
  return base::paths::Join({base::paths::Dir(*session), fmt::format("identity.{}.json", *word)});
}

namespace internal {

std::optional<std::string> DeviceIDFromFileWord(std::string_view word) {
  std::string id;
  for (size_t i = 0; i < word.size(); ++i) {
    if (IsPlainWordByte(word[i])) {
      id += word[i];
      continue;
    }
    // A byte that is neither plain nor '%' is rejected here, and so is a '%' without two more
    // characters after it, as in a trailing "%4". A digest word starting with '~' also fails at
    // this point.
    if (word[i] != '%' || i + 2 >= word.size()) return std::nullopt;
    const size_t hi = kHexDigits.find(word[i + 1]), lo = kHexDigits.find(word[i + 2]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
    const char c = static_cast<char>(hi << 4 | lo);
    if (IsPlainWordByte(c)) return std::nullopt;  // spelled as itself, never escaped
    id += c;
    i += 2;
  }
  // An empty word gives an empty id, which no word stands for.
  if (id.empty()) return std::nullopt;
  // Spelling the id again rejects anything that is not DeviceIDFileWord's exact output, such as a
  // spelled form over 128 characters, which would have been hashed instead.
  auto back = DeviceIDFileWord(id);
  if (!back.ok() || *back != word) return std::nullopt;
  return id;
}

}  // namespace internal

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  base::AtomicWriteOptions opts;
  opts.mode = mode;
  // Missing parent directories are created with 0700, while the file itself gets `mode`.
  opts.parent_mode = 0700;
  // The base writer adds a fresh number and redraws it when the name is taken.
  opts.temp_prefix = fmt::format("{}.tmp.{}.", base::paths::Base(path), ::getpid());
  return base::WriteFileAtomic(path, data, opts);
}

}  // namespace kelvor::remoteagent::device
