// A temporary directory for one test, removed with its contents afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace kelvor::localtools::guard::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvor-guard-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr) << "mkdtemp " << tmpl;
    // The sandbox compares resolved paths, so the root is resolved too.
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
  void WriteFile(const std::string& rel, const std::string& data) const {
    std::ofstream(Sub(rel), std::ios::binary) << data;
  }
  std::string ReadFile(const std::string& rel) const {
    std::ifstream in(Sub(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, Sub(rel));
  }
  bool Exists(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(Sub(rel), ec));
  }

 private:
  std::string path_;
};

}  // namespace kelvor::localtools::guard::testing
