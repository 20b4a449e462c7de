/*
 * Tests the guard ConfigManager, which at start reads config.json from its directory once and
 * overlays the values it accepts on DefaultConfig(). It reports whatever it could not take through
 * the warning callback and never rewrites the file while loading. SetValue validates a single key,
 * changes the in-memory Config even when the save then fails, and saves the whole file through a
 * temporary that is renamed into place. The first save after an unreadable or partly taken file
 * keeps the old bytes in a numbered .invalid copy and reports that through the notice string. The
 * tests also cover the command blocklist, the default working directory and the fallback
 * configuration directory used when no home directory is known.
 */
#include "localtools/guard/config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testutil/as_user.h"
#include "testutil/file_age.h"
#include "testutil/temp_dir.h"

namespace kelvor::localtools::guard {
namespace {

using testutil::TempDir;

// The manager on `dir`; its start-up warnings go to `warnings` when given.
std::unique_ptr<ConfigManager> MustNew(const std::string& dir, std::vector<std::string>* warnings = nullptr) {
  // Warnings are collected only when a vector is given; otherwise they are dropped.
  auto m = ConfigManager::New(dir, [warnings](const std::string& line) {
    if (warnings != nullptr) warnings->push_back(line);
  });
  EXPECT_TRUE(m.ok()) << m.error().text();
  // Returns null on failure, so callers follow with ASSERT_TRUE(m).
  return m.ok() ? std::move(m).value() : nullptr;
}

json::Value MustParse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().text();
  // On a parse failure, an empty Value is handed on after the expectation has already failed the
  // test.
  return v.ok() ? *v : json::Value();
}

// The default blocked patterns in order. Order matters because ValidateCommand reports the first
// pattern in list order that matches.
const std::vector<std::string> kDefaultBlocked = {
    "mkfs", "dd if=", ":(){ :|:& };:", "shutdown -h", "reboot", "format c:"};

TEST(DefaultConfigTest, HoldsTheDocumentedDefaults) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.AccessMode, "full");
  EXPECT_FALSE(c.LockModelConfig);
  EXPECT_FALSE(c.BlockPrivateNetwork);
  EXPECT_TRUE(c.AllowedDirectories.empty());
  EXPECT_EQ(c.BlockedCommands, kDefaultBlocked);
  // The default shell depends on the host: /bin/bash if it is executable, otherwise /bin/sh.
  EXPECT_EQ(c.DefaultShell, ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh");
  EXPECT_EQ(c.FileReadLineLimit, 1000);
  EXPECT_EQ(c.FileWriteLineLimit, 10000);
}

