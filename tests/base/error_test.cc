/*
 * Checks the error type and its Result wrapper. An error is built from an errno with an operation
 * and a path, then wrapped under prefixes into a chain that cause() walks inward, and each wrap
 * carries the kind and errno outward. Result<T> holds either a value or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <type_traits>

#include "base/context.h"

namespace kelvor::base {
namespace {

// Error reads true on failure and Result true on success: neither converts to
// bool, so the two senses cannot be mixed up; both are read with ok().
static_assert(!std::is_constructible_v<bool, Error>);
static_assert(!std::is_constructible_v<bool, Result<int>>);

TEST(ErrorTest, DefaultIsNoError) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(none.kind(), ErrKind::kOther);
  EXPECT_EQ(none.errnum(), 0);
  EXPECT_TRUE(none.cause().ok());
  EXPECT_TRUE(Error::Wrap("prefix", none).ok()) << "wrapping no error must stay no error";
}

TEST(ErrorTest, WrapChainKeepsTextCauseKindAndErrno) {
  // FromErrno writes the operation, a space, the path, a colon and the lowercase errno text.
  Error open = Error::FromErrno("open", "/p", ENOENT);
  EXPECT_EQ(open.text(), "open /p: no such file or directory");
  // Each Wrap puts its prefix and a colon before the inner text. Each cause() strips one layer,
  // and past the innermost error it gives no error.
  Error outer = Error::Wrap("load config", Error::Wrap("read file for outline", open));
  EXPECT_EQ(outer.text(), "load config: read file for outline: open /p: no such file or directory");
  EXPECT_EQ(outer.cause().text(), "read file for outline: open /p: no such file or directory");
  EXPECT_EQ(outer.cause().cause().text(), "open /p: no such file or directory");
  EXPECT_TRUE(outer.cause().cause().cause().ok());
  // The kind and the errno are read through both wraps from the innermost error.
  EXPECT_TRUE(outer.IsNotExist());
  EXPECT_EQ(outer.errnum(), ENOENT);
}

TEST(ErrorTest, ErrnoKindsFollowGo) {
  struct Case {
    int errnum;
    const char* text;
    ErrKind kind;
  };
  // Of these errnos, only ENOENT, EEXIST, EACCES and EPERM get a kind of their own, and the last
  // two share kPermission. An errno the table has no text for is written as its number.
  const Case cases[] = {
      {ENOENT, "no such file or directory", ErrKind::kNotExist},
      {EEXIST, "file exists", ErrKind::kExist},
      {EACCES, "permission denied", ErrKind::kPermission},
      {EPERM, "operation not permitted", ErrKind::kPermission},
      {ENOTDIR, "not a directory", ErrKind::kOther},
      {EISDIR, "is a directory", ErrKind::kOther},
      {ENOEXEC, "exec format error", ErrKind::kOther},
      {E2BIG, "argument list too long", ErrKind::kOther},
      {ENOTEMPTY, "directory not empty", ErrKind::kOther},
      {EDOTDOT, "RFS specific error", ErrKind::kOther},  // a proper name keeps its capitals
      {9999, "errno 9999", ErrKind::kOther},
  };
  for (const Case& c : cases) {
    Error e = Error::FromErrno("stat", "/x", c.errnum);
    EXPECT_EQ(e.text(), std::string("stat /x: ") + c.text) << "errno " << c.errnum;
    EXPECT_EQ(e.kind(), c.kind) << "errno " << c.errnum;
    EXPECT_EQ(Error::Wrap("outer", e).kind(), c.kind) << "errno " << c.errnum;
    EXPECT_EQ(ErrnoText(c.errnum), c.text);
  }
  // Errno takes no path, so the colon follows the operation directly.
  EXPECT_EQ(Error::Errno("getwd", ENOENT).text(), "getwd: no such file or directory");
}

TEST(ErrorTest, KindSurvivesWrapping) {
  EXPECT_TRUE(Error::Wrap("call tool", CanceledError()).Is(ErrKind::kCanceled));
  EXPECT_EQ(Error::Wrap("call tool", CanceledError()).text(), "call tool: context canceled");
  EXPECT_TRUE(Error::Wrap("a", Error::Wrap("b", DeadlineExceededError())).Is(ErrKind::kDeadlineExceeded));
  EXPECT_TRUE(Error::Wrap("read", Error::New("EOF", ErrKind::kEOF)).Is(ErrKind::kEOF));
  EXPECT_EQ(Error::Wrap("x", Error::New("plain")).kind(), ErrKind::kOther);
}

// An odd input returns an Error, which Result takes in by conversion. So Half(8) gives 4 and
// Half(3) gives the error.
Result<int> Half(int v) {
  if (v % 2 != 0) return Error::New("odd value");
  return v / 2;
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = Half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  // A Result that holds a value reports an ok error.
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "odd value");
  // The fallback comes back here only because the Result failed.
  EXPECT_EQ(bad.value_or(-1), -1);
  Result<std::string> text = "converted";
  EXPECT_EQ(*text, "converted");
}

}  // namespace
}  // namespace kelvor::base
