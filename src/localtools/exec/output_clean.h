// Cleaning of terminal output for an assistant to read: carriage-return
// redraws (progress bars, spinners) reduced to their final state per line,
// and optionally the OSC and CSI escape sequences removed.
// Pure function, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::localtools::exec {

// The cleaned text. With `strip_escapes`, OSC sequences (ESC ] ... ended by
// BEL or ESC \) and CSI sequences (ESC [ params intermediates final) are
// removed first. Then every line that still holds a CR keeps only its last
// non-empty CR-separated segment; CRLF line ends survive as CRLF. Text
// without CR other than in CRLF comes back unchanged.
std::string cleanTerminalStream(std::string_view text, bool strip_escapes);

}  // namespace kelvor::localtools::exec
