// What a search's walk works from, fixed when the search starts, and the
// pieces its walks share: the scan of one file and the commit of result
// lines to the session. Internal to the search tools.
//
// A SearchPlan is immutable once made and may be read from any thread; a
// FileScanner belongs to one thread at a time.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "localtools/read/file_io.h"
#include "localtools/read/search.h"
#include "localtools/read/search_content.h"
#include "localtools/read/search_walk.h"

namespace kelvor::localtools::read {

struct SearchPlan {
  std::string root;
  std::string type;
  std::string pattern;
  std::string file_pattern;
  bool ignore_case = false;
  bool include_hidden = false;
  bool include_ignored = false;
  size_t context_lines = 0;
  size_t limit = 0;
  std::chrono::steady_clock::duration timeout{};
  // The expression; absent for a name glob (and when nothing compiles).
  std::optional<ContentPattern> expr;
  std::shared_ptr<const RE2> name_re;  // the expression, for name tests
  // The root directory as the sandbox judged it when the search was asked
  // for (device and inode): the walk lists the root only when the directory
  // its path opens is that one. Absent where the root was no directory then.
  std::optional<RootIdentity> root_identity;
};

// The sandbox's judgement of the search root `root`, as ValidatePath gave
// it: its identity when it is a directory reached inside the allowed
// directories, nothing when it is no directory (the walk then goes by the
// path), or the sandbox's refusal when a link swapped in along the path
// leads outside. `shown` is the caller's path. With `allow_spill` a root in
// the spill folder is admitted too (a root that ValidateReadPath gave).
base::Result<std::optional<RootIdentity>> JudgeSearchRoot(const guard::ConfigManager& config, std::string_view shown,
                                                          const std::string& root, bool allow_spill = false);

// The plan of a search of the resolved directory `root`: defaults and
// clamps applied, the expression compiled (an invalid one as plain text).
SearchPlan PlanSearch(const std::string& root, const SearchOptions& o);

// Appends committed result lines to the session, never past the limit.
// Returns how many results the session then holds.
size_t AppendResults(SearchSession& session, size_t limit, std::vector<std::string>& lines);

// How many results the session holds.
size_t ResultCount(const SearchSession& session);

// Reads and matches files for one thread, reusing its buffer.
class FileScanner {
 public:
  FileScanner(const SearchPlan& plan, const SearchTuning& tuning)
      : plan_(plan), matcher_(*plan.expr, tuning.skip_lines) {}

  // Appends the result lines of the regular file `name` of `dir` (or, with
  // a null `dir`, at `path`), at most `max_lines`; files that cannot be
  // opened, are over 10 MiB or look binary give none. Returns false when
  // `stop` interrupted the scan.
  bool scan(const WalkDir* dir, const std::string& name, const std::string& path, size_t max_lines,
            const std::atomic<bool>& stop, std::vector<std::string>* out);

 private:
  const SearchPlan& plan_;
  ContentMatcher matcher_;
  ReadBuffer buf_;
};

}  // namespace kelvor::localtools::read
