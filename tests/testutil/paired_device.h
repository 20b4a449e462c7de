// A device paired with the fake gateway, as its files on disk say: a
// device.json holding a session for the gateway's origin, and the identity
// file beside it, whose public keys the gateway has registered (so the
// gateway verifies the device's signatures). For tests of code that reads
// the device files directly: the offline report, logout, the status
// snapshot. Test support only.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/identity.h"
#include "remoteagent/device/persisted_config.h"
#include "testutil/fake_gateway.h"

namespace kelvor::testutil {

struct PairedDevice {
  std::string session_path;   // device.json
  std::string identity_path;  // identity.<id>.json beside it
  protocol::DeviceKeyPair keys;
};

// Writes `session_path` with `tokens` for `device_id` and the gateway's
// origin, creates the identity file and registers its keys at `gw`. A step
// that fails is a test failure.
inline PairedDevice WritePairedDevice(FakeGateway& gw, const std::string& session_path, const std::string& device_id,
                                      const remoteagent::device::SavedTokens& tokens) {
  PairedDevice out;
  out.session_path = session_path;
  const remoteagent::device::PersistedConfig config{device_id, remoteagent::device::AuthContext{gw.origin()}, tokens};
  EXPECT_TRUE(
      remoteagent::device::WriteFileAtomic(session_path, remoteagent::device::EncodePersistedConfig(config)).ok());
  auto keys = remoteagent::device::LoadOrCreateDeviceIdentity(session_path, gw.origin(), device_id);
  EXPECT_TRUE(keys.ok()) << keys.error().text();
  if (!keys.ok()) return out;
  out.keys = *keys;
  out.identity_path = remoteagent::device::IdentityFilePath(session_path, device_id).value_or("");
  gw.RegisterDeviceKeys(device_id, keys->Ed25519PublicB64, keys->X25519PublicB64);
  return out;
}

}  // namespace kelvor::testutil
