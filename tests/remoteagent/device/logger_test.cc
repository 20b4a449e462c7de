/*
 * Tests the agent logger, which writes each message as a timestamped, levelled, pid-tagged line to
 * a log file and, depending on the level, a shorter hh:mm:ss line to a console descriptor. The
 * LoggerTest fixture opens a regular file and passes its descriptor as the console. It builds
 * loggers on a path under a temporary directory and reads both outputs back. FileLine and
 * ConsoleLine check the changing time and pid and mask them, so that whole lines can be compared.
 * The cases cover level filtering, colour codes, call start and done lines, escaping of control
 * bytes, size-based rotation with one backup, Close and reopen, the default path, an empty logger,
 * concurrent writers, and the terminal check that decides on colour.
 */
#include "remoteagent/device/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "remoteagent/device/device_dir.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::remoteagent::device {
namespace {

using testutil::TempDir;

// Sizes the pre-filled logs. The rotation tests pass max_bytes 0 and still see rotation at 5 *
// kMiB, so 0 selects that default limit.
constexpr int64_t kMiB = 1024 * 1024;

// Splits text at each line feed and drops the feeds, so "a\nb\n" gives {"a", "b"} and "" gives {}.
// A final piece without a feed is not returned. It is reported as a failure through the check
// below: for "a\nb", start stops at 2, not 3.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return out;
}

// On a failed stat the failure is recorded and the zeroed struct makes the result 0, so later size
// checks fail rather than crash.
int64_t SizeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_size;
}

// A file line with its time checked (local RFC 3339, whole seconds, about
// now) and replaced by "T", and the pid by "P".
std::string FileLine(const std::string& line) {
  // Group 1 is the time with "Z" or a numeric offset, group 2 the first bracketed level (the lazy
  // .*? stops at the first ']'), and group 3 the pid digits.
  static const std::regex shape(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)) (\[.*?\]) \[pid=(\d+)\] )");
  std::smatch m;
  if (!std::regex_search(line, m, shape)) {
    ADD_FAILURE() << "not a file line: " << testing::PrintToString(line);
    return line;
  }
  auto when = base::ParseRFC3339(m[1].str());
  EXPECT_TRUE(when.ok()) << m[1];
  if (when.ok()) {
    // The parsed time must lie within 10 seconds either side of the current clock, which catches a
    // wrong zone offset as well as a stale clock.
    EXPECT_LT(std::chrono::abs(base::Now() - *when), std::chrono::seconds(10)) << m[1];
  }
  EXPECT_EQ(m[3].str(), std::to_string(::getpid()));
  // Everything after the matched prefix is kept verbatim, so escaping and padding in the message
  // are still compared exactly.
  return "T " + m[2].str() + " [pid=P] " + line.substr(static_cast<size_t>(m.length(0)));
}