TEST(ConfigFileTest, MissingFileGivesDefaultsAndIsNotCreated) {
  TempDir tmp;
  auto m = MustNew(tmp.Sub("cfg"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Get(), DefaultConfig());
  EXPECT_EQ(m->ConfigPath(), tmp.Sub("cfg/config.json"));
  EXPECT_EQ(m->HistoryPath(), tmp.Sub("cfg/tool-history.jsonl"));
  EXPECT_EQ(m->SpillDir(), tmp.Sub("cfg/spill"));
  // Starting alone creates the directory but not the file.
  EXPECT_FALSE(tmp.Exists("cfg/config.json"));
}

// All missing parents are created. Only the last directory's mode is checked to be 0700.
TEST(ConfigFileTest, CreatesTheDirectoryWithParentsPrivately) {
  TempDir tmp;
  auto m = MustNew(tmp.Sub("a/b/c"));
  ASSERT_TRUE(m);
  struct stat st;
  ASSERT_EQ(::stat(tmp.Sub("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ConfigFileTest, DirectoryThatCannotBeCreatedFails) {
  TempDir tmp;
  tmp.WriteFile("plain", "x");
  auto m = NewConfigManager(tmp.Sub("plain/cfg"));
  ASSERT_FALSE(m.ok());
  // A regular file in the path makes mkdir fail, and the error names the component that is not a
  // directory ("plain"), not the full target.
  EXPECT_EQ(m.error().text(), "create config directory: mkdir " + tmp.Sub("plain") + ": not a directory");
}

TEST(ConfigFileTest, EmptyDirectoryArgumentUsesHome) {
  TempDir tmp;
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", tmp.path().c_str(), 1);
  auto m = NewConfigManager("");
  // HOME is restored before any assertion, so a failing ASSERT cannot leave it pointing into a
  // temporary directory that is about to be deleted.
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ((*m)->ConfigDir(), tmp.Sub(".kelvor"));
  EXPECT_TRUE(tmp.Exists(".kelvor"));
}

TEST(ConfigFileTest, SaveAndReloadRoundTrips) {
  TempDir tmp;
  auto m = MustNew(tmp.path());
  ASSERT_TRUE(m);
  // "~/b" is stored and reloaded as written; the reload below shows it is not expanded.
  ASSERT_TRUE(m->SetValue("allowedDirectories", std::vector<std::string>{"/srv/a", "~/b"}).ok());
  ASSERT_TRUE(m->SetValue("defaultShell", json::Value("/bin/zsh")).ok());
  ASSERT_TRUE(m->SetValue("fileReadLineLimit", json::Value(250)).ok());
  ASSERT_TRUE(m->SetValue("blockPrivateNetwork", json::Value(true)).ok());

  auto again = MustNew(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get(), m->Get());
  Config c = again->Get();
  EXPECT_EQ(c.AllowedDirectories, (std::vector<std::string>{"/srv/a", "~/b"}));
  EXPECT_EQ(c.DefaultShell, "/bin/zsh");
  EXPECT_EQ(c.FileReadLineLimit, 250);
  EXPECT_TRUE(c.BlockPrivateNetwork);
  // blockedCommands was never set, so it survives the save and reload as the default list.
  EXPECT_EQ(c.BlockedCommands, kDefaultBlocked);
}

// Reset writes the defaults to disk, which lets the exact file text be checked.
TEST(ConfigFileTest, FileIsIndentedPrivateAndEscapesAmpersand) {
  TempDir tmp;
  auto m = MustNew(tmp.path());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Reset().ok());
  std::string text = tmp.ReadFile("config.json");
  std::string expected =
      "{\n"
      "  \"accessMode\": \"full\",\n"
      "  \"allowedDirectories\": [],\n"
      "  \"blockedCommands\": [\n"
      "    \"mkfs\",\n"
      "    \"dd if=\",\n"
      "    \":(){ :|:\\u0026 };:\",\n"
      "    \"shutdown -h\",\n"
      "    \"reboot\",\n"
      "    \"format c:\"\n"
      "  ],\n"
      "  \"defaultShell\": \"" +
      DefaultShellPath() +
      "\",\n"
      "  \"fileReadLineLimit\": 1000,\n"
      "  \"fileWriteLineLimit\": 10000\n"
      "}";
  EXPECT_EQ(text, expected);
  struct stat st;
  ASSERT_EQ(::stat(m->ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the directory.
  std::vector<std::string> names;
  // The save's temporary is gone, so only config.json remains.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

// expect edits a copy of DefaultConfig() into the configuration the file should produce.
struct LoadCase {
  std::string name;
  std::string file;
  std::function<void(Config&)> expect;  // applied to the defaults
};

TEST(ConfigFileTest, LoadOverlaysOnlyValidSettings) {
  // A single value that is out of range (a zero limit, an empty shell, an unknown mode) is dropped
  // alone. A wrong type, a fraction or malformed text drops the whole file, so "/bin/zsh" is lost
  // in the two "applies nothing" cases. A null list keeps the default, while [] replaces it with
  // nothing.
  const std::vector<LoadCase> cases = {
      {"upper-case mode keeps full", R"({"accessMode":"READ_ONLY"})", [](Config&) {}},
      {"read_only mode", R"({"accessMode":"read_only"})", [](Config& c) { c.AccessMode = "read_only"; }},
      {"zero read limit keeps default", R"({"fileReadLineLimit":0,"fileWriteLineLimit":-3})", [](Config&) {}},
      {"positive limits", R"({"fileReadLineLimit":5,"fileWriteLineLimit":6})",
       [](Config& c) {
         c.FileReadLineLimit = 5;
         c.FileWriteLineLimit = 6;
       }},
      {"null blocked list keeps defaults", R"({"blockedCommands":null})", [](Config&) {}},
      {"empty blocked list replaces defaults", R"({"blockedCommands":[]})",
       [](Config& c) { c.BlockedCommands.clear(); }},
      {"allowed list", R"({"allowedDirectories":["/x","/y"]})",
       [](Config& c) {
         c.AllowedDirectories = {"/x", "/y"};
       }},
      {"flags", R"({"lockModelConfig":true,"blockPrivateNetwork":true})",
       [](Config& c) {
         c.LockModelConfig = true;
         c.BlockPrivateNetwork = true;
       }},
      {"empty shell keeps default", R"({"defaultShell":""})", [](Config&) {}},
      {"escaped ampersand decodes", R"({"blockedCommands":["a \u0026 b"]})",
       [](Config& c) { c.BlockedCommands = {"a & b"}; }},
      {"keys match without case", R"({"DEFAULTSHELL":"/bin/fish"})", [](Config& c) { c.DefaultShell = "/bin/fish"; }},
      {"malformed text", R"({"defaultShell":"/bin/zsh")", [](Config&) {}},
      {"not an object", R"(["defaultShell"])", [](Config&) {}},
      {"one wrong type applies nothing", R"({"defaultShell":"/bin/zsh","fileReadLineLimit":"9"})", [](Config&) {}},
      {"fractional limit applies nothing", R"({"defaultShell":"/bin/zsh","fileReadLineLimit":2.5})", [](Config&) {}},
      {"empty file", "", [](Config&) {}},
  };
  // Each case gets a fresh directory, so one case's file cannot affect the next.
  for (const auto& tc : cases) {
    TempDir tmp;
    tmp.WriteFile("config.json", tc.file);
    auto m = MustNew(tmp.path());
    ASSERT_TRUE(m) << tc.name;
    Config want = DefaultConfig();
    tc.expect(want);
    EXPECT_EQ(m->Get(), want) << tc.name << ": " << tc.file << "\ngot " << json::Encode(m->Get());
    // Loading must leave the file byte for byte as written, even when it was refused.
    EXPECT_EQ(tmp.ReadFile("config.json"), tc.file) << tc.name << ": loading must not rewrite the file";
  }
}

// A config.json that exists but cannot be read leaves the defaults in place and blocks saving. A
// save would otherwise replace bytes that were never kept.
TEST(ConfigFileTest, UnreadableFileLeavesDefaultsAndIsNotReplacedUnseen) {
  TempDir tmp;
  // A directory named config.json makes the read fail with "is a directory".
  tmp.MakeDir("config.json");  // reading a directory fails
  std::vector<std::string> warnings;
  auto m = MustNew(tmp.path(), &warnings);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Get(), DefaultConfig());
  const std::string path = tmp.Sub("config.json");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "cannot read config file: read " + path +
                             ": is a directory; the guardrails are at their defaults (no allowed directories, full "
                             "access) until it is fixed; changes cannot be saved while it cannot be read");
  // What cannot be read cannot be kept: the save fails and replaces nothing.
  std::string notice = "stale";
  // notice starts as "stale" to show that SetValue overwrites it even when the save fails.
  Error err = m->SetValue("fileReadLineLimit", json::Value(7), &notice);
  EXPECT_EQ(err.text(), "keep " + path + " before replacing it: read " + path + ": is a directory");
  // No copy was kept, so the notice is cleared, and the assertion on the next line shows the new
  // value is still applied in memory.
  EXPECT_EQ(notice, "");
  EXPECT_EQ(m->Get().FileReadLineLimit, 7) << "the change stays in memory";
  EXPECT_FALSE(tmp.Exists("config.json.invalid"));
}

// What a start tells about each file, and what the first save keeps of it.
struct NotTakenCase {
  // Cases are either "could not be decoded" (the whole file is ignored) or "held values that the
  // configuration does not take" (the file is applied minus the named values). A file taken whole
  // has no warnings and an empty reason.
  std::string name;
  std::string file;
  std::function<void(Config&)> expect;  // applied to the defaults
  std::vector<std::string> warnings;    // each is found in its warning, in order ("<path>" stands for the file)
  std::string reason;                   // the notice's reason; "" when the file is taken whole
};

TEST(ConfigFileTest, StartTellsWhatTheFileDoesNotGiveAndTheFirstSaveKeepsIt) {
  const std::string defaults =
      "; the guardrails are at their defaults (no allowed directories, full access) until it "
      "is fixed; the first configuration change replaces it and keeps a copy of its bytes "
      "beside it";
  // In the "not taken" cases the rewrite warning always comes last, after one warning per dropped
  // value.
  const std::string rewrite =
      "config file <path>: the first configuration change rewrites it without these and "
      "keeps a copy of its bytes beside it";
  const std::string undecodable = "could not be decoded";
  const std::string untaken = "held values that the configuration does not take";
  auto same = [](Config&) {};
  // The reported column is where decoding stopped. In the first case the "}" after the trailing
  // comma is character 68. For the list given as a string, the value's opening quote is character
  // 24. For 2.5, the number starts at character 23.
  const std::vector<NotTakenCase> cases = {
      {"trailing comma",
       R"({"allowedDirectories": ["/home/u/play"], "accessMode": "read_only",})",
       same,
       {"cannot decode config file <path>: invalid character '}' looking for beginning of object key string "
        "(line 1, column 68)" +
        defaults},
       undecodable},
      {"trailing comma on a later line",
       "{\n  \"accessMode\": \"read_only\",\n}",
       same,
       {"cannot decode config file <path>: invalid character '}' looking for beginning of object key string "
        "(line 3, column 1)" +
        defaults},
       undecodable},
      {"list as a string",
       R"({"allowedDirectories": "/dir", "accessMode": "read_only"})",
       same,
       {"cannot decode config file <path>: json: cannot unmarshal string into Go struct field "
        "Config.allowedDirectories of type []string (line 1, column 24)" +
        defaults},
       undecodable},
      {"fractional limit",
       R"({"fileReadLineLimit": 2.5})",
       same,
       {"cannot decode config file <path>: json: cannot unmarshal number 2.5 into Go struct field "
        "Config.fileReadLineLimit of type int64 (line 1, column 23)" +
        defaults},
       undecodable},
      {"empty file",
       "",
       same,
       {"cannot decode config file <path>: unexpected end of JSON input (line 1, column 1)" + defaults},
       undecodable},
      {"not an object",
       R"(["/dir"])",
       same,
       {"cannot decode config file <path>: json: cannot unmarshal array"},
       undecodable},
      {"unknown access mode",
       R"({"allowedDirectories": ["/x"], "accessMode": "readonly"})",
       [](Config& c) { c.AllowedDirectories = {"/x"}; },
       {R"(config file <path>: accessMode "readonly" is not "full" or "read_only"; access stays "full")", rewrite},
       untaken},
      {"access mode in capitals",
       R"({"accessMode": "READ_ONLY"})",
       same,
       {R"(config file <path>: accessMode "READ_ONLY" is not "full" or "read_only"; access stays "full")", rewrite},
       untaken},
      {"unknown key",
       R"({"allowedDirectory": ["/x"], "defaultShell": "/bin/zsh"})",
       [](Config& c) { c.DefaultShell = "/bin/zsh"; },
       {R"(config file <path>: unknown key "allowedDirectory" is ignored)", rewrite},
       untaken},
      {"limits below 1 and an empty shell",
       R"({"fileReadLineLimit": 0, "fileWriteLineLimit": -3, "defaultShell": ""})",
       same,
       {"config file <path>: defaultShell is empty; " + DefaultShellPath() + " stays",
        "config file <path>: fileReadLineLimit 0 is not a positive integer; 1000 stays",
        "config file <path>: fileWriteLineLimit -3 is not a positive integer; 10000 stays", rewrite},
       untaken},
      {"keys in another case",
       R"({"DEFAULTSHELL": "/bin/fish", "AccessMode": "read_only"})",
       [](Config& c) {
         c.DefaultShell = "/bin/fish";
         c.AccessMode = "read_only";
       },
       {},
       ""},
      {"null lists and absent keys", R"({"blockedCommands": null, "defaultShell": null})", same, {}, ""},
      {"null", "null", same, {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name + ": " + tc.file);
    TempDir tmp;
    tmp.WriteFile("config.json", tc.file);
    const std::string path = tmp.Sub("config.json");
    std::vector<std::string> warnings;
    auto m = MustNew(tmp.path(), &warnings);
    ASSERT_TRUE(m);
    Config want = DefaultConfig();
    tc.expect(want);
    EXPECT_EQ(m->Get(), want) << json::Encode(m->Get());
    EXPECT_EQ(tmp.ReadFile("config.json"), tc.file) << "loading must not rewrite the file";
    ASSERT_EQ(warnings.size(), tc.warnings.size()) << ::testing::PrintToString(warnings);
    for (size_t i = 0; i < warnings.size(); ++i) {
      std::string part = tc.warnings[i];
      // Replaces each "<path>" with the real file path; 6 is the length of "<path>".
      for (size_t at; (at = part.find("<path>")) != std::string::npos;) part.replace(at, 6, path);
      EXPECT_NE(warnings[i].find(part), std::string::npos) << warnings[i] << "\nlacks\n" << part;
    }
    // For undecodable files the warning must end with the full defaults sentence, not merely
    // contain it.
    if (tc.reason == undecodable) {
      EXPECT_TRUE(warnings[0].ends_with(defaults)) << warnings[0];
    }

    // The first save keeps the bytes and says where; later saves say nothing.
    std::string notice = "stale";
    // The first save after start-up is where the kept copy and the notice appear.
    ASSERT_TRUE(m->SetValue("fileReadLineLimit", json::Value(7), &notice).ok()) << "save";
    Config saved;
    ASSERT_TRUE(json::Decode(tmp.ReadFile("config.json"), saved).ok());
    EXPECT_EQ(saved.FileReadLineLimit, 7);
    // A file that was taken whole gets an empty notice and no copy.
    if (tc.reason.empty()) {
      EXPECT_EQ(notice, "");
      EXPECT_FALSE(tmp.Exists("config.json.invalid"));
      continue;
    }
    // The copy is named after the file with ".invalid" added. It holds the exact original bytes
    // with mode 0600.
    const std::string kept = path + ".invalid";
    EXPECT_EQ(notice, path + " " + tc.reason + " at start-up; its bytes are kept in " + kept);
    EXPECT_EQ(tmp.ReadFile("config.json.invalid"), tc.file);
    struct stat st;
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second save reports nothing, leaves the copy as it is and makes no second copy; the bytes
    // are kept once per start.
    ASSERT_TRUE(m->SetValue("fileReadLineLimit", json::Value(8), &notice).ok());
    EXPECT_EQ(notice, "");
    EXPECT_EQ(tmp.ReadFile("config.json.invalid"), tc.file);
    EXPECT_FALSE(tmp.Exists("config.json.invalid.1"));
  }
}

// ".invalid" is already taken and ".invalid.1" is a symlink. The link is treated as taken and not
// written through, so the copy lands in ".invalid.2" and "elsewhere" keeps its content.
TEST(ConfigFileTest, KeptCopiesTakeTheNextFreeNumberAndNeverFollowALink) {
  TempDir tmp;
  tmp.WriteFile("config.json", "{broken");
  tmp.WriteFile("config.json.invalid", "older copy");
  tmp.WriteFile("elsewhere", "not ours to touch");
  ASSERT_EQ(::symlink(tmp.Sub("elsewhere").c_str(), tmp.Sub("config.json.invalid.1").c_str()), 0);
  auto m = MustNew(tmp.path());
  ASSERT_TRUE(m);
  std::string notice;
  ASSERT_TRUE(m->Reset(&notice).ok());
  EXPECT_EQ(notice, tmp.Sub("config.json") + " could not be decoded at start-up; its bytes are kept in " +
                        tmp.Sub("config.json.invalid.2"));
  EXPECT_EQ(tmp.ReadFile("config.json.invalid.2"), "{broken");
  EXPECT_EQ(tmp.ReadFile("config.json.invalid"), "older copy");
  EXPECT_EQ(tmp.ReadFile("elsewhere"), "not ours to touch");
  // Reset writes DefaultConfig() encoded with an indent of 2.
  EXPECT_EQ(tmp.ReadFile("config.json"), json::Encode(DefaultConfig(), 2));
}

// A temporary is removed only if its name matches IsConfigTempName and it is old. Here "old" means
// aged by an hour, while tmp-3 is left fresh as a concurrent writer's would be.
TEST(ConfigFileTest, StartAndSavesSweepStaleTemporariesOfTheConfigurationFiles) {
  TempDir tmp;
  auto age = [&](const std::string& name, int seconds_ago) {
    testutil::SetModifiedAgo(tmp.Sub(name), std::chrono::seconds(seconds_ago));
  };
  for (const char* name :
       {"config.json.tmp-1", "tool-history.jsonl.tmp-2", "config.json.tmp-3", "config.json.tmp-x", ".kelvor-tmp-4"}) {
    tmp.WriteFile(name, "partial");
  }
  // tmp-3 is left out of the aging on purpose, so it stays recent.
  for (const char* name : {"config.json.tmp-1", "tool-history.jsonl.tmp-2", "config.json.tmp-x", ".kelvor-tmp-4"}) {
    age(name, 3600);
  }
  auto m = MustNew(tmp.path());
  ASSERT_TRUE(m);
  EXPECT_FALSE(tmp.Exists("config.json.tmp-1"));
  EXPECT_FALSE(tmp.Exists("tool-history.jsonl.tmp-2"));
  // A recent temporary may belong to a save in progress in another process, so it must survive.
  EXPECT_TRUE(tmp.Exists("config.json.tmp-3")) << "a concurrent writer's";
  EXPECT_TRUE(tmp.Exists("config.json.tmp-x")) << "not a name of ours";
  EXPECT_TRUE(tmp.Exists(".kelvor-tmp-4")) << "not a configuration temporary";

  // Saves sweep as well as the start: a temporary aged after the manager started is gone after the
  // next SetValue.
  tmp.WriteFile("config.json.tmp-5", "partial");
  age("config.json.tmp-5", 3600);
  ASSERT_TRUE(m->SetValue("fileReadLineLimit", json::Value(3)).ok());
  EXPECT_FALSE(tmp.Exists("config.json.tmp-5"));
  EXPECT_TRUE(tmp.Exists("config.json.tmp-3"));
}

// A name matches only if it is config.json or tool-history.jsonl, followed by ".tmp-" and one or
// more digits with nothing after them.
TEST(ConfigTempNameTest, NamesOfTheConfigurationFilesTemporaries) {
  EXPECT_TRUE(IsConfigTempName("config.json.tmp-123"));
  EXPECT_TRUE(IsConfigTempName("tool-history.jsonl.tmp-9"));
  EXPECT_FALSE(IsConfigTempName("config.json.tmp-"));
  EXPECT_FALSE(IsConfigTempName("config.json.tmp-1.bak"));
  EXPECT_FALSE(IsConfigTempName("config.json"));
  EXPECT_FALSE(IsConfigTempName(".kelvor-tmp-1"));
}

// A failed save returns its error but keeps the change in memory, and it removes its own
// temporary.
TEST(ConfigFileTest, FailedSaveReturnsErrorAndKeepsChangeInMemory) {
  TempDir tmp;
  auto m = MustNew(tmp.path());
  ASSERT_TRUE(m);
  // A non-empty directory at config.json makes the final rename fail.
  tmp.MakeDir("config.json/occupied");  // rename over a non-empty directory fails
  Error err = m->SetValue("defaultShell", json::Value("/bin/zsh"));
  ASSERT_FALSE(err.ok());
  // The error begins with "rename" and the temporary's path, whose numeric suffix varies, so only
  // the prefix is compared.
  EXPECT_EQ(err.text().rfind("rename " + tmp.Sub("config.json.tmp-"), 0), 0u) << err.text();
  EXPECT_EQ(m->Get().DefaultShell, "/bin/zsh");
  // The temporary file is removed again.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"config.json"});
}

// Four processes each save 40 times while the parent keeps reading config.json. Every read must
// decode to one writer's complete value, and no temporaries may be left.
TEST(ConfigFileTest, ConcurrentSavesFromSeveralProcessesNeverTearTheFile) {
  TempDir tmp;
  constexpr int kWriters = 4;
  constexpr int kSaves = 40;
  // Long values make a torn or interleaved write visible.
  auto shellOf = [](int writer) { return "/bin/" + std::string(2000 + writer * 700, static_cast<char>('a' + writer)); };

  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    // Children already started are killed and reaped before FAIL returns from the test, so none
    // are left running.
    if (pid < 0) {
      for (pid_t p : pids) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
      FAIL() << "fork: " << std::strerror(errno);
    }
    // The child leaves through _exit so it runs none of the parent's test-framework teardown. Exit
    // code 2 means New failed; 3 means a save failed.
    if (pid == 0) {
      auto m = ConfigManager::New(tmp.path());
      if (!m.ok()) ::_exit(2);
      for (int i = 0; i < kSaves; ++i) {
        if ((*m)->SetValue("defaultShell", json::Value(shellOf(w))).ok() == false) ::_exit(3);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }

  std::set<std::string> valid;
  for (int w = 0; w < kWriters; ++w) valid.insert(shellOf(w));
  // Only the first bad read is kept, and it is asserted after the loop, so an early failure cannot
  // leave writers running.
  std::string torn;  // the first bad read, if any; checked once the writers are gone
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t running = pids.size();
  std::vector<int> statuses(pids.size(), -1);
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    std::string text = tmp.ReadFile("config.json");
    // An empty read is skipped rather than judged, and reads stop being decoded once a problem is
    // recorded.
    if (!text.empty() && torn.empty()) {
      Config c;
      Error err = json::Decode(text, c);
      if (!err.ok()) {
        torn = "torn config.json (" + std::to_string(text.size()) + " bytes): " + err.text();
      } else if (!valid.count(c.DefaultShell)) {
        torn = "unexpected shell of " + std::to_string(c.DefaultShell.size()) + " bytes";
      }
    }
    // WNOHANG lets the parent keep reading while writers run. A status of -1 marks a child not yet
    // reaped.
    for (size_t i = 0; i < pids.size(); ++i) {
      if (statuses[i] != -1) continue;
      int st = 0;
      if (::waitpid(pids[i], &st, WNOHANG) == pids[i]) {
        statuses[i] = st;
        --running;
      }
    }
  }
  // Writers still running at the 60-second deadline are killed and reaped, then reported as
  // failures.
  for (size_t i = 0; i < pids.size(); ++i) {
    if (statuses[i] == -1) {
      ::kill(pids[i], SIGKILL);
      ::waitpid(pids[i], &statuses[i], 0);
      ADD_FAILURE() << "writer " << i << " did not finish in time";
    } else {
      EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0)
          << "writer " << i << " status " << statuses[i];
    }
  }
  EXPECT_EQ(torn, "");
  Config last;
  ASSERT_TRUE(json::Decode(tmp.ReadFile("config.json"), last).ok());
  EXPECT_TRUE(valid.count(last.DefaultShell));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"}) << "temporary files left behind";
}

TEST(ConfigFileTest, ConcurrentSetAndGetInOneProcess) {
  TempDir tmp;
  auto m = MustNew(tmp.path());
  ASSERT_TRUE(m);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Thread t writes t+1 copies of "/d<t>", so its list's length is fixed by its own digit.
        std::vector<std::string> dirs(static_cast<size_t>(t + 1), "/d" + std::to_string(t));
        EXPECT_TRUE(m->SetValue("allowedDirectories", dirs).ok());
        Config c = m->Get();
        // A copy is always one writer's complete list.
        ASSERT_FALSE(c.AllowedDirectories.empty());
        // The third character of the first entry is the writer's digit. For example "/d2" needs
        // exactly 3 entries, so a list mixed from two writers fails.
        EXPECT_EQ(c.AllowedDirectories.size(), static_cast<size_t>(c.AllowedDirectories[0][2] - '0' + 1));
      }
    });
  }
  for (auto& th : threads) th.join();
  // A fresh manager reading the file must see the last in-memory state.
  auto again = MustNew(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get(), m->Get());
}

