#include "localtools/read/ignore.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/file.h"
#include "base/paths.h"
#include "base/text.h"
#include "localtools/guard/file_errors.h"
#include "localtools/read/file_io.h"
#include "localtools/read/glob.h"

namespace kelvor::localtools::read {

namespace paths = base::paths;

namespace {

// The climb above a walk's root covers at most this many directories.
constexpr int kMaxClimb = 16;
// A pattern line longer than this ends the reading of its file.
constexpr size_t kMaxIgnoreLine = 64 * 1024;

constexpr std::array<std::string_view, 19> kSafeDotEntries = {
    ".npmrc",         ".nvmrc",         ".github",        ".gitlab",         ".eslintrc",
    ".gitignore",     ".env.sample",    ".prettierrc",    ".env.example",    ".eslintrc.js",
    ".dockerignore",  ".editorconfig",  ".golangci.yml",  ".env.template",   ".gitattributes",
    ".eslintrc.json", ".tool-versions", ".golangci.yaml", ".prettierrc.json"};

// The ignore file `file`, opened so that its rules are those of a file that
// lies where the sandbox allows: a path without links names the file it
// reaches, and one where a link is in the way (one swapped in along the
// walked directories, or a linked ignore file) is followed only where
// `dir_ok` admits the directory of the file it reached. Without a usable
// name of the file reached, `dir_ok` judges the path itself.
base::Result<ReadOnlyFile> OpenIgnoreFile(const std::string& file, const DirCheck& dir_ok) {
  auto handle = base::OpenPathHandleWithoutLinks(file);
  if (!handle.ok()) {
    if (handle.error().IsNotExist()) return handle.error();
    handle = base::OpenPathHandle(file);
    if (!handle.ok()) return handle.error();
    if (dir_ok) {
      auto reached = base::HandlePath(handle->get());
      if (!dir_ok(paths::Dir(reached.ok() ? *reached : file))) {
        return base::Error::New(fmt::format("ignore file {} lies outside the allowed directories", file));
      }
    }
  }
  struct stat st {};
  if (::fstat(handle->get(), &st) != 0) return base::Error::FromErrno("stat", file, errno);
  return ReadOnlyFile::Reopen(*handle, st, file);
}

// Appends the rules of the ignore file `file` (absent: none) whose patterns
// apply inside `source_dir`.
void ReadIgnoreFile(const std::string& file, const std::string& source_dir, const DirCheck& dir_ok,
                    std::vector<ignoreRule>* rules) {
  // Opened like every file the tools read, so that a FIFO or device named
  // .gitignore is skipped instead of blocking the walk.
  auto f = OpenIgnoreFile(file, dir_ok);
  if (!f.ok()) return;
  std::string line;
  std::array<char, 64 * 1024> buf;
  auto take_line = [&]() {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ignoreRule rule;
    if (internal::ParseIgnoreLine(line, source_dir, &rule)) rules->push_back(std::move(rule));
    line.clear();
  };
  for (;;) {
    auto got = f->Read(buf.data(), buf.size());
    if (!got.ok() || *got == 0) break;
    std::string_view chunk(buf.data(), *got);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      if (line.size() > kMaxIgnoreLine) return;
      if (nl == std::string_view::npos) break;
      take_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) take_line();
}

// Whether `rule` hides the entry at the clean absolute `path`; false when
// the rule does not apply there.
bool RuleMatches(const ignoreRule& rule, const std::string& path, std::string_view name, bool is_dir,
                 std::string* rel) {
  if (!relSlashWithin(rule.sourceDir, path, rel)) return false;
  return !rule.dirOnly || is_dir ? matchGitignoreRule(rule, *rel, name) : matchDirAncestorRule(rule, *rel);
}

// Whether an entry named ".git" (file, directory or link) exists in `dir`.
bool HasGitEntry(const std::string& dir) {
  struct stat st {};
  return ::lstat(paths::Join({dir, ".git"}).c_str(), &st) == 0;
}

}  // namespace

bool IsDefaultIgnoredDir(std::string_view name) {
  return std::find(kDefaultIgnoredDirs.begin(), kDefaultIgnoredDirs.end(), name) != kDefaultIgnoredDirs.end();
}

bool isSafeEngineeringDotEntry(std::string_view name) {
  std::string lower = base::LowerASCII(name);
  return std::find(kSafeDotEntries.begin(), kSafeDotEntries.end(), lower) != kSafeDotEntries.end();
}

namespace internal {

bool ParseIgnoreLine(std::string_view line, const std::string& source_dir, ignoreRule* rule) {
  std::string_view p = base::TrimASCIISpace(line);
  if (p.empty() || p[0] == '#') return false;
  ignoreRule r;
  if (p[0] == '!') {
    r.negated = true;
    p = base::TrimASCIISpace(p.substr(1));
    if (p.empty()) return false;
  }
  if (p.back() == '/') {
    r.dirOnly = true;
    p.remove_suffix(1);
    if (p.empty()) return false;
  }
  if (p[0] == '/') {
    r.anchored = true;
    p.remove_prefix(1);
  }
  if (p.size() >= 2 && p.starts_with("./")) p.remove_prefix(2);
  if (p.empty()) return false;
  r.hasSlash = p.find('/') != std::string_view::npos;
  r.pattern = std::string(p);
  r.sourceDir = source_dir;
  *rule = std::move(r);
  return true;
}

}  // namespace internal

bool relSlashWithin(std::string_view dir, std::string_view path, std::string* rel) {
  if (path == dir) return false;
  std::string prefix(dir);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  if (!path.starts_with(prefix)) return false;
  *rel = std::string(path.substr(prefix.size()));
  return true;
}

bool matchGlobOrPrefix(std::string_view pattern, std::string_view text) {
  if (GlobMatch(pattern, text)) return true;
  if (pattern.find_first_of("*?[]") != std::string_view::npos) return false;
  return text == pattern || (text.starts_with(pattern) && text.size() > pattern.size() && text[pattern.size()] == '/');
}

bool matchGitignoreRule(const ignoreRule& rule, std::string_view rel, std::string_view name) {
  const std::string_view pattern = rule.pattern;
  if (pattern.size() >= 3 && pattern.starts_with("**/")) {
    const std::string_view p = pattern.substr(3);
    if (matchGlobOrPrefix(p, rel) || matchGlobOrPrefix(p, name)) return true;
    // The path with one, two, ... leading components removed, each remainder
    // keeping at least one component.
    for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
      const std::string_view remainder = rel.substr(slash + 1);
      if (remainder.empty()) break;
      if (matchGlobOrPrefix(p, remainder)) return true;
    }
    return false;
  }
  if (pattern.size() >= 3 && pattern.ends_with("/**")) {
    const std::string_view base = pattern.substr(0, pattern.size() - 3);
    return rel == base || (rel.starts_with(base) && rel.size() > base.size() && rel[base.size()] == '/');
  }
  if (!rule.anchored && !rule.hasSlash && GlobMatch(pattern, name)) return true;
  return matchGlobOrPrefix(pattern, rel);
}

