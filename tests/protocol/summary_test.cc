#include "protocol/summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor::protocol {
namespace {

struct SummaryCase {
  std::string tool, args, want;
};

void ExpectSummaries(const std::vector<SummaryCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(SummarizeToolCallArgs(c.tool, c.args), c.want) << "tool " << c.tool << ", args " << c.args;
  }
}

// The number of code points of UTF-8 text.
size_t Chars(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(SummarizeToolCallArgsTest, NothingToSummarise) {
  ExpectSummaries({
      {"read_file", "", ""},
      {"read_file", "null", ""},
      {"read_file", "{}", ""},
      {"read_file", "[1,2]", ""},
      {"read_file", "\"path\"", ""},
      {"read_file", "{not json", ""},
      {"get_config", "{}", ""},
  });
}

TEST(SummarizeToolCallArgsTest, SensitiveKeysAreMasked) {
  ExpectSummaries({
      {"get_config", R"({"password":"hunter2"})", "password=[REDACTED]"},
      {"get_config", R"({"github_token":"abc"})", "github_token=[REDACTED]"},
      {"get_config", R"({"Authorization":"Basic x","a":1})", "Authorization=[REDACTED], a=1"},
      // A sensitive key named by a row answers for itself.
      {"set_config_value", R"({"key":"x"})", "x"},
      // Free text is redacted by rule.
      {"exec_command", R"({"command":"curl -H 'Authorization: Bearer abcdefghijklmnopqrstu' https://x"})",
       "$ curl -H 'Authorization: Bearer [REDACTED]' https://x"},
      {"exec_command", R"({"command":"mysql password=hunter2 -e 1"})", "$ mysql password=[REDACTED] -e 1"},
      {"fetch_url", R"({"url":"https://alice:pw@example.com/x"})", "https://alice:[REDACTED]@example.com/x"},
      // The same rules as the call history's for text written into a value.
      {"exec_command", R"({"command":"psql postgresql://admin:SECRET@db/app"})",
       "$ psql postgresql://admin:[REDACTED]@db/app"},
      {"exec_command", R"({"command":"curl -u admin:SECRET https://h"})", "$ curl -u admin:[REDACTED] https://h"},
      {"start_process", R"({"argv":["curl","--user","admin:SECRET","h"]})", "$ curl --user admin:[REDACTED] h"},
      {"exec_command", R"({"command":"echo '{\"password\": \"hunter2\"}' > c.json"})",
       R"($ echo '{"password": "[REDACTED]"}' > c.json)"},
      {"exec_command", R"({"command":"export JWT=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3In0.c2lnbmF0dXJlX3Zh"})",
       "$ export JWT=[REDACTED]"},
  });
}

TEST(SummarizeToolCallArgsTest, SecretsAreMaskedAtEveryDepthAndTheLineStaysOne) {
  ExpectSummaries({
      {"get_config", R"({"config":{"password":"hunter2hunter2"}})", "config=map[password:[REDACTED]]"},
      {"get_config", R"({"a":{"b":{"api_key":"k1","k":"v"}}})", "a=map[b:map[api_key:[REDACTED] k:v]]"},
      {"get_config", R"({"list":[{"Cookie":"c=1"},"x"]})", "list=[map[Cookie:[REDACTED]] x]"},
      {"get_config", R"({"env":{"P":"/bin","GH_TOKEN":"ghp_abcdefghijABCDEFGHIJ0123"}})",
       "env=map[GH_TOKEN:[REDACTED] P:/bin]"},
      // Free text inside nested values is redacted too.
      {"get_config", R"({"opts":{"url":"https://u:pw@h/x"}})", "opts=map[url:https://u:[REDACTED]@h/x]"},
      {"exec_command", R"({"argv":["curl",{"password":"p4ss"}]})", "$ curl map[password:[REDACTED]]"},
      {"fetch_url", R"({"url":{"token":"t0k3n"}})", "map[token:[REDACTED]]"},
      // A key holding a line break keeps the summary on one line.
      {"get_config", "{\"a\\nb\":1,\"c\\r\\n\":\"x\\ny\"}", "a b=1, c=x y"},
      {"get_config", "{\"k\\u2028k\":{\"x\\ny\":2}}", "k k=map[x y:2]"},
      // A key is free text as well.
      {"get_config", R"({"password=hunter2":1})", "password=[REDACTED]=[REDACTED]"},
      // The counts of a row are of the caller's text, not of its masked form.
      {"write_file", R"({"path":"a.txt","content":"password=hunter2"})", "a.txt (16 chars)"},
      // Arguments that Go cannot decode as a map have no summary.
      {"get_config", R"({"n":1e400})", ""},
      {"kill_process", R"({"pid":[1e400]})", ""},
  });
  for (const std::string args : {R"({"a\nb\nc":{"d\re":"f\ng"}})", "{\"\\n\":\"\\n\\n\"}"}) {
    const std::string got = SummarizeToolCallArgs("get_config", args);
    EXPECT_EQ(got.find_first_of("\r\n"), std::string::npos) << args << " -> " << got;
  }
}

TEST(SummarizeToolCallArgsTest, NumbersPrintAsGoDoes) {
  ExpectSummaries({
      {"kill_process", R"({"pid":4242})", "PID 4242"},
      {"kill_process", R"({"pid":1500000})", "PID 1.5e+06"},
      {"kill_process", R"({"PID":7})", "PID=7"},  // rows take keys exactly
      {"force_terminate", R"({"pid":1000000})", "PID 1e+06"},
      {"read_process_output", R"({"pid":1234567})", "PID 1.234567e+06"},
      {"list_processes", R"({"n":12345,"f":0.5,"g":0.00001,"h":100})", "f=0.5, g=1e-05, h=100"},
      {"list_processes", R"({"n":12345})", "n=12345"},
  });
}

TEST(SummarizeToolCallArgsTest, ReadBadges) {
  ExpectSummaries({
      {"read_file", R"({"path":"a.go","offset":-50})", "a.go [tail 50]"},
      {"read_file", R"({"path":"a.go","offset":10,"length":5})", "a.go [L11-15]"},
      {"read_file", R"({"path":"a.go","offset":-3,"length":5})", "a.go [tail 3]"},
      {"read_file", R"({"path":"a.go","length":5})", "a.go [L1-5]"},
      {"read_file", R"({"path":"a.go","offset":10})", "a.go [L11+]"},
      {"read_file", R"({"path":"a.go","offset":0})", "a.go"},
      {"read_file", R"({"path":"a.go","offset":10.9,"length":"5"})", "a.go [L11+]"},
      {"read_file", R"({"path":"a.go","ranges":[{"offset":1},{"offset":9}]})", "a.go [2 ranges]"},
      {"read_file", R"({"path":"a.go","ranges":[{"offset":3,"length":2}],"offset":99})", "a.go [L4-5]"},
      {"read_file", R"({"path":"a.go","ranges":[{}]})", "a.go [1 range]"},
      {"read_file", R"({"path":"a.go","ranges":["x"]})", "a.go [1 range]"},
      {"read_file", R"({"path":"a.go","ranges":[],"offset":4})", "a.go [L5+]"},
      {"read_file", R"({"file_path":"b.go"})", "b.go"},
      {"read_file", R"({"path":"","file_path":"b.go"})", "b.go"},
      {"read_file", R"({"path":null,"file_path":"b.go"})", "b.go"},
  });
}

TEST(SummarizeToolCallArgsTest, LongPathIsFittedBeforeItsBadge) {
  const std::string path(200, 'p');
  const std::string got = SummarizeToolCallArgs("read_file", R"({"path":")" + path + R"(","offset":10,"length":5})");
  EXPECT_EQ(Chars(got), 96u) << got;
  EXPECT_EQ(got, std::string(86, 'p') + "\xE2\x80\xA6" + " [L11-15]");
}

TEST(SummarizeToolCallArgsTest, RowsByTool) {
  ExpectSummaries({
      {"move_file", R"({"source":"a","destination":"b"})", "a -> b"},
      {"move_file", R"({"source":"a"})", "source=a"},
      {"edit_block", R"({"file_path":"x.go","path":"y.go"})", "x.go"},
      {"edit_block", R"({"file_path":"  ","path":"y.go"})", "y.go"},
      {"write_file", R"({"path":"a.txt","content":"h\u00e9llo"})", "a.txt (5 chars)"},
      {"write_file", R"({"path":"a.txt","content":42})", "a.txt (0 chars)"},
      {"write_file", R"({"content":"x"})", "content=x"},
      {"cancel_call", R"({"call_id":"c-1"})", "c-1"},
      {"get_call_result", R"({"call_id":"c-2"})", "c-2"},
      {"stop_search", R"({"sessionId":"s1"})", "session s1"},
      {"get_more_search_results", R"({"session_id":"s2","offset":5})", "session s2"},
      {"start_search", R"({"pattern":"foo \"bar\"","path":"/src"})", R"("foo \"bar\"" in /src)"},
      {"start_search", R"({"query":"foo"})", "foo"},
      {"start_search", R"({"path":"/src"})", "/src"},
      {"exec_command", R"({"cmd":"ls -la"})", "$ ls -la"},
      {"start_process", R"({"command":"python3 -i"})", "$ python3 -i"},
      {"exec_command", R"({"argv":["git","commit","-m","password=x  y"]})", "$ git commit -m password=[REDACTED] y"},
      {"exec_command", R"({"argv":[]})", "argv=[]"},
      {"inspect_diff", R"({})", ""},
      {"inspect_diff", R"({"x":1})", "diff unstaged"},
      {"inspect_diff", R"({"mode":"staged","path":"a.go"})", "diff staged in a.go"},
      {"inspect_diff", R"({"mode":"checkpoint","checkpoint_id":"cp-3","path":"a.go"})", "diff checkpoint (cp-3)"},
      {"get_file_info", R"({"path":"/etc/hosts"})", "/etc/hosts"},
      {"list_directory", R"({"file_path":"/tmp"})", "/tmp"},
      {"create_directory", R"({"path":"/w/new"})", "/w/new"},
      {"read_file_outline", R"({"path":"m.go"})", "m.go"},
      {"workspace_status", R"({"path":"/repo"})", "/repo"},
      {"search_symbols", R"({"query":"Run","path":"/src"})", R"(symbol "Run" in /src)"},
      {"search_symbols", R"({"query":"Run"})", "symbol Run"},
      {"search_symbols", R"({"path":"/src"})", "/src"},
      {"list_checkpoints", R"({"limit":3})", "list checkpoints"},
      {"set_config_value", R"({"key":"defaultShell","value":"/bin/zsh"})", "defaultShell"},
      {"restore_checkpoint", R"({"checkpoint_id":"cp-9"})", "restore cp-9"},
      {"restore_checkpoint", R"({"path":"a"})", "restore latest"},
      {"read_multiple_files", R"({"paths":["a.go"]})", "a.go"},
      {"read_multiple_files", R"({"paths":["a.go","b.go","c.go"]})", "a.go (+2 files)"},
      {"list_sessions", R"({"a":1})", "a=1"},
  });
}

TEST(SummarizeToolCallArgsTest, BatchSummaries) {
  const std::string long_path(50, 'd');
  ExpectSummaries({
      {"apply_file_batch", R"({"operations":[{"path":"a.go","op":"edit"}]})", "batch 1 file: a.go"},
      {"apply_file_batch", R"({"operations":[{"file_path":"a.go"},{"path":"b.go"}]})", "batch 2 files (a.go, ...)"},
      {"apply_file_batch", R"({"operations":[{"path":")" + long_path + R"("},{}]})",
       "batch 2 files (" + std::string(39, 'd') + "\xE2\x80\xA6" + ", ...)"},
      {"apply_file_batch", R"({"operations":[{"op":"edit"},{}]})", "batch 2 files"},
      {"apply_file_batch", R"({"operations":["a.go"]})", "batch 1 files"},
      {"apply_file_batch", R"({"operations":[{"token":"a.go"}]})", "batch 1 files"},
      {"apply_file_batch", R"({"operations":[]})", "operations=[]"},
  });
}

TEST(SummarizeToolCallArgsTest, TerminalInputShowsOnlyItsLength) {
  ExpectSummaries({
      {"interact_with_process", R"({"pid":42,"input":"hunter2\n"})", "PID 42 <- (8 chars)"},
      {"interact_with_process", R"({"pid":42,"input":"p\u00e4ss"})", "PID 42 <- (4 chars)"},
      {"interact_with_process", R"({"pid":42})", "PID 42"},
      {"interact_with_process", R"({"pid":42,"input":""})", "PID 42"},
      // Without a pid the generic form still hides the input.
      {"interact_with_process", R"({"input":"hunter2","timeout_ms":500})", "input=(7 chars), timeout_ms=500"},
  });
}

TEST(SummarizeToolCallArgsTest, GenericForm) {
  const std::string long_value(40, 'v');
  ExpectSummaries({
      {"list_processes", R"({"filter":"x"})", "filter=x"},
      {"ping", R"({"_device":"d1","b":true,"a":null})", "a=<nil>, b=true"},
      {"other", R"({"d":4,"c":3,"b":2,"a":1})", "a=1, b=2, c=3"},
      {"other", R"({"a":")" + long_value + R"("})", "a=" + std::string(35, 'v') + "\xE2\x80\xA6"},
      {"other", R"({"a":{"y":1,"x":[true,null,"s t"]}})", "a=map[x:[true <nil> s t] y:1]"},
      {"other", R"({"a":"  line one\n\tline two "})", "a=line one line two"},
      {"other", R"({"B":1,"a":2})", "B=1, a=2"},  // byte order
      {"other", R"({"a":1,"a":2})", "a=2"},       // the later duplicate wins
  });
}

TEST(SummarizeToolCallArgsTest, LongSummaryIsCutTo96Chars) {
  const std::string command(150, 'x');
  const std::string got = SummarizeToolCallArgs("exec_command", R"({"command":")" + command + R"("})");
  EXPECT_EQ(got, "$ " + std::string(93, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(Chars(got), 96u);
  // Multi-byte characters count once.
  const std::string wide = SummarizeToolCallArgs("fetch_url", R"({"url":")" + std::string(120 * 2, 'a') + R"("})");
  EXPECT_EQ(Chars(wide), 96u);
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "\xC3\xBC";
  const std::string cut = SummarizeToolCallArgs("fetch_url", R"({"url":")" + umlauts + R"("})");
  EXPECT_EQ(Chars(cut), 96u) << cut;
  EXPECT_EQ(cut.size(), 95u * 2 + 3) << cut;
}

struct ErrorCase {
  std::string name;
  std::vector<mcp::ContentBlock> content;
  bool is_error;
  std::string want;
};

TEST(SummarizeToolResultErrorTest, ReasonFromFirstTextBlock) {
  const std::string long_text(130, 'e');
  const std::vector<ErrorCase> cases = {
      {"not an error", {{"text", "boom", "", ""}}, false, ""},
      {"first line", {{"text", "open /x: no such file\nsecond line", "", ""}}, true, "open /x: no such file"},
      {"only an image", {{"image", "", "AAAA", "image/png"}}, true, "tool returned error"},
      {"no blocks", {}, true, "tool returned error"},
      {"blank block skipped", {{"text", "  \n ", "", ""}, {"text", "real", "", ""}}, true, "real"},
      {"empty type counts as text", {{"", "typeless", "", ""}}, true, "typeless"},
      {"image before text", {{"image", "", "AA", "image/png"}, {"text", "after", "", ""}}, true, "after"},
      {"leading LF keeps the whole text", {{"text", "\nfirst\nsecond", "", ""}}, true, "first second"},
      {"blank first line keeps the whole text", {{"text", " \t\nreal error\nmore", "", ""}}, true, "real error more"},
      {"redacted", {{"text", "auth failed for password=abc", "", ""}}, true, "auth failed for password=[REDACTED]"},
      {"collapsed", {{"text", "a\t\tb   c\r", "", ""}}, true, "a b c"},
      {"cut to 120", {{"text", long_text, "", ""}}, true, std::string(119, 'e') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SummarizeToolResultError(c.content, {}, c.is_error), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvor::protocol
