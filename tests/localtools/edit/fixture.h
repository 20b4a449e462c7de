// Test fixture of the file change tools: a temporary directory that is the
// only allowed directory of a fresh configuration, with the engine parts the
// operations use (checkpoint ring, path locks, file system seam).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "localtools/edit/edit_env.h"
#include "localtools/guard/config.h"
#include "mcp/types.h"
#include "testutil/result_text.h"
#include "testutil/temp_dir.h"

namespace kelvor::localtools::edit::fixtures {

namespace fs = std::filesystem;

class EditFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_ + "/work";
    fs::create_directories(root_);
    auto config = guard::NewConfigManager(base_ + "/conf");
    ASSERT_TRUE(config.ok()) << config.error().text();
    config_ = std::move(config).value();
    ASSERT_TRUE(config_->SetValue("allowedDirectories", std::vector<std::string>{root_}).ok());
  }

  EditEnv env() { return EditEnv{*config_, store_, locks_}; }
  EditEnv envWith(const base::WriteFs& fs) { return EditEnv{*config_, store_, locks_, fs}; }

  // A path inside the allowed directory.
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // A path outside it (but inside the test's own directory).
  std::string Outside(const std::string& rel) const { return base_ + "/" + rel; }

  static void Write(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
  }
  static unsigned Mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // Names in `dir` that begin with the atomic writer's temporary prefix.
  static std::vector<std::string> TempFiles(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(".kelvor-tmp-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  static const base::json::Value* Data(const mcp::CallToolResult& r, const std::string& key) {
    auto it = r.StructuredContent.find(key);
    return it == r.StructuredContent.end() ? nullptr : &it->second;
  }

  kelvor::testutil::TempDir tmp_;
  std::string base_ = tmp_.path();
  std::string root_;
  std::unique_ptr<guard::ConfigManager> config_;
  CheckpointStore store_;
  pathLocker locks_;
};

}  // namespace kelvor::localtools::edit::fixtures
