#include "localtools/exec/output_clean.h"

#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace kelvor::localtools::exec {
namespace {

TEST(CleanTerminalStreamTest, Table) {
  struct Case {
    std::string in;
    bool strip;
    std::string want;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain\ntext\n", true, "plain\ntext\n"},
      // CRLF-only text comes back unchanged, CRLF kept.
      {"a\r\nb\r\n", true, "a\r\nb\r\n"},
      {"a\r\nb\r\n", false, "a\r\nb\r\n"},
      // CR redraws keep the last state of each line.
      {"10%\r50%\r100%\ndone\n", true, "100%\ndone\n"},
      {"10%\r50%\r100%\r\ndone\r\n", true, "100%\r\ndone\r\n"},
      {"x\r\r\n", false, "x\r\n"},
      {"spin\r\r", false, "spin"},
      {"\r\r\nnext", false, "\r\nnext"},
      // OSC ended by BEL and by ESC backslash.
      {"\x1b]0;title\x07hello", true, "hello"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", true, "link"},
      // CSI sequences: colours, cursor moves, private modes.
      {"\x1b[31mred\x1b[0m \x1b[1;32mgreen\x1b[m", true, "red green"},
      {"\x1b[?25lhidden\x1b[?25h\x1b[2K\x1b[1A", true, "hidden"},
      // Without stripping, escapes stay; only redraws collapse.
      {"\x1b[31mred\x1b[0m", false, "\x1b[31mred\x1b[0m"},
      {"\x1b[2K50%\r\x1b[2K100%", false, "\x1b[2K100%"},
      // A lone ESC that starts no sequence stays.
      {"a\x1b"
       "b",
       true,
       "a\x1b"
       "b"},
      // Bytes that are not UTF-8 pass through.
      {"\xff\x1b[1m\xfe", true, "\xff\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanTerminalStream(c.in, c.strip), c.want) << base::Quote(c.in) << " strip " << c.strip;
  }
}

}  // namespace
}  // namespace kelvor::localtools::exec
