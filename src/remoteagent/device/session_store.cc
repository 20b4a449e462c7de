/*
 * Keeps the agent's session in device.json. config_text_on_disk_ is the baseline every change is
 * checked against: loading sets it, a save replaces it, a clear resets it. A mismatch found under
 * the file lock sets logged_out_locally_, which ends all later saves. Asynchronous saves run on
 * saves_, which the destructor drains.
 */
#include "remoteagent/device/session_store.h"
#include "remoteagent/device/session_file.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <iostream>

#include "base/file.h"
#include "base/task.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/identity.h"
#include "remoteagent/device/lockfile.h"

namespace kelvor::remoteagent::device {

SessionStore::SessionStore(SessionStoreOptions options) : opts_(std::move(options)) {
  if (opts_.out == nullptr) opts_.out = &std::cout;
  if (opts_.env == nullptr) opts_.env = &env::Default();
}

SessionStore::~SessionStore() { WaitForPendingSaves(); }

std::optional<SavedTokens> SessionStore::loadPersistedConfig() {
  auto text = base::ReadRegularFile(opts_.config_path);
  if (!text.ok()) return std::nullopt;
  {
    base::MutexLock lock(mu_);
    // The text is recorded even if it later fails to decode or names another origin, so saves
    // compare with exactly what was read.
    config_text_on_disk_ = *text;
  }
  auto config = DecodePersistedConfig(*text);
  if (!config.ok() || !opts_.persist_session) return std::nullopt;
  if (!config->session || config->device_id.empty()) return std::nullopt;
  if (!config->auth_context || config->auth_context->server_origin != opts_.server_origin) {
    *opts_.out << kOtherOriginSessionLine << "\n";
    opts_.out->flush();
    return std::nullopt;
  }
  base::MutexLock lock(mu_);
  device_id_ = config->device_id;
  return *config->session;
}

base::Error SessionStore::clearPersistedConfig() {
  // Holding write_lock_ keeps a clear from landing between a save's comparison and its write.
  base::MutexLock saving(write_lock_);
  std::optional<std::string> seen;
  {
    base::MutexLock lock(mu_);
    device_id_.clear();
    seen = config_text_on_disk_;
  }
  const std::string context = fmt::format("{}{}", kClearFailurePrefix, opts_.config_path);
  auto file_lock = AcquireFileLock(*opts_.env, opts_.config_path, kSessionLockWait);
  if (!file_lock.ok()) return base::Error::Wrap(context, file_lock.error());
  auto current = base::ReadRegularFile(opts_.config_path);
  // The comparison needs both a readable file and a recorded text; without either, removal goes
  // ahead.
  if (current.ok() && seen && *current != *seen) {
    base::MutexLock lock(mu_);
    logged_out_locally_ = true;
    return {};
  }
  // A file already gone is no error: a NotExist read skips unlink, and ENOENT from unlink is
  // ignored.
  if ((current.ok() || !current.error().IsNotExist()) && ::unlink(opts_.config_path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::Wrap(context, base::Error::FromErrno("remove", opts_.config_path, errno));
  }
  base::MutexLock lock(mu_);
  // With no baseline left, the next save writes a fresh file without comparing.
  config_text_on_disk_.reset();
  return {};
}

void SessionStore::ForgetUnconfirmedDevice() {
  base::MutexLock lock(mu_);
  device_id_.clear();
}

base::Error SessionStore::savePersistedConfigSync(const std::optional<SavedTokens>& tokens) {
  base::MutexLock saving(write_lock_);
  std::string device_id;
  std::optional<std::string> seen;
  {
    base::MutexLock lock(mu_);
    if (logged_out_locally_) return {};
    device_id = device_id_;
    seen = config_text_on_disk_;
  }
  SavedTokens save;
  if (tokens) {
    save = *tokens;
  } else if (opts_.current_tokens) {
    save = opts_.current_tokens();
  }
  // A session that cannot be refreshed is not worth saving.
  if (opts_.persist_session && save.refresh_token.empty()) return {};

  const std::string context = fmt::format("{}{}", kSaveFailurePrefix, opts_.config_path);
  auto file_lock = AcquireFileLock(*opts_.env, opts_.config_path, kSessionLockWait);
  if (!file_lock.ok()) return base::Error::Wrap(context, file_lock.error());
  // Without a baseline (nothing read yet, or just cleared) the file is overwritten unchecked. With
  // one, a removed or rewritten file belongs to another process.
  if (seen) {
    auto current = base::ReadRegularFile(opts_.config_path);
    const bool removed = !current.ok() && current.error().IsNotExist();
    if (removed || (current.ok() && *current != *seen)) {
      base::MutexLock lock(mu_);
      logged_out_locally_ = true;
      return {};
    }
  }
  PersistedConfig record;
  record.device_id = device_id;
  record.auth_context = AuthContext{opts_.server_origin};
  // With persist_session off, only the device id and origin are written.
  if (opts_.persist_session) record.session = save;
  auto text = WriteSessionFile(opts_.config_path, record);
  if (!text.ok()) return base::Error::Wrap(context, text.error());
  {
    base::MutexLock lock(mu_);
    // The written text becomes the new baseline, so this store's own saves never look like another
    // writer's.
    config_text_on_disk_ = std::move(*text);
  }
  (void)RemoveEarlierIdentityFiles(opts_.config_path);  // leftovers only: the next save removes them again
  return {};
}

void SessionStore::savePersistedConfigAsync(SavedTokens tokens) {
  // `this` is captured raw; the destructor waiting on saves_ keeps it valid while the task runs.
  auto save = [this, tokens] {
    if (base::Error err = savePersistedConfigSync(tokens); !err.ok() && opts_.on_save_error) opts_.on_save_error(err);
  };
  // Inline when no thread can be had: a rotated token is never lost.
  if (!saves_.Start(save)) save();
}

void SessionStore::WaitForPendingSaves() { saves_.Wait(); }

std::string SessionStore::DeviceID() const {
  base::MutexLock lock(mu_);
  return device_id_;
}

void SessionStore::SetDeviceID(std::string device_id) {
  base::MutexLock lock(mu_);
  device_id_ = std::move(device_id);
}

bool SessionStore::LoggedOutLocally() const {
  base::MutexLock lock(mu_);
  return logged_out_locally_;
}

SavedDeviceCheck findDeviceWithRetry(const base::Context& ctx, const std::string& device_id, const DeviceLookup& lookup,
                                     std::chrono::milliseconds retry_unit, const env::Env& env) {
  constexpr int kTries = 3;
  SavedDeviceCheck check;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    auto found = lookup.find_device(ctx, device_id);
    if (found.ok()) {
      check.device = *found;
      // A lookup without error decides at once: a record gives kKnown, none gives kGone, and the
      // earlier error is cleared.
      check.state = found->has_value() ? SavedDeviceState::kKnown : SavedDeviceState::kGone;
      check.err = base::Error();
      return check;
    }
    check.err = found.error();
    // A lost session stops the retries as kGone and keeps the last lookup error in err.
    if (lookup.session_lost && lookup.session_lost()) {
      check.state = SavedDeviceState::kGone;
      return check;
    }
    // With the default unit this waits 200, 400, then 600 ms; the wait also follows the third
    // failure. A false Sleep, when the context ends, stops early with kUnconfirmed.
    if (!env.Sleep(ctx, retry_unit * attempt)) break;
  }
  check.state = SavedDeviceState::kUnconfirmed;
  return check;
}

}  // namespace kelvor::remoteagent::device