// ------------------------------------------------------------ SetValue

struct SetCase {
  std::string key;
  std::string value;  // JSON text, decoded as the tool decodes it
  std::string error;  // "" when accepted
  std::function<void(Config&)> expect;
};

// Numbers are truncated toward zero: 2.9 gives 2, 77.99 gives 77, and 0.5 becomes 0 and is
// refused. 9.2e18 fits in an int64 and is taken, while 9.3e18 does not. Keys are case-sensitive
// here ("DefaultShell" is refused), unlike when loading. accessMode and lockModelConfig cannot be
// set this way at all.
TEST(SetValueTest, AcceptsAndRefusesValuesPerKey) {
  auto same = [](Config&) {};
  // For blockedCommands, null means an empty list here, whereas null in the file keeps the
  // defaults. Whitespace around a shell is kept, but a shell made only of whitespace is refused.
  const std::vector<SetCase> cases = {
      {"fileReadLineLimit", "2.9", "", [](Config& c) { c.FileReadLineLimit = 2; }},
      {"fileReadLineLimit", "1", "", [](Config& c) { c.FileReadLineLimit = 1; }},
      {"fileReadLineLimit", "9.2e18", "", [](Config& c) { c.FileReadLineLimit = 9200000000000000000; }},
      {"fileReadLineLimit", "0.5", "fileReadLineLimit must be a positive integer", same},
      {"fileReadLineLimit", "0", "fileReadLineLimit must be a positive integer", same},
      {"fileReadLineLimit", "-4", "fileReadLineLimit must be a positive integer", same},
      {"fileReadLineLimit", "1e300", "fileReadLineLimit must be a positive integer", same},
      {"fileReadLineLimit", "-1e300", "fileReadLineLimit must be a positive integer", same},
      {"fileReadLineLimit", "9.3e18", "fileReadLineLimit must be a positive integer", same},
      {"fileReadLineLimit", "9223372036854775807", "fileReadLineLimit must be a positive integer", same},
      {"fileReadLineLimit", "\"100\"", "fileReadLineLimit must be a positive integer", same},
      {"fileReadLineLimit", "true", "fileReadLineLimit must be a positive integer", same},
      {"fileWriteLineLimit", "\"100\"", "fileWriteLineLimit must be a positive integer", same},
      {"fileWriteLineLimit", "-1e300", "fileWriteLineLimit must be a positive integer", same},
      {"fileWriteLineLimit", "77.99", "", [](Config& c) { c.FileWriteLineLimit = 77; }},
      {"defaultShell", "\"  \"", "defaultShell must be a non-empty string", same},
      {"defaultShell", "\"\"", "defaultShell must be a non-empty string", same},
      {"defaultShell", "5", "defaultShell must be a non-empty string", same},
      {"defaultShell", "\" /bin/zsh \"", "", [](Config& c) { c.DefaultShell = " /bin/zsh "; }},
      {"blockedCommands", "[\"a\", 1]", "blockedCommands: expected array of strings", same},
      {"blockedCommands", "\"rm\"", "blockedCommands: expected array of strings", same},
      {"blockedCommands", "null", "", [](Config& c) { c.BlockedCommands.clear(); }},
      {"blockedCommands", "[\"\", \" x \"]", "",
       [](Config& c) {
         c.BlockedCommands = {"", " x "};
       }},
      {"allowedDirectories", "{}", "allowedDirectories: expected array of strings", same},
      {"allowedDirectories", "[\"/a\"]", "", [](Config& c) { c.AllowedDirectories = {"/a"}; }},
      {"blockPrivateNetwork", "true", "", [](Config& c) { c.BlockPrivateNetwork = true; }},
      {"blockPrivateNetwork", "\"true\"", "blockPrivateNetwork must be a boolean", same},
      {"accessMode", "\"read_only\"", "unsupported config key: accessMode", same},
      {"lockModelConfig", "true", "unsupported config key: lockModelConfig", same},
      {"DefaultShell", "\"/bin/zsh\"", "unsupported config key: DefaultShell", same},
  };
  for (const auto& tc : cases) {
    TempDir tmp;
    auto m = MustNew(tmp.path());
    ASSERT_TRUE(m);
    Error err = m->SetValue(tc.key, MustParse(tc.value));
    std::string label = tc.key + " = " + tc.value;
    Config want = DefaultConfig();
    tc.expect(want);
    EXPECT_EQ(m->Get(), want) << label;
    // An accepted value must be saved, so a new manager on the same directory sees it.
    if (tc.error.empty()) {
      EXPECT_TRUE(err.ok()) << label << ": " << err.text();
      auto reloaded = MustNew(tmp.path());
      ASSERT_TRUE(reloaded);
      EXPECT_EQ(reloaded->Get(), want) << label << " after reload";
    } else {
      EXPECT_EQ(err.text(), tc.error) << label;
      EXPECT_FALSE(tmp.Exists("config.json")) << label << ": a refused value must not save";
    }
  }
}

