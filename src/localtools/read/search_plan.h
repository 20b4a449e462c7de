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
#include "localtools/read/search_results.h"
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

// Appends committed result lines to the session while each fits: below
// the result limit, within the session's byte bound and the bytes its
// budget grants. A line refused for its bytes marks the session's results
// as left out. Returns whether the session is then full (no later line can
// be kept).
bool AppendResults(SearchSession& session, size_t limit, ResultLines& lines);

// How many results, and bytes of them, the session can still keep.
ScanRoom RoomOf(const SearchSession& session, size_t limit);

// A read buffer grown past this by a large file is given back after it, so
// that threads that read many files keep small buffers between them.
inline constexpr size_t kKeptReadBufferBytes = 256 << 10;

// Reads and matches files for one thread at a time, reusing its buffer.
class FileScanner {
 public:
  FileScanner(const SearchPlan& plan, const SearchTuning& tuning)
      : plan_(plan), matcher_(*plan.expr, tuning.skip_lines) {}

  // Appends the result lines of the regular file `name` of `dir` (or, with
  // a null `dir`, at `path`), within `room`; files that cannot be opened,
  // are over 10 MiB or look binary give none.
  ScanEnd scan(const WalkDir* dir, const std::string& name, const std::string& path, ScanRoom room,
               const std::atomic<bool>& stop, ResultLines* out);
  // Gives the read buffer's memory back.
  void ReleaseBuffer() { buf_.Release(); }
  // The bytes the read buffer holds room for.
  size_t BufferCapacity() const { return buf_.capacity(); }

 private:
  const SearchPlan& plan_;
  ContentMatcher matcher_;
  ReadBuffer buf_;
};

}  // namespace kelvor::localtools::read
