// The per-user device directory of the remote agent and the names of the
// files in it: the session file (device.json), the identity file beside it,
// the agent log, agent.pid and daemon.json. Also the one atomic write of every
// device file (mode 0600, parent directories 0700).
//
// A device id names a file only when it is a plain file-name word, because
// it comes from the gateway: 1 to 128 of [A-Za-z0-9._-], and not "." or
// "..". The fallback to the temporary directory (no home directory) is taken
// only when the directory there is ours alone.
//
// Plain functions, safe for concurrent use; they read the environment, so
// callers do not change it while they run.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvor::remoteagent {

// Names the device directory when non-empty.
inline constexpr const char* kDeviceConfigDirEnv = "KELVOR_DEVICE_CONFIG_DIR";
// The directory's name in the home (or temporary) directory.
inline constexpr std::string_view kDeviceDirName = ".kelvor-device";

// The device directory: $KELVOR_DEVICE_CONFIG_DIR when non-empty (used as
// given), else ~/.kelvor-device, else .kelvor-device in the temporary
// directory. That last one is created (0700) if missing and refused unless
// it is a real directory owned by this user with no group or other bits:
// "refusing device directory /tmp/.kelvor-device: ...; set
// KELVOR_DEVICE_CONFIG_DIR".
base::Result<std::string> DefaultDeviceConfigDir();

// device.json, logs/agent.log, agent.pid and daemon.json in the device
// directory; they fail as DefaultDeviceConfigDir does.
base::Result<std::string> DefaultDeviceConfigPath();
base::Result<std::string> DefaultAgentLogPath();
base::Result<std::string> DefaultAgentPIDPath();
base::Result<std::string> DefaultDaemonStatePath();

// `session_path`, or DefaultDeviceConfigPath when it is empty.
base::Result<std::string> SessionPathOrDefault(std::string_view session_path);

// No error when `device_id` may name a file; otherwise "invalid device id
// "...": want 1 to 128 letters, digits, '.', '_' or '-', not "." or "..""
// (the id quoted with escapes).
base::Error ValidateDeviceID(std::string_view device_id);

// "identity.<device id>.json" in the session file's directory (the default
// session file when `session_path` is empty). The id is used unchanged once
// ValidateDeviceID accepts it; otherwise its error.
base::Result<std::string> IdentityFilePath(std::string_view session_path, std::string_view device_id);

// Replaces `path` with `data` atomically: a temporary "<path>.tmp.<pid>.<n>"
// created exclusively beside it with `mode`, flushed and renamed over it;
// missing parent directories are made with 0700. No byte is added. On
// failure the target is untouched and the temporary file removed. Device
// files always use 0600.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

namespace internal {

// The rule of DefaultDeviceConfigDir over given inputs: the environment
// value, the home directory lookup and the temporary directory.
base::Result<std::string> DeviceConfigDirFrom(std::string_view env_dir, const base::Result<std::string>& home,
                                              const std::string& temp_dir);

}  // namespace internal

}  // namespace kelvor::remoteagent
