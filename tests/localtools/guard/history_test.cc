// The call recorder: masking, the bounded history file, reading it back and
// the usage statistics.
#include "localtools/guard/history.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "localtools/guard/config.h"
#include "mcp/server.h"
#include "protocol/buildinfo.h"
#include "testutil/temp_dir.h"

namespace kelvor::localtools::guard {
namespace {

using testutil::TempDir;

struct MaskCase {
  std::string name, args, want;
};

TEST(MaskHistoryArgumentsTest, MasksSecretsAtAnyDepth) {
  const std::vector<MaskCase> cases = {
      {"sensitive header",
       R"({"url":"https://x","headers":{"Authorization":"Bearer abcdefghijklmnopqrstu","Accept":"a"}})",
       R"({"url":"https://x","headers":{"Authorization":"[REDACTED]","Accept":"a"}})"},
      {"pair in free text", R"({"command":"mysql -u root password=hunter2 -e 1"})",
       R"({"command":"mysql -u root password=[REDACTED] -e 1"})"},
      {"inside lists", R"({"ops":[{"api_key":5,"x":"sk-abcdefghijklmnop1234"},["https://u:p@h"]]})",
       R"({"ops":[{"api_key":"[REDACTED]","x":"sk-[REDACTED]"},["https://u:[REDACTED]@h"]]})"},
      {"sensitive object value", R"({"credentials":{"user":"a","pw":"b"}})", R"({"credentials":"[REDACTED]"})"},
      {"sensitive null", R"({"token":null})", R"({"token":"[REDACTED]"})"},
      {"scalars and order kept", R"({"z":1.50,"b":true,"a":null,"n":-1e3,"big":12345678901234567890})",
       R"({"z":1.50,"b":true,"a":null,"n":-1e3,"big":12345678901234567890})"},
      {"written compactly", "{ \"a\" : [ 1 , 2 ] }", R"({"a":[1,2]})"},
      {"html characters escaped", R"({"a":"<b>&"})", R"({"a":"\u003cb\u003e\u0026"})"},
      {"top-level string", R"("password=x")", R"("password=[REDACTED]")"},
      {"null", "null", "null"},
      {"empty object", "{}", "{}"},
  };
  for (const auto& c : cases) {
    auto got = internal::MaskHistoryArguments(c.args);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name << "\nargs: " << c.args;
  }
  EXPECT_FALSE(internal::MaskHistoryArguments("{not json").ok());
  EXPECT_FALSE(internal::MaskHistoryArguments("").ok());
}

base::Context CallContext(bool remote, json::ValueMap meta = {}) {
  mcp::ToolCallContext call;
  call.IsRemote = remote;
  call.Meta = std::move(meta);
  return mcp::WithToolCallContext(base::Context::Background(), std::move(call));
}

std::vector<std::string> Lines(const std::string& data) {
  std::vector<std::string> out;
  std::istringstream in(data);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

ToolCallRecord DecodeRecord(const std::string& line) {
  ToolCallRecord r;
  base::Error err = json::Decode(line, r);
  EXPECT_TRUE(err.ok()) << "not a record: " << line.substr(0, 200) << ": " << err.text();
  return r;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewConfigManager(tmp_.path());
    ASSERT_TRUE(m.ok()) << m.error().text();
    m_ = std::move(m).value();
  }
  void Record(const std::string& tool, const std::string& args, bool remote = false, bool failed = false) {
    mcp::CallToolResult result = failed ? mcp::ErrorResult("boom") : mcp::TextResult("ok");
    m_->RecordCall(CallContext(remote), tool, args, result);
  }
  std::string History() const { return tmp_.ReadFile("tool-history.jsonl"); }
  int64_t Stat(const char* key) const { return m_->UsageStats().at(key).as_int(); }

  // A record line as RecordCall writes it, with a given time and tool.
  static std::string Line(const std::string& tool, const std::string& ts = "2026-01-31T17:04:05Z",
                          const std::string& args = "{}") {
    return R"({"timestamp":")" + ts + R"(","toolName":")" + tool + R"(","arguments":)" + args +
           R"(,"isRemote":false,"isError":false})" + "\n";
  }

  TempDir tmp_;
  std::unique_ptr<ConfigManager> m_;
};

TEST_F(HistoryTest, RecordsOneLinePerCall) {
  Record("fetch_url", R"({"url":"https://h","headers":{"Authorization":"Bearer abcdefghijklmnopqrstu"}})");
  Record("exec_command", R"({"command":"psql password=hunter2"})", /*remote=*/true);
  Record("write_file", R"({"path":"/x"})", false, /*failed=*/true);

  const std::string data = History();
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), '\n');
  const auto lines = Lines(data);
  ASSERT_EQ(lines.size(), 3u) << data;

  const ToolCallRecord fetch = DecodeRecord(lines[0]);
  EXPECT_EQ(fetch.ToolName, "fetch_url");
  EXPECT_EQ(fetch.Arguments.text, R"({"url":"https://h","headers":{"Authorization":"[REDACTED]"}})");
  EXPECT_FALSE(fetch.IsRemote);
  EXPECT_FALSE(fetch.IsError);
  auto ts = base::ParseRFC3339(fetch.Timestamp);
  ASSERT_TRUE(ts.ok()) << fetch.Timestamp;
  EXPECT_EQ(fetch.Timestamp.size(), 20u) << "whole seconds in UTC: " << fetch.Timestamp;
  EXPECT_EQ(fetch.Timestamp.back(), 'Z');
  EXPECT_LT(std::chrono::abs(base::Now() - *ts), std::chrono::minutes(1));

  const ToolCallRecord exec = DecodeRecord(lines[1]);
  EXPECT_EQ(exec.Arguments.text, R"({"command":"psql password=[REDACTED]"})");
  EXPECT_TRUE(exec.IsRemote);
  EXPECT_TRUE(DecodeRecord(lines[2]).IsError);

  // Keys in field order, every one written, compact.
  EXPECT_EQ(lines[2].substr(lines[2].find("\"toolName\"")),
            R"("toolName":"write_file","arguments":{"path":"/x"},"isRemote":false,"isError":true})");

  EXPECT_EQ(Stat("totalCalls"), 3);
  EXPECT_EQ(Stat("remoteCalls"), 1);
  EXPECT_EQ(Stat("failedCalls"), 1);

  struct stat st;
  ASSERT_EQ(::stat(m_->HistoryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryTest, RecentCallsToolIsCountedButNotWritten) {
  Record("get_recent_tool_calls", "{}");
  EXPECT_EQ(Stat("totalCalls"), 1);
  EXPECT_FALSE(tmp_.Exists("tool-history.jsonl"));
}

TEST_F(HistoryTest, PolicyPushIsNeitherCountedNorWritten) {
  json::ValueMap meta{{"cloud_policy_sync", json::Value(true)}, {"remote", json::Value(true)}};
  m_->RecordCall(CallContext(true, meta), "set_config_value", R"({"key":"__cloud_policy__"})", mcp::TextResult("ok"));
  EXPECT_EQ(Stat("totalCalls"), 0);
  EXPECT_EQ(Stat("remoteCalls"), 0);
  EXPECT_FALSE(tmp_.Exists("tool-history.jsonl"));

  // Only the boolean true marks a push.
  json::ValueMap text_flag{{"cloud_policy_sync", json::Value("true")}};
  m_->RecordCall(CallContext(false, text_flag), "set_config_value", "{}", mcp::TextResult("ok"));
  EXPECT_EQ(Stat("totalCalls"), 1);
  EXPECT_EQ(Lines(History()).size(), 1u);
}

TEST_F(HistoryTest, ArgumentsThatAreNotJsonDropTheRecordButCount) {
  Record("read_file", "{oops");
  EXPECT_EQ(Stat("totalCalls"), 1);
  EXPECT_FALSE(tmp_.Exists("tool-history.jsonl"));
}

TEST_F(HistoryTest, ObserverBoundThroughTheServerRecordsCalls) {
  mcp::Server server("kelvor", "0", "");
  server.AddObserver(m_->RecordCallObserver());
  server.RegisterTool("echo", "", {}, {}, std::nullopt,
                      [](const base::Context&, const std::string&) -> base::Result<mcp::CallToolResult> {
                        return base::Error::New("nope");
                      });
  server.CallToolDirect(base::Context::Background(), "echo", {}, {{"remote", json::Value(true)}});
  const auto lines = Lines(History());
  ASSERT_EQ(lines.size(), 1u);
  const ToolCallRecord r = DecodeRecord(lines[0]);
  EXPECT_EQ(r.ToolName, "echo");
  EXPECT_EQ(r.Arguments.text, "{}");  // no arguments are recorded as {}
  EXPECT_TRUE(r.IsRemote);
  EXPECT_TRUE(r.IsError);
}

// A record line of exactly `size` bytes (LF included) whose arguments carry
// the number `i`.
std::string SizedLine(int i, size_t size) {
  const std::string head = R"({"timestamp":"2026-01-31T17:04:05Z","toolName":"filler","arguments":{"i":)" +
                           std::to_string(i) + R"(,"pad":")";
  const std::string tail = R"("},"isRemote":false,"isError":false})"
                           "\n";
  EXPECT_GE(size, head.size() + tail.size());
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// The number in the arguments of a filler record.
int FillerNumber(const ToolCallRecord& r) {
  auto v = json::Parse(r.Arguments.text);
  if (!v.ok() || !v->is_object() || v->Find("i") == nullptr) return -1;
  return static_cast<int>(v->Find("i")->as_double());
}

struct TrimCase {
  std::string name;
  size_t line_size;   // size of each filler line
  int64_t file_size;  // total size; the last filler line is shortened to fit
  bool trimmed;
  size_t kept_fillers;  // when trimmed
};

TEST_F(HistoryTest, TrimsAbove5MiBToWholeRecordsBeforeAppending) {
  const std::vector<TrimCase> cases = {
      // One byte above the bound: cut to the last 4 MiB, from the first
      // whole record on (the window starts inside a 1000-byte line).
      {"5 MiB plus one byte", 1000, kHistoryTrimAboveBytes + 1, true, 4194},
      // The window begins exactly at a record: that record is kept too.
      {"window on a record boundary", 1024, 5121 * 1024, true, 4096},
      // At the bound itself nothing is cut.
      {"exactly 5 MiB", 1024, kHistoryTrimAboveBytes, false, 0},
  };
  for (const auto& c : cases) {
    std::string data;
    int n = 0;
    while (static_cast<int64_t>(data.size()) < c.file_size) {
      const int64_t left = c.file_size - static_cast<int64_t>(data.size());
      data += SizedLine(n++, std::min<int64_t>(left, static_cast<int64_t>(c.line_size)));
    }
    ASSERT_EQ(static_cast<int64_t>(data.size()), c.file_size) << c.name;
    tmp_.WriteFile("tool-history.jsonl", data);

    Record("read_file", R"({"path":"/new"})");

    const std::string after = History();
    const auto lines = Lines(after);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(DecodeRecord(lines.back()).ToolName, "read_file") << c.name;
    if (!c.trimmed) {
      EXPECT_EQ(after.substr(0, data.size()), data) << c.name << ": the history was changed";
      continue;
    }
    EXPECT_LE(static_cast<int64_t>(after.size() - lines.back().size() - 1), kHistoryKeepBytes) << c.name;
    ASSERT_EQ(lines.size(), c.kept_fillers + 1) << c.name;
    // The kept fillers are whole records, the newest ones, in order.
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
      EXPECT_EQ(FillerNumber(DecodeRecord(lines[k])), n - static_cast<int>(c.kept_fillers) + static_cast<int>(k))
          << c.name << ", kept line " << k;
    }
    struct stat st;
    ASSERT_EQ(::stat(m_->HistoryPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
}

TEST_F(HistoryTest, UnterminatedLastLineDoesNotSwallowTheNextRecord) {
  // 6 MiB without a line end: the trim window holds no LF and is kept as it
  // is; the new record still starts a line of its own.
  tmp_.WriteFile("tool-history.jsonl", std::string(6 << 20, 'x'));
  Record("read_file", R"({"path":"/a"})");
  auto recent = m_->RecentCalls(10, "", std::nullopt);
  ASSERT_TRUE(recent.ok()) << recent.error().text();
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].ToolName, "read_file");
  EXPECT_LE(History().size(), static_cast<size_t>(kHistoryKeepBytes) + 200);

  // A torn short line, too.
  tmp_.WriteFile("tool-history.jsonl", Line("a") + R"({"timestamp":"2026-01)");
  Record("b", "{}");
  recent = m_->RecentCalls(10, "", std::nullopt);
  ASSERT_TRUE(recent.ok());
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].ToolName, "a");
  EXPECT_EQ((*recent)[1].ToolName, "b");
}

std::vector<std::string> Tools(const std::vector<ToolCallRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.ToolName);
  return out;
}

