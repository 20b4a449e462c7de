// IgnoreMatcher decides, for each entry a directory walk meets, whether the
// entry is hidden. It combines the .gitignore files of the walked tree and of
// the directories above it up to the repository root (with that root's
// .git/info/exclude), a fixed set of directory names hidden at any depth, and
// the temporary files that atomic writes leave beside their targets.
//
// It is a simplified reading of the gitignore format: negation, directory-only
// rules, anchoring and the "**/x" and "x/**" forms are honoured; escapes and
// trailing-space rules are not, "x/**" also hides x itself, and "a/**/b"
// needs at least one directory between a and b.
//
// A matcher lives for one walk and has no lock: build one per walk and use it
// from the one thread that walks. A walk that judges entries on several
// threads keeps the matcher unchanged after it is built and carries the
// rules of the directories it enters in an IgnoreChain instead.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kelvor::localtools::read {

// Directory names hidden at any depth (directories only, case-sensitive).
inline constexpr std::array<std::string_view, 12> kDefaultIgnoredDirs = {
    ".git",   "node_modules", ".next",       "dist",  "build", "out",
    "vendor", "target",       "__pycache__", ".venv", ".idea", ".vscode"};

// Whether `name` is one of kDefaultIgnoredDirs.
bool IsDefaultIgnoredDir(std::string_view name);

// Whether `name`, lower-cased, is one of the dot-names that the search and
// symbol walks keep although they skip other hidden entries (.github,
// .gitignore, .env.example, ...).
bool isSafeEngineeringDotEntry(std::string_view name);

// One pattern line of a .gitignore or exclude file.
struct ignoreRule {
  std::string sourceDir;  // cleaned directory of the file; applies strictly inside it
  std::string pattern;    // after the markers below were removed
  bool negated = false;   // the line began with "!"
  bool dirOnly = false;   // the line ended with "/"
  bool anchored = false;  // the pattern began with "/"
  bool hasSlash = false;  // the remaining pattern still contains "/"
};

// Says whether the sandbox accepts a directory; the climb above the walk's
// root stops at the first directory it refuses.
using DirCheck = std::function<bool(const std::string& dir)>;

class IgnoreMatcher {
 public:
  // A disabled matcher (it hides nothing but temporary files asked about by
  // absolute path); see NewIgnoreMatcherWithSandbox for an enabled one.
  IgnoreMatcher() = default;

  // Reads the .gitignore of `dir` once per matcher. Walkers call it for each
  // directory they enter, before that directory's entries are judged.
  void LoadDirGitignore(std::string_view dir);

  // Whether the entry at `rel` (relative to the walk's root; "./" and one
  // leading "/" are dropped) with base name `name` is hidden. A disabled
  // matcher hides nothing.
  bool ShouldIgnore(std::string_view rel, std::string_view name, bool is_dir) const;
  // The same for an absolute path. Temporary files of the atomic writer are
  // hidden even by a disabled matcher.
  bool ShouldIgnoreAbs(std::string_view abs, std::string_view name, bool is_dir) const;

  bool disabled() const { return disabled_; }
  const std::string& rootDir() const { return rootDir_; }
  // Every rule read so far, in load order.
  const std::vector<ignoreRule>& rules() const { return rules_; }

 private:
  friend IgnoreMatcher NewIgnoreMatcherWithSandbox(std::string_view root, bool include_ignored, const DirCheck& dir_ok);
  void loadEnclosingHierarchy(const DirCheck& dir_ok);
  void loadGitignoreFile(const std::string& file, const std::string& source_dir);

  friend class IgnoreChain;

  bool disabled_ = true;
  std::string rootDir_;
  std::unordered_set<std::string> loadedDirs_;
  std::vector<ignoreRule> rules_;
  // The sandbox's judge of the directories whose ignore files are read (may
  // be empty); what it refers to outlives the matcher.
  DirCheck dir_ok_;
};

// The matcher of one walk rooted at `root`, with the enclosing hierarchy
// already loaded: the .gitignore files from the repository root (the nearest
// directory above holding a ".git" entry, whose .git/info/exclude is read
// first) down to `root`. The climb covers at most 16 directories and stops
// below the system temporary directory ($TMPDIR, else /tmp) and "/" (unless
// the walk starts there), and at a directory that `dir_ok` refuses (`dir_ok`
// may be empty). With `include_ignored` the matcher is disabled and nothing
// is read.
IgnoreMatcher NewIgnoreMatcherWithSandbox(std::string_view root, bool include_ignored, const DirCheck& dir_ok);

// The .gitignore rules of the directories a walk entered below its root, one
// link per directory with rules, for walks that judge entries on several
// threads: immutable once built, shared by the directories below. Judging an
// entry with its directory's chain gives what the matcher would say had the
// walk loaded every directory on the way to it.
class IgnoreChain {
 public:
  // The chain of directory `dir`, entered below the directory of `parent`
  // (null for the walk's root, whose rules the matcher holds): `parent`
  // itself when `dir` has no .gitignore rules or the matcher is disabled.
  static std::shared_ptr<const IgnoreChain> Enter(const IgnoreMatcher& matcher,
                                                  std::shared_ptr<const IgnoreChain> parent, std::string_view dir);

  // IgnoreMatcher::ShouldIgnore for an entry of a directory whose chain is
  // `chain` (null: the root's): the matcher's rules, then the chain's from
  // the root down.
  static bool ShouldIgnore(const IgnoreMatcher& matcher, const IgnoreChain* chain, std::string_view rel,
                           std::string_view name, bool is_dir);

 private:
  std::shared_ptr<const IgnoreChain> parent_;
  std::vector<ignoreRule> rules_;
};

namespace internal {

// The rule of one pattern line, or false for a line that adds none (empty,
// comment, a lone "!" or "/"). Exposed for tests.
bool ParseIgnoreLine(std::string_view line, const std::string& source_dir, ignoreRule* rule);

}  // namespace internal

// The path of `path` relative to `dir` with "/" separators, or false when it
// does not lie strictly inside `dir` (byte-exact, case-sensitive).
bool relSlashWithin(std::string_view dir, std::string_view path, std::string* rel);

// Whether `rule` matches the relative path `rel` whose last component is
// `name` (the directory-only flag is the caller's business).
bool matchGitignoreRule(const ignoreRule& rule, std::string_view rel, std::string_view name);

// Whether a directory-only `rule` matches an ancestor directory of `rel`.
bool matchDirAncestorRule(const ignoreRule& rule, std::string_view rel);

// Glob match of `pattern` against `text`, or, for a pattern without glob
// characters, `text` equal to it or below it ("pattern/...").
bool matchGlobOrPrefix(std::string_view pattern, std::string_view text);

}  // namespace kelvor::localtools::read
