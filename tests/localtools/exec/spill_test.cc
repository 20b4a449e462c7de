/*
 * Checks how a stream's bytes are spilled to disk. WriteSpillOutputIn creates the folder with mode
 * 0700 and writes exec_<time>_<seq>_<stream>.log with mode 0600, never touching a name already
 * taken. It gives an empty path when there is nothing to write or nowhere to write, and it prunes
 * the folder to its sixteen newest files. headTailBuffer supplies the bytes through SpillBytes,
 * which hold at most the stream's first kSpillLimit (4 MiB). SpillNotice builds the text telling
 * the reader what the file holds, and the last test checks that text against a real buffer and
 * file.
 */
#include "localtools/exec/spill.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "exec_fixture.h"
#include "localtools/exec/head_tail_buffer.h"

namespace kelvor::localtools::exec {
namespace {

using testutil::TempDir;

// Lists every entry of dir by name, folders included, so the prune test can see that a subfolder
// survives.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Sets both access and modification time to seconds_ago before now; the prune test orders files by
// these ages, and the assertion fails the test if the path cannot be touched.
void SetAge(const std::string& path, time_t seconds_ago) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds_ago;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(SpillTest, WritesNamedPrivateFileInPrivateFolder) {
  TempDir tmp;
  const std::string dir = tmp.Sub("conf/spill");
  // The next write is expected to take exactly this number.
  uint64_t seq = internal::NextSpillSequence();
  std::string path = internal::WriteSpillOutputIn(dir, "stderr", "hello", 1700000000);
  // {:04} zero-pads the sequence, so 7 becomes 0007.
  EXPECT_EQ(path, fmt::format("{}/exec_1700000000_{:04}_stderr.log", dir, seq));
  EXPECT_EQ(TempDir::ReadAll(path), "hello");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The next spill takes the next number.
  EXPECT_EQ(internal::WriteSpillOutputIn(dir, "stdout", "x", 1700000000),
            fmt::format("{}/exec_1700000000_{:04}_stdout.log", dir, seq + 1));
}

TEST(SpillTest, ManagerSpillsIntoItsSpillFolder) {
  TempDir tmp;
  auto cm = guard::NewConfigManager(tmp.Sub("conf"));
  ASSERT_TRUE(cm.ok());
  std::string path = writeSpillOutput(**cm, "stdout", "data");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(std::filesystem::path(path).parent_path().string(), (*cm)->SpillDir());
  EXPECT_EQ(TempDir::ReadAll(path), "data");
}

TEST(SpillTest, TakenNameIsNeverOverwritten) {
  TempDir tmp;
  const std::string dir = tmp.path();
  uint64_t seq = internal::NextSpillSequence();
  // Another process already wrote the files that the next two numbers give.
  for (uint64_t s : {seq, seq + 1}) tmp.WriteFile(fmt::format("exec_42_{:04}_stdout.log", s), "theirs");
  // With seq and seq+1 taken, the write steps on to seq+2 and leaves both existing files as they
  // were.
  std::string path = internal::WriteSpillOutputIn(dir, "stdout", "ours", 42);
  EXPECT_EQ(path, fmt::format("{}/exec_42_{:04}_stdout.log", dir, seq + 2));
  EXPECT_EQ(TempDir::ReadAll(path), "ours");
  EXPECT_EQ(tmp.ReadFile(fmt::format("exec_42_{:04}_stdout.log", seq)), "theirs");
  EXPECT_EQ(tmp.ReadFile(fmt::format("exec_42_{:04}_stdout.log", seq + 1)), "theirs");
}

TEST(SpillTest, NothingToWriteOrNowhereToWriteGivesNoPath) {
  TempDir tmp;
  // Empty data writes nothing and does not even create the folder.
  EXPECT_EQ(internal::WriteSpillOutputIn(tmp.Sub("spill"), "stdout", "", 1), "");
  EXPECT_FALSE(std::filesystem::exists(tmp.Sub("spill")));
  tmp.WriteFile("blocker", "a file where the folder should be");
  // A regular file sits where a parent folder is needed, so the folder cannot be made and the path
  // comes back empty.
  EXPECT_EQ(internal::WriteSpillOutputIn(tmp.Sub("blocker/spill"), "stdout", "data", 1), "");
}

TEST(SpillTest, TenMebibyteStreamSpillsItsFirstFourMebibytes) {
  TempDir tmp;
  // Ten 1 MiB chunks, each filled with its own digit, pass through a 64 KiB buffer; only the first
  // four chunks reach the spill.
  headTailBuffer cap(65536);
  std::string chunk(1 << 20, '\0');
  for (int i = 0; i < 10; i++) {
    std::fill(chunk.begin(), chunk.end(), static_cast<char>('0' + i));
    cap.Write(chunk);
  }
  std::string path = internal::WriteSpillOutputIn(tmp.path(), "stdout", cap.SpillBytes(), 7);
  std::string data = TempDir::ReadAll(path);
  ASSERT_EQ(data.size(), 4194304u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(data[static_cast<size_t>(i) << 20], '0' + i) << "MiB " << i;
  // The last spilled byte still belongs to chunk 3, so the cut falls exactly at 4 MiB.
  EXPECT_EQ(data.back(), '3');
}

TEST(SpillTest, PruneKeepsSixteenNewestFiles) {
  struct Case {
    int existing;
    int removed;
  };
  // notes.txt plus existing-1 exec files make existing files, and the new spill makes existing+1;
  // the folder sub adds one more name. With sixteen kept, 15 loses none, 16 loses notes.txt, and
  // 20 loses notes.txt and the four oldest exec files (i = 1 to 4).
  for (Case c : {Case{15, 0}, Case{16, 1}, Case{20, 5}}) {
    TempDir tmp;
    // Files of any name count; folders neither count nor go.
    tmp.WriteFile("notes.txt", "old");
    SetAge(tmp.Sub("notes.txt"), 10000);
    std::filesystem::create_directory(tmp.Sub("sub"));
    for (int i = 1; i < c.existing; i++) {
      std::string name = fmt::format("exec_1_{:04}_stdout.log", 9000 + i);
      tmp.WriteFile(name, "x");
      SetAge(tmp.Sub(name), 5000 - i);  // higher i: newer
    }
    std::string path = internal::WriteSpillOutputIn(tmp.path(), "stdout", "new", 2);
    ASSERT_FALSE(path.empty());
    std::set<std::string> names = Names(tmp.path());
    EXPECT_EQ(names.size(), static_cast<size_t>(c.existing + 2 - c.removed)) << "existing " << c.existing;
    EXPECT_TRUE(names.count("sub")) << "existing " << c.existing;
    EXPECT_TRUE(names.count(std::filesystem::path(path).filename().string()));
    EXPECT_EQ(names.count("notes.txt"), c.removed > 0 ? 0u : 1u) << "the oldest file goes first";
    for (int i = 1; i < c.removed; i++) {
      EXPECT_EQ(names.count(fmt::format("exec_1_{:04}_stdout.log", 9000 + i)), 0u) << "existing " << c.existing;
    }
  }
}

// The notice says "Full" only of a file that holds the whole stream; of one
// that holds the stream's first 4 MiB it says so, and how much of the
// stream is in neither the file nor the text shown.
TEST(SpillTest, NoticeSaysWhatTheFileHolds) {
  struct Case {
    int64_t total;
    int64_t tail_from;
    std::string want;
  };
  const int64_t limit = static_cast<int64_t>(kSpillLimit);
  // The gap clause appears only when tail_from lies past the spilled bytes: in the last case
  // 13888896 - 49152 - 4194304 = 9645440 bytes were neither spilled nor shown, while for
  // limit+49152 with tail_from at limit the gap is zero and there is no clause.
  const Case cases[] = {
      {300009, 300009 - 768, "\n[Full stdout spilled to /s/f.log \xE2\x80\x94 inspect middle lines via read_file]"},
      {limit, limit - 768, "\n[Full stdout spilled to /s/f.log \xE2\x80\x94 inspect middle lines via read_file]"},
      // Past the file's end, the tail shown takes over at once.
      {limit + 100, limit - 200,
       "\n[First 4194304 of 4194404 stdout bytes spilled to /s/f.log \xE2\x80\x94 inspect middle lines via read_file]"},
      {limit + 49152, limit,
       "\n[First 4194304 of 4243456 stdout bytes spilled to /s/f.log \xE2\x80\x94 inspect middle lines via read_file]"},
      {13888896, 13888896 - 49152,
       "\n[First 4194304 of 13888896 stdout bytes spilled to /s/f.log \xE2\x80\x94 inspect middle lines via "
       "read_file; the 9645440 bytes after them, up to the tail shown, were not kept]"},
  };
  for (const Case& c : cases) {
    const int64_t spilled = std::min(c.total, limit);
    EXPECT_EQ(SpillNotice("stdout", "/s/f.log", spilled, c.total, c.tail_from), c.want) << "total " << c.total;
  }
  EXPECT_EQ(SpillNotice("stderr", "/e.log", 10, 10, 2),
            "\n[Full stderr spilled to /e.log \xE2\x80\x94 inspect middle lines via read_file]");
}

// A stream longer than the file: its notice and what the file holds agree.
TEST(SpillTest, ALongStreamsNoticeNamesTheBytesTheFileHolds) {
  TempDir tmp;
  headTailBuffer b(65536);
  const std::string chunk(1 << 20, 'q');
  // Five 1 MiB writes make a 5242880-byte stream; the expected 999424 unkept bytes equal tail_from
  // minus the 4194304 spilled, so the shown tail begins 49152 bytes before the end.
  for (int i = 0; i < 5; i++) b.Write(chunk);
  headTailBuffer::Rendered r = b.Render();
  const std::string spill = b.SpillBytes();
  const std::string path = internal::WriteSpillOutputIn(tmp.path(), "stdout", spill, 3);
  ASSERT_FALSE(path.empty());
  // The file is cut at exactly kSpillLimit, even though the stream is 5 MiB.
  EXPECT_EQ(TempDir::ReadAll(path).size(), kSpillLimit);
  EXPECT_EQ(SpillNotice("stdout", path, static_cast<int64_t>(spill.size()), r.total, r.tail_from),
            fmt::format("\n[First 4194304 of 5242880 stdout bytes spilled to {} \u2014 inspect middle lines via "
                        "read_file; the 999424 bytes after them, up to the tail shown, were not kept]",
                        path));
}

}  // namespace
}  // namespace kelvor::localtools::exec
