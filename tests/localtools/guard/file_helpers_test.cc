// Digests and the not-found messages with similar names.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "localtools/guard/file_errors.h"
#include "localtools/guard/filehash.h"
#include "testutil/temp_dir.h"

namespace kelvor::localtools::guard {
namespace {

using base::ErrKind;
using base::Error;
using testutil::TempDir;

TEST(Sha256Test, KnownDigests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(sha256FullHex(input), want) << "input of " << input.size() << " bytes";
    EXPECT_EQ(sha256ShortHex(input), want.substr(0, 16)) << "input of " << input.size() << " bytes";
  }
}

Error NotExist(const std::string& path) { return Error::FromErrno("open", path, ENOENT); }

TEST(WrapFileAccessErrorTest, NoErrorAndOtherErrors) {
  EXPECT_TRUE(wrapFileAccessError("read file", "/x", Error()).ok());
  Error perm = Error::FromErrno("open", "/x", EACCES);
  Error got = wrapFileAccessError("read file", "/x", perm);
  EXPECT_EQ(got.text(), "read file: open /x: permission denied");
  EXPECT_TRUE(got.Is(ErrKind::kPermission));
}

TEST(WrapFileAccessErrorTest, SimilarNamesComeFirst) {
  TempDir tmp;
  tmp.WriteFile("config.json", "");
  tmp.WriteFile("zzz.txt", "");
  tmp.MakeDir("configs");
  tmp.MakeDir(".git");
  tmp.MakeDir("node_modules");
  tmp.WriteFile(".kelvor-tmp-123", "");
  std::string path = tmp.Sub("confg.json");
  Error got = wrapFileAccessError("read file", path, NotExist(path));
  // config.json: 10 of 11 bytes overlap, 45; configs/: no containment, stem
  // "confg" not in it, 6 bytes overlap of 10, 30; zzz.txt: only ".", 5.
  EXPECT_EQ(got.text(), "[ERR_FILE_NOT_FOUND] read file: " + path + " does not exist.\nEntries in " + tmp.path() +
                            ": config.json, configs/, zzz.txt");
  EXPECT_FALSE(got.IsNotExist());
}

TEST(WrapFileAccessErrorTest, ScoresContainmentAndStem) {
  TempDir tmp;
  tmp.WriteFile("main_test.go", "");  // contains "main.go"? no; stem "main" -> 65
  tmp.WriteFile("main.go.bak", "");   // contains "main.go" -> 80
  tmp.WriteFile("MAIN.GO", "");       // equal without case -> 100
  tmp.WriteFile("abc", "");           // overlap "a" -> 1*50/7 = 7
  std::string path = tmp.Sub("main.go");
  Error got = wrapFileAccessError("stat", path, NotExist(path));
  EXPECT_EQ(got.text(), "[ERR_FILE_NOT_FOUND] stat: " + path + " does not exist.\nEntries in " + tmp.path() +
                            ": MAIN.GO, main.go.bak, main_test.go, abc");
}

TEST(WrapFileAccessErrorTest, ListsTwelveAndCountsTheRest) {
  TempDir tmp;
  for (int i = 0; i < 15; ++i) tmp.WriteFile("f" + std::to_string(100 + i), "");
  std::string path = tmp.Sub("f1");
  Error got = wrapFileAccessError("read file", path, NotExist(path));
  // Every entry contains "f1": equal scores, so byte order decides.
  std::string want = "[ERR_FILE_NOT_FOUND] read file: " + path + " does not exist.\nEntries in " + tmp.path() + ": ";
  for (int i = 0; i < 12; ++i) want += (i ? ", f" : "f") + std::to_string(100 + i);
  want += " (+3 more)";
  EXPECT_EQ(got.text(), want);
}

TEST(WrapFileAccessErrorTest, OnlyTheFirst200EntriesAreScored) {
  TempDir tmp;
  for (int i = 0; i < 210; ++i) tmp.WriteFile("a" + std::to_string(1000 + i), "");
  tmp.WriteFile("target.txt", "");  // sorts after every "a" entry
  std::string path = tmp.Sub("target.txt.missing");
  Error got = wrapFileAccessError("read file", path, NotExist(path));
  EXPECT_EQ(got.text().find("target.txt,"), std::string::npos) << got.text();
  EXPECT_NE(got.text().find(" (+188 more)"), std::string::npos) << got.text();
}

TEST(WrapFileAccessErrorTest, EmptyAndMissingParents) {
  TempDir tmp;
  tmp.MakeDir("empty");
  tmp.MakeDir("skipped/.git");
  tmp.MakeDir("skipped/node_modules");
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {tmp.Sub("empty/x"), "[ERR_FILE_NOT_FOUND] open: " + tmp.Sub("empty/x") + " does not exist (directory " +
                               tmp.Sub("empty") + " is empty)"},
      {tmp.Sub("skipped/x"), "[ERR_FILE_NOT_FOUND] open: " + tmp.Sub("skipped/x") + " does not exist (directory " +
                                 tmp.Sub("skipped") + " is empty)"},
      {tmp.Sub("gone/x"), "[ERR_FILE_NOT_FOUND] open: " + tmp.Sub("gone/x") + " does not exist (parent directory " +
                              tmp.Sub("gone") + " also missing or unreadable)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrapFileAccessError("open", c.path, NotExist(c.path)).text(), c.want);
  }
}

}  // namespace
}  // namespace kelvor::localtools::guard
