// The agent's saved session: restoring it from device.json at start-up,
// removing a session the gateway no longer knows, and saving it after
// pairing and after every token refresh. The Agent owns one SessionStore.
//
// device.json is shared with other processes (logout, the offline report's
// token rotation, the status command), so saves run under its lock file and
// replace it atomically (0600). A store that finds the file removed or
// changed since it last read or wrote it stops saving for good
// (LoggedOutLocally), so a logout done elsewhere is never undone and a
// user's edit never overwritten. A save that cannot take the lock or cannot
// write fails with the reason: the start-up save's failure is the caller's,
// an asynchronous save's goes to on_save_error.
//
// Thread-safety: every method may be called from any thread. Lock order:
// the save lock (write_lock_), then the state mutex (mu_), then the file
// lock; mu_ is never held across file input or output. The destructor
// waits for saves still running.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_group.h"
#include "env/env.h"
#include "protocol/protocol.h"
#include "remoteagent/device/persisted_config.h"

namespace kelvor::remoteagent::device {

inline constexpr std::string_view kOtherOriginSessionLine =
    "Saved session belongs to another server origin; re-authorization required.";

// The channel's current session (its CurrentTokens).
using CurrentTokensFunc = std::function<SavedTokens()>;

struct SessionStoreOptions {
  std::string config_path;    // device.json
  std::string server_origin;  // the validated gateway origin
  bool persist_session = true;
  // Called by saves under the save lock: it must not save itself.
  CurrentTokensFunc current_tokens;  // empty: no session
  std::ostream* out = nullptr;       // the origin line; null: standard output
  // Told why an asynchronous save failed, on the save's task; may be empty.
  std::function<void(const base::Error&)> on_save_error;
  // The clock of the lock waits; null: env::Default(). Outlives the store.
  const env::Env* env = nullptr;
};

// What a save or a clear that fails begins with: "save session to <path>: "
// and "remove saved session <path>: ", then the lock's or the write's error.
inline constexpr std::string_view kSaveFailurePrefix = "save session to ";
inline constexpr std::string_view kClearFailurePrefix = "remove saved session ";

class SessionStore {
 public:
  explicit SessionStore(SessionStoreOptions options);
  ~SessionStore();  // waits for pending saves
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The saved tokens, or none: the file is unreadable or undecodable,
  // PersistSession is off, it has no session or no device id, or it belongs
  // to another origin (then kOtherOriginSessionLine is printed). Whatever
  // was read becomes the text this store compares its saves with. Sets the
  // device id when it returns tokens.
  std::optional<SavedTokens> loadPersistedConfig();

  // Deletes the saved session, for a device the gateway no longer knows,
  // and forgets the device id; the next save writes a fresh file. Under
  // the file lock, and only while the file still holds what this store
  // read: a file that another process rewrote meanwhile is theirs, is left
  // alone, and stops this store's saves. A lock that cannot be had within
  // 10 s, or a removal that fails, leaves the file and is the error.
  base::Error clearPersistedConfig();

  // Forgets the device id of a saved session that could not be confirmed
  // (the gateway did not answer) but keeps device.json, which the next
  // successful save replaces: a pairing that fails or is abandoned then
  // loses nothing.
  void ForgetUnconfirmedDevice();

  // Saves now: `tokens`, else the channel's current ones. Skipped, without
  // error, once the store has logged out locally, when PersistSession is on
  // and the refresh token is empty, and when the file was removed or changed
  // since this store last saw it (which also sets LoggedOutLocally). Fails
  // when the lock is not had within 10 s or the file cannot be written
  // ("save session to <path>: ..."). After a save the identity files of
  // earlier pairings beside the file are removed (RemoveEarlierIdentityFiles).
  base::Error savePersistedConfigSync(const std::optional<SavedTokens>& tokens);

  // savePersistedConfigSync on a task of its own, its failure told to
  // on_save_error; WaitForPendingSaves and the destructor wait for it. The
  // channel's token-refreshed callback.
  void savePersistedConfigAsync(SavedTokens tokens);

  // Returns once every asynchronous save has ended.
  void WaitForPendingSaves();

  std::string DeviceID() const;
  void SetDeviceID(std::string device_id);
  bool LoggedOutLocally() const;
  const std::string& config_path() const { return opts_.config_path; }

 private:
  SessionStoreOptions opts_;

  base::Mutex write_lock_ ACQUIRED_BEFORE(mu_);  // serialises saves

  mutable base::Mutex mu_;
  std::string device_id_ GUARDED_BY(mu_);
  std::optional<std::string> config_text_on_disk_ GUARDED_BY(mu_);  // what this store last read or wrote
  bool logged_out_locally_ GUARDED_BY(mu_) = false;

  // The asynchronous saves; last, so that they end before the state they
  // use goes.
  base::ThreadGroup saves_;
};

// ---------------------------------------------------------------- restoring a saved device

// The channel's side of a device lookup (FindDevice and SessionLost).
struct DeviceLookup {
  // The gateway's record, none for a device it does not know (HTTP 404),
  // or an error.
  std::function<base::Result<std::optional<protocol::DeviceInfo>>(const base::Context&, const std::string&)>
      find_device;
  // Whether the session has been declared permanently lost.
  std::function<bool()> session_lost;
};

enum class SavedDeviceState {
  kKnown,        // the gateway knows the device: keep the session
  kGone,         // not known, or the session is lost: clearPersistedConfig, pair again
  kUnconfirmed,  // the gateway did not answer: ForgetUnconfirmedDevice, pair again
};

struct SavedDeviceCheck {
  SavedDeviceState state = SavedDeviceState::kUnconfirmed;
  std::optional<protocol::DeviceInfo> device;  // with kKnown
  base::Error err;                             // the last lookup error
};

// Up to three lookups of `device_id`: a lookup without error decides at
// once; after a failure a lost session decides at once (kGone), otherwise
// the try number times `retry_unit` (200, 400, 600 ms, on `env`'s clock)
// passes and the next try follows. Three failures, or the context's end,
// give kUnconfirmed.
SavedDeviceCheck findDeviceWithRetry(const base::Context& ctx, const std::string& device_id, const DeviceLookup& lookup,
                                     std::chrono::milliseconds retry_unit = std::chrono::milliseconds(200),
                                     const env::Env& env = env::Default());

}  // namespace kelvor::remoteagent::device