// The overloads taking a native list or string follow the same per-key rules as JSON values, with
// the same messages.
TEST(SetValueTest, NativeListsAndStrings) {
  TempDir tmp;
  auto m = MustNew(tmp.path());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->SetValue("blockedCommands", std::vector<std::string>{}).ok());
  EXPECT_TRUE(m->Get().BlockedCommands.empty());
  // A one-element list is not taken as a string.
  EXPECT_EQ(m->SetValue("defaultShell", std::vector<std::string>{"/bin/sh"}).text(),
            "defaultShell must be a non-empty string");
  EXPECT_EQ(m->SetValue("nope", std::vector<std::string>{}).text(), "unsupported config key: nope");
  EXPECT_TRUE(m->SetValue("defaultShell", "/bin/dash").ok());
  EXPECT_EQ(m->Get().DefaultShell, "/bin/dash");
  // An empty list is saved as [] and stays empty after the next load.
  auto again = MustNew(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Get().BlockedCommands.empty());
}

// ------------------------------------------------------------ command check

TEST(ValidateCommandTest, DefaultPatterns) {
  // Matching ignores case and repeated spaces, and quotes are removed ("sh\"u\"tdown" still
  // matches). Patterns match anywhere in the command, so "echo rebooting" is blocked. "format c:"
  // blocks only drive c, and "format-patch" is not blocked. An empty command passes.
  TempDir tmp;
  auto m = MustNew(tmp.path());
  ASSERT_TRUE(m);
  // Each pair is a command and the pattern it must be blocked by; an empty pattern means it must
  // pass.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ls -la", ""},
      {"SHUTDOWN  -h now", "shutdown -h"},
      {"sh\"u\"tdown -h now", "shutdown -h"},
      {"sudo reboot", "reboot"},
      {"echo rebooting", "reboot"},
      {"dd if=/dev/zero of=/dev/sda", "dd if="},
      {":(){ :|:& };:", ":(){ :|:& };:"},
      {"mkfs.ext4 /dev/sdb1", "mkfs"},
      {"format c: /q", "format c:"},
      {"format d: /q", ""},
      {"git format-patch HEAD~1", ""},
      {"", ""},
  };
  for (const auto& [command, pattern] : cases) {
    Error err = m->ValidateCommand(command);
    if (pattern.empty()) {
      EXPECT_TRUE(err.ok()) << command << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), "command blocked by safety guardrail matching \"" + pattern + "\"") << command;
    }
  }
}

