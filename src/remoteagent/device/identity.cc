/*
 * Loads or creates the device's key pairs in an identity file beside the session file, and deletes
 * identity files that no session file names. LoadOrCreateDeviceIdentity holds the identity file's
 * cross-process lock from before the read until it returns, when `lock` goes out of scope, so
 * reading, deciding and writing happen as one step. RemoveEarlierIdentityFiles takes no lock: it
 * lists the directory first, then reads every other JSON file as a session and deletes only the
 * identity files none of them names.
 */
#include "remoteagent/device/identity.h"

#include <unistd.h>

#include <set>

#include "base/file.h"
#include "base/paths.h"
#include "protocol/crypto.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/lockfile.h"
#include "remoteagent/device/persisted_config.h"

namespace kelvor::remoteagent::device {

namespace {

constexpr std::string_view kIdentityPrefix = "identity.";
constexpr std::string_view kJsonSuffix = ".json";
// Far above any session file; a larger file is not one.
constexpr int64_t kSessionFileLimit = 1 << 20;

// The length test needs at least one character between the affixes: "identity.json" (13
// characters) starts with "identity." and ends with ".json" through a shared dot, but is not
// longer than 14, so it counts as a session file.
bool IsIdentityFileName(std::string_view name) {
  return name.size() > kIdentityPrefix.size() + kJsonSuffix.size() && name.starts_with(kIdentityPrefix) &&
         name.ends_with(kJsonSuffix);
}

}  // namespace

base::Result<protocol::DeviceKeyPair> LoadOrCreateDeviceIdentity(std::string_view session_path, std::string_view origin,
                                                                 std::string_view device_id) {
  auto file = IdentityFilePath(session_path, device_id);
  if (!file.ok()) return file.error();
  auto lock = AcquireFileLock(*file, kIdentityLockWait);
  if (!lock.ok()) return lock.error();

  auto text = base::ReadRegularFile(*file);
  // A missing file is not an error: control falls through to generating and writing fresh keys.
  if (!text.ok() && !text.error().IsNotExist()) return text.error();
  if (text.ok()) {
    DeviceIdentityFile stored;
    // An undecodable file returns before the write, so damaged keys stay on disk for inspection.
    if (!base::json::Decode(*text, stored, DeviceIdentityFile::kJsonTypeName).ok()) {
      return base::Error::New(std::string(kCorruptIdentityText));
    }
    // Any mismatch or missing private key falls through and overwrites the file with a new pair.
    if (stored.server_origin == origin && stored.device_id == device_id && !stored.keys.Ed25519PrivateB64.empty() &&
        !stored.keys.X25519PrivateB64.empty()) {
      return stored.keys;
    }
  }

  auto keys = protocol::GenerateDeviceKeyPair();
  if (!keys.ok()) return keys.error();
  const DeviceIdentityFile fresh{std::string(origin), std::string(device_id), *keys};
  // The keys are returned only after they are stored; on a write failure they are discarded.
  if (base::Error err = WriteFileAtomic(*file, base::json::Encode(fresh, 2), 0600); !err.ok()) return err;
  return *keys;
}

std::vector<std::string> RemoveEarlierIdentityFiles(std::string_view session_path) {
  std::vector<std::string> removed;
  auto session = SessionPathOrDefault(session_path);
  if (!session.ok()) return removed;
  const std::string dir = base::paths::Dir(*session);
  auto entries = base::ReadDir(dir);
  if (!entries.ok()) return removed;
  std::vector<std::string> identities, sessions;
  for (const base::DirEntry& e : *entries) {
    // Any regular ".json" file that is not an identity file is treated as a session file.
    if (e.type != base::FileType::kRegular || !e.name.ends_with(kJsonSuffix)) continue;
    (IsIdentityFileName(e.name) ? identities : sessions).push_back(e.name);
  }
  if (identities.empty()) return removed;

  std::set<std::string> named;
  for (const std::string& name : sessions) {
    auto text = base::ReadRegularFile(base::paths::Join({dir, name}), kSessionFileLimit);
    // A session file deleted since the listing is skipped; any other read or decode failure
    // returns before anything is unlinked.
    if (!text.ok() && text.error().IsNotExist()) continue;
    if (!text.ok()) return removed;
    auto config = DecodePersistedConfig(*text);
    if (!config.ok()) return removed;
    if (config->device_id.empty()) continue;
    // The name comes from IdentityFilePath, so it matches the listed identity file names exactly.
    if (auto path = IdentityFilePath(*session, config->device_id); path.ok()) named.insert(base::paths::Base(*path));
  }
  for (const std::string& name : identities) {
    // A failed unlink is skipped silently; only successful removals are reported.
    if (named.count(name) == 0 && ::unlink(base::paths::Join({dir, name}).c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

}  // namespace kelvor::remoteagent::device