// A console line with its hh:mm:ss (coloured or not) replaced by "T".
std::string ConsoleLine(const std::string& line) {
  // The time is either bare or wrapped in the grey SGR code and a reset, and it is always followed
  // by two spaces.
  static const std::regex shape(R"(^(\x1b\[90m)?\d\d:\d\d:\d\d(\x1b\[0m)?  )");
  std::smatch m;
  if (!std::regex_search(line, m, shape)) {
    ADD_FAILURE() << "not a console line: " << testing::PrintToString(line);
    return line;
  }
  // A coloured time becomes "[T]" and a bare one "T", so the expected lines also show whether
  // colour was applied.
  return (m[1].matched ? "[T]" : "T") + std::string("  ") + line.substr(static_cast<size_t>(m.length(0)));
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_path_ = tmp_.Sub("console.out");
    // O_APPEND matters because ClearConsole truncates the file while loggers keep writing through
    // this same descriptor. With it, each write goes to the new end at 0. Without it, the old
    // offset would leave a run of zero bytes before the next line.
    console_ = base::UniqueFd(::open(console_path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(console_.ok());
  }

  // console=false passes -1, which gives a logger without a console (HasConsole is false).
  // max_bytes 0 means the default size limit.
  AgentLogger Make(LogLevel level, bool color = false, int64_t max_bytes = 0, bool console = true) {
    return NewAgentLoggerWithOptions(log_path(), console ? console_.get() : -1, level, color, max_bytes);
  }
  std::string log_path() const { return tmp_.Sub("logs/agent.log"); }
  std::vector<std::string> FileLines() const {
    std::vector<std::string> out;
    for (const std::string& l : Lines(TempDir::ReadAll(log_path()))) out.push_back(FileLine(l));
    return out;
  }
  std::vector<std::string> ConsoleLines() const {
    std::vector<std::string> out;
    for (const std::string& l : Lines(TempDir::ReadAll(console_path_))) out.push_back(ConsoleLine(l));
    return out;
  }
  // Every logger made by Make shares console_, so each case truncates it to see only its own
  // output.
  void ClearConsole() { ASSERT_EQ(::ftruncate(console_.get(), 0), 0); }

  TempDir tmp_;
  std::string console_path_;
  base::UniqueFd console_;
};

// The directory is created at construction with mode 0700, while the file itself is created by the
// first line with mode 0600. Level texts are trimmed and upper-cased, padded to five characters
// and never cut, and an empty one means INFO. Debug lines are dropped at normal level, and
// FileInfof writes INFO to the file.
TEST_F(LoggerTest, FileLinesCarryTimeLevelPidAndMessage) {
  AgentLogger log = Make(kLogNormal, false, 0, /*console=*/false);
  EXPECT_FALSE(log.HasConsole());
  EXPECT_EQ(log.Path(), log_path());
  EXPECT_FALSE(tmp_.Exists("logs/agent.log"));  // opened by the first line
  EXPECT_EQ(TempDir::PermissionBits(tmp_.Sub("logs")), 0700u);

  log.Infof("hello {} {}", 1, "two");
  log.Warnf("careful");
  log.Logf(" warn", "trimmed and upper-cased");
  log.Log("", "empty is INFO");
  log.Log("error", "failed");
  log.Log("call", "four letters");
  log.Log("custom", "longer texts are not cut");
  log.Debugf("not at normal level");
  log.Log(" Debug ", "nor this");
  log.FileInfof("file info {}", 3);
  EXPECT_EQ(FileLines(), (std::vector<std::string>{
                             "T [INFO ] [pid=P] hello 1 two",
                             "T [WARN ] [pid=P] careful",
                             "T [WARN ] [pid=P] trimmed and upper-cased",
                             "T [INFO ] [pid=P] empty is INFO",
                             "T [ERROR] [pid=P] failed",
                             "T [CALL ] [pid=P] four letters",
                             "T [CUSTOM] [pid=P] longer texts are not cut",
                             "T [INFO ] [pid=P] file info 3",
                         }));
  EXPECT_EQ(TempDir::PermissionBits(log_path()), 0600u);

  // A second logger on the same path appends to the existing file, so only its last line is
  // checked.
  AgentLogger debug = Make(kLogDebug, false, 0, false);
  debug.Debugf("now {}", "written");
  EXPECT_EQ(FileLines().back(), "T [DEBUG] [pid=P] now written");
}

// Each row gives one way to emit and whether the console shows it at quiet, normal and debug
// level; the file side is not filtered here.
TEST_F(LoggerTest, ConsoleShowsLinesByLevel) {
  struct Row {
    std::string what;
    std::function<void(AgentLogger&)> emit;
    bool quiet, normal, debug;  // shown on the console at each level
  };
  const std::vector<Row> rows = {
      {"INFO", [](AgentLogger& l) { l.Infof("x"); }, false, true, true},
      {"WARN", [](AgentLogger& l) { l.Warnf("x"); }, true, true, true},
      {"ERROR", [](AgentLogger& l) { l.Log("ERROR", "x"); }, true, true, true},
      {"DEBUG", [](AgentLogger& l) { l.Debugf("x"); }, false, false, true},
      {"other text", [](AgentLogger& l) { l.Log("NOTE", "x"); }, false, true, true},
      {"FileInfo", [](AgentLogger& l) { l.FileInfof("x"); }, false, false, true},
      {"CallStart", [](AgentLogger& l) { l.CallStart("t", ""); }, false, true, true},
      {"CallDone ok", [](AgentLogger& l) { l.CallDone("1", "t", "", 5, false, ""); }, false, true, true},
      {"CallDone failed", [](AgentLogger& l) { l.CallDone("1", "t", "", 5, true, "boom"); }, true, true, true},
  };
  for (const Row& row : rows) {
    for (LogLevel level : {kLogQuiet, kLogNormal, kLogDebug}) {
      ClearConsole();
      AgentLogger log = Make(level);
      EXPECT_TRUE(log.HasConsole());
      row.emit(log);
      // Picks the row's expectation for the current level: quiet, then normal, otherwise debug.
      const bool want = level == kLogQuiet ? row.quiet : level == kLogNormal ? row.normal : row.debug;
      EXPECT_EQ(ConsoleLines().size(), want ? 1u : 0u) << row.what << " at level " << level;
    }
  }
  // Quiet still writes INFO to the file.
  EXPECT_NE(TempDir::ReadAll(log_path()).find("[INFO ] [pid="), std::string::npos);
}

// Each known level text has its own SGR colour around a five-wide tag; with colour off, only the
// padded tag remains.
TEST_F(LoggerTest, ConsoleLinesAndTheirColours) {
  struct Case {
    std::string level;
    bool color;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"WARN", false, "T  WARN   msg"},
      {"WARN", true, "[T]  \x1b[33mWARN \x1b[0m  msg"},
      {"INFO", true, "[T]  \x1b[36mINFO \x1b[0m  msg"},
      {"ERROR", true, "[T]  \x1b[31mERROR\x1b[0m  msg"},
      {"CALL", true, "[T]  \x1b[32mCALL \x1b[0m  msg"},
      {"EXEC", true, "[T]  \x1b[34mEXEC \x1b[0m  msg"},
      {"DEBUG", true, "[T]  \x1b[90mDEBUG\x1b[0m  msg"},
      {"NOTE", true, "[T]  NOTE   msg"},  // other level texts are never coloured
  };
  for (const Case& c : cases) {
    ClearConsole();
    AgentLogger log = Make(kLogDebug, c.color);
    log.Log(c.level, "msg");
    EXPECT_EQ(ConsoleLines(), std::vector<std::string>{c.want}) << c.level << " colour " << c.color;
  }

  // One event, one time: the console shows the file line's clock.
  ClearConsole();
  AgentLogger log = Make(kLogNormal);
  log.Infof("same time");
  const std::string file_line = Lines(TempDir::ReadAll(log_path())).back();
  const std::string console_line = Lines(TempDir::ReadAll(console_path_)).back();
  // Characters 11 to 18 of the file line are the hh:mm:ss after "YYYY-MM-DDT", and an uncoloured
  // console line starts with the same eight characters.
  EXPECT_EQ(console_line.substr(0, 8), file_line.substr(11, 8));
}

