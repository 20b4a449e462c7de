// Runs the built executable (or a copy of it) to completion, the way a user
// runs a command, for the tests of the command line. Every run is bounded; a
// run that outlives its bound is killed and fails the test. The run gets
// none of the test's KELVOR_*, HOME, XDG_*, TZ, gateway or proxy variables.
//
// KelvorHome gives a run a home of its own: HOME, KELVOR_CONFIG_DIR and
// KELVOR_DEVICE_CONFIG_DIR under one temporary directory, loopback without
// proxies, UTC. CopyKelvor puts the program where a test needs its own path
// to be (a directory with blanks and '%', a file self-update may replace).
// Test support only.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/context.h"
#include "base/spawn.h"
#include "testutil/temp_dir.h"

#ifndef KELVOR_BIN
#error "run_kelvor.h needs KELVOR_BIN, the path of the built executable"
#endif

namespace kelvor::cmd::testing {

// Copies the built executable to `path` (its directory created), mode 0755.
inline void CopyKelvor(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(KELVOR_BIN, path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
}

struct KelvorRun {
  int code = -1;  // exit code; -1 when it did not exit by itself
  std::string out, err;
};

// Our environment without the variables that would point a run at the
// test's own home, gateway or proxy.
inline std::vector<std::string> IsolatedEnviron() {
  std::vector<std::string> env;
  for (const std::string& kv : base::Environ()) {
    const std::string name = base::LowerASCII(base::SplitEnvEntry(kv).first);
    const bool dropped = name.rfind("kelvor_", 0) == 0 || name.rfind("xdg_", 0) == 0 || name == "home" ||
                         name == "tz" || name == "mcp_server_url" || name.find("proxy") != std::string::npos;
    if (!dropped) env.push_back(kv);
  }
  return env;
}

// Runs `prefix... exe args...` with IsolatedEnviron() plus `env` ("K=V");
// killed after `bound`.
inline KelvorRun RunKelvor(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::string>& env,
                           std::chrono::milliseconds bound = std::chrono::seconds(60),
                           const std::vector<std::string>& prefix = {}) {
  base::SpawnOptions o;
  o.argv = prefix;
  o.argv.push_back(exe);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = base::MergeEnv(IsolatedEnviron(), env);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), bound);
  auto run = base::RunCapture(ctx, o);
  const bool expired = !ctx.Err().ok();
  cancel();
  EXPECT_TRUE(run.ok()) << run.error().text();
  if (!run.ok()) return {};
  EXPECT_FALSE(expired) << exe << " ran past its bound";
  return {run->status.signal == 0 ? run->status.code : -1, run->out, run->err};
}

class KelvorHome {
 public:
  static constexpr std::chrono::seconds kRunLimit{30};

  KelvorHome() { dir_.MakeDir("home"); }

  const testutil::TempDir& dir() const { return dir_; }
  std::string Home() const { return dir_.Sub("home"); }
  std::string ConfigDir() const { return dir_.Sub("config"); }
  std::string DeviceDir() const { return dir_.Sub("device"); }
  // A file of the device directory.
  std::string Device(const std::string& rel) const { return DeviceDir() + "/" + rel; }

  // Runs `kelvor args...`, or `prefix... kelvor args...` when a program
  // should start it; `env_overrides` ("K=V") come last.
  KelvorRun Run(const std::vector<std::string>& args, const std::vector<std::string>& env_overrides = {},
                const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> env = {"HOME=" + Home(), "KELVOR_CONFIG_DIR=" + ConfigDir(),
                                    "KELVOR_DEVICE_CONFIG_DIR=" + DeviceDir(), "KELVOR_NO_PROXY=1", "TZ=UTC"};
    env.insert(env.end(), env_overrides.begin(), env_overrides.end());
    return RunKelvor(KELVOR_BIN, args, env, kRunLimit, prefix);
  }

 private:
  testutil::TempDir dir_;
};

}  // namespace kelvor::cmd::testing
