// The guardrail configuration of the local tool server: the `Config` record
// (also the format of config.json), its defaults, and `ConfigManager`, which
// owns the file in the configuration directory, the per-key edits, the
// wholesale replacement by a cloud policy, the tool access check, the command
// check, the path sandbox (sandbox.cc), and the call history with the usage
// counters (history.cc).
//
// One ConfigManager exists per process. It is safe for concurrent use: a
// read-write lock guards the configuration; readers copy what they need and
// release the lock before matching or touching the file system, writers hold
// it through the save so that saves of one process never overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "localtools/guard/history.h"
#include "localtools/guard/sandbox.h"
#include "mcp/types.h"
#include "protocol/timestamp.h"

namespace kelvor::protocol {
struct ClientPolicy;
}

namespace kelvor::localtools::guard {

namespace json = kelvor::base::json;
using base::Error;
using base::Result;

inline constexpr std::string_view kAccessFull = "full";
inline constexpr std::string_view kAccessReadOnly = "read_only";

// The files of the configuration directory.
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kHistoryFileName = "tool-history.jsonl";
// The temporary files of their atomic writes: the file's name, this suffix
// and a random number. Stale ones are removed when a manager starts;
// listings of the configuration directory hide them all.
inline constexpr std::string_view kConfigTempPrefixes[] = {"config.json.tmp-", "tool-history.jsonl.tmp-"};
// Whether `name` is such a temporary file's name.
bool IsConfigTempName(std::string_view name);
// The copy of a config.json that the configuration did not take whole is
// kept under the file's name with this suffix ("config.json.invalid"), or
// with ".1", ".2", ... after it when that name is taken.
inline constexpr std::string_view kKeptConfigSuffix = ".invalid";

// Where start-up diagnostics go: one line each, without a line end.
using WarnFunc = std::function<void(const std::string& line)>;
// Writes the line to standard error as "[kelvor] warning: <line>\n".
void WarnOnStderr(const std::string& line);

// The default line window of reads and line limit of batch writes.
inline constexpr int64_t kDefaultFileReadLineLimit = 1000;
inline constexpr int64_t kDefaultFileWriteLineLimit = 10000;

// The guardrail settings. Field order is the key order of config.json.
struct Config {
  std::string AccessMode;                       // "full" or "read_only"
  bool LockModelConfig = false;                 // remote callers may not use set_config_value
  bool BlockPrivateNetwork = false;             // URL fetches also refuse private networks
  std::vector<std::string> AllowedDirectories;  // sandbox roots; empty: no restriction
  std::vector<std::string> BlockedCommands;     // patterns refused by ValidateCommand
  std::string DefaultShell;                     // shell for command strings
  int64_t FileReadLineLimit = 0;                // default line window of reads
  int64_t FileWriteLineLimit = 0;               // line limit of batch writes

  template <class V>
  void JsonFields(V& v) {
    v.Field("accessMode", AccessMode, json::kOmitEmpty);
    v.Field("lockModelConfig", LockModelConfig, json::kOmitEmpty);
    v.Field("blockPrivateNetwork", BlockPrivateNetwork, json::kOmitEmpty);
    v.Field("allowedDirectories", AllowedDirectories);
    v.Field("blockedCommands", BlockedCommands);
    v.Field("defaultShell", DefaultShell);
    v.Field("fileReadLineLimit", FileReadLineLimit);
    v.Field("fileWriteLineLimit", FileWriteLineLimit);
  }

