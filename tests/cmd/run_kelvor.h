// Runs a copy of the built executable to completion, for tests that need the
// program's own path to be one of theirs (a directory with blanks and '%',
// a file self-update may replace). Test support only.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/spawn.h"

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
  int code = -1;  // exit code; -1 when it did not exit normally
  std::string out, err;
};

// Runs `exe` with `args` in our environment without its KELVOR_*, HOME,
// XDG_* and gateway variables, plus `env` ("K=V"); killed after `bound`.
inline KelvorRun RunKelvor(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::string>& env,
                           std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  base::SpawnOptions o;
  o.argv = {exe};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  std::vector<std::string> base_env;
  for (const std::string& kv : base::Environ()) {
    const bool dropped = kv.rfind("KELVOR_", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0 ||
                         kv.rfind("MCP_SERVER_URL=", 0) == 0;
    if (!dropped) base_env.push_back(kv);
  }
  o.env = base::MergeEnv(base_env, env);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), bound);
  auto run = base::RunCapture(ctx, o);
  const bool expired = static_cast<bool>(ctx.Err());
  cancel();
  EXPECT_TRUE(run.ok()) << run.error().text();
  if (!run.ok()) return {};
  EXPECT_FALSE(expired) << exe << " ran past its bound";
  return {run->status.signal == 0 ? run->status.code : -1, run->out, run->err};
}

}  // namespace kelvor::cmd::testing
