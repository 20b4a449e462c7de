// The walk of a content search over a directory tree by several threads,
// with exactly the result lines of a sequential walk. Directories are listed
// and files scanned as tasks, each task a slice that any thread of the
// searches' shared workers may run; each directory keeps its contributions
// (its files' result lines and its subdirectories, in name order) until they
// are committed, and whichever thread finishes a task commits what is
// complete, strictly in the walk's depth-first order. Tasks are taken last
// in, first out and a directory's tasks are queued first one on top, so the
// threads stay near the front of that order and a result limit ends the walk
// about where a sequential walk would have.
//
// What waits to be committed is bounded in bytes: a file scanned ahead of
// the front gathers at most kScanAheadBytes of lines, and once
// kPendingBytes wait, files are left for the committing thread to scan when
// it reaches them. A file cut short that way is scanned again at the front
// with the room the results then have, so the results stay exact.
//
// Internal to the search tools. Safe for concurrent use by the threads that
// run its slices; Wanted and Done may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "localtools/read/ignore.h"
#include "localtools/read/search.h"
#include "localtools/read/search_plan.h"

namespace kelvor::localtools::read {

// Bytes of result lines one file scanned ahead of the front gathers, and
// the bytes of gathered lines that may wait for their commit. Below a few
// MiB of waiting lines, a search with many results leaves files to the
// committing thread often enough to run slower.
inline constexpr size_t kScanAheadBytes = 1 << 20;
inline constexpr size_t kPendingBytes = 8 << 20;

class ContentTreeWalk {
 public:
  // Walks the directory plan.root, appending the content search's result
  // lines to `session`, with up to `parallel` slices at once. `ignore` is
  // the walk's matcher, built for plan.root and not changed during the
  // walk; `stop` is set once the search's context has ended; `notify` is
  // called (without any lock of the walk held) when new tasks are queued.
  // Every argument outlives the walk.
  ContentTreeWalk(const SearchPlan& plan, const IgnoreMatcher& ignore, const std::atomic<bool>& stop, int parallel,
                  const SearchTuning& tuning, SearchSession& session, std::function<void()> notify);
  ~ContentTreeWalk();
  ContentTreeWalk(const ContentTreeWalk&) = delete;
  ContentTreeWalk& operator=(const ContentTreeWalk&) = delete;

  // How many slices could run at once now, those running included.
  size_t Wanted() const;
  // Whether no slice runs and none is left to run.
  bool Done() const;
  // Takes one task (a listing or a few files), runs it and commits.
  void RunSlice();
  // Once Done and no slice runs: commits what is left. True when the walk
  // was cut short by `stop`.
  bool Finish();

 private:
  class Impl;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace kelvor::localtools::read