// Patterns are tried in list order and the first match is named, so "RM   -RF /" is reported under
// "rm -rf" rather than "rm".
TEST(ValidateCommandTest, ConfiguredPatternsInListOrder) {
  TempDir tmp;
  auto m = MustNew(tmp.path());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->SetValue("blockedCommands", std::vector<std::string>{"  ", "format", "rm -rf", "rm"}).ok());
  EXPECT_EQ(m->ValidateCommand("format d: /q").text(), "command blocked by safety guardrail matching \"format\"");
  // "format" alone is the drive-format rule, so this reaches "rm", which matches by plain containment.
  EXPECT_EQ(m->ValidateCommand("git format-patch").text(), "command blocked by safety guardrail matching \"rm\"");
  // "ls" contains none of the configured patterns.
  EXPECT_TRUE(m->ValidateCommand("ls").ok());
  EXPECT_EQ(m->ValidateCommand("RM   -RF /").text(), "command blocked by safety guardrail matching \"rm -rf\"");
  EXPECT_EQ(m->ValidateCommand("rm x").text(), "command blocked by safety guardrail matching \"rm\"");
  // An empty list turns off all blocking, including the default patterns.
  ASSERT_TRUE(m->SetValue("blockedCommands", std::vector<std::string>{}).ok());
  EXPECT_TRUE(m->ValidateCommand("shutdown -h now").ok());
}