// Start lines go to the file at DEBUG. In done lines, the file level and the console tag follow
// is_error alone. The file uses "failed" only when both the flag and an error text are present,
// and it writes err= whenever the text is non-empty. The console adds the error text only when the
// call is flagged. The tool name is padded to a column, bold on start, and never cut.
TEST_F(LoggerTest, CallLines) {
  struct Case {
    std::string name;
    std::function<void(AgentLogger&)> emit;
    bool color;
    std::vector<std::string> file, console;
  };
  const std::vector<Case> cases = {
      {"start with summary",
       [](AgentLogger& l) { l.CallStart("exec_command", "ls -la"); },
       false,
       {"T [DEBUG] [pid=P] remote call started tool=exec_command summary=\"ls -la\""},
       {"T  EXEC   exec_command          ls -la  (running\u2026)"}},
      {"start without summary",
       [](AgentLogger& l) { l.CallStart("read_file", ""); },
       true,
       {"T [DEBUG] [pid=P] remote call started tool=read_file"},
       {"[T]  \x1b[34mEXEC \x1b[0m  \x1b[1mread_file            \x1b[0m \x1b[90m(running\u2026)\x1b[0m"}},
      {"done",
       [](AgentLogger& l) { l.CallDone("c1", "read_file", "a.txt", 12, false, ""); },
       false,
       {"T [INFO ] [pid=P] remote call completed id=c1 tool=read_file duration_ms=12 is_error=false "
        "summary=\"a.txt\""},
       {"T  CALL   read_file             a.txt  (12ms \u00b7 ok)"}},
      {"done coloured",
       [](AgentLogger& l) { l.CallDone("c1", "read_file", "", 7, false, ""); },
       true,
       {"T [INFO ] [pid=P] remote call completed id=c1 tool=read_file duration_ms=7 is_error=false"},
       {"[T]  \x1b[32mCALL \x1b[0m  read_file              (\x1b[90m7ms\x1b[0m \u00b7 \x1b[32mok\x1b[0m)"}},
      {"failed",
       [](AgentLogger& l) { l.CallDone("c2", "exec_command", "make", 40, true, "exit 2"); },
       true,
       {"T [ERROR] [pid=P] remote call failed id=c2 tool=exec_command duration_ms=40 is_error=true "
        "summary=\"make\" err=\"exit 2\""},
       {"[T]  \x1b[31mERROR\x1b[0m  exec_command          make  (\x1b[90m40ms\x1b[0m \u00b7 \x1b[31merr\x1b[0m) "
        "\u2014 \x1b[31mexit 2\x1b[0m"}},
      {"error flag without text",
       [](AgentLogger& l) { l.CallDone("c3", "t", "", 1, true, ""); },
       false,
       {"T [ERROR] [pid=P] remote call completed id=c3 tool=t duration_ms=1 is_error=true"},
       {"T  ERROR  t                      (1ms \u00b7 err)"}},
      {"error text without the flag",
       [](AgentLogger& l) { l.CallDone("c4", "t", "", 1, false, "odd"); },
       false,
       {"T [INFO ] [pid=P] remote call completed id=c4 tool=t duration_ms=1 is_error=false err=\"odd\""},
       {"T  CALL   t                      (1ms \u00b7 ok)"}},
      {"a long tool name is not cut",
       [](AgentLogger& l) { l.CallDone("c5", "a_very_long_tool_name_indeed", "", 1, false, ""); },
       false,
       {"T [INFO ] [pid=P] remote call completed id=c5 tool=a_very_long_tool_name_indeed duration_ms=1 "
        "is_error=false"},
       {"T  CALL   a_very_long_tool_name_indeed  (1ms \u00b7 ok)"}},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory so its file holds only that case's lines, while the shared
    // console is cleared instead.
    TempDir dir;
    ClearConsole();
    AgentLogger log = NewAgentLoggerWithOptions(dir.Sub("agent.log"), console_.get(), kLogDebug, c.color, 0);
    c.emit(log);
    std::vector<std::string> file;
    for (const std::string& l : Lines(dir.ReadFile("agent.log"))) file.push_back(FileLine(l));
    EXPECT_EQ(file, c.file) << c.name;
    EXPECT_EQ(ConsoleLines(), c.console) << c.name;
  }

  // Below debug level a call's start leaves the file alone.
  AgentLogger normal = Make(kLogNormal);
  normal.CallStart("read_file", "x");
  EXPECT_FALSE(tmp_.Exists("logs/agent.log"));
}

