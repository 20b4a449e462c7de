// The device identity file: the device's key pairs, kept beside the session
// file as "identity.<device id>.json" and bound to the gateway origin and
// device id they were made for. Keys made for another origin or device, or
// with a private key missing, are replaced by fresh ones; a file that does
// not decode is never overwritten. The identity files of earlier pairings
// go once the session file no longer names them.
//
// Safe for concurrent use, across processes too: the file is read and
// written under its lock file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/protocol.h"

namespace kelvor::remoteagent::device {

inline constexpr std::string_view kCorruptIdentityText =
    "corrupted device identity key file; inspect ~/.kelvor-device before restarting";

// The content of the identity file, two-space indented, no final line feed.
struct DeviceIdentityFile {
  static constexpr std::string_view kJsonTypeName = "remoteagent.DeviceIdentityFile";

  std::string server_origin;
  std::string device_id;
  protocol::DeviceKeyPair keys;

  template <class V>
  void JsonFields(V& v) {
    v.Field("serverOrigin", server_origin);
    v.Field("deviceId", device_id);
    v.Field("keys", keys);
  }
};

// The stored keys when the identity file beside `session_path` (the default
// session file when empty) was made for `origin` and `device_id` (exact
// comparisons) and holds both private keys; otherwise a new pair, written
// there (0600) first. Fails with the errors of IdentityFilePath and
// AcquireFileLock, a read error other than absence unchanged, the text
// kCorruptIdentityText when the file does not decode (it is left as it is),
// and the errors of key generation and the atomic write.
base::Result<protocol::DeviceKeyPair> LoadOrCreateDeviceIdentity(std::string_view session_path, std::string_view origin,
                                                                 std::string_view device_id);

// Removes the identity files beside `session_path` (the default session
// file when empty) whose device id no session file in that directory names:
// the private keys of earlier pairings. Every other regular "*.json" file
// there counts as a session file; the files are listed before the session
// files are read, so a pairing saved meanwhile keeps its keys (a session is
// saved before its keys are made). One of them that cannot be read, or is
// not JSON, may be a damaged session: then nothing is removed. Best effort
// and silent; returns the names of the files removed.
std::vector<std::string> RemoveEarlierIdentityFiles(std::string_view session_path);

}  // namespace kelvor::remoteagent::device