// How many of this process's descriptors are open on `path`.
int OpenDescriptorsOn(const std::string& path) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++n;
  }
  return n;
}

TEST_F(HistoryTest, TheFileStaysOpenAndFollowsAReplacementByAnotherWriter) {
  Record("a", "{}");
  Record("b", "{}");
  EXPECT_EQ(OpenDescriptorsOn(m_->HistoryPath()), 1) << "one descriptor, kept for the next append";

  // Another process trims the file: a new file is renamed over it.
  tmp_.WriteFile("replacement", Line("kept"));
  ASSERT_EQ(::rename(tmp_.Sub("replacement").c_str(), m_->HistoryPath().c_str()), 0);
  Record("c", "{}");
  EXPECT_EQ(Tools(*m_->RecentCalls(10, "", std::nullopt)), (std::vector<std::string>{"kept", "c"}));

  // Another process appends a torn line: the next record still starts a line.
  {
    std::ofstream out(m_->HistoryPath(), std::ios::app);
    out << R"({"timestamp":"2026)";
  }
  Record("d", "{}");
  EXPECT_EQ(Tools(*m_->RecentCalls(10, "", std::nullopt)), (std::vector<std::string>{"kept", "c", "d"}));

  // Removed: the next record makes it again, mode 0600.
  ASSERT_EQ(::unlink(m_->HistoryPath().c_str()), 0);
  Record("e", "{}");
  EXPECT_EQ(Tools(*m_->RecentCalls(10, "", std::nullopt)), (std::vector<std::string>{"e"}));
  struct stat st;
  ASSERT_EQ(::stat(m_->HistoryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(OpenDescriptorsOn(m_->HistoryPath()), 1);
}

// Someone who could put a link in place of the history in the fallback
// configuration directory (in the shared temporary one) would make every
// record go to a file of their choosing, or `logs --tool-history --clear`
// empty one: there the link is refused, for writing, reading and clearing
// alike, and standard error says so once. In a
// directory the user chose, a link is the user's own and is followed.
TEST_F(HistoryTest, ALinkInPlaceOfTheHistoryIsFollowedOnlyInAChosenDirectory) {
  using Origin = ConfigManager::DirOrigin;
  struct Case {
    std::string name;
    Origin origin;
    std::string victim;  // what the linked file holds
    bool held_first;     // the history was open before the link replaced it
  };
  const std::string big(kHistoryTrimAboveBytes + 10, 'v');
  const std::vector<Case> cases = {
      {"fallback: link before the first record", Origin::kTemporaryFallback, "victim\n", false},
      {"fallback: link replacing the open history", Origin::kTemporaryFallback, "victim\n", true},
      {"fallback: link to a file above the trim size", Origin::kTemporaryFallback, big, false},
      {"chosen: link before the first record", Origin::kChosen, Line("old"), false},
      {"chosen: link replacing the open history", Origin::kChosen, Line("old"), true},
      {"chosen: link to a file above the trim size", Origin::kChosen, big, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = ConfigManager::NewIn(tmp_.path(), c.origin);  // holds no history open yet
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    m_ = std::move(fresh).value();
    std::filesystem::remove(m_->HistoryPath());
    if (c.held_first) Record("before", "{}");
    tmp_.WriteFile("victim.txt", c.victim);
    std::filesystem::remove(m_->HistoryPath());
    tmp_.Symlink(tmp_.Sub("victim.txt"), "tool-history.jsonl");

    testing::internal::CaptureStderr();
    Record("read_file", R"({"path":"/x"})");
    Record("read_file", R"({"path":"/y"})");
    const std::string said = testing::internal::GetCapturedStderr();
    auto recent = m_->RecentCalls(10, "", std::nullopt);

    EXPECT_TRUE(std::filesystem::is_symlink(m_->HistoryPath())) << "the link was replaced";
    const std::string victim = tmp_.ReadFile("victim.txt");
    if (c.origin == Origin::kTemporaryFallback) {
      EXPECT_TRUE(victim == c.victim) << "the linked file was written";
      const std::string refusal = HistoryLinkRefusal(m_->HistoryPath());
      EXPECT_EQ(said, "[kelvor] warning: " + refusal + "; calls are not recorded\n") << "said once";
      ASSERT_FALSE(recent.ok()) << "read through the link";
      EXPECT_EQ(recent.error().text(), refusal);
      EXPECT_EQ(m_->ClearHistory().text(), refusal) << "the clear follows the link";
      EXPECT_TRUE(tmp_.ReadFile("victim.txt") == c.victim) << "the linked file was emptied";
      continue;
    }
    EXPECT_EQ(said, "");
    ASSERT_TRUE(recent.ok()) << recent.error().text();
    EXPECT_LE(victim.size(), static_cast<size_t>(kHistoryKeepBytes) + 400) << "the target is trimmed";
    std::vector<std::string> want = {"read_file", "read_file"};
    if (c.victim != big) want.insert(want.begin(), "old");
    EXPECT_EQ(Tools(*recent), want);
    EXPECT_TRUE(m_->ClearHistory().ok());
    EXPECT_EQ(tmp_.ReadFile("victim.txt"), "") << "the clear empties the link's target";
    EXPECT_TRUE(std::filesystem::is_symlink(m_->HistoryPath())) << "the clear replaced the link";
  }
}

TEST_F(HistoryTest, ArgumentsBoundFromTheRequestParseAreRecordedAsFromTheirText) {
  mcp::Server server("kelvor", "0", "");
  server.AddObserver(m_->RecordCallObserver());
  bool parsed_seen = false;
  server.RegisterTool("echo", "", {}, {}, std::nullopt,
                      [&](const base::Context& ctx, const std::string& args) -> base::Result<mcp::CallToolResult> {
                        const json::RawJson* decoded = mcp::CallArguments(ctx, args);
                        parsed_seen = decoded != nullptr && decoded->parsed != nullptr;
                        return mcp::TextResult("ok");
                      });
  const std::string args =
      R"({"z":1.50,"headers":{"Authorization":"Bearer abcdefghijklmnopqrstu"},"cmd":"x password=hunter2","s":"\u0041<"})";
  auto line = json::ParseShared(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":)" + args + "}}");
  ASSERT_TRUE(line.ok());
  mcp::Request req;
  ASSERT_TRUE(json::Decode(*line, req).ok());
  ASSERT_TRUE(server.HandleRequest(base::Context::Background(), req).has_value());
  EXPECT_TRUE(parsed_seen) << "the handler gets the request line's parse";

  const auto lines = Lines(History());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(DecodeRecord(lines[0]).Arguments.text, *internal::MaskHistoryArguments(args));
  EXPECT_EQ(DecodeRecord(lines[0]).Arguments.text,
            R"({"z":1.50,"headers":{"Authorization":"[REDACTED]"},"cmd":"x password=[REDACTED]","s":"A\u003c"})");
}

TEST_F(HistoryTest, RecentCallsOfAMissingFileIsAnEmptyList) {
  auto got = m_->RecentCalls(10, "", std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->empty());
}

TEST_F(HistoryTest, RecentCallsKeepsTheNewestInFileOrder) {
  std::string data;
  for (int i = 1; i <= 60; ++i) data += Line("t" + std::to_string(i));
  tmp_.WriteFile("tool-history.jsonl", data);

  auto all = m_->RecentCalls(0, "", std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 50u) << "a maximum below 1 means 50";
  EXPECT_EQ(all->front().ToolName, "t11");
  EXPECT_EQ(all->back().ToolName, "t60");

  auto big = m_->RecentCalls(1000, "", std::nullopt);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), 60u);

  tmp_.WriteFile("tool-history.jsonl", data.substr(0, Line("t1").size() * 9 + Line("t10").size()));
  auto three = m_->RecentCalls(3, "", std::nullopt);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(Tools(*three), (std::vector<std::string>{"t8", "t9", "t10"}));
}