// Message text, tool names, ids and error texts must not put raw control bytes into either output.
TEST_F(LoggerTest, ControlCharactersFromOutsideAreShownAsEscapes) {
  AgentLogger log = Make(kLogNormal, /*color=*/true);
  log.Warnf("tool said {}", "\x1b]0;owned\x07\x1b[2J\rdone\ttab\x7f");
  log.CallStart("evil\x1b[31m", "sum\x1b[8m");
  log.CallDone("id\r", "evil\x1b[31m", "sum\x1b[8m", 3, true, "err\x1b[1A\xC2\x9B");
  const std::string file = TempDir::ReadAll(log_path());
  const std::string console = TempDir::ReadAll(console_path_);
  for (const std::string* out : {&file, &console}) {
    for (size_t i = 0; i < out->size(); ++i) {
      const auto c = static_cast<unsigned char>((*out)[i]);
      // Only the logger's own SGR codes (reset, bold, 31 to 36, 90) count as allowed escapes, and
      // only on the console.
      const bool ours = c == 0x1b && out->compare(i, 2, "\x1b[") == 0 &&
                        std::regex_search(out->substr(i, 6), std::regex(R"(^\x1b\[(0|1|3[1-6]|90)m)"));
      // Every other byte must be printable, a line feed or a tab. Tabs pass through unchanged, DEL
      // counts as a control byte, and the file may hold no escape bytes at all.
      EXPECT_TRUE((c >= 0x20 && c != 0x7f) || c == '\n' || c == '\t' || (out == &console && ours))
          << "byte " << int(c) << " at " << i << " of " << testing::PrintToString(*out);
    }
  }
  EXPECT_EQ(FileLines(), (std::vector<std::string>{
                             "T [WARN ] [pid=P] tool said \\x1b]0;owned\\x07\\x1b[2J\\x0ddone\ttab\\x7f",
                             "T [ERROR] [pid=P] remote call failed id=id\\x0d tool=evil\\x1b[31m duration_ms=3 "
                             "is_error=true summary=\"sum\\x1b[8m\" err=\"err\\x1b[1A\\u009b\"",
                         }));
  EXPECT_EQ(
      ConsoleLines(),
      (std::vector<std::string>{
          "[T]  \x1b[33mWARN \x1b[0m  tool said \\x1b]0;owned\\x07\\x1b[2J\\x0ddone\ttab\\x7f",
          "[T]  \x1b[34mEXEC \x1b[0m  \x1b[1mevil\\x1b[31m         \x1b[0m sum\\x1b[8m  \x1b[90m(running\u2026)\x1b[0m",
          "[T]  \x1b[31mERROR\x1b[0m  evil\\x1b[31m          sum\\x1b[8m  (\x1b[90m3ms\x1b[0m \u00b7 "
          "\x1b[31merr\x1b[0m) \u2014 \x1b[31merr\\x1b[1A\\u009b\x1b[0m",
      }));
}

