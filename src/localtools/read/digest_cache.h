// The short digests that read_file reports for the files it read whole most
// recently, each kept with the bytes it was computed from, so that reading an
// unchanged file again costs one comparison of its bytes instead of a SHA-256
// pass over them. A digest serves only when the bytes just read equal, byte
// for byte, the bytes it was computed from (the reader compares them): names,
// sizes and times are never trusted. Bounded: files of at most
// kMaxCachedFileBytes, at most kMaxCachedBytes in all, the least recently
// used dropped first.
//
// Safe for concurrent use. The lock guards the list of entries only; bytes
// are compared and hashed outside it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

#include "localtools/read/file_io.h"

namespace kelvor::localtools::read {

inline constexpr size_t kMaxCachedFileBytes = 4 << 20;
inline constexpr size_t kMaxCachedBytes = 8 << 20;

class DigestCache {
 public:
  // The file the bytes were read from; only picks the entry to compare with.
  struct Key {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Key&) const = default;
  };

  // What is kept for one file. Immutable once kept.
  struct Entry {
    Key key;
    ReadBuffer bytes;
    std::string digest;
    // What indexing the bytes' lines needs, counted once when kept.
    std::vector<uint32_t> block_lfs;  // LFs of each block of TextLines::kBlockBytes
    bool has_cr = false;              // whether the bytes hold a CR
  };

  // The entry kept for `key` when it holds `size` bytes, else null; the
  // caller compares the bytes before it trusts the digest.
  std::shared_ptr<const Entry> lookup(const Key& key, size_t size);

  // Keeps `content` with the digest just computed for it, in place of what
  // was kept for `key`; files over kMaxCachedFileBytes are not kept.
  void remember(const Key& key, ReadBuffer content, std::string digest);

  // Bytes kept in all (for tests).
  size_t KeptBytes() const;

 private:
  mutable base::Mutex mu_;
  std::list<std::shared_ptr<const Entry>> entries_ GUARDED_BY(mu_);  // most recently used first
  size_t kept_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelvor::localtools::read