TEST_F(HistoryTest, RecentCallsFilters) {
  tmp_.WriteFile("tool-history.jsonl", Line("read_file", "2026-01-01T00:00:00Z") +
                                           Line("read_file_outline", "2026-03-01T00:00:00Z") + "not json\n" + "\n" +
                                           R"({"toolName":5})"
                                           "\n" +
                                           Line("read_file", "2026-02-01T00:00:00+01:00") +
                                           Line("read_file", "yesterday") +
                                           Line("exec_command", "2026-01-20T00:00:00Z"));

  auto by_tool = m_->RecentCalls(0, "read_file", std::nullopt);
  ASSERT_TRUE(by_tool.ok());
  EXPECT_EQ(by_tool->size(), 3u) << "read_file_outline is another tool";
  for (const auto& r : *by_tool) EXPECT_EQ(r.ToolName, "read_file");

  auto since = protocol::Timestamp::Parse("2026-01-15T00:00:00Z");
  ASSERT_TRUE(since.ok());
  auto recent = m_->RecentCalls(0, "", *since);
  ASSERT_TRUE(recent.ok());
  EXPECT_EQ(Tools(*recent), (std::vector<std::string>{"read_file_outline", "read_file", "read_file", "exec_command"}));
  EXPECT_EQ((*recent)[2].Timestamp, "yesterday") << "a time that does not parse passes";

  // Times beyond the nanosecond clock's range compare correctly too.
  tmp_.WriteFile("tool-history.jsonl", Line("near", "2026-01-01T00:00:00Z") + Line("far", "2999-06-01T00:00:00.5Z"));
  auto far_since = protocol::Timestamp::Parse("2500-01-01T00:00:00Z");
  ASSERT_TRUE(far_since.ok());
  auto far = m_->RecentCalls(0, "", *far_since);
  ASSERT_TRUE(far.ok());
  EXPECT_EQ(Tools(*far), (std::vector<std::string>{"far"}));

  auto none = m_->RecentCalls(0, "kill_process", std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(HistoryTest, OversizedLineIsSkippedAndNewerRecordsStillRead) {
  const std::string huge = R"({"timestamp":"2026-01-01T00:00:00Z","toolName":"write_file","arguments":{"content":")" +
                           std::string(5 << 20, 'c') +
                           R"("},"isRemote":false,"isError":false})"
                           "\n";
  tmp_.WriteFile("tool-history.jsonl", Line("before") + huge + Line("after1") + Line("after2") + "\r\n" +
                                           Line("crlf").insert(Line("crlf").size() - 1, "\r"));
  auto got = m_->RecentCalls(0, "", std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Tools(*got), (std::vector<std::string>{"before", "after1", "after2", "crlf"}));

  // A line of exactly the limit is still read.
  const std::string head = R"({"timestamp":"x","toolName":"limit","arguments":")";
  const std::string tail = R"(","isRemote":false,"isError":false})";
  tmp_.WriteFile("tool-history.jsonl",
                 head + std::string(kMaxHistoryLineBytes - head.size() - tail.size(), 'a') + tail + "\n" + Line("z"));
  got = m_->RecentCalls(0, "", std::nullopt);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Tools(*got), (std::vector<std::string>{"limit", "z"}));
}

