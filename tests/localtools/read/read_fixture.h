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

namespace kelvor::localtools::read::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvor-read-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr) << "mkdtemp " << tmpl;
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }
  void MakeDir(const std::string& rel) const { std::filesystem::create_directories(Sub(rel)); }
  // Writes `data` to `rel`, creating its parent directories.
  std::string Write(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(Sub(rel)).parent_path());
    std::ofstream(Sub(rel), std::ios::binary) << data;
    return Sub(rel);
  }
  // A file of `size` bytes made of `pattern` repeated, written in pieces.
  std::string WriteRepeated(const std::string& rel, const std::string& pattern, int64_t size) const {
    std::ofstream out(Sub(rel), std::ios::binary);
    std::string block;
    while (block.size() < (1u << 20)) block += pattern;
    block.resize(block.size() - block.size() % pattern.size());
    int64_t left = size;
    while (left > 0) {
      const auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= static_cast<int64_t>(n);
    }
    return Sub(rel);
  }

 private:
  std::string path_;
};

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

  TempDir dir_;
  TempDir config_dir_;
  std::unique_ptr<guard::ConfigManager> config_;
};

// The text of the first block ("" when none).
inline std::string TextOf(const mcp::CallToolResult& r) { return r.Content.empty() ? "" : r.Content.front().Text; }

// A structured-content value as compact JSON text ("" when absent).
inline std::string Structured(const mcp::CallToolResult& r, const std::string& key) {
  auto it = r.StructuredContent.find(key);
  if (it == r.StructuredContent.end()) return "";
  std::string out;
  base::json::Writer w(&out);
  w.WriteValue(it->second);
  return out;
}

}  // namespace kelvor::localtools::read::testing