  friend bool operator==(const Config&, const Config&) = default;
};

// The shell used when neither the file nor a policy names one: /bin/bash,
// or /bin/sh where bash is absent.
std::string DefaultShellPath();

// A fresh Config with every default (an empty allowed-directory list, the six
// default blocked patterns).
Config DefaultConfig();

// Whether read-only mode refuses this tool (the twelve mutating tools).
bool IsGuardedTool(std::string_view tool_name);
// Those twelve tool names.
std::span<const std::string_view> GuardedTools();

// The sandbox roots of one configuration, resolved when it loaded or changed:
// the allowed directories in list order and the spill folder.
struct SandboxRoots {
  std::vector<SandboxRoot> allowed;
  SandboxRoot spill;
};

class ConfigManager {
 public:
  // Builds the manager on `dir` (the value of KELVOR_CONFIG_DIR, empty when
  // unset: then ~/.kelvor, or <temp>/.kelvor without a home directory, see
  // internal::DefaultConfigDir).
  // Creates the directory (0700) and removes the stale temporary files of
  // killed saves from it. A config.json that cannot be read or decoded
  // leaves the defaults in force, and values that the configuration does
  // not take (an unknown access mode or key, a limit below 1) are passed
  // over; each is told to `warn`, with the file, the error and what is in
  // force instead. Fails only when the directory cannot be created: "create
  // config directory: ...", or when the fallback in the temporary directory
  // is not this user's own: "refusing config directory ...".
  static Result<std::unique_ptr<ConfigManager>> New(std::string_view dir, const WarnFunc& warn = WarnOnStderr);
  // Where the configuration directory came from. A symbolic link in place of
  // the history file is followed in a directory the user chose
  // (KELVOR_CONFIG_DIR, ~/.kelvor), and refused in the temporary fallback,
  // where another user may have put it.
  enum class DirOrigin { kChosen, kTemporaryFallback };
  // New on the directory `dir` (not empty) of that origin.
  static Result<std::unique_ptr<ConfigManager>> NewIn(std::string dir, DirOrigin origin,
                                                      const WarnFunc& warn = WarnOnStderr);

  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  const std::string& ConfigDir() const { return config_dir_; }
  const std::string& ConfigPath() const { return config_path_; }
  const std::string& HistoryPath() const { return history_path_; }
  // The folder of the spill files of truncated command output.
  const std::string& SpillDir() const { return spill_dir_; }
  // Why the config.json found at start was not taken at all, the defaults
  // being in force instead: "cannot read config file: ..." or "cannot decode
  // config file <path>: <error> (line L, column C)"; no error otherwise
  // (also when only some values were passed over). The remote agent's child
  // does not serve under such a file.
  const Error& LoadError() const { return load_error_; }
  // Whether New found a config.json; without one the defaults are in force.
  bool ConfigFileFound() const { return config_file_found_; }
  std::chrono::system_clock::time_point StartedAt() const { return started_at_; }

  // A copy of the whole configuration, with fresh copies of both lists.
  Config Get() const;
  // The two line limits alone, for the calls that need nothing else and
  // should not copy both lists to learn them.
  int64_t FileReadLineLimit() const;
  int64_t FileWriteLineLimit() const;

  // Every save below replaces config.json. The first one after a start that
  // did not take the file whole (see New) first keeps the file's bytes in a
  // new private file beside it (kKeptConfigSuffix, created exclusively,
  // 0600) and, when `notice` is given, puts there the sentence that says
  // where; it is left empty otherwise. When the bytes cannot be kept (the
  // file is still unreadable) the save fails and the file stays as it is:
  // "keep <path> before replacing it: ...".

  // Replaces the configuration with the defaults and saves; the save error.
  Error Reset(std::string* notice = nullptr);

  // Changes one key and saves. `value` is a decoded JSON value (numbers as
  // doubles). Keys: defaultShell, blockedCommands, allowedDirectories,
  // fileReadLineLimit, fileWriteLineLimit, blockPrivateNetwork; any other is
  // "unsupported config key: <key>". A refused value changes nothing; a failed
  // save returns its error and the in-memory change stays.
  Error SetValue(std::string_view key, const json::Value& value, std::string* notice = nullptr);
  // The same with a native list of strings (the list keys take it as is).
  Error SetValue(std::string_view key, const std::vector<std::string>& list, std::string* notice = nullptr);