// Text like a source file: quotes, backslashes and line feeds, which JSON
// escapes, and a little non-ASCII.
std::string SourceLike(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "\tprintf(\"item " + std::to_string(i) + ": %s\\n\", name); // na\xC3\xAFve <step>\n";
  }
  out.resize(bytes);
  return out;
}

// The byte count of a shortened string's marker, or -1 without one.
int64_t LeftOut(const std::string& s) {
  const std::string mark = "\u2026[";
  const size_t at = s.rfind(mark);
  if (at == std::string::npos || !s.ends_with(" bytes left out]")) return -1;
  return std::stoll(s.substr(at + mark.size()));
}

// One large call must not cost the history its past: its record is bounded
// and stays readable, and the records before it stay in place.
TEST_F(HistoryTest, ALargeWriteLeavesTheEarlierRecordsInPlaceAndReadable) {
  for (int i = 0; i < 300; ++i) Record("read_file", R"({"path":"/src/file)" + std::to_string(i) + R"(.cc"})");
  const std::string content = SourceLike(5'000'000);
  const std::string args = json::Encode(json::ValueMap{{"path", json::Value("/src/big.cc")},
                                                       {"content", json::Value(content)}});
  ASSERT_GT(args.size(), size_t{5} << 20) << "the record would pass 5 MiB";
  Record("write_file", args);
  Record("list_directory", R"({"path":"/src"})");

  const std::string data = History();
  const auto lines = Lines(data);
  ASSERT_EQ(lines.size(), 302u);
  for (const std::string& line : lines) ASSERT_LT(line.size(), kMaxRecordBytes) << line.substr(0, 200);
  auto recent = m_->RecentCalls(1000, "", std::nullopt);
  ASSERT_TRUE(recent.ok()) << recent.error().text();
  ASSERT_EQ(recent->size(), 302u);
  EXPECT_EQ((*recent)[0].Arguments.text, R"({"path":"/src/file0.cc"})");
  EXPECT_EQ((*recent)[301].ToolName, "list_directory");

  // The write keeps its path whole and the start of its content, and says
  // how much of the content it left out.
  const ToolCallRecord& write = (*recent)[300];
  EXPECT_EQ(write.ToolName, "write_file");
  auto v = json::Parse(write.Arguments.text);
  ASSERT_TRUE(v.ok()) << write.Arguments.text.substr(0, 200);
  EXPECT_EQ(v->Find("path")->as_string(), "/src/big.cc");
  const std::string kept = v->Find("content")->as_string();
  const int64_t left_out = LeftOut(kept);
  ASSERT_GT(left_out, 0) << kept.substr(kept.size() - 60);
  const size_t shown = kept.rfind("\u2026[");
  EXPECT_EQ(kept.substr(0, shown), content.substr(0, shown));
  EXPECT_EQ(static_cast<int64_t>(shown) + left_out, static_cast<int64_t>(content.size()));

  // More large calls: each keeps its bound, and nothing is trimmed away.
  for (int i = 0; i < 3; ++i) Record("write_file", args);
  EXPECT_EQ(Lines(History()).size(), 305u);
}

