// Shared fixtures of the outline, search, symbol and workspace tests: a
// temporary directory tree and a configuration manager without allowed
// directories, built in a temporary configuration directory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "localtools/guard/config.h"
#include "mcp/types.h"
#include "testutil/result_text.h"
#include "testutil/temp_dir.h"

namespace kelvor::localtools::read::fixtures {

// A fresh directory under the system temporary directory, removed with
// everything in it when the object goes.
class SearchTempDir {
 public:
  // With `subdir`, the directory is that fixed-name child of the fresh one,
  // so that names in it never depend on the random part.
  explicit SearchTempDir(std::string_view subdir = "") : path_(top_.path()) {
    if (!subdir.empty()) {
      path_ += "/" + std::string(subdir);
      std::filesystem::create_directories(path_);
    }
  }
  SearchTempDir(const SearchTempDir&) = delete;
  SearchTempDir& operator=(const SearchTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes `content` to `rel`, creating the directories above it.
  std::string Write(std::string_view rel, std::string_view content) const {
    std::string p = Path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(out.good()) << "write " << p;
    return p;
  }
  std::string Mkdir(std::string_view rel) const {
    std::string p = Path(rel);
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  testutil::TempDir top_;  // resolved, so paths compare with the walks'
  std::string path_;
};

// The session id in a search page's header.
inline std::string IdOf(const std::string& page) {
  const std::string prefix = "Search session: ";
  EXPECT_EQ(page.rfind(prefix, 0), 0u) << page;
  return page.substr(prefix.size(), page.find(' ', prefix.size()) - prefix.size());
}

// A configuration manager of its own, without allowed directories.
class SearchConfig {
 public:
  SearchConfig() {
    auto made = guard::NewConfigManager(dir_.Path("config"));
    EXPECT_TRUE(made.ok()) << made.error().text();
    if (made.ok()) config_ = std::move(made).value();
  }
  guard::ConfigManager& config() { return *config_; }

 private:
  SearchTempDir dir_;
  std::unique_ptr<guard::ConfigManager> config_;
};

}  // namespace kelvor::localtools::read::fixtures