bool matchDirAncestorRule(const ignoreRule& rule, std::string_view rel) {
  const size_t last = rel.rfind('/');
  if (rel.size() < 2 || rel.find('/', 1) == std::string_view::npos) return false;
  const std::string_view dirs = rel.substr(0, last);
  for (size_t end = 0; end != std::string_view::npos;) {
    end = dirs.find('/', end + 1);
    const std::string_view prefix = end == std::string_view::npos ? dirs : dirs.substr(0, end);
    const size_t cut = prefix.rfind('/');
    const std::string_view component = cut == std::string_view::npos ? prefix : prefix.substr(cut + 1);
    if (matchGitignoreRule(rule, prefix, component)) return true;
  }
  return false;
}

IgnoreMatcher NewIgnoreMatcherWithSandbox(std::string_view root, bool include_ignored, const DirCheck& dir_ok) {
  IgnoreMatcher m;
  if (include_ignored) return m;
  m.disabled_ = false;
  auto abs = paths::Abs(root);
  m.rootDir_ = abs.ok() ? *abs : paths::Clean(root);
  m.loadedDirs_.reserve(16);
  m.dir_ok_ = dir_ok;
  m.loadEnclosingHierarchy(dir_ok);
  return m;
}

void IgnoreMatcher::loadEnclosingHierarchy(const DirCheck& dir_ok) {
  const std::string temp = paths::Clean(paths::TempDir());
  std::vector<std::string> recorded;
  std::string repo_root;
  std::string dir = paths::Clean(rootDir_);
  for (int step = 0; step < kMaxClimb; ++step) {
    if (step > 0 && (dir == temp || dir == "/")) break;
    if (dir_ok && !dir_ok(dir)) break;
    recorded.push_back(dir);
    if (HasGitEntry(dir)) {
      repo_root = dir;
      break;
    }
    std::string parent = paths::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  if (!repo_root.empty()) {
    loadGitignoreFile(paths::Join({repo_root, ".git", "info", "exclude"}), repo_root);
  }
  for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) LoadDirGitignore(*it);
}