// A log already over the limit is rotated when the first line is written, not at construction. It
// replaces the existing .1, so at most one backup exists and backups are never shifted further.
TEST_F(LoggerTest, ExistingLogAtTheLimitIsRotatedBeforeTheFirstLine) {
  tmp_.MakeDir("logs");
  tmp_.WriteRepeated("logs/agent.log", "old line\n", 6 * kMiB);
  tmp_.Write("logs/agent.log.1", "older backup\n");
  AgentLogger log = Make(kLogNormal, false, 0, false);
  log.Infof("fresh");
  EXPECT_EQ(FileLines(), std::vector<std::string>{"T [INFO ] [pid=P] fresh"});
  EXPECT_EQ(SizeOf(log_path() + ".1"), 6 * kMiB);  // the older backup is gone
  EXPECT_FALSE(tmp_.Exists("logs/agent.log.1.1"));
}

// Starts 10 bytes below the 5 MiB default limit. The size is checked before each write, so a line
// that crosses the limit is written whole and the rotation happens on the following line.
TEST_F(LoggerTest, LineCrossingTheLimitIsWrittenInFullAndRotationComesBeforeTheNext) {
  const int64_t start = 5 * kMiB - 10;
  tmp_.MakeDir("logs");
  tmp_.WriteRepeated("logs/agent.log", "x", start);
  AgentLogger log = Make(kLogNormal, false, 0, false);
  log.Infof("this line passes five mebibytes");
  EXPECT_GT(SizeOf(log_path()), 5 * kMiB);
  EXPECT_FALSE(tmp_.Exists("logs/agent.log.1"));
  const std::string before = TempDir::ReadAll(log_path());
  // 32 is the 31-character message plus its line feed.
  EXPECT_EQ(before.substr(before.size() - 32), "this line passes five mebibytes\n");

  log.Infof("next");
  EXPECT_EQ(FileLines(), std::vector<std::string>{"T [INFO ] [pid=P] next"});
  EXPECT_EQ(TempDir::ReadAll(log_path() + ".1"), before);
}