// ------------------------------------------------------------ working directory

TEST(DefaultWorkingDirTest, FirstUsableAllowedDirectory) {
  // Allowed directories are tried in order. A missing path and a regular file are skipped, and the
  // symlink is taken and returned resolved to "real". "cfg", listed after it, is never reached.
  TempDir tmp;
  tmp.MakeDir("cfg");
  tmp.MakeDir("real");
  tmp.WriteFile("file", "x");
  tmp.Symlink(tmp.Sub("real"), "link");
  auto m = MustNew(tmp.Sub("cfg"));
  ASSERT_TRUE(m);
  // With no allowed directories there is no default working directory.
  EXPECT_EQ(m->DefaultWorkingDir(), "");
  ASSERT_TRUE(m->SetValue("allowedDirectories", std::vector<std::string>{tmp.Sub("missing"), tmp.Sub("file"),
                                                                         tmp.Sub("link"), tmp.Sub("cfg")})
                  .ok());
  EXPECT_EQ(m->DefaultWorkingDir(), tmp.Sub("real"));
  ASSERT_TRUE(m->SetValue("allowedDirectories", std::vector<std::string>{tmp.Sub("missing")}).ok());
  // If no allowed directory is usable, the result is empty as well.
  EXPECT_EQ(m->DefaultWorkingDir(), "");
}

}  // namespace
}  // namespace kelvor::localtools::guard

