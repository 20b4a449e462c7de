/*
 * Loads the device's key pair from its identity file, or generates and stores a new one, all while
 * holding the cross-process lock on that file, so agents starting together end with the same keys
 * rather than each writing its own.
 */
#include "remoteagent/identity.h"

#include "base/file.h"
#include "protocol/crypto.h"
#include "remoteagent/device_dir.h"
#include "remoteagent/lockfile.h"

namespace kelvor::remoteagent {

base::Result<protocol::DeviceKeyPair> LoadOrCreateDeviceIdentity(std::string_view session_path,
                                                                 std::string_view origin,
                                                                 std::string_view device_id) {
  auto file = IdentityFilePath(session_path, device_id);
  if (!file.ok()) return file.error();
  auto lock = AcquireFileLock(*file, kIdentityLockWait);
  if (!lock.ok()) return lock.error();

  auto text = base::ReadRegularFile(*file);
  if (!text.ok() && !text.error().IsNotExist()) return text.error();
  if (text.ok()) {
    DeviceIdentityFile stored;
    // A file that exists but does not decode is reported as corrupt, not replaced, so stored keys
    // are not overwritten by accident.
    if (base::json::Decode(*text, stored, DeviceIdentityFile::kJsonTypeName)) {
      return base::Error::New(std::string(kCorruptIdentityText));
    }
    // Keys are reused only for the same origin and device id with both private keys present;
    // otherwise fresh keys replace the file.
    if (stored.server_origin == origin && stored.device_id == device_id && !stored.keys.Ed25519PrivateB64.empty() &&
        !stored.keys.X25519PrivateB64.empty()) {
      return stored.keys;
    }
  }

  auto keys = protocol::GenerateDeviceKeyPair();
  if (!keys.ok()) return keys.error();
  const DeviceIdentityFile fresh{std::string(origin), std::string(device_id), *keys};
  if (base::Error err = WriteFileAtomic(*file, base::json::Encode(fresh, 2), 0600)) return err;
  return *keys;
}

}  // namespace kelvor::remoteagent
