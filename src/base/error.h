// Error values with a wrap chain, and Result<T>, the return type of every
// fallible operation. An Error is cheap to copy (shared, immutable). A default
// constructed Error means "no error". Both are read one way only, with ok(),
// and both are [[nodiscard]]: a result that is dropped is a warning, so a
// caller handles it or discards it with a (void) that says why. Safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelvor::base {

// What kind of failure an error chain carries, so callers can branch without
// matching texts (Go's errors.Is against the well-known sentinels).
enum class ErrKind {
  kOther,
  kNotExist,          // ENOENT
  kExist,             // EEXIST
  kPermission,        // EACCES, EPERM
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kEOF,               // end of input
  kNotRegular,        // a FIFO, device or socket where a regular file was wanted
  kUnreachable,       // a peer or tunnel could not be reached for now; a later attempt may reach it
  kTransient,         // a failure that a later attempt may not meet (no answer, or a bad one)
  kSessionLost,       // a session that can no longer be renewed (its refresh token refused or gone)
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with this text and kind.
  static Error New(std::string text, ErrKind kind = ErrKind::kOther);
  // A new error about an input text that went wrong at byte `offset` (the
  // number of bytes before the offending one), as a JSON reader reports it.
  static Error NewAt(std::string text, size_t offset);
  // "prefix: cause" with the cause kept (Go's fmt.Errorf("prefix: %w", cause)).
  // Wrapping no error gives no error.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An errno failure in Go's *PathError text: "open /p: no such file or
  // directory". An empty path gives "op: text".
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);
  // A plain errno failure: "op: text".
  static Error Errno(std::string_view op, int errnum) { return FromErrno(op, {}, errnum); }

  // True when this is no error. There is no bool conversion: it would read
  // the opposite way round from a Result's.
  bool ok() const { return impl_ == nullptr; }

  // The full text ("" for no error).
  const std::string& text() const;
  // The wrapped cause, or no error.
  Error cause() const;
  // The kind of the innermost error that has one other than kOther.
  ErrKind kind() const;
  bool Is(ErrKind k) const { return kind() == k; }
  bool IsNotExist() const { return Is(ErrKind::kNotExist); }
  // errno of the innermost errno-based error in the chain, 0 when none.
  int errnum() const;
  // The input offset of the first error in the chain made by NewAt, or -1.
  int64_t offset() const;

 private:
  struct Impl {
    std::string text;
    ErrKind kind = ErrKind::kOther;
    int errnum = 0;
    int64_t offset = -1;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Go's lower-case errno text ("no such file or directory").
std::string ErrnoText(int errnum);

// A value or an error. Implicitly built from either, so `return value;` and
// `return err;` both work.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(T(std::forward<U>(v))) {}  // NOLINT

  // True when a value is held.
  bool ok() const { return v_.index() == 0; }
  // The error, or no error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kelvor::base