// With a 200-byte limit, rotation happens on the first write after the file reaches 200 bytes. The
// backup therefore holds at least 200 bytes but overshoots by less than one line, which is under
// 60 bytes.
TEST_F(LoggerTest, SmallLimitKeepsOneBackupOfWholeLines) {
  AgentLogger log = Make(kLogNormal, false, 200, false);
  for (int i = 0; i < 40; ++i) log.Infof("line {:02}", i);
  const std::vector<std::string> current = FileLines();
  const std::vector<std::string> backup = Lines(TempDir::ReadAll(log_path() + ".1"));
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(current.back(), "T [INFO ] [pid=P] line 39");
  // The backup ends just before the current file begins. For example, if the current file holds 4
  // lines (36 to 39), the backup's last line is 35.
  EXPECT_EQ(FileLine(backup.back()), "T [INFO ] [pid=P] line " + fmt::format("{:02}", 39 - current.size()));
  EXPECT_GE(SizeOf(log_path() + ".1"), 200);
  EXPECT_LT(SizeOf(log_path() + ".1"), 200 + 60);
  EXPECT_FALSE(tmp_.Exists("logs/agent.log.2"));
}

// Close with nothing open succeeds. After Close the next line reopens the path in append mode, so
// earlier lines stay.
TEST_F(LoggerTest, CloseClosesAndTheNextLineReopens) {
  AgentLogger log = Make(kLogNormal, false, 0, false);
  EXPECT_TRUE(log.Close().ok());  // nothing open yet
  log.Infof("one");
  EXPECT_TRUE(log.Close().ok());
  log.Infof("two");
  EXPECT_EQ(FileLines(), (std::vector<std::string>{"T [INFO ] [pid=P] one", "T [INFO ] [pid=P] two"}));
}

// Until Close, the logger would keep writing through its open descriptor to the unlinked file.
// Closing drops that descriptor, so the next line recreates the path.
TEST_F(LoggerTest, RemovedLogIsStartedAgainAfterClose) {
  AgentLogger log = Make(kLogNormal, false, 0, false);
  log.Infof("one");
  // `logs --clear` or a user removed it: the next line after Close starts a new file.
  ASSERT_EQ(::unlink(log_path().c_str()), 0);
  ASSERT_TRUE(log.Close().ok());
  log.Infof("two");
  EXPECT_EQ(FileLines(), std::vector<std::string>{"T [INFO ] [pid=P] two"});
}

// A path that is blank after trimming falls back to logs/agent.log under the device directory
// named by kDeviceConfigDirEnv. A non-blank path is used with its surrounding whitespace removed.
TEST_F(LoggerTest, PathIsTrimmedAndDefaultsToTheDeviceDirectory) {
  testutil::ScopedEnv env(kDeviceConfigDirEnv, tmp_.Sub("dev"));
  AgentLogger log = NewAgentLoggerWithOptions("  ", -1, kLogNormal, false, 0);
  EXPECT_EQ(log.Path(), tmp_.Sub("dev/logs/agent.log"));
  log.Infof("hi");
  EXPECT_TRUE(tmp_.Exists("dev/logs/agent.log"));
  AgentLogger trimmed = NewAgentLoggerWithOptions(" " + tmp_.Sub("x.log") + "\n", -1, kLogNormal, false, 0);
  EXPECT_EQ(trimmed.Path(), tmp_.Sub("x.log"));
}