  // Replaces every field from a cloud policy and saves; the save error.
  Error ApplyCloudPolicy(const protocol::ClientPolicy& policy, std::string* notice = nullptr);

  // No error when the tool call may run, else the refusal. The context's
  // ToolCallContext says whether the call is remote or the agent's policy push.
  Error CheckToolAllowed(const base::Context& ctx, std::string_view tool_name) const;

  // No error, or the refusal naming the first blocked pattern that matches.
  Error ValidateCommand(std::string_view command) const;

  // The first allowed directory that exists as a directory (expanded,
  // absolute, links resolved), or "" when none is usable.
  std::string DefaultWorkingDir() const;

  // The path sandbox: the absolute path with links resolved (also when its
  // last parts do not exist), refused when allowed directories are set and
  // it lies inside none of them. ValidateReadPath also admits the spill folder.
  Result<std::string> ValidatePath(std::string_view path) const;
  Result<std::string> ValidateReadPath(std::string_view path) const;
  Result<std::string> validatePathInternal(std::string_view path, bool allow_spill) const;
  // ValidateReadPath, resolved once and holding on to the file it checked:
  // the same path and errors, with a handle for the read that follows.
  Result<CheckedPath> CheckReadPath(std::string_view path) const;
  // The same for ValidatePath: the spill folder is not admitted.
  Result<CheckedPath> CheckPath(std::string_view path) const;
  Result<CheckedPath> checkPathInternal(std::string_view path, bool allow_spill) const;
  // The sandbox as a judge of directory handles (base::OpenDirChain): one
  // that lies inside an allowed directory now (or the spill folder, with
  // `allow_spill`) is admitted, any other refused with the error of
  // ValidatePath for `shown`, the caller's path. Holds this manager.
  base::DirJudge DirJudgeFor(std::string_view shown, bool allow_spill = false) const;
  // base::OpenDirChain of the directory `dir` (absolute, as ValidatePath
  // returned it) under DirJudgeFor(shown): its errors as they are, the
  // sandbox's refusal with `*refused` set (when given). With `allow_spill`
  // the spill folder is admitted too, as ValidateReadPath admits it.
  Result<base::UniqueFd> OpenCheckedDir(std::string_view shown, const std::string& dir,
                                        std::optional<mode_t> create_mode, bool* refused = nullptr,
                                        bool allow_spill = false) const;
  // Calls `fn` with the judged handle of the directory of `path` (none
  // created) and the last name of `path`, for a change made relative to that
  // handle; no error, the refusal, "<op> <path>: ..." with the errno that
  // `fn` returned, or the same with that of the directory's open.
  Error AtCheckedParent(std::string_view shown, const std::string& path, std::string_view op,
                        const std::function<int(int dir_fd, const char* name)>& fn) const;

  // The call observer: counts the finished call (total, remote, failed) and
  // appends its record, arguments masked, to the history file, trimming the
  // file first when it has grown above 5 MiB. The agent's policy push (meta
  // cloud_policy_sync) is neither counted nor recorded; get_recent_tool_calls
  // is counted but not recorded. Never fails: a record that cannot be
  // encoded or written is dropped.
  void RecordCall(const base::Context& ctx, const std::string& tool_name, const std::string& args,
                  const mcp::CallToolResult& result);
  // RecordCall bound to this manager, with the server's observer signature.
  // The manager must outlive the server that calls it.
  mcp::CallObserver RecordCallObserver();

  // The last `max` records of the history (50 when below 1), oldest first,
  // of tool `tool_name` when it is not empty and not older than `since` when
  // given (a record whose time does not parse passes). Lines that do not
  // decode or are longer than 4 MiB are skipped. A missing file is an empty
  // list; only a failure to open an existing file is an error.
  Result<std::vector<ToolCallRecord>> RecentCalls(int64_t max, std::string_view tool_name,
                                                  std::optional<protocol::Timestamp> since) const;
  // Empties the history file (created when missing), following a link in
  // its place only where the history itself would: in the temporary
  // fallback directory a link is refused (HistoryLinkRefusal), so that a
  // name someone else planted there cannot make the clear empty their
  // choice of file.
  Error ClearHistory() const;

