// Times base64 in process on one core: the standard and the URL-safe form,
// encoding and decoding, on large inputs (the size of a big tool result or
// envelope) and on small ones (keys, nonces, signatures). memcpy of the same
// bytes runs in the same loop as the reference: the cost of touching the
// memory at all. Figures are the best of several runs in GB/s of binary data
// (the decoded side), so that encoding and decoding compare directly. It
// reports and never fails on speed.
//
// Usage: base64_bench [runs] [--results FILE]   (default 9 runs; --results
// appends the targets to FILE, one JSON object a line, for the bench's
// summary)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace {

namespace base = kelvor::base;
using Clock = std::chrono::steady_clock;

constexpr double kTargetGBs = 2.0;

// The best of the runs: the code's own cost, as whatever else runs on a
// shared machine only ever adds time to a run.
double Best(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

std::string RandomBytes(size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

// Keeps a result alive so that the work is not optimised away.
size_t sink = 0;

struct Row {
  std::string what;
  std::function<size_t()> run;  // returns the output size
};

// The best GB/s of `data_bytes` of binary data per call, repeated so that one
// timed run lasts at least a few milliseconds.
double Rate(const Row& row, size_t data_bytes, int runs) {
  const int reps = std::max<size_t>(1, (64u << 20) / std::max<size_t>(data_bytes, 1));
  std::vector<double> gbs;
  for (int r = 0; r <= runs; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) sink += row.run();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r > 0) gbs.push_back(static_cast<double>(data_bytes) * reps / s / 1e9);
  }
  return Best(gbs);
}

// One target as report.mjs reads it; the texts hold no quote or backslash.
std::string TargetLine(const char* row, const std::string& work, const std::string& figure, bool reached) {
  return fmt::format(R"({{"row":{},"work":"{}","figure":"{}","target":"{:.0f} GB/s","reached":{}}})", row, work, figure,
                     kTargetGBs, reached ? "true" : "false") +
         "\n";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  const char* results = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--results") == 0 && i + 1 < argc) {
      results = argv[++i];
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  std::printf("\nbase64 in process on one core, best of %d runs, GB/s of binary data (target %.0f GB/s)\n", runs,
              kTargetGBs);
  std::printf("  %-30s %9s %9s %9s %9s %9s  %s\n", "size", "memcpy", "std enc", "std dec", "url enc", "url dec",
              "target");
  bool all_ok = true;
  // The slowest large-input rate of each column: std enc, std dec, url enc, url dec.
  std::vector<double> slowest(4, 1e9);
  for (size_t size : {size_t{16} << 20, size_t{1} << 20, size_t{48}, size_t{32}}) {
    const std::string data = RandomBytes(size);
    const std::string std_text = base::Base64StdEncode(data);
    const std::string url_text = base::Base64URLEncode(data);
    if (base::Base64StdDecode(std_text) != data || base::Base64URLDecode(url_text) != data) {
      std::fprintf(stderr, "base64_bench: a round trip of %zu bytes failed\n", size);
      return 1;
    }
    std::string copy(data.size(), '\0');
    const std::vector<Row> rows = {
        {"memcpy",
         [&] {
           std::memcpy(copy.data(), data.data(), data.size());
           return copy.size() + static_cast<uint8_t>(copy[copy.size() / 2]);
         }},
        {"std enc", [&] { return base::Base64StdEncode(data).size(); }},
        {"std dec", [&] { return base::Base64StdDecode(std_text)->size(); }},
        {"url enc", [&] { return base::Base64URLEncode(data).size(); }},
        {"url dec", [&] { return base::Base64URLDecode(url_text)->size(); }},
    };
    std::vector<double> rates;
    for (const Row& row : rows) rates.push_back(Rate(row, size, runs));
    const bool large = size >= (1u << 20);
    const bool ok = std::all_of(rates.begin() + 1, rates.end(), [](double r) { return r >= kTargetGBs; });
    if (large) {
      all_ok = all_ok && ok;
      for (size_t k = 0; k < slowest.size(); ++k) slowest[k] = std::min(slowest[k], rates[k + 1]);
    }
    const std::string label = size >= (1u << 20) ? fmt::format("{} MiB", size >> 20) : fmt::format("{} bytes", size);
    std::printf("  %-30s %9.2f %9.2f %9.2f %9.2f %9.2f  %s\n", label.c_str(), rates[0], rates[1], rates[2], rates[3],
                rates[4], large ? (ok ? "reached" : "not reached") : "");
  }
  std::printf("  large inputs at %.0f GB/s in every direction: %s\n", kTargetGBs, all_ok ? "reached" : "not reached");
  if (results != nullptr) {
    auto figure = [&](size_t enc) { return fmt::format("{:.2f} / {:.2f} GB/s", slowest[enc], slowest[enc + 1]); };
    auto reached = [&](size_t enc) { return slowest[enc] >= kTargetGBs && slowest[enc + 1] >= kTargetGBs; };
    std::ofstream out(results, std::ios::app);
    out << TargetLine(R"("base64url")", "base64url encode / decode, the slower of 1 and 16 MiB", figure(2), reached(2))
        << TargetLine("null", "base64 standard encode / decode, the slower of 1 and 16 MiB", figure(0), reached(0));
    if (!out) {
      std::fprintf(stderr, "base64_bench: cannot append to %s\n", results);
      return 1;
    }
  }
  return sink == 0 ? 1 : 0;
}
