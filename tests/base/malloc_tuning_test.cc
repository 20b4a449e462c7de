#include "base/malloc_tuning.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvor::base {
namespace {

using namespace std::chrono_literals;

// Resident bytes of this process.
size_t Resident() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

TEST(IdleMemoryReturnerTest, FreedHeapMemoryGoesBackOnceTheProcessIsQuiet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#endif
#endif
  // Blocks below every mmap threshold come from this thread's heap; one in
  // eight stays, so the heap's top cannot simply shrink and only a trim of
  // the free blocks between them gives the pages back.
  constexpr size_t kBlock = 64 << 10, kBlocks = 1024;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), 1, kBlock);
  }
  for (size_t i = 0; i < kBlocks; ++i) {
    if (i % 8 != 7) blocks[i].reset();
  }
  const size_t before = Resident();
  ASSERT_GT(before, size_t{48} << 20);

  IdleMemoryReturner returner(IdleMemoryReturner::Options{.period = 20ms, .least_free = 1 << 20});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Resident() + (size_t{32} << 20) > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(Resident() + (size_t{32} << 20), before) << "resident before: " << before << ", now: " << Resident();
  for (const auto& b : blocks) {
    if (b) {
      EXPECT_EQ(b[kBlock - 1], 1) << "a live block lost its contents";
    }
  }
}

TEST(IdleMemoryReturnerTest, ItsThreadEndsWithItWithoutWaitingOutThePeriod) {
  const auto start = std::chrono::steady_clock::now();
  { IdleMemoryReturner returner(IdleMemoryReturner::Options{.period = std::chrono::hours(1)}); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace kelvor::base
