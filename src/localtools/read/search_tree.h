// The walk of a content search over a directory tree on several threads,
// with exactly the result lines of a sequential walk. Directories are listed
// and files scanned as tasks by any thread; each directory keeps its
// contributions (its files' result lines and its subdirectories, in name
// order) until they are committed, and whichever thread finishes a task
// commits what is complete, strictly in the walk's depth-first order. Tasks
// are taken last in, first out and a directory's tasks are queued first one
// on top, so the threads stay near the front of that order and a result
// limit ends the walk about where a sequential walk would have.
//
// One call walks one tree; the calling thread is the first worker and the
// others start once it has scanned a few files, so a small tree is done
// before any thread starts. Internal to the search tools.
#pragma once

#include <atomic>

#include "base/context.h"
#include "base/error.h"
#include "localtools/read/ignore.h"
#include "localtools/read/search.h"
#include "localtools/read/search_plan.h"

namespace kelvor::localtools::read {

// Walks the directory plan.root, appending the content search's result lines
// to `session`, with `workers` threads in all (the caller's included).
// `ignore` is the walk's matcher, built for plan.root and not changed during
// the walk; `stop` is set once `ctx` has ended. Returns the error that ended
// the walk: the end of `ctx`, or none for an exhausted tree or full results.
base::Error WalkContentTree(const SearchPlan& plan, const IgnoreMatcher& ignore, const base::Context& ctx,
                            const std::atomic<bool>& stop, int workers, const SearchTuning& tuning,
                            SearchSession& session);

}  // namespace kelvor::localtools::read
