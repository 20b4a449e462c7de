// The per-user device directory of the remote agent and the names of the
// files in it: the session file (device.json), the identity file beside it,
// the agent log, agent.pid and daemon.json. Also the one atomic write of every
// device file (mode 0600, parent directories 0700).
//
// A device id comes from the gateway and may hold any bytes; where it names
// a file it is spelled as a file-name word (DeviceIDFileWord). The fallback
// to the temporary directory (no home directory) is taken only when the
// directory there is ours alone.
//
// Plain functions, safe for concurrent use; they read the environment, so
// callers do not change it while they run.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvor::remoteagent::device {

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

// The longest file-name word that spells a device id byte for byte.
inline constexpr size_t kMaxDeviceIDWord = 128;

// `device_id` as a word inside a file name: letters, digits, '.', '_' and
// '-' stand for themselves (ids made of them alone keep the names they have
// always had), every other byte ('/', NUL, '%', blanks, bytes beyond ASCII)
// is '%' and two upper-case hex digits, so that the word reads back as its
// id. A word that would be longer than kMaxDeviceIDWord is "~" and the
// lower-case hex SHA-256 of the id instead (two ids never share a word),
// so that every name made from it stays far below the 255 bytes a file name
// may hold ('~' never occurs in the spelled form, so the two cannot meet).
// The word is never a whole file name, so a leading '.' hides nothing. Fails
// with "empty device id".
base::Result<std::string> DeviceIDFileWord(std::string_view device_id);

// "identity.<word>.json" in the session file's directory (the default
// session file when `session_path` is empty), the word of DeviceIDFileWord;
// its error for an empty id.
base::Result<std::string> IdentityFilePath(std::string_view session_path, std::string_view device_id);

// Replaces `path` with `data` atomically: a temporary "<path>.tmp.<pid>.<n>"
// created exclusively beside it with `mode`, flushed and renamed over it;
// missing parent directories are made with 0700. No byte is added. On
// failure the target is untouched and the temporary file removed. Device
// files always use 0600.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

namespace internal {

// The id a spelled word of DeviceIDFileWord stands for; none for a digest
// word or text that no id spells (DeviceIDFileWord of the result gives the
// word back).
std::optional<std::string> DeviceIDFromFileWord(std::string_view word);

// The rule of DefaultDeviceConfigDir over given inputs: the environment
// value, the home directory lookup and the temporary directory.
base::Result<std::string> DeviceConfigDirFrom(std::string_view env_dir, const base::Result<std::string>& home,
                                              const std::string& temp_dir);

}  // namespace internal

}  // namespace kelvor::remoteagent::device
