/*
 * Keeps a list of shared entries, most recently used first, under one mutex. `lookup` moves a hit
 * to the front. `remember` replaces any entry for the same key, then drops entries from the back
 * until the total fits kMaxCachedBytes. Callers hold shared pointers to immutable entries, so an
 * entry evicted while in use stays alive until they let it go.
 */
#include "localtools/read/digest_cache.h"

#include <utility>

#include "localtools/read/text_lines.h"

namespace kelvor::localtools::read {

std::shared_ptr<const DigestCache::Entry> DigestCache::lookup(const Key& key, size_t size) {
  base::MutexLock lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->key != key) continue;
    // A size that differs means the file changed, so the entry cannot serve; it stays in place
    // until remember replaces it.
    if ((*it)->bytes.size() != size) return nullptr;
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front();
  }
  return nullptr;
}

void DigestCache::remember(const Key& key, ReadBuffer content, std::string digest) {
  std::list<std::shared_ptr<const Entry>> dropped;  // freed after the lock is let go
  std::shared_ptr<const Entry> fresh;
  if (content.size() <= kMaxCachedFileBytes) {
    // Counted here, outside the lock, so that every later read of the
    // unchanged file only compares its bytes.
    std::vector<uint32_t> block_lfs = BlockLineFeeds(content.view());
    const bool has_cr = content.view().find('\r') != std::string_view::npos;
    fresh =
        std::make_shared<const Entry>(Entry{key, std::move(content), std::move(digest), std::move(block_lfs), has_cr});
  }
  base::MutexLock lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->key != key) continue;
    kept_ -= (*it)->bytes.size();
    dropped.splice(dropped.end(), entries_, it);
    break;
  }
  // An oversized file still has its old entry removed by the loop above.
  if (fresh == nullptr) return;
  kept_ += fresh->bytes.size();
  entries_.push_front(std::move(fresh));
  // The fresh entry is at the front and holds at most 4 MiB against an 8 MiB total, so this loop
  // stops before it can evict that entry.
  while (kept_ > kMaxCachedBytes) {
    kept_ -= entries_.back()->bytes.size();
    dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
  }
}

size_t DigestCache::KeptBytes() const {
  base::MutexLock lk(mu_);
  return kept_;
}

}  // namespace kelvor::localtools::read
