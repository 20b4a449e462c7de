// The built kelvor run once, the way a user runs a command, for the tests of
// the command line: a home directory, a configuration directory and a
// device directory of its own (HOME, KELVOR_CONFIG_DIR and
// KELVOR_DEVICE_CONFIG_DIR under one temporary directory), no gateway or
// proxy setting of the test's environment, loopback without proxies, UTC.
// Every run is bounded; a run that outlives its bound is killed and fails
// the test. Test support only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/context.h"
#include "base/spawn.h"
#include "testutil/temp_dir.h"

#ifndef KELVOR_BIN
#error "kelvor_run.h needs KELVOR_BIN (the built executable)"
#endif

namespace kelvor::cmd::testing {

struct KelvorRun {
  int status = -1;  // the exit status; -1 when it did not exit by itself
  std::string out, err;
};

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

  // The environment of a run, with `overrides` ("K=V") last.
  std::vector<std::string> Env(const std::vector<std::string>& overrides = {}) const {
    std::vector<std::string> env;
    for (const std::string& kv : base::Environ()) {
      const std::string name = base::LowerASCII(base::SplitEnvEntry(kv).first);
      if (name.rfind("kelvor_", 0) == 0 || name == "mcp_server_url" || name == "home" || name == "tz" ||
          name == "xdg_config_home" ||
          name.find("proxy") != std::string::npos) {
        continue;
      }
      env.push_back(kv);
    }
    env.insert(env.end(), {"HOME=" + Home(), "KELVOR_CONFIG_DIR=" + ConfigDir(),
                           "KELVOR_DEVICE_CONFIG_DIR=" + DeviceDir(), "KELVOR_NO_PROXY=1", "TZ=UTC"});
    return base::MergeEnv(env, overrides);
  }

  // Runs `kelvor args...`, or `prefix... kelvor args...` when a program
  // should start it.
  KelvorRun Run(const std::vector<std::string>& args, const std::vector<std::string>& env_overrides = {},
                const std::vector<std::string>& prefix = {}) const {
    base::SpawnOptions so;
    so.argv = prefix;
    so.argv.push_back(KELVOR_BIN);
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.env = Env(env_overrides);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kRunLimit);
    auto run = base::RunCapture(ctx, so);
    const bool overran = static_cast<bool>(ctx.Err());
    cancel();
    KelvorRun r;
    if (!run.ok()) {
      ADD_FAILURE() << "run kelvor: " << run.error().text();
      return r;
    }
    EXPECT_FALSE(overran) << "kelvor ran longer than " << kRunLimit.count() << " s";
    r.status = run->status.signal == 0 ? run->status.code : -1;
    r.out = std::move(run->out);
    r.err = std::move(run->err);
    return r;
  }

 private:
  testutil::TempDir dir_;
};

}  // namespace kelvor::cmd::testing
