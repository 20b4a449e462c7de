/*
 * Exercises the file helpers: MkdirAll, probing a directory, whole-file reads under a size limit,
 * handles that keep hold of a file and reopen it, descriptor ownership, pipe writes, directory
 * listing, and WriteFileAtomic. WriteFileAtomic fills a temporary file beside the target, then
 * renames it into place. Each test works in a fresh directory that SetUp makes and TearDown
 * removes. FaultyFs sits between the atomic write or CreateTempFile and the file system: it fails
 * a chosen step with a chosen errno, reports names as taken, and records the temporary name and
 * its mode before the rename.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/paths.h"
#include "testutil/faulty_fs.h"

namespace kelvor::base {
namespace {

// Fixture that gives each test its own temporary directory, plus plain standard-library helpers to
// check the code under test from outside.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array;
    // dir_ then holds the path actually made.
    char tmpl[] = "/tmp/kelvor-fileutil-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all takes the whole tree, including FIFOs, links and subdirectories left by a test.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits,
    // so 0600 compares equal for a regular file.
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    // The listing is sorted so comparisons do not depend on the order the directory returns.
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(FileTest, MkdirAllAcceptsExistingDirectoriesAndRefusesFiles) {
  EXPECT_TRUE(MkdirAll(P("d1/d2/d3"), 0755).ok());
  EXPECT_TRUE(std::filesystem::is_directory(P("d1/d2/d3")));
  // A second call on a tree that already exists succeeds.
  EXPECT_TRUE(MkdirAll(P("d1/d2/d3"), 0755).ok());
  Write(P("plain"), "x");
  Error err = MkdirAll(P("plain"), 0755);
  ASSERT_FALSE(err.ok());
  // The error names the file standing in the way, not the path asked for. This holds for the
  // deeper path "plain/below" too.
  EXPECT_EQ(err.text(), "mkdir " + P("plain") + ": not a directory");
  err = MkdirAll(P("plain/below"), 0755);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "mkdir " + P("plain") + ": not a directory");
}

// Writable means a file could be made: procfs refuses one even to root,
// whatever its mode bits say.
TEST_F(FileTest, ProbeWritableDirMakesAndRemovesAFileInTheDirectory) {
  EXPECT_TRUE(ProbeWritableDir(dir_).ok());
  EXPECT_TRUE(Names(dir_).empty()) << "the probe file is removed";

  Write(P("plain"), "x");
  struct Case {
    std::string dir;
    std::string want_prefix;
  };
  for (const Case& c : {Case{P("plain"), "open " + P("plain") + ": not a directory"},
                        Case{P("missing"), "open " + P("missing") + ": no such file or directory"},
                        Case{"/proc/self", "open /proc/self/.kelvor-probe-"}}) {
    const Error err = ProbeWritableDir(c.dir);
    ASSERT_FALSE(err.ok()) << c.dir;
    // rfind with position 0 returning 0 is a starts-with check.
    EXPECT_EQ(err.text().rfind(c.want_prefix, 0), 0u) << err.text();
  }
  // Failed probes leave nothing behind in the directory besides the file the test made.
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"plain"});
}

TEST_F(FileTest, ReadRegularFileReadsWholeFilesAndRefusesTheRest) {
  std::string big(200000, 'z');
  Write(P("big"), big);
  auto r = ReadRegularFile(P("big"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, big);

  auto missing = ReadRegularFile(P("missing"));
  ASSERT_FALSE(missing.ok());
  // A missing file fails at the open with kind kNotExist. A directory opens, then fails at the
  // read.
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().text(), "open " + P("missing") + ": no such file or directory");

  auto dir = ReadRegularFile(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "read " + dir_ + ": is a directory");

  // A FIFO without a writer must not block the read, nor may an endless
  // device be read.
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  for (const std::string& p : {P("fifo"), std::string("/dev/zero"), std::string("/dev/null")}) {
    auto special = ReadRegularFile(p);
    ASSERT_FALSE(special.ok()) << p;
    // Each of the three is refused with the read operation and kind kNotRegular, whatever its mode
    // says.
    EXPECT_EQ(special.error().text(), "read " + p + ": not a regular file");
    EXPECT_TRUE(special.error().Is(ErrKind::kNotRegular)) << p;
  }
}

// A handle keeps the file its path named when it was taken: the kernel's
// name for it has every link resolved, and a reopen reads that file even
// after another has been put at the path.
TEST_F(FileTest, PathHandleNamesAndReopensTheFileItHolds) {
  ASSERT_EQ(::mkdir(P("real").c_str(), 0700), 0);
  Write(P("real/f.txt"), "held");
  ASSERT_EQ(::symlink(P("real").c_str(), P("link").c_str()), 0);
  auto handle = OpenPathHandle(P("link/f.txt"));
  ASSERT_TRUE(handle.ok()) << handle.error().text();
  // The temporary directory itself may lie behind a link.
  auto real_dir = HandlePath(OpenPathHandle(dir_)->get());
  ASSERT_TRUE(real_dir.ok()) << real_dir.error().text();
  EXPECT_EQ(HandlePath(handle->get()).value_or("error"), *real_dir + "/real/f.txt");

  struct stat st {};
  // The status is taken from the handle before the swap, so it describes the held file, not the
  // one later put at the path.
  ASSERT_EQ(::fstat(handle->get(), &st), 0);
  ASSERT_EQ(::rename(P("real/f.txt").c_str(), P("real/old.txt").c_str()), 0);
  Write(P("real/f.txt"), "swapped in");
  auto file = ReopenRegularFile(handle->get(), st, P("link/f.txt"));
  ASSERT_TRUE(file.ok()) << file.error().text();
  std::string got;
  // ReadAppend returns 0 on success, and the content is the held file's "held", not "swapped in".
  ASSERT_EQ(ReadAppend(file->fd.get(), &got, 100), 0);
  EXPECT_EQ(got, "held");
  // Renamed, the file is known by its new name; removed, by none.
  EXPECT_EQ(HandlePath(handle->get()).value_or("error"), *real_dir + "/real/old.txt");
  ASSERT_EQ(::unlink(P("real/old.txt").c_str()), 0);
  EXPECT_FALSE(HandlePath(handle->get()).ok());

  auto missing = OpenPathHandle(P("link/missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + P("link/missing") + ": no such file or directory");
}

// Without links, a handle is taken only where no component of the path is
// a link, and then names the file at the path itself.
TEST_F(FileTest, APathHandleWithoutLinksRefusesEveryKindOfLink) {
  ASSERT_EQ(::mkdir(P("real").c_str(), 0700), 0);
  Write(P("real/f.txt"), "held");
  ASSERT_EQ(::symlink(P("real").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(::symlink(P("real/f.txt").c_str(), P("real/last").c_str()), 0);
  auto open = OpenPathHandle(P("real/f.txt"));
  ASSERT_TRUE(open.ok()) << open.error().text();
  // /proc/self/fd/N is a kernel link to the open file, so it counts as a link as well.
  const std::string magic = "/proc/self/fd/" + std::to_string(open->get());
  auto real_dir = HandlePath(OpenPathHandle(dir_)->get());
  ASSERT_TRUE(real_dir.ok()) << real_dir.error().text();
  // Where the temporary directory lies behind a link, only that is seen.
  const bool dir_plain = *real_dir == dir_;
  struct Case {
    std::string path, error;  // error "": a handle on the file at the path
  } cases[] = {
      {P("real/f.txt"), dir_plain ? "" : "too many levels of symbolic links"},
      {P("link/f.txt"), "too many levels of symbolic links"},
      {P("real/last"), "too many levels of symbolic links"},
      {magic, "too many levels of symbolic links"},
      {P("real/missing"), dir_plain ? "no such file or directory" : "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto handle = OpenPathHandleWithoutLinks(c.path);
    if (!c.error.empty()) {
      ASSERT_FALSE(handle.ok());
      EXPECT_EQ(handle.error().text(), "open " + c.path + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(handle.ok()) << handle.error().text();
    // With no link on the way, the kernel's name equals the path given.
    EXPECT_EQ(HandlePath(handle->get()).value_or("error"), c.path);
  }
}

// What is not a regular file is refused from its status, before any open: a
// FIFO without a writer, a device, a directory.
TEST_F(FileTest, ReopenRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  for (const std::string& p : {P("fifo"), std::string("/dev/zero"), dir_}) {
    auto handle = OpenPathHandle(p);
    ASSERT_TRUE(handle.ok()) << p << ": " << handle.error().text();
    struct stat st {};
    ASSERT_EQ(::fstat(handle->get(), &st), 0) << p;
    auto file = ReopenRegularFile(handle->get(), st, p);
    ASSERT_FALSE(file.ok()) << p;
    // A directory gets its own message; a FIFO and a device get "not a regular file". The
    // operation is read in every case.
    EXPECT_EQ(file.error().text(), p == dir_ ? "read " + p + ": is a directory" : "read " + p + ": not a regular file");
  }
}

TEST_F(FileTest, ReadRegularFileStopsOnePastItsLimit) {
  Write(P("ten"), "0123456789");
  struct Case {
    int64_t limit;
    bool ok;
  };
  // The file holds 10 bytes, so limits 10 and 11 pass and 9 and 0 fail. For limit 9 the read finds
  // more than 9 bytes, and the error states that limit.
  for (const Case& c : {Case{10, true}, Case{11, true}, Case{1 << 20, true}, Case{9, false}, Case{0, false}}) {
    auto r = ReadRegularFile(P("ten"), c.limit);
    ASSERT_EQ(r.ok(), c.ok) << "limit " << c.limit;
    if (c.ok) {
      EXPECT_EQ(*r, "0123456789");
    } else {
      EXPECT_EQ(r.error().text(), "file " + P("ten") + " is larger than " + std::to_string(c.limit) + " bytes");
    }
  }
  // Files that report size 0 are read whole.
  auto status = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

// A file of known size is read into one buffer of that size (and the probe
// byte), not into a buffer doubled to find its end: an editor holding a large
// file must not hold twice its size.
TEST_F(FileTest, ReadRegularFileHoldsAFileInABufferOfItsSize) {
  for (size_t size :
       {size_t{10}, size_t{4095}, size_t{4096}, size_t{1} << 20, (size_t{1} << 20) + 1, size_t{3000000}}) {
    const std::string data(size, 'q');
    Write(P("sized"), data);
    auto r = ReadRegularFile(P("sized"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, data) << size;
    // The bound is size plus one probe byte, with a floor for short strings whose capacity cannot
    // shrink below the string's inline buffer. For size 10 it is max(11, 15) = 15; for 4096 it is
    // 4097.
    EXPECT_LE(r->capacity(), std::max<size_t>(size + 1, 15)) << size;
  }
}

TEST_F(FileTest, ReadAppendKeepsWhatWasThereAndStopsAtItsMaximum) {
  Write(P("f"), "abcdef");
  auto fd = Open(P("f"), O_RDONLY);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  std::string out = ">";
  // With a maximum of 4 only "abcd" is appended after ">". The next call goes on from the
  // descriptor's offset and stops at the file's end with "ef".
  EXPECT_EQ(ReadAppend(fd->get(), &out, 4), 0);
  EXPECT_EQ(out, ">abcd");
  EXPECT_EQ(ReadAppend(fd->get(), &out, 100, 2), 0);
  EXPECT_EQ(out, ">abcdef");
  // A bad descriptor returns the errno itself and leaves the output string as it was.
  EXPECT_EQ(ReadAppend(-1, &out, 100), EBADF);
  EXPECT_EQ(out, ">abcdef");
  auto missing = Open(P("none"), O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + P("none") + ": no such file or directory");
}

TEST_F(FileTest, UniqueFdClosesOnceAndMoves) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    UniqueFd r(pipe_fds[0]);
    UniqueFd w(pipe_fds[1]);
    UniqueFd moved = std::move(w);
    // A moved-from UniqueFd no longer holds the descriptor, so only moved closes it.
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(moved.get(), pipe_fds[1]);
    EXPECT_EQ(WriteAll(moved.get(), "x"), 0);
    // reset closes the write end. The reader then gets the one byte written, and after it end of
    // file as 0.
    moved.reset();
    EXPECT_FALSE(moved.ok());
    char c;
    EXPECT_EQ(ReadRetry(r.get(), &c, 1), 1);
    EXPECT_EQ(ReadRetry(r.get(), &c, 1), 0);  // the writer is closed
    // release hands the descriptor out, so the destructor will not close it; it is closed by hand
    // instead.
    int raw = r.release();
    EXPECT_EQ(raw, pipe_fds[0]);
    ::close(raw);
  }
  // F_GETFD returning -1 shows both ends closed: one by release and close, the other by reset.
  EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD), -1);
  EXPECT_EQ(::fcntl(pipe_fds[1], F_GETFD), -1);
}

TEST_F(FileTest, WriteAllWaitsForANonBlockingPipe) {
  UniqueFd ends[2];
  // Both ends come back close-on-exec and non-blocking, as the loop below checks.
  ASSERT_EQ(MakePipe(ends, O_NONBLOCK), 0);
  for (const UniqueFd& end : ends) {
    EXPECT_NE(::fcntl(end.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(end.get(), F_GETFL) & O_NONBLOCK, 0);
  }
  UniqueFd& r = ends[0];
  UniqueFd& w = ends[1];
  const std::string data(1 << 20, 'q');  // far more than a pipe holds
  std::string got;
  std::thread reader([&] {
    ::fcntl(r.get(), F_SETFL, 0);
    char buf[65536];
    while (got.size() < data.size()) {
      ssize_t n = ReadRetry(r.get(), buf, sizeof buf);
      // Stops on end of file or on an error, so a short transfer shows in the comparison rather
      // than as a hang.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(WriteAll(w.get(), data), 0);
  reader.join();
  EXPECT_EQ(got, data);
}

TEST_F(FileTest, ReadDirListsSortedWithTypesAndGoErrors) {
  Write(P("b.txt"), "");
  std::filesystem::create_directory(P("a-dir"));
  std::filesystem::create_symlink("b.txt", P("c-link"));
  ASSERT_EQ(mkfifo(P("d-fifo").c_str(), 0600), 0);
  auto entries = ReadDir(dir_);
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  std::vector<std::pair<std::string, FileType>> got;
  // ReadDir returns the entries sorted by name. It does not follow the link, and it files the FIFO
  // under kOther.
  for (const DirEntry& e : *entries) got.emplace_back(e.name, e.type);
  const std::vector<std::pair<std::string, FileType>> want = {{"a-dir", FileType::kDirectory},
                                                              {"b.txt", FileType::kRegular},
                                                              {"c-link", FileType::kSymlink},
                                                              {"d-fifo", FileType::kOther}};
  EXPECT_EQ(got, want);

  auto missing = ReadDir(P("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().text(), "open " + P("none") + ": no such file or directory");
  auto file = ReadDir(P("b.txt"));
  ASSERT_FALSE(file.ok());
  // A regular file given to ReadDir fails at the open with ENOTDIR text.
  EXPECT_EQ(file.error().text(), "open " + P("b.txt") + ": not a directory");

  auto st = Stat(P("c-link"));
  ASSERT_TRUE(st.ok());
  // Stat follows the link to the regular file b.txt, while Lstat reports the link itself.
  EXPECT_EQ(TypeOfMode(st->st_mode), FileType::kRegular);
  auto lst = Lstat(P("c-link"));
  ASSERT_TRUE(lst.ok());
  EXPECT_EQ(TypeOfMode(lst->st_mode), FileType::kSymlink);
  EXPECT_EQ(Stat(P("none")).error().text(), "stat " + P("none") + ": no such file or directory");
  EXPECT_EQ(Lstat(P("none")).error().text(), "lstat " + P("none") + ": no such file or directory");
}

using testutil::FaultyFs;

TEST_F(FileTest, AtomicWriteFailuresLeaveTheTargetAndNoTemporaryFile) {
  struct Case {
    FaultyFs::Step step;
    int err;
    std::string plain, named;  // how the error begins, without and with step names
  };
  // Each case fails one step with its errno and is run twice: once with bare messages, once with
  // step names as prefixes.
  const std::vector<Case> cases = {
      {FaultyFs::kCreate, EACCES, "open ", "create atomic temp file: open "},
      {FaultyFs::kWrite, ENOSPC, "write ", "write atomic temp file: write "},
      {FaultyFs::kSync, EIO, "sync ", "fsync atomic temp file: sync "},
      {FaultyFs::kClose, EIO, "close ", "close atomic temp file: close "},
      {FaultyFs::kRename, EXDEV, "rename ", "atomic rename: rename "},
  };
  const std::string target = P("state.json");
  for (const auto& c : cases) {
    for (bool named : {false, true}) {
      Write(target, "original");
      FaultyFs faulty(c.step, c.err);
      AtomicWriteOptions opts;
      opts.fs = &faulty;
      opts.name_steps = named;
      Error err = WriteFileAtomic(target, std::string(10000, 'n'), opts);
      // 10000 bytes of content reach the write and sync steps with real data behind them.
      ASSERT_FALSE(err.ok()) << "step " << c.step;
      EXPECT_EQ(err.text().rfind(named ? c.named : c.plain, 0), 0u) << err.text();
      // The errno of the failed step survives the step-name wrapping.
      EXPECT_EQ(err.errnum(), c.err) << err.text();
      EXPECT_EQ(Read(target), "original") << "step " << c.step;
      // Whatever step fails, the temporary file is removed and the target keeps its old content.
      EXPECT_EQ(Names(dir_), std::vector<std::string>{"state.json"}) << "step " << c.step;
    }
  }
}

TEST_F(FileTest, AtomicWriteRefusedJustBeforeTheRenameLeavesTheTargetAndNoTemporaryFile) {
  const std::string target = P("state.json");
  Write(target, "original");
  // A FaultyFs with kNone and 0 fails nothing. It only records the temporary name and mode.
  FaultyFs watching(FaultyFs::kNone, 0);
  AtomicWriteOptions opts;
  opts.fs = &watching;
  opts.name_steps = true;
  bool complete = false;
  // A hook that returns an error stops the write before the rename, and that error is returned as
  // it stands.
  opts.before_rename = [&](int, const std::string&) {
    complete = Read(watching.temp_name) == "new content";
    return Error::New("target changed");
  };
  Error err = WriteFileAtomic(target, "new content", opts);
  EXPECT_EQ(err.text(), "target changed") << "the hook's error, not wrapped";
  EXPECT_TRUE(complete) << "the hook runs once the temporary file holds the whole content";
  EXPECT_EQ(Read(target), "original");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"state.json"});

  // A default Error is no error, so the rename goes ahead.
  opts.before_rename = [](int, const std::string&) { return Error(); };
  ASSERT_TRUE(WriteFileAtomic(target, "new content", opts).ok());
  EXPECT_EQ(Read(target), "new content");
}

TEST_F(FileTest, AtomicWriteGivesTheModeBeforeTheRenameWhateverTheUmask) {
  for (unsigned mode : {0600u, 0644u, 0640u, 0400u}) {
    FaultyFs watching(FaultyFs::kNone, 0);
    AtomicWriteOptions opts;
    opts.mode = mode;
    opts.fs = &watching;
    // Under umask 077 a create with 0644 would give 0600. The test requires the exact mode anyway,
    // before and after the rename.
    mode_t old = ::umask(077);
    Error err = WriteFileAtomic(P("m.txt"), "content", opts);
    ::umask(old);
    ASSERT_TRUE(err.ok()) << err.text();
    // This is the mode FaultyFs saw on the temporary file just before the rename.
    EXPECT_EQ(watching.mode_before_rename, mode) << std::oct << mode;
    EXPECT_EQ(Mode(P("m.txt")), mode) << std::oct << mode;
    EXPECT_EQ(Read(P("m.txt")), "content");
    // The default temporary name is the target's name with ".tmp-" and a number.
    EXPECT_EQ(paths::Dir(watching.temp_name), dir_);
    EXPECT_EQ(paths::Base(watching.temp_name).rfind("m.txt.tmp-", 0), 0u) << watching.temp_name;
    ::chmod(P("m.txt").c_str(), 0600);
  }
}

TEST_F(FileTest, AtomicWriteMakesParentsWithTheirModeAndSkipsTakenNames) {
  FaultyFs busy(FaultyFs::kNone, 0);
  // The first three names drawn are reported as taken. taken reaching 0 shows each was skipped and
  // a new name drawn.
  busy.taken = 3;
  AtomicWriteOptions opts;
  opts.parent_mode = 0700;
  opts.temp_prefix = ".kelvor-tmp-";
  opts.fs = &busy;
  mode_t old = ::umask(022);
  Error err = WriteFileAtomic(P("dev/sub/device.json"), "{}", opts);
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(busy.taken, 0);
  EXPECT_EQ(Read(P("dev/sub/device.json")), "{}");
  EXPECT_EQ(Mode(P("dev")), 0700u);
  EXPECT_EQ(Mode(P("dev/sub")), 0700u);
  // With no mode set, the file gets 0600, while both new parents get parent_mode.
  EXPECT_EQ(Mode(P("dev/sub/device.json")), 0600u);
  EXPECT_EQ(paths::Base(busy.temp_name).rfind(".kelvor-tmp-", 0), 0u) << busy.temp_name;
  EXPECT_EQ(Names(P("dev/sub")), std::vector<std::string>{"device.json"});

  // Without parent_mode a missing directory is the creation's failure.
  Error missing = WriteFileAtomic(P("none/x"), "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.IsNotExist()) << missing.text();
  EXPECT_EQ(missing.text().rfind("open " + P("none/x.tmp-"), 0), 0u) << missing.text();

  // A file in the way of the parents fails their creation.
  Write(P("file"), "x");
  // Without fs the real file operations run, and name_steps adds the prefix for the parent step.
  opts.fs = nullptr;
  opts.name_steps = true;
  Error blocked = WriteFileAtomic(P("file/below/x"), "x", opts);
  EXPECT_EQ(blocked.text(), "create parent directories: mkdir " + P("file") + ": not a directory");
}

// A temporary file for a caller that streams its content: exclusive, 0600,
// named by its prefix, another name drawn while one is taken.
TEST_F(FileTest, CreateTempFileDrawsAFreshNameBesideItsPrefix) {
  FaultyFs busy(FaultyFs::kNone, 0);
  busy.taken = 2;
  // With umask 0 nothing narrows the mode, so 0600 is the function's own choice.
  mode_t old = ::umask(0);
  auto made = CreateTempFile(dir_, ".kelvor-update-", busy);
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(busy.taken, 0);
  EXPECT_EQ(paths::Dir(made->path), dir_);
  EXPECT_EQ(paths::Base(made->path).rfind(".kelvor-update-", 0), 0u) << made->path;
  EXPECT_EQ(Mode(made->path), 0600u);
  ASSERT_EQ(WriteAll(made->fd.get(), "streamed"), 0);
  // The returned descriptor and path name the same file, so bytes written through one are read
  // back through the other.
  EXPECT_EQ(Read(made->path), "streamed");

  auto missing = CreateTempFile(P("none"), ".x-");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().text().rfind("open " + P("none/.x-"), 0), 0u) << missing.error().text();
}

TEST_F(FileTest, AtomicWriteNeverPutsAFileInPlaceOfAFifoOrSocket) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  Error err = WriteFileAtomic(P("fifo"), "x");
  ASSERT_FALSE(err.ok());
  // The target is checked with the replace operation before anything is written. The FIFO stays in
  // place and no temporary file is left.
  EXPECT_EQ(err.text(), "replace " + P("fifo") + ": not a regular file");
  struct stat st {};
  ASSERT_EQ(::lstat(P("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"fifo"});
}

TEST_F(FileTest, AtomicWriteReplacesAnExistingFileAndKeepsNothingElse) {
  Write(P("x"), "old and longer");
  // Empty content replaces the longer file whole, with no old bytes left over, and only the target
  // remains in the directory.
  ASSERT_TRUE(WriteFileAtomic(P("x"), "").ok());
  EXPECT_EQ(Read(P("x")), "");
  ASSERT_TRUE(WriteFileAtomic(P("x"), "new").ok());
  EXPECT_EQ(Read(P("x")), "new");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace kelvor::base
