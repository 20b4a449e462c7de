/*
 * Builds Error values as shared, immutable Impl records; Wrap links a new record to its cause's
 * record, so a chain is a singly linked list from outermost to innermost. kind(), errnum() and
 * offset() walk that list outward-in and return the first record with its field set, so an outer
 * wrap without one never hides an inner errno or kind. ErrnoText supplies the lower-case errno
 * text that FromErrno embeds.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kelvor::base {

namespace {
// text() returns a reference, so no error needs a string that outlives the call.
const std::string kEmpty;

// Errnos not listed give kOther, which kind() skips when it looks further in.
ErrKind KindOfErrno(int e) {
  switch (e) {
    case ENOENT:
      return ErrKind::kNotExist;
    case EEXIST:
      return ErrKind::kExist;
    case EACCES:
    case EPERM:
      return ErrKind::kPermission;
    default:
      return ErrKind::kOther;
  }
}
}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string text = s ? s : "";
  // An errno without a text of its own reads as Go prints it.
  if (text.empty() || text.rfind("Unknown error", 0) == 0) return "errno " + std::to_string(errnum);
  // Go's table is lower-case except for proper names ("RFS specific
  // error"); glibc capitalises the first word.
  auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  // Only a capital followed by a non-capital is lowered: "Permission denied" becomes "permission
  // denied", while "RFS specific error" keeps its proper name.
  if (upper(text[0]) && !(text.size() > 1 && upper(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error Error::New(std::string text, ErrKind kind) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->kind = kind;
  return Error(std::move(impl));
}

Error Error::NewAt(std::string text, size_t offset) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->offset = static_cast<int64_t>(offset);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  // An ok cause has no impl_ to keep, so the wrap itself is dropped.
  if (cause.ok()) return Error();
  auto impl = std::make_shared<Impl>();
  impl->text.reserve(prefix.size() + 2 + cause.text().size());
  impl->text.append(prefix).append(": ").append(cause.text());
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  auto impl = std::make_shared<Impl>();
  impl->text.append(op);
  if (!path.empty()) impl->text.append(" ").append(path);
  impl->text.append(": ").append(ErrnoText(errnum));
  impl->kind = KindOfErrno(errnum);
  impl->errnum = errnum;
  return Error(std::move(impl));
}

const std::string& Error::text() const { return impl_ ? impl_->text : kEmpty; }

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

// Wrap("load", FromErrno("open", "/p", ENOENT)): the outer record is kOther, so the walk reaches
// the inner one and returns kNotExist.
ErrKind Error::kind() const {
  for (const Impl* p = impl_.get(); p; p = p->cause.get()) {
    if (p->kind != ErrKind::kOther) return p->kind;
  }
  return ErrKind::kOther;
}

int Error::errnum() const {
  for (const Impl* p = impl_.get(); p; p = p->cause.get()) {
    if (p->errnum != 0) return p->errnum;
  }
  return 0;
}

int64_t Error::offset() const {
  for (const Impl* p = impl_.get(); p; p = p->cause.get()) {
    if (p->offset >= 0) return p->offset;
  }
  return -1;
}

}  // namespace kelvor::base
