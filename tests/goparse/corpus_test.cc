// The Go standard library as a corpus: every .go file outside testdata
// directories must parse without error, and every signature and declared
// type must print as it is written (the library is formatted with the Go
// toolchain's formatter). Runs when the sources are installed (Debian's
// golang-src, or a tree named by KELVOR_GO_SRC); skipped otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "goparse/parser.h"
#include "goparse/printer.h"

namespace kelvor::goparse {
namespace {

namespace fs = std::filesystem;

// The variable KELVOR_GO_SRC wins whenever it is set and non-empty, without checking that it names
// a directory. Otherwise the first listed directory that exists is used. The error_code overload
// keeps a failing check from throwing, and an empty path is returned when nothing is found, which
// makes the test skip.
fs::path GoSourceRoot() {
  if (const char* env = std::getenv("KELVOR_GO_SRC"); env != nullptr && *env != '\0') return env;
  for (const char* p : {"/usr/share/go-1.19/src", "/usr/lib/go/src", "/usr/share/go/src"}) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
  }
  return {};
}

// Files come out in directory-walk order, which is unspecified. Directories that cannot be read
// are skipped rather than failing the walk.
std::vector<fs::path> CorpusFiles(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // An error from constructing or advancing the iterator ends the walk, and the files gathered
    // so far are still returned.
    if (ec) break;
    if (it->is_directory() && it->path().filename() == "testdata") {
      // Nothing under a testdata directory is visited, at any depth.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".go") files.push_back(it->path());
  }
  return files;
}

// Problems found in one file, empty when none.
std::string CheckFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string src = ss.str();
  // Each syntax error becomes one "path:line:column: message" line in the result.
  File f = ParseFile(src, kAllErrors);
  std::string problems;
  for (const SyntaxError& e : f.errors) {
    problems += path.string() + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message + "\n";
  }
  // `from` and `to` are offsets into `src`. Both texts go through CollapseSpace before they are
  // compared, and a mismatch reports both forms.
  auto compare = [&](Pos from, Pos to, const std::string& printed) {
    std::string_view text(src.data() + from, static_cast<size_t>(to - from));
    if (text.find("//") != std::string_view::npos || text.find("/*") != std::string_view::npos) {
      return;  // comments are not printed
    }
    std::string want = CollapseSpace(text), got = CollapseSpace(printed);
    if (want != got) {
      problems +=
          path.string() + ":" + std::to_string(f.Line(from)) + ": printed " + got + "\n  written " + want + "\n";
    }
  };
  for (const Decl* d : f.decls) {
    if (d->kind == NodeKind::kFuncDecl) {
      auto* fd = static_cast<const FuncDecl*>(d);
      // The signature span runs from the `func` keyword to the end of the function type, so the
      // body is never compared.
      compare(fd->type->func_pos, EndOf(fd->type), PrintSignature(f, *fd));
    } else if (d->kind == NodeKind::kGenDecl) {
      for (const Spec* s : static_cast<const GenDecl*>(d)->specs) {
        if (s->kind != NodeKind::kTypeSpec) continue;
        auto* ts = static_cast<const TypeSpec*>(s);
        // Only the type expression is compared, not the name or any type parameters before it.
        compare(StartOf(ts->type), EndOf(ts->type), PrintType(f, *ts->type));
      }
    }
  }
  return problems;
}

TEST(CorpusTest, ParsesAndPrintsTheGoStandardLibrary) {
  fs::path root = GoSourceRoot();
  if (root.empty()) GTEST_SKIP() << "no Go sources installed (golang-src)";
  std::vector<fs::path> files = CorpusFiles(root);
  // Expecting more than 1000 files turns a wrong or nearly empty root into a failure instead of a
  // quiet pass.
  ASSERT_GT(files.size(), 1000u) << root;

  std::atomic<size_t> next{0};
  std::mutex mu;
  std::string problems;
  size_t failed = 0;
  auto worker = [&] {
    // `next++` hands out each index to exactly one thread, and a thread stops once the index runs
    // past the end.
    for (size_t i = next++; i < files.size(); i = next++) {
      std::string p = CheckFile(files[i]);
      if (p.empty()) continue;
      std::lock_guard<std::mutex> lock(mu);
      // Every failing file is counted, but only the first 20 (in finishing order) add their text,
      // which keeps the failure message bounded.
      if (++failed <= 20) problems += p;
    }
  };
  std::vector<std::thread> threads;
  // At least two workers run even when hardware_concurrency reports 0 or 1.
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0u) << problems;
}

}  // namespace
}  // namespace kelvor::goparse