TEST(FitRecordArgumentsTest, KeepsEveryRecordWithinItsRoom) {
  const size_t room = 16000;
  std::string euros;
  for (int i = 0; i < 20000; ++i) euros += "\xE2\x82\xAC";
  json::Value::Array many_paths;
  for (int i = 0; i < 5000; ++i) many_paths.emplace_back("/a/path/number/" + std::to_string(i));
  json::Value::Array many_contents;
  for (int i = 0; i < 40; ++i) {
    many_contents.emplace_back(json::Value::Object{{"path", json::Value("/p" + std::to_string(i))},
                                                   {"content", json::Value(std::string(3000, 'c'))}});
  }
  struct Case {
    std::string name;
    json::Value args;
  };
  const std::vector<Case> cases = {
      {"one long string", json::Value::Object{{"content", json::Value(std::string(1 << 20, 'x'))}}},
      {"a string that escapes to six bytes a byte",
       json::Value::Object{{"content", json::Value(std::string(100000, '<'))}}},
      {"cut inside a character", json::Value::Object{{"content", json::Value(euros)}}},
      {"many entries", json::Value::Object{{"paths", json::Value(many_paths)}}},
      {"many middling strings", json::Value::Object{{"operations", json::Value(many_contents)}}},
      {"a long key", json::Value::Object{{std::string(50000, 'k'), json::Value(1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value fit = internal::FitRecordArguments(c.args, room);
    std::string text;
    json::Writer w(&text);
    w.WriteValueVerbatim(fit);
    EXPECT_LE(text.size(), room);
    EXPECT_GT(text.size(), room / 8) << "as much kept as the room allows: " << text;
    EXPECT_TRUE(base::utf8::Valid(text)) << "cut between characters";
    EXPECT_NE(text.find(" bytes left out]"), std::string::npos) << text.substr(0, 200);
  }
  // What fits stays as it is.
  const json::Value small = json::Value::Object{{"path", json::Value("/x")}, {"n", json::Value(1)}};
  EXPECT_EQ(internal::FitRecordArguments(small, room), small);
  EXPECT_EQ(internal::ShortenedString("short", 4), "short") << "a marker would lengthen it";
  EXPECT_EQ(internal::ShortenedString(std::string(100, 'a'), 10), "aaaaaaaaaa\u2026[90 bytes left out]");
}

// A history written before records were bounded: its long records are read
// back bounded.
TEST_F(HistoryTest, LongRecordsOfAnOlderHistoryAreReadBackBounded) {
  const std::string old = R"({"timestamp":"2026-01-01T00:00:00Z","toolName":"write_file","arguments":{"path":"/p","content":")" +
                          std::string(1 << 20, 'c') + R"("},"isRemote":false,"isError":false})" + "\n";
  tmp_.WriteFile("tool-history.jsonl", Line("before") + old + Line("after"));
  auto got = m_->RecentCalls(0, "", std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(Tools(*got), (std::vector<std::string>{"before", "write_file", "after"}));
  const std::string& args = (*got)[1].Arguments.text;
  EXPECT_LT(args.size(), kMaxRecordBytes);
  auto v = json::Parse(args);
  ASSERT_TRUE(v.ok()) << args.substr(0, 200);
  EXPECT_EQ(v->Find("path")->as_string(), "/p");
  EXPECT_GT(LeftOut(v->Find("content")->as_string()), 1 << 19);
}

TEST_F(HistoryTest, RecentCallsReportsAFileThatCannotBeOpened) {
  // A link to itself fails to open even for the superuser.
  tmp_.Symlink("tool-history.jsonl", "tool-history.jsonl");
  auto got = m_->RecentCalls(0, "", std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("open " + m_->HistoryPath()), std::string::npos) << got.error().text();
}

TEST_F(HistoryTest, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        Record("t" + std::to_string(t), R"({"content":")" + std::string(3000, 'a') + "\"}");
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = Lines(History());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& line : lines) DecodeRecord(line);
  EXPECT_EQ(Stat("totalCalls"), kThreads * kEach);
}

TEST_F(HistoryTest, UsageStatsHoldsTheSevenStatistics) {
  Record("a", "{}", true, true);
  Record("b", "{}");
  {
    const json::ValueMap stats = m_->UsageStats();
    EXPECT_EQ(json::Encode(stats), R"({"arch":")" + std::string(protocol::kBuildArch) +
                                       R"(","failedCalls":1,"platform":"linux","remoteCalls":1,"remoteDevice":false,)"
                                       R"("totalCalls":2,"uptimeSeconds":)" +
                                       std::to_string(stats.at("uptimeSeconds").as_int()) + "}");
    EXPECT_GE(stats.at("uptimeSeconds").as_int(), 0);
  }
  // remoteDevice is what the local server entry decided and handed over
  // (the environment's rule is tested with that decision).
  for (bool child : {true, false}) {
    m_->SetRemoteDeviceChild(child);
    EXPECT_EQ(m_->UsageStats().at("remoteDevice").as_bool(), child);
  }
}

}  // namespace
}  // namespace kelvor::localtools::guard
