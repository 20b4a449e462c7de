// A temporary directory per test, a configuration manager without allowed
// directories on a configuration directory of its own, and small accessors
// for tool results.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "localtools/guard/config.h"
#include "mcp/types.h"
#include "testutil/result_text.h"
#include "testutil/temp_dir.h"

namespace kelvor::localtools::read::fixtures {

// A configuration manager on a fresh directory: no allowed directories, the
// default line limits.
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = guard::NewConfigManager(config_dir_.path());
    ASSERT_TRUE(m.ok()) << m.error().text();
    config_ = std::move(m).value();
  }
  guard::ConfigManager& config() { return *config_; }

  testutil::TempDir dir_;
  testutil::TempDir config_dir_;
  std::unique_ptr<guard::ConfigManager> config_;
};

// A structured-content value as compact JSON text ("" when absent).
inline std::string Structured(const mcp::CallToolResult& r, const std::string& key) {
  auto it = r.StructuredContent.find(key);
  if (it == r.StructuredContent.end()) return "";
  std::string out;
  base::json::Writer w(&out);
  w.WriteValue(it->second);
  return out;
}

}  // namespace kelvor::localtools::read::fixtures