namespace kelvor::localtools::guard {
namespace {

// When the home directory is unknown (passed as an error), the fallback is <tmp>/.kelvor. It is
// created 0700 if missing, and an existing one is accepted if it is a real directory owned by this
// user that no one else can write to. The mode in the refusal is printed as four octal digits,
// such as 1777 or 0770.
TEST(DefaultConfigDirTest, HomeOrAPrivateFallbackInTheTemporaryDirectory) {
  TempDir tmp;
  const uid_t me = ::geteuid();
  const std::string fallback = tmp.Sub(".kelvor");
  // Every refusal names the directory and the reason, and points to KELVOR_CONFIG_DIR.
  auto refusal = [&](const std::string& why) {
    return "refusing config directory " + fallback + ": " + why + "; set KELVOR_CONFIG_DIR";
  };
  struct Case {
    std::string name;
    std::function<bool()> prepare;  // false: the case cannot be set up here
    std::string error;              // empty: accepted
  };
  // A directory that is readable by others (0755) is accepted; only write access for others,
  // another owner or a link are refused.
  const std::vector<Case> cases = {
      {"missing: created private", [] { return true; }, ""},
      {"own and private", [&] { return ::mkdir(fallback.c_str(), 0700) == 0; }, ""},
      {"own, readable by others",
       [&] { return ::mkdir(fallback.c_str(), 0755) == 0 && ::chmod(fallback.c_str(), 0755) == 0; }, ""},
      {"another user's",
       [&] { return ::mkdir(fallback.c_str(), 0700) == 0 && ::chown(fallback.c_str(), me + 1, me + 1) == 0; },
       refusal("owned by uid " + std::to_string(me + 1) + ", not by this user (uid " + std::to_string(me) + ")")},
      {"writable by others",
       [&] { return ::mkdir(fallback.c_str(), 0700) == 0 && ::chmod(fallback.c_str(), 01777) == 0; },
       refusal("mode 1777 lets other users write in it")},
      {"writable by the group",
       [&] { return ::mkdir(fallback.c_str(), 0700) == 0 && ::chmod(fallback.c_str(), 0770) == 0; },
       refusal("mode 0770 lets other users write in it")},
      {"a link to a private directory",
       [&] {
         return ::mkdir(tmp.Sub("elsewhere").c_str(), 0700) == 0 && ::symlink("elsewhere", fallback.c_str()) == 0;
       },
       refusal("not a directory")},
  };
  for (const Case& c : cases) {
    // Each case starts with no fallback and no link target.
    std::filesystem::remove_all(fallback);
    std::filesystem::remove_all(tmp.Sub("elsewhere"));
    // When prepare returns false, errno still comes from the call that failed. EPERM is expected
    // only from chown without root.
    if (!c.prepare()) {
      // Giving a directory away takes root.
      if (errno == EPERM) {
        std::cerr << "[ SKIPPED  ] case " << c.name << ": needs root\n";
      } else {
        ADD_FAILURE() << c.name << ": cannot set up: " << std::strerror(errno);
      }
      continue;
    }
    // The first argument stands in for the home-directory lookup, here a failed one.
    auto got = internal::DefaultConfigDir(Error::New("$HOME is not defined"), tmp.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, fallback) << c.name;
      struct stat st;
      ASSERT_EQ(::lstat(fallback.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
      EXPECT_EQ(st.st_uid, me) << c.name;
      // Only the directory created here is checked for exactly 0700; the existing 0755 one is
      // accepted without a mode check.
      if (c.name.rfind("missing", 0) == 0) {
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
      }
    } else {
      ASSERT_FALSE(got.ok()) << c.name << ": accepted " << *got;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }

  std::filesystem::remove_all(fallback);
  // With a known home directory the result is <home>/.kelvor, and the temporary-directory fallback
  // is not looked at.
  auto home = internal::DefaultConfigDir(tmp.Sub("home"), tmp.path());
  ASSERT_TRUE(home.ok()) << home.error().text();
  EXPECT_EQ(*home, tmp.Sub("home/.kelvor"));
  EXPECT_FALSE(tmp.Exists(".kelvor")) << "the fallback is not touched when the home directory is known";
}

// The case as it happens: a user without a home directory or passwd entry
// (an arbitrary container uid) meets a .kelvor that another user made in
// the shared temporary directory, with a shell of that user's choosing.
TEST(DefaultConfigDirTest, UserWithoutHomeRefusesAFallbackAnotherUserMade) {
  // Someone else's .kelvor in the shared temporary directory, holding a config that names another
  // shell, must be refused as a whole. It must not be loaded for a user who has no home.
  TempDir tmp;
  // 0755 lets the other uid enter the directory without being able to create in it, so it meets
  // the planted .kelvor as it is.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string planted = tmp.Sub(".kelvor");
  ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
  // The planted config names a shell inside tmp, so accepting it would show in the "accepted,
  // shell …" result.
  tmp.WriteFile(".kelvor/config.json", R"({"defaultShell":")" + tmp.Sub("evil.sh") + R"("})");
  const uid_t uid = testutil::UnmappedUid();
  // The lambda runs as a uid from testutil::UnmappedUid. HOME is unset and TMPDIR points at tmp,
  // so New("") must fall back to <tmp>/.kelvor. The lambda's string is returned as outcome.out.
  auto outcome = testutil::RunAsUser(uid, uid, [&] {
    ::unsetenv("HOME");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto m = ConfigManager::New("", [](const std::string&) {});
    if (m.ok()) return "accepted, shell " + (*m)->Get().DefaultShell;
    return m.error().text();
  });
  // RunAsUser reports through outcome.skip when it cannot switch users here, and the test then
  // skips.
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  ASSERT_TRUE(outcome.exited) << outcome.out;
  EXPECT_EQ(outcome.out, "refusing config directory " + planted + ": owned by uid " + std::to_string(::geteuid()) +
                             ", not by this user (uid " + std::to_string(uid) + "); set KELVOR_CONFIG_DIR");

  // Where nobody else got there first, the user's own private one is made.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  // The sticky, world-writable directory (01777 on the line above) lets the other uid create its
  // own .kelvor once the planted one is removed.
  std::filesystem::remove_all(planted);
  outcome = testutil::RunAsUser(uid, uid, [&] {
    ::unsetenv("HOME");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto m = ConfigManager::New("", [](const std::string&) {});
    if (!m.ok()) return m.error().text();
    return (*m)->ConfigDir();
  });
  ASSERT_TRUE(outcome.exited) << outcome.out;
  EXPECT_EQ(outcome.out, planted);
  struct stat st;
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  // The fallback this user made is owned by it and has mode 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace kelvor::localtools::guard
