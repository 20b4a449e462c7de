// A temporary directory for one test, removed with its contents afterwards.
// Its path is resolved (the sandbox compares resolved paths), and small
// helpers make, write and read files below it by relative name.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace kelvor::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvor-test-XXXXXX").string();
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
  // Writes `data` to `rel`; its directory must exist.
  void WriteFile(const std::string& rel, const std::string& data) const {
    std::ofstream(Sub(rel), std::ios::binary) << data;
  }
  // Writes `data` to `rel`, creating its parent directories; returns the path.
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
  std::string ReadFile(const std::string& rel) const { return ReadAll(Sub(rel)); }
  // In one pass over the stream's buffer (a byte-wise copy is slow on
  // files of mebibytes under the sanitizers); "" for a missing file.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The permission bits (07777) of `path`, a link itself not followed; a
  // failure to look is a test failure and gives ~0u.
  static unsigned PermissionBits(const std::string& path) {
    struct stat st {};
    const bool seen = ::lstat(path.c_str(), &st) == 0;
    EXPECT_TRUE(seen) << "lstat " << path;
    return seen ? st.st_mode & 07777 : ~0u;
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

}  // namespace kelvor::testutil
