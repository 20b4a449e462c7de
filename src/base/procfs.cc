/*
 * Reads Linux /proc to describe processes: a stat file is parsed into state, parent, process
 * group, session and start ticks, and that parser serves both the whole-process table and
 * per-thread states. The process table is built from the numeric entries of /proc, skipping
 * processes that vanish or fail to parse, while single-process reads return the error. Child lists
 * come from the kernel's per-thread children files, else from a table scan by parent. Start ticks
 * can be turned into wall-clock time through the boot time in /proc/stat, or compared with the
 * current ticks since boot.
 */
#include "base/procfs.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/text.h"

namespace kelvor::base {

namespace {

// Read cap for most /proc files, 65536 bytes.
constexpr int64_t kProcFileLimit = 1 << 16;

std::string ProcPath(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

template <class I>
bool ParseDecimal(std::string_view s, I* out) {
  // Only a string that is wholly a number in range succeeds: "12a", "" or an overflowing value all
  // fail.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

namespace {

// A stat file of /proc: a process's or one of its threads'.
Result<ProcStat> ReadStatFile(const std::string& path) {
  auto text = ReadRegularFile(path, kProcFileLimit);
  if (!text.ok()) return text.error();
  // The command name sits in parentheses and may itself hold blanks and ')'.
  const size_t close = text->rfind(')');
  const Error malformed = Error::New("parse " + path + ": malformed");
  if (close == std::string::npos) return malformed;
  const std::vector<std::string_view> f = Fields(std::string_view(*text).substr(close + 1));
  // f[0] is field 3 (the state); the start time is field 22.
  if (f.size() < 20 || f[0].size() != 1) return malformed;
  ProcStat st;
  st.state = f[0][0];
  // After the last ')', f[1], f[2] and f[3] are fields 4 to 6 (parent, process group, session),
  // and f[19] is field 22, hence the size check of 20.
  if (!ParseDecimal(f[1], &st.ppid) || !ParseDecimal(f[2], &st.pgrp) || !ParseDecimal(f[3], &st.session) ||
      !ParseDecimal(f[19], &st.start_ticks)) {
    return malformed;
  }
  return st;
}

}  // namespace

Result<ProcStat> ReadProcStat(pid_t pid) { return ReadStatFile(ProcPath(pid, "stat")); }

namespace {

// A directory entry's name as a pid; 0 when it is not one.
pid_t PidName(const std::string& name) {
  pid_t pid = 0;
  // Names such as "self" or "0" give 0.
  return ParseDecimal(name, &pid) && pid > 0 ? pid : 0;
}

}  // namespace

std::vector<ProcEntry> ReadProcTable() {
  std::vector<ProcEntry> table;
  Result<std::vector<DirEntry>> entries = ReadDir("/proc");
  // An unreadable /proc gives an empty table, not an error.
  if (!entries.ok()) return table;
  for (const DirEntry& e : *entries) {
    const pid_t pid = PidName(e.name);
    if (pid == 0) continue;
    // A process that exited between the listing and this read is left out.
    if (Result<ProcStat> st = ReadProcStat(pid); st.ok()) table.push_back({pid, *st});
  }
  return table;
}

Result<std::string> ReadProcThreadStates(pid_t pid) {
  const std::string task_dir = ProcPath(pid, "task");
  Result<std::vector<DirEntry>> tasks = ReadDir(task_dir);
  if (!tasks.ok()) return tasks.error();
  std::string states;
  for (const DirEntry& t : *tasks) {
    if (PidName(t.name) == 0) continue;
    // One state character per thread; threads that end meanwhile are left out, so the string may
    // be shorter than the thread count, or empty.
    if (Result<ProcStat> st = ReadStatFile(task_dir + "/" + t.name + "/stat"); st.ok()) states += st->state;
  }
  return states;
}

std::vector<pid_t> ReadOwnChildren() {
  // Without the list for the main thread, the kernel keeps none.
  const std::string task_dir = "/proc/self/task/";
  // Each thread keeps its own children list, so the lists of all threads are merged below; the
  // table scan by parent is used only when the main thread's list cannot be read.
  if (ReadRegularFile(task_dir + std::to_string(::getpid()) + "/children", kProcFileLimit).ok()) {
    std::vector<pid_t> children;
    Result<std::vector<DirEntry>> tasks = ReadDir(task_dir);
    if (!tasks.ok()) return children;
    for (const DirEntry& t : *tasks) {
      // A thread that ended meanwhile has no list any more.
      auto text = ReadRegularFile(task_dir + t.name + "/children", kProcFileLimit);
      if (!text.ok()) continue;
      for (std::string_view f : Fields(*text)) {
        pid_t pid = 0;
        // Tokens that are not numbers are dropped.
        if (ParseDecimal(f, &pid)) children.push_back(pid);
      }
    }
    return children;
  }
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  for (const ProcEntry& p : ReadProcTable()) {
    if (p.stat.ppid == self) children.push_back(p.pid);
  }
  return children;
}

Result<std::string> ReadProcComm(pid_t pid) {
  auto text = ReadRegularFile(ProcPath(pid, "comm"), kProcFileLimit);
  if (!text.ok()) return text.error();
  // Drops the newline the kernel appends.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return *text;
}

Result<std::optional<std::string>> ReadProcEnvVar(pid_t pid, std::string_view name) {
  // An environment can take a quarter of the stack limit; 8 MiB covers the
  // usual limits, and a larger one fails as unreadable.
  auto text = ReadRegularFile(ProcPath(pid, "environ"), 8 << 20);
  if (!text.ok()) return text.error();
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The name must be followed by '=': with name "RUN", "RUNX=1" is skipped, while "RUN=" gives
    // an empty value. The first match wins; no match gives an empty optional rather than an error.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::optional<std::string>(std::string(entry.substr(name.size() + 1)));
    }
  }
  return std::optional<std::string>();
}

Result<SysTime> ProcStartTime(uint64_t start_ticks) {
  auto text = ReadRegularFile("/proc/stat", 1 << 22);
  if (!text.ok()) return text.error();
  std::string_view rest(*text);
  int64_t btime = -1;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // btime is the boot time in seconds since the epoch.
    if (line.starts_with("btime ") && ParseDecimal(TrimASCIISpace(line.substr(6)), &btime)) break;
  }
  if (btime < 0) return Error::New("parse /proc/stat: no btime");
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return Error::New("sysconf(_SC_CLK_TCK) failed");
  // Seconds and leftover ticks are converted apart so that ticks are never multiplied by 1e9
  // whole: at hz 100, 12345 ticks give 123 s plus 45 × 1e9 / 100 = 450 ms.
  const auto since_boot =
      std::chrono::nanoseconds(static_cast<int64_t>(start_ticks % static_cast<uint64_t>(hz)) * 1000000000 / hz) +
      std::chrono::seconds(static_cast<int64_t>(start_ticks / static_cast<uint64_t>(hz)));
  return SysTime(std::chrono::seconds(btime)) + since_boot;
}

uint64_t BootTicksNow() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Ticks since boot, the unit of start_ticks; with hz 100, 10.5 s of boot time gives 1000 + 50 =
  // 1050.
  const uint64_t per_second = hz > 0 ? static_cast<uint64_t>(hz) : 100;
  return static_cast<uint64_t>(ts.tv_sec) * per_second +
         static_cast<uint64_t>(ts.tv_nsec) * per_second / 1000000000u;
}

}  // namespace kelvor::base
