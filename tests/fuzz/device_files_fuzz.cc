// The device files as another process, an older build or a damaged disk
// may leave them. The input's first byte picks the file, the rest is its
// content:
//   's' device.json: the record round-trips, and SavedServerOrigin gives its
//       authContext's origin exactly when the file decodes, else "";
//   'i' the identity file of device "dev-1" for https://gw.test: a file
//       that does not decode fails with the corruption text and is left as
//       it was; one made for that origin and device with both private keys
//       gives its keys back untouched; any other is replaced by fresh keys,
//       which are what the call returns and what the file then holds;
//   'd' daemon.json: the record round-trips;
//   'l' a lock file left behind: the first line is its age in seconds, the
//       rest its content. A lock older than 30 s is broken and taken at
//       once; a younger one makes a caller that cannot wait fail with the
//       time-out text and stays as it was; a taken lock is removed by its
//       release, once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/procfs.h"
#include "fuzz_util.h"
#include "record_round_trip.h"
#include "remoteagent/device/device_dir.h"
#include "remoteagent/device/identity.h"
#include "remoteagent/device/lockfile.h"
#include "remoteagent/device/persisted_config.h"
#include "remoteagent/ops/daemon.h"

namespace {

namespace ra = kelvor::remoteagent::device;
namespace ops = kelvor::remoteagent::ops;
namespace base = kelvor::base;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "device-files";
constexpr std::string_view kOrigin = "https://gw.test";
constexpr std::string_view kDeviceID = "dev-1";

const std::string& Dir() {
  static const std::string dir = kelvor::fuzz::MakeTempDir("device-files");
  return dir;
}

std::string ReadOrEmpty(const std::string& path) { return base::ReadRegularFile(path).value_or(""); }

void checkSession(std::string_view text) {
  kelvor::fuzz::RecordRoundTrip<ra::PersistedConfig>(text, kTag);
  const std::string path = base::paths::Join({Dir(), "device.json"});
  kelvor::fuzz::WriteFileOrAbort(path, text);
  auto decoded = ra::DecodePersistedConfig(text);
  const std::string want = decoded.ok() && decoded->auth_context ? decoded->auth_context->server_origin : "";
  FUZZ_CHECK(ra::SavedServerOrigin(path) == want, kTag,
             "SavedServerOrigin " + Show(ra::SavedServerOrigin(path)) + " of " + Show(text) + ", want " + Show(want));
}

void checkIdentity(std::string_view text) {
  const std::string session = base::paths::Join({Dir(), "device.json"});
  auto file = ra::IdentityFilePath(session, kDeviceID);
  if (!file.ok()) std::abort();
  kelvor::fuzz::WriteFileOrAbort(*file, text);
  ra::DeviceIdentityFile stored;
  const bool decodes = base::json::Decode(text, stored).ok();

  auto keys = ra::LoadOrCreateDeviceIdentity(session, kOrigin, kDeviceID);
  const std::string after = ReadOrEmpty(*file);
  if (!decodes) {
    FUZZ_CHECK(!keys.ok() && keys.error().text() == ra::kCorruptIdentityText, kTag,
               "an identity file that does not decode gave " + (keys.ok() ? std::string("keys") : keys.error().text()) +
                   ": " + Show(text));
    FUZZ_CHECK(after == text, kTag, "a corrupt identity file was changed: " + Show(text));
    return;
  }
  FUZZ_CHECK(keys.ok(), kTag, "an identity file that decodes failed: " + keys.error().text());
  const bool reusable = stored.server_origin == kOrigin && stored.device_id == kDeviceID &&
                        !stored.keys.Ed25519PrivateB64.empty() && !stored.keys.X25519PrivateB64.empty();
  if (reusable) {
    FUZZ_CHECK(base::json::Encode(*keys) == base::json::Encode(stored.keys), kTag, "stored keys not returned");
    FUZZ_CHECK(after == text, kTag, "a reusable identity file was rewritten: " + Show(text));
    return;
  }
  ra::DeviceIdentityFile written;
  FUZZ_CHECK(base::json::Decode(after, written).ok(), kTag, "the replaced identity file does not decode: " + Show(after));
  FUZZ_CHECK(written.server_origin == kOrigin && written.device_id == kDeviceID &&
                 base::json::Encode(written.keys) == base::json::Encode(*keys),
             kTag, "the replaced identity file holds other keys than returned: " + Show(after));
}

// The pid a lock file's text records, as the lock reads it.
struct LockRecord {
  int64_t pid = 0;
  template <class V>
  void JsonFields(V& v) {
    v.Field("pid", pid);
  }
};

bool RecordedHolderGone(std::string_view content) {
  LockRecord rec;
  if (content.size() > 4096 || !base::json::Decode(content, rec, "lock").ok()) return false;
  if (rec.pid <= 0 || rec.pid > 2147483647) return false;
  const pid_t pid = static_cast<pid_t>(rec.pid);
  if (pid == ::getpid()) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto st = base::ReadProcStat(pid);
  return st.ok() && st->state == 'Z';
}

void checkLock(std::string_view input) {
  const size_t nl = input.find('\n');
  const std::string age_text(input.substr(0, nl));
  const std::string_view content = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  // Ages near the 30 s line are moved off it: the test's clock and the
  // lock's own read of it run a moment apart.
  int64_t age = 0;
  for (char c : age_text) age = c >= '0' && c <= '9' ? (age * 10 + (c - '0')) % 100000 : age;
  if (age > 25 && age < 35) age = 35;
  // Nobody holds the lock's flock here, so a younger lock is stale at once
  // when the process it records is gone or is this one.
  const bool stale = age > 30 || RecordedHolderGone(content);

  const std::string target = base::paths::Join({Dir(), "locked.json"});
  const std::string lock_path = target + ".lock";
  kelvor::fuzz::WriteFileOrAbort(lock_path, content);
  const auto then = std::chrono::system_clock::now() - std::chrono::seconds(age);
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = since / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = since % 1000000000;
  if (::utimensat(AT_FDCWD, lock_path.c_str(), times, 0) != 0) std::abort();

  ra::internal::LockTiming timing;
  timing.poll = std::chrono::milliseconds(1);
  auto lock = ra::internal::AcquireFileLock(target, std::chrono::milliseconds(0), timing);
  if (!stale) {
    FUZZ_CHECK(!lock.ok() && lock.error().text() == "timed out waiting for cross-process lock " + lock_path, kTag,
               "a live lock " + std::to_string(age) + " s old was " +
                   (lock.ok() ? std::string("taken") : "refused with " + lock.error().text()));
    FUZZ_CHECK(ReadOrEmpty(lock_path) == content, kTag, "a live lock file was changed");
    ::unlink(lock_path.c_str());
    return;
  }
  FUZZ_CHECK(
      lock.ok(), kTag,
      "a stale lock " + std::to_string(age) + " s old was not broken: " + (lock.ok() ? "" : lock.error().text()));
  FUZZ_CHECK(lock->path() == lock_path, kTag, "the lock names another file: " + lock->path());
  FUZZ_CHECK(base::Stat(lock_path).ok(), kTag, "a taken lock has no lock file");
  FUZZ_CHECK(lock->Release().ok(), kTag, "releasing a taken lock failed");
  FUZZ_CHECK(base::Stat(lock_path).error().IsNotExist(), kTag, "a released lock left its file");
  FUZZ_CHECK(lock->Release().ok(), kTag, "a second release failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = kelvor::fuzz::AsText(data + 1, size - 1);
  switch (data[0]) {
    case 's':
      checkSession(rest);
      break;
    case 'i':
      checkIdentity(rest);
      break;
    case 'd':
      kelvor::fuzz::RecordRoundTrip<ops::DaemonLaunchState>(rest, kTag);
      break;
    case 'l':
      checkLock(rest);
      break;
    default:
      break;
  }
  return 0;
}
