// The gitignore matcher on a tree of the target's own: the input's parts are
// the root's .gitignore, a list of paths to judge (one a line, a trailing
// "/" marks a directory) and the .gitignore of the subdirectory "sub". Every
// path is judged relative and absolute, with the same answer; and when the
// last rule read is a plain name (no glob character, no slash), it decides
// every entry of that name: hidden, or shown when negated.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "fuzz_util.h"
#include "localtools/guard/file_errors.h"
#include "localtools/read/ignore.h"

namespace {

namespace fs = std::filesystem;
namespace read = kelvor::localtools::read;
namespace paths = kelvor::base::paths;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "gitignore";

std::string* root = nullptr;

bool isPlainName(const read::ignoreRule& rule) {
  return !rule.hasSlash && !rule.anchored && rule.pattern.find_first_of("*?[]\\") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = new std::string(kelvor::fuzz::MakeTempDir("ignore") + "/repo");
  // A repository root, so that the climb for enclosing .gitignore files
  // stops here.
  fs::create_directories(*root + "/.git/info");
  fs::create_directories(*root + "/sub");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = kelvor::fuzz::SplitParts(kelvor::fuzz::AsText(data, size), 3);
  kelvor::fuzz::WriteFileOrAbort(*root + "/.gitignore", parts[0]);
  kelvor::fuzz::WriteFileOrAbort(*root + "/sub/.gitignore", parts[2]);
  const std::string repo = *root;
  read::IgnoreMatcher m =
      read::NewIgnoreMatcherWithSandbox(repo, false, [&](const std::string& dir) { return dir.starts_with(repo); });
  m.LoadDirGitignore(repo + "/sub");
  FUZZ_CHECK(!m.disabled(), kTag, "an enabled matcher reads as disabled");

  // The last rule decides when it matches; a plain name of the root's file
  // matches every entry of that name (the subdirectory's rules come later).
  const read::ignoreRule* last = nullptr;
  if (!m.rules().empty() && m.rules().back().sourceDir == repo && isPlainName(m.rules().back())) {
    last = &m.rules().back();
  }

  std::string_view list = parts[1];
  while (!list.empty()) {
    const size_t lf = list.find('\n');
    std::string_view line = list.substr(0, lf);
    list.remove_prefix(lf == std::string_view::npos ? list.size() : lf + 1);
    const bool is_dir = line.ends_with('/');
    if (is_dir) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string rel = paths::Clean(line);
    if (rel.starts_with("/") || rel == "." || rel == ".." || rel.starts_with("../")) continue;
    const std::string name = paths::Base(rel);
    const bool hidden = m.ShouldIgnore(rel, name, is_dir);
    FUZZ_CHECK(hidden == m.ShouldIgnoreAbs(repo + "/" + rel, name, is_dir), kTag,
               "relative and absolute answers differ for " + Show(rel));
    const bool temp = name.starts_with(kelvor::localtools::guard::kAtomicTempPrefix);
    if (temp) {
      FUZZ_CHECK(hidden, kTag, "a temporary file is shown: " + Show(rel));
      continue;
    }
    if (last != nullptr && name == last->pattern && (is_dir || !last->dirOnly)) {
      FUZZ_CHECK(
          hidden == !last->negated, kTag,
          "the last rule " + Show(last->pattern) + " does not decide " + Show(rel) + (is_dir ? " (directory)" : ""));
    }
  }
  return 0;
}
