/*
 * Lexical path handling on slash-separated paths following Go's rules. Clean normalises, and Join,
 * Abs, Rel and Dir all finish through it. Getwd, HomeDir and Executable ask the system with
 * buffers that grow until the answer fits, and report failure as an Error inside Result.
 */
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kelvor::base::paths {

namespace {

// Leading empty parts are skipped. From the first non-empty part on, every part, empty or not, is
// joined with '/' and cleaned: {"", "a", "", "b/"} gives "a//b/", which becomes "a/b". All-empty
// input gives "".
std::string JoinFrom(const std::string_view* begin, const std::string_view* end) {
  for (const std::string_view* it = begin; it != end; ++it) {
    if (it->empty()) continue;
    std::string joined;
    for (const std::string_view* p = it; p != end; ++p) {
      if (p != it) joined.push_back('/');
      joined.append(*p);
    }
    return Clean(joined);
  }
  return "";
}

}  // namespace

// Processes the path element by element, as Go does: "." is dropped, ".."
// removes the previous element unless there is none to remove (then a
// relative path keeps it and a rooted one drops it), repeated slashes fold.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot is the prefix of out that ".." may not remove: the root slash, or the leading ".."
  // elements of a relative path.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // No separator right after the root or at the start of a relative path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  // For example, "a/.." leaves out empty.
  if (out.empty()) return ".";
  return out;
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Getwd() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Error::Errno("getwd", errno);
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  Result<std::string> wd = Getwd();
  if (!wd.ok()) return wd.error();
  return Join({*wd, p});
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // Treated as empty, a base of "." matches no element, so the cleaned target is returned as it
  // is.
  if (base == ".") base.clear();
  auto cannot = [&] {
    return Error::New("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return cannot();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    // Rel("a/b", "a/c/d") matches "a" and stops at "b" versus "c", with b0 = t0 = 2.
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  // A '..' left in base cannot be undone lexically, since the directory to go back into is
  // unknown.
  if (base.compare(b0, bi - b0, "..") == 0) return cannot();
  if (b0 != bl) {
    // Base elements left: go up before going down.
    std::string out = "..";
    for (size_t i = b0; i < bl; i++) {
      // One ".." per remaining base element, so the example gives "../c/d".
      if (base[i] == '/') out.append("/..");
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string Join(std::initializer_list<std::string_view> parts) { return JoinFrom(parts.begin(), parts.end()); }

std::string Join(const std::vector<std::string>& parts) {
  std::vector<std::string_view> views(parts.begin(), parts.end());
  return JoinFrom(views.data(), views.data() + views.size());
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  // With no slash, Clean("") gives "."; "a/b/" gives "a/b".
  return Clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string Ext(std::string_view p) {
  // Looks only within the last element, so "a.b/c" has no extension.
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; i--) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

std::pair<std::string, std::string> Split(std::string_view p) {
  size_t slash = p.rfind('/');
  // The directory keeps its trailing slash, so the two parts concatenate back to p.
  size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(p.substr(0, cut)), std::string(p.substr(cut))};
}

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  // On ERANGE the buffer doubles, up to 1 MiB.
  while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return Error::New("$HOME is not defined");
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

Result<std::string> Executable() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::FromErrno("readlink", "/proc/self/exe", errno);
    // readlink truncates silently, so a full buffer may hold a cut path; grow it and read again.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // A replaced or removed executable reads back with this suffix.
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.size() > kDeleted.size() &&
          path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
      }
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kelvor::base::paths
