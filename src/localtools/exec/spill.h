// Spill files: the first 4 MiB of a command's cut output stream, written to
// the spill folder of the tool configuration directory so that read_file can
// show the lines the cut marker hid. The folder keeps its 16 newest files.
//
// Safe for concurrent use: the sequence number is one atomic counter per
// process, and every file is created exclusively, so neither two threads nor
// two processes sharing the folder ever overwrite each other's spill.
// Pruning across processes is not serialised; a file pruned by another
// process is simply gone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "localtools/guard/config.h"

namespace kelvor::localtools::exec {

// The most files the spill folder keeps.
inline constexpr size_t kSpillKeep = 16;

// Writes `data` (at most its last 4 MiB) to a new file
// "exec_<unix seconds>_<seq, 4 digits or more>_<stream>.log" (mode 0600) in
// the configuration's spill folder (created 0700), then prunes the folder.
// Returns the file's full path, or "" when `data` is empty or nothing could
// be written.
std::string writeSpillOutput(const guard::ConfigManager& config, std::string_view stream, std::string_view data);

// The line appended to a cut stream's text once its spill file was written.
// A file that holds the whole stream (`spilled` == `total`): "\n[Full
// <stream> spilled to <path> \u2014 inspect middle lines via read_file]". One that
// holds only the stream's first `spilled` bytes says so, and, when the tail
// shown starts past the file's end (at `tail_from`), how many bytes between
// them neither keeps.
std::string SpillNotice(std::string_view stream, std::string_view path, int64_t spilled, int64_t total,
                        int64_t tail_from);

// Trims `dir` to its 16 newest non-directory entries (by modification time,
// of any name). Errors are ignored.
void pruneSpillDir(const std::string& dir);

// Exposed for tests.
namespace internal {

// writeSpillOutput in folder `dir` with a given time stamp in the name.
std::string WriteSpillOutputIn(const std::string& dir, std::string_view stream, std::string_view data,
                               int64_t unix_seconds);

// The sequence number the next spill attempt will take first.
uint64_t NextSpillSequence();

}  // namespace internal

}  // namespace kelvor::localtools::exec