// A default-constructed logger accepts every call without effect, reports an empty path and closes
// successfully.
TEST_F(LoggerTest, AbsentLoggerDoesNothing) {
  AgentLogger none;
  none.Infof("x");
  none.Log("WARN", "x");
  none.Debugf("x");
  none.FileInfof("x");
  none.CallStart("t", "s");
  none.CallDone("1", "t", "s", 1, true, "e");
  EXPECT_FALSE(none.HasConsole());
  EXPECT_EQ(none.Path(), "");
  EXPECT_TRUE(none.Close().ok());
}

// Four threads write 200 lines each under a 4096-byte limit, so rotations happen in the middle of
// the writes. Only the current file and .1 survive, and each line in them must be intact.
TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  AgentLogger log = Make(kLogNormal, false, 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Infof("thread {} line {} {}", t, i, std::string(40, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  // The backreference requires all 40 letters to be the same, so a line mixed with another
  // thread's output fails to match.
  static const std::regex line(R"(T \[INFO \] \[pid=P\] thread (\d) line \d+ ([a-d])\2{39})");
  for (const std::string& l : FileLines()) EXPECT_TRUE(std::regex_match(l, line)) << l;
  for (const std::string& l : Lines(TempDir::ReadAll(log_path() + ".1"))) {
    EXPECT_TRUE(std::regex_match(FileLine(l), line)) << l;
  }
  const std::vector<std::string> console = ConsoleLines();
  // The console is never rotated, so all 800 lines must reach it.
  EXPECT_EQ(console.size(), 800u);
  static const std::regex console_line(R"(T  INFO   thread \d line \d+ ([a-d])\1{39})");
  for (const std::string& l : console) EXPECT_TRUE(std::regex_match(l, console_line)) << l;
}

// Colour needs a descriptor of zero or more that the probe's isatty accepts, NO_COLOR unset or
// empty, and TERM not equal to "dumb" in any letter case. "dumber" still counts as a terminal.
TEST(TerminalWriterTest, ColourNeedsATerminalWithoutNoColorOrDumbTerm) {
  struct Case {
    std::map<std::string, std::string> env;
    bool tty;
    int fd;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, true, 1, true},
      {{{"TERM", "xterm-256color"}}, true, 1, true},
      {{}, false, 1, false},
      {{}, true, -1, false},
      {{{"NO_COLOR", "1"}}, true, 1, false},
      {{{"NO_COLOR", ""}}, true, 1, true},  // empty counts as unset
      {{{"TERM", "dumb"}}, true, 1, false},
      {{{"TERM", "DUMB"}}, true, 1, false},
      {{{"TERM", "Dumb"}}, true, 1, false},
      {{{"TERM", "dumber"}}, true, 1, true},
  };
  for (const Case& c : cases) {
    // The probe replaces the environment and isatty, so each case runs without touching the real
    // process state.
    TerminalProbe probe;
    probe.getenv = [&c](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    int asked = -2;
    probe.isatty = [&](int fd) {
      asked = fd;
      return c.tty;
    };
    EXPECT_EQ(IsTerminalWriter(c.fd, probe), c.want)
        << testing::PrintToString(c.env) << " tty " << c.tty << " fd " << c.fd;
    if (c.want) {
      // A positive answer must come from asking isatty about the very descriptor passed in.
      EXPECT_EQ(asked, c.fd);
    }
  }

  // The real test: a regular file is no terminal, whatever the environment.
  TempDir tmp;
  base::UniqueFd file(::open(tmp.Sub("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // nullopt unsets NO_COLOR for this scope, so only the descriptor can make the answer false.
  testutil::ScopedEnv no_color("NO_COLOR", std::nullopt);
  testutil::ScopedEnv term("TERM", "xterm");
  EXPECT_FALSE(IsTerminalWriter(file.get()));
  EXPECT_FALSE(IsTerminalWriter(-1));
}

}  // namespace
}  // namespace kelvor::remoteagent::device