void IgnoreMatcher::LoadDirGitignore(std::string_view dir) {
  if (disabled_) return;
  std::string clean = paths::Clean(dir);
  if (!loadedDirs_.insert(clean).second) return;
  loadGitignoreFile(paths::Join({clean, ".gitignore"}), clean);
}

void IgnoreMatcher::loadGitignoreFile(const std::string& file, const std::string& source_dir) {
  ReadIgnoreFile(file, source_dir, dir_ok_, &rules_);
}

bool IgnoreMatcher::ShouldIgnore(std::string_view rel, std::string_view name, bool is_dir) const {
  if (disabled_) return false;
  // A backslash is an ordinary file-name byte here, not a separator.
  if (rel.starts_with("./")) rel.remove_prefix(2);
  if (rel.starts_with("/")) rel.remove_prefix(1);
  return ShouldIgnoreAbs(paths::Join({rootDir_, rel}), name, is_dir);
}

bool IgnoreMatcher::ShouldIgnoreAbs(std::string_view abs, std::string_view name, bool is_dir) const {
  if (name.size() > 11 && name.starts_with(guard::kAtomicTempPrefix)) return true;
  if (disabled_) return false;
  bool hidden = is_dir && IsDefaultIgnoredDir(name);
  const std::string path = paths::Clean(abs);
  std::string rel;
  for (const ignoreRule& rule : rules_) {
    if (RuleMatches(rule, path, name, is_dir, &rel)) hidden = !rule.negated;
  }
  return hidden;
}

std::shared_ptr<const IgnoreChain> IgnoreChain::Enter(const IgnoreMatcher& matcher,
                                                      std::shared_ptr<const IgnoreChain> parent, std::string_view dir) {
  if (matcher.disabled()) return parent;
  const std::string clean = paths::Clean(dir);
  std::vector<ignoreRule> rules;
  // The directories the matcher loaded (the root and those above it) are not loaded twice.
  if (matcher.loadedDirs_.count(clean) == 0) ReadIgnoreFile(paths::Join({clean, ".gitignore"}), clean, matcher.dir_ok_, &rules);
  if (rules.empty()) return parent;
  auto link = std::make_shared<IgnoreChain>();
  link->parent_ = std::move(parent);
  link->rules_ = std::move(rules);
  return link;
}

bool IgnoreChain::ShouldIgnore(const IgnoreMatcher& matcher, const IgnoreChain* chain, std::string_view rel,
                               std::string_view name, bool is_dir) {
  if (matcher.disabled()) return false;
  if (rel.starts_with("./")) rel.remove_prefix(2);
  if (rel.starts_with("/")) rel.remove_prefix(1);
  if (name.size() > 11 && name.starts_with(guard::kAtomicTempPrefix)) return true;
  const std::string path = paths::Clean(paths::Join({matcher.rootDir(), rel}));
  // The last rule that matches decides: look from the last one back.
  std::string scratch;
  for (const IgnoreChain* link = chain; link != nullptr; link = link->parent_.get()) {
    for (auto it = link->rules_.rbegin(); it != link->rules_.rend(); ++it) {
      if (RuleMatches(*it, path, name, is_dir, &scratch)) return !it->negated;
    }
  }
  for (auto it = matcher.rules().rbegin(); it != matcher.rules().rend(); ++it) {
    if (RuleMatches(*it, path, name, is_dir, &scratch)) return !it->negated;
  }
  return is_dir && IsDefaultIgnoredDir(name);
}

}  // namespace kelvor::localtools::read
