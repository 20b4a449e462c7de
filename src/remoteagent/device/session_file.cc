/*
 * Writes the session record atomically and updates it by read, check and write under the file
 * lock, so a change lands only on the file as it is now. It also builds the text shown when new
 * tokens could not be saved.
 */
#include "remoteagent/device/session_file.h"

#include <fmt/format.h>

#include "base/file.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/lockfile.h"

namespace kelvor::remoteagent::device {

base::Result<std::string> WriteSessionFile(const std::string& path, const PersistedConfig& config) {
  std::string text = EncodePersistedConfig(config);
  if (base::Error err = WriteFileAtomic(path, text, 0600); !err.ok()) return err;
  return text;
}

base::Error UpdateSavedSession(const env::Env& env, const std::string& path, std::chrono::milliseconds lock_wait,
                               const std::function<bool(PersistedConfig&)>& change) {
  auto lock = AcquireFileLock(env, path, lock_wait);
  if (!lock.ok()) return lock.error();
  auto text = base::ReadRegularFile(path);
  if (!text.ok()) return text.error();
  auto config = DecodePersistedConfig(*text);
  // A file that reads but does not decode fails before `change` runs, so nothing is written.
  if (!config.ok()) return base::Error::Wrap("decode", config.error());
  // A false from `change` leaves the file untouched and still returns success.
  if (!change(*config)) return {};
  // Only the write's error is kept; the text written is not needed here.
  return WriteSessionFile(path, *config).error();
}

std::string SessionMayBeLostText(const std::string& path, const base::Error& err) {
  return fmt::format(
      "the gateway issued new tokens for this session and saving them to {} failed ({}): the saved session may be "
      "lost; run 'kelvor login' if the next start asks to pair again",
      path, err.text());
}

}  // namespace kelvor::remoteagent::device
