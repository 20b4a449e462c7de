// SHA-256 digests of memory, in one call or fed piece by piece. Digests are
// 32 raw bytes; Sha256Hex gives the 64 lowercase hexadecimal digits used in
// tool answers, signatures and update checks. Each Sha256 object belongs to
// one thread at a time; the free functions are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvor::base {

inline constexpr size_t kSha256Size = 32;

// The 32-byte digest of data.
std::string Sha256(std::string_view data);
// The 64-digit lowercase hex digest of data.
std::string Sha256Hex(std::string_view data);

// An incremental digest: Update any number of times, then Sum once.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The 32-byte digest of everything fed so far; the hasher starts over.
  std::string Sum();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvor::base
