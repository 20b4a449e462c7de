// list_directory and get_file_info: depth, the entry cap, the ignore filter
// during a walk, links, and the file information lines.
#include "localtools/read/list_directory.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "localtools/guard/filehash.h"
#include "read_fixture.h"

namespace kelvor::localtools::read {
namespace {

using fixtures::Structured;
using testutil::ResultText;

class ListDirectoryTest : public fixtures::ConfigFixture {
 protected:
  // Zero depth and zero max_entries pass through as given, and an empty path lists the fixture
  // directory. On error the failure is recorded and "" is returned, so a table keeps running.
  std::string List(int64_t depth = 0, int64_t max_entries = 0, bool include_ignored = false, std::string path = "") {
    ListDirectoryOptions o;
    o.Path = path.empty() ? dir_.path() : path;
    o.Depth = depth;
    o.MaxEntries = max_entries;
    o.IncludeIgnored = include_ignored;
    auto r = ListDirectoryEx(config(), o);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? ResultText(*r) : "";
  }
};

TEST_F(ListDirectoryTest, DepthTable) {
  std::string rel = "d1";
  // Eleven nested directories, d1/d2/.../d11, one level deeper than the deepest listing the table
  // expects.
  for (int i = 2; i <= 11; ++i) rel += fmt::format("/d{}", i);
  dir_.MakeDir(rel);
  // levels(n) renders the expected listing of the first n levels, e.g. levels(2) is "[DIR]
  // d1\n[DIR] d1/d2".
  auto levels = [](int n) {
    std::string out, rel;
    for (int i = 1; i <= n; ++i) {
      rel += fmt::format("{}d{}", i > 1 ? "/" : "", i);
      out += fmt::format("{}[DIR] {}", i > 1 ? "\n" : "", rel);
    }
    return out;
  };
  // Depth 0 and a negative depth both give two levels. 50 is held to 10 even though an eleventh
  // level exists.
  const std::vector<std::pair<int64_t, int>> cases = {{0, 2}, {-3, 2}, {1, 1}, {3, 3}, {10, 10}, {50, 10}};
  for (const auto& [depth, want_levels] : cases) EXPECT_EQ(List(depth), levels(want_levels)) << "depth " << depth;
}

TEST_F(ListDirectoryTest, EntryCap) {
  for (const char* name : {"e", "d", "c", "b", "a"}) dir_.Write(name, "x");
  // Entries come out sorted by name whatever order they were written in. With a cap of 2, a and b
  // show and the note counts the other 3 as "3+ more", while a cap of 0 lists all five.
  EXPECT_EQ(List(0, 2),
            "[FILE] a\n[FILE] b\n[... truncated at 2 entries (3+ more omitted); narrow path/depth or increase "
            "maxEntries ...]");
  EXPECT_EQ(List(0, 0), "[FILE] a\n[FILE] b\n[FILE] c\n[FILE] d\n[FILE] e");
}

TEST_F(ListDirectoryTest, EntryCapCountsContentsOfEnteredDirectory) {
  dir_.Write("a_dir/one", "1");
  dir_.Write("a_dir/two", "2");
  dir_.Write("b", "x");
  dir_.Write("c", "x");
  // a_dir takes the one slot, and its two files plus b and c make the 4 omitted, so entries inside
  // an entered directory count toward the cap.
  EXPECT_EQ(List(0, 1),
            "[DIR] a_dir\n[... truncated at 1 entries (4+ more omitted); narrow path/depth or increase maxEntries "
            "...]");
}

TEST_F(ListDirectoryTest, IgnoredEntries) {
  dir_.MakeDir("node_modules");
  dir_.MakeDir(".git");
  // .git and node_modules are hidden by default, so a directory holding only them reads as empty.
  // include_ignored shows both.
  EXPECT_EQ(List(), "[Empty directory]");
  EXPECT_EQ(List(0, 0, true), "[DIR] .git\n[DIR] node_modules");

  dir_.Write(".env", "k=v");
  dir_.Write("x.log", "x");
  dir_.Write("sub/.gitignore", "*.log\n");
  dir_.Write("sub/y.log", "y");
  dir_.Write("sub/z.txt", "z");
  dir_.Write("sub/.kelvor-tmp-99", "partial");
  // .env stays visible. sub's .gitignore hides sub/y.log but not x.log above it, and the temporary
  // under sub is hidden. A directory's contents follow it directly.
  EXPECT_EQ(List(), "[FILE] .env\n[DIR] sub\n[FILE] sub/.gitignore\n[FILE] sub/z.txt\n[FILE] x.log");
}

TEST_F(ListDirectoryTest, ConfigurationTemporariesHideInTheConfigurationDirectoryOnly) {
  const std::string cfg = config_dir_.path();
  // In the configuration directory, names ending ".tmp-" plus digits hide, as does .kelvor-tmp-5.
  // "config.json.tmp-x" has a non-digit suffix and stays.
  for (const char* name : {"config.json", "config.json.tmp-12", "tool-history.jsonl.tmp-3", "config.json.tmp-x",
                           "config.json.invalid", ".kelvor-tmp-5"}) {
    config_dir_.Write(name, "x");
  }
  const std::string want = "[FILE] config.json\n[FILE] config.json.invalid\n[FILE] config.json.tmp-x";
  EXPECT_EQ(List(0, 0, false, cfg), want);
  EXPECT_EQ(List(0, 0, true, cfg),
            "[FILE] .kelvor-tmp-5\n[FILE] config.json\n[FILE] config.json.invalid\n[FILE] config.json.tmp-12\n"
            "[FILE] config.json.tmp-x\n[FILE] tool-history.jsonl.tmp-3")
      << "with the filter off they show, as the file tools' temporaries do";

  // Reached from above, and through a link to it, the same entries hide.
  const std::string link = dir_.Sub("cfg-link");
  // Listed through a link the path differs, yet the same entries hide, so the check is not made on
  // the path as given.
  ASSERT_EQ(::symlink(cfg.c_str(), link.c_str()), 0);
  EXPECT_EQ(List(0, 0, false, link), want);

  // Elsewhere such a name is the user's own file.
  dir_.Write("proj/config.json.tmp-12", "x");
  EXPECT_EQ(List(0, 0, false, dir_.Sub("proj")), "[FILE] config.json.tmp-12");
}

TEST_F(ListDirectoryTest, LinksAreFilesAndNotEntered) {
  dir_.Write("real/inside.txt", "x");
  ASSERT_EQ(::symlink(dir_.Sub("real").c_str(), dir_.Sub("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.Sub("pipe").c_str(), 0600), 0);
  // The link and the FIFO both list as [FILE], and the link's target contents never appear under
  // link.
  EXPECT_EQ(List(), "[FILE] link\n[FILE] pipe\n[DIR] real\n[FILE] real/inside.txt");
}

TEST_F(ListDirectoryTest, DirectorySwappedForALinkIsNeverListed) {
  // tree/a/sub is a directory and tree/a/lnk a link out of the allowed
  // directory; a thread keeps exchanging the two while the tree is listed.
  testutil::TempDir outside;
  outside.WriteFile("OUTSIDE.txt", "s");
  outside.MakeDir("OUTSIDE-dir");
  dir_.Write("tree/a/sub/deeper/own.txt", "x");
  dir_.Write("tree/a/sub/own.txt", "x");
  dir_.Write("tree/z.txt", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), dir_.Sub("tree/a/lnk").c_str()), 0);
  // Only tree is allowed, so nothing reached through lnk may show.
  ASSERT_TRUE(config().SetValue("allowedDirectories", std::vector<std::string>{dir_.Sub("tree")}).ok());

  const std::string sub = dir_.Sub("tree/a/sub"), lnk = dir_.Sub("tree/a/lnk");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names atomically, so at every instant tree/a/sub is either
      // the real directory or the link outward.
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, lnk.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int leaked = 0;
  std::string example;
  // 300 listings at depth 10 give the swap many chances to land mid-walk.
  for (int i = 0; i < 300; ++i) {
    const std::string text = List(10, 0, false, dir_.Sub("tree"));
    if (text.find("OUTSIDE") != std::string::npos) {
      ++leaked;
      example = text;
    }
  }
  stop = true;
  swapper.join();
  // At least one swap must have happened for a clean result to mean anything.
  ASSERT_GT(swaps.load(), 0);
  EXPECT_EQ(leaked, 0) << "for example:\n" << example;
}

TEST_F(ListDirectoryTest, TopDirectoryErrors) {
  ListDirectoryOptions o;
  o.Path = dir_.Sub("missing");
  auto r = ListDirectoryEx(config(), o);
  ASSERT_FALSE(r.ok());
  // A missing path and a regular file each fail with the open error for that path. An empty path
  // has its own message.
  EXPECT_EQ(r.error().text(), fmt::format("list directory: open {}: no such file or directory", o.Path));
  o.Path = dir_.Write("file.txt", "x");
  r = ListDirectoryEx(config(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), fmt::format("list directory: open {}: not a directory", o.Path));
  o.Path = "";
  r = ListDirectoryEx(config(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "path must not be empty");
}

class GetFileInfoTest : public fixtures::ConfigFixture {
 protected:
  // On failure the error is recorded and an empty result returned, so the checks that follow fail
  // without dereferencing an error.
  mcp::CallToolResult Info(const std::string& path) {
    auto r = GetFileInfo(config(), path);
    EXPECT_TRUE(r.ok()) << path << ": " << r.error().text();
    return r.ok() ? *r : mcp::CallToolResult{};
  }
};

TEST_F(GetFileInfoTest, RegularFileInFull) {
  const std::string p = dir_.Write("f.txt", "a\nb\nc");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  // times[0] sets the access time and times[1] the modification time. The half second on the
  // latter does not appear in the output, which shows whole seconds.
  const struct timespec times[2] = {{1614834367, 0}, {1614834367, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto r = Info(p);
  // "a\nb\nc" is 5 bytes and 3 lines although the last line has no newline, and 0640 prints as
  // -rw-r-----.
  EXPECT_EQ(ResultText(r), fmt::format("path: {}\nsize: 5\nisDirectory: false\nisFile: true\npermissions: -rw-r-----\n"
                                       "modified: 2021-03-04T05:06:07Z\nsha256: {}\nlineCount: 3\n",
                                       p, guard::sha256ShortHex("a\nb\nc")));
  EXPECT_EQ(Structured(r, "line_count"), "3");
  EXPECT_EQ(Structured(r, "size_bytes"), "5");
  EXPECT_EQ(Structured(r, "is_file"), "true");
  EXPECT_EQ(Structured(r, "modified"), "\"2021-03-04T05:06:07Z\"");
  // Structured gives a field's JSON text, so strings keep their quotes.
  EXPECT_EQ(r.StructuredContent.size(), 8u);
}

TEST_F(GetFileInfoTest, WhenHashAndLineCountAppear) {
  std::string zero(100, 'a');
  zero[50] = '\0';
  struct Case {
    std::string name;
    std::string content;
    std::string lines;  // the line count, "" when absent
  };
  // An empty file has 0 lines. A final LF ends a line without starting another, a last line
  // without one still counts, and CR LF counts once per line. The NUL at byte 50 makes the file
  // binary, which keeps the digest but drops the count.
  const std::vector<Case> cases = {
      {"empty", "", "0"},          {"final-lf", "a\nb\n", "2"}, {"no-final-lf", "a\n\nb", "3"},
      {"crlf", "a\r\nb\r\n", "2"}, {"zero-byte", zero, ""},  // binary: digest, no line count
  };
  for (const auto& c : cases) {
    auto r = Info(dir_.Write(c.name, c.content));
    EXPECT_EQ(Structured(r, "line_count"), c.lines) << c.name;
    EXPECT_EQ(Structured(r, "sha256"), "\"" + guard::sha256ShortHex(c.content) + "\"") << c.name;
  }
  // At 25 MiB, 26214400 bytes, neither digest nor line count is produced, though the size is still
  // reported.
  const std::string big = dir_.WriteRepeated("big.txt", "text line\n", 25 * 1024 * 1024);
  auto r = Info(big);
  EXPECT_EQ(Structured(r, "sha256"), "");
  EXPECT_EQ(Structured(r, "line_count"), "");
  EXPECT_NE(ResultText(r).find("size: 26214400\n"), std::string::npos);
}

TEST_F(GetFileInfoTest, DirectoriesAndSpecialFiles) {
  dir_.MakeDir("d");
  ASSERT_EQ(::chmod(dir_.Sub("d").c_str(), 0750), 0);
  auto d = Info(dir_.Sub("d"));
  // A directory's mode prints with a leading "-" like a file's, here 0750 as -rwxr-x---.
  EXPECT_NE(ResultText(d).find("\nisDirectory: true\nisFile: false\npermissions: -rwxr-x---\n"), std::string::npos)
      << ResultText(d);
  EXPECT_EQ(Structured(d, "sha256"), "");
  EXPECT_EQ(Structured(d, "line_count"), "");

  ASSERT_EQ(::mkfifo(dir_.Sub("pipe").c_str(), 0600), 0);
  auto f = Info(dir_.Sub("pipe"));
  EXPECT_EQ(Structured(f, "is_file"), "false");
  EXPECT_EQ(Structured(f, "sha256"), "");

  auto missing = GetFileInfo(config(), dir_.Sub("d/none"));
  ASSERT_FALSE(missing.ok());
  // rfind(prefix, 0) == 0 checks that the text starts with the prefix.
  EXPECT_EQ(missing.error().text().rfind("[ERR_FILE_NOT_FOUND] stat file: ", 0), 0u) << missing.error().text();
  auto empty = GetFileInfo(config(), "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "path must not be empty");
}

TEST(PermissionStringTest, Table) {
  // The nine permission bits follow a leading "-", e.g. 0604 gives -rw----r--.
  EXPECT_EQ(internal::PermissionString(0755), "-rwxr-xr-x");
  EXPECT_EQ(internal::PermissionString(0), "----------");
  EXPECT_EQ(internal::PermissionString(0777), "-rwxrwxrwx");
  EXPECT_EQ(internal::PermissionString(0604), "-rw----r--");
}

}  // namespace
}  // namespace kelvor::localtools::read