  // uptimeSeconds, totalCalls, remoteCalls, failedCalls, platform, arch and
  // remoteDevice (this process is the remote agent's child).
  json::ValueMap UsageStats() const;
  // Marks this process as the remote agent's child, which the local server
  // entry decides once at start; false until then.
  void SetRemoteDeviceChild(bool child) { remote_device_child_.store(child, std::memory_order_relaxed); }

 private:
  ConfigManager(std::string dir, DirOrigin origin);

  // Reads config.json into the defaults (config_file.cc); the read or
  // decoding error (see LoadError), after telling `warn`.
  Error load(const WarnFunc& warn);
  // Writes cfg_ to config.json, keeping the old file's bytes first when the
  // start did not take it whole. Callers hold mu_ for writing.
  Error saveLocked(std::string* notice) REQUIRES(mu_);
  // The roots of cfg_ resolved afresh (sandbox.cc). Callers hold mu_.
  std::shared_ptr<const SandboxRoots> resolveRoots() const REQUIRES_SHARED(mu_);
  // Replaces roots_ after a change of cfg_. Callers hold mu_ for writing.
  void refreshRootsLocked() REQUIRES(mu_);
  // The caller's text made absolute ("~" expanded) for the sandbox, or its
  // refusal: blank, a NUL byte, no working directory (sandbox.cc).
  static Result<std::string> absoluteForSandbox(std::string_view path);
  // No error when the resolved `target` lies inside an allowed directory (or
  // the spill folder, with `allow_spill`) or none is set; else the refusal
  // quoting `path`, the caller's text (sandbox.cc).
  Error admit(std::string_view path, const std::string& target, bool allow_spill) const;

  mutable base::SharedMutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  // The sandbox roots of cfg_; never null. Readers copy the pointer and
  // check paths against it without the lock.
  std::shared_ptr<const SandboxRoots> roots_ GUARDED_BY(mu_);
  // Why the file found at start was not taken whole ("could not be decoded",
  // ...), until a save has kept its bytes; then empty.
  std::string not_taken_ GUARDED_BY(mu_);
  // The sentence saying where those bytes went, until a save succeeds and
  // hands it out.
  std::string kept_notice_ GUARDED_BY(mu_);
  Error load_error_;  // set once by New, before the manager is shared
  bool config_file_found_ = false;  // likewise, by load
  std::string config_dir_;
  std::string config_path_;
  std::string history_path_;
  std::string spill_dir_;
  // Serialises appends, trims and reads of the history file (history.cc).
  mutable base::Mutex history_mu_;
  HistoryAppender history_ GUARDED_BY(history_mu_);
  bool follow_history_links_;  // set once by the constructor
  std::atomic<int64_t> total_calls_{0};
  std::atomic<int64_t> remote_calls_{0};
  std::atomic<int64_t> failed_calls_{0};
  std::atomic<bool> remote_device_child_{false};
  std::chrono::system_clock::time_point started_at_;
};

namespace internal {

// The configuration directory when none is given: ~/.kelvor when the home
// directory `home` is known, else .kelvor in `temp_dir`, which is created
// (0700) when missing and refused unless it is a real directory owned by
// this process's effective user that no group or other user may write:
// "refusing config directory /tmp/.kelvor: owned by uid 1001, not by this
// user (uid 1002); set KELVOR_CONFIG_DIR". Exposed for tests.
Result<std::string> DefaultConfigDir(const Result<std::string>& home, const std::string& temp_dir);

}  // namespace internal

// The manager built on `dir`; see ConfigManager::New.
inline Result<std::unique_ptr<ConfigManager>> NewConfigManager(std::string_view dir) { return ConfigManager::New(dir); }

}  // namespace kelvor::localtools::guard
