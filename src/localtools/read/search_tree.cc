#include "localtools/read/search_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"
#include "localtools/read/search_walk.h"

namespace kelvor::localtools::read {

namespace {

// Files one task scans at most: enough to outweigh taking the task, few
// enough that a directory of many files is shared out.
constexpr size_t kFilesPerTask = 16;
// A scanner's read buffer is given back at the end of each slice: the
// scanners of many searches then hold no file's bytes between slices.

struct Node;

// One entry of a directory that can contribute results: a file to scan, or a
// subdirectory, whose node holds its own entries.
struct Item {
  std::unique_ptr<Node> child;  // the subdirectory's; null for a file
  std::string name;             // a file's name in its directory, and its path
  std::string path;
  ResultLines lines;                   // a file's result lines once scanned
  ScanRoom room;                       // the room it was scanned with
  ScanEnd end = ScanEnd::kDone;        // how that scan ended
  std::shared_ptr<const WalkDir> dir;  // kept while a scan cut short may be done again
  std::atomic<bool> done{false};       // the file was scanned, or passed over
};

// A directory's entries that can contribute results, in name order. Nothing
// of it is read by the committing thread before `listed`.
struct Node {
  std::unique_ptr<Item[]> items;
  size_t count = 0;
  std::atomic<bool> listed{false};
};

// A directory to list (the root, by path, or `name` in the directory
// `dir`), or the files [first, last) of a listed directory `dir` to scan.
struct Task {
  Node* node = nullptr;
  bool list = false;
  std::shared_ptr<const WalkDir> dir;
  std::string name;
  std::string path;
  std::string rel;
  std::shared_ptr<const IgnoreChain> ignore;  // for a listing: the parent directory's chain
  size_t first = 0, last = 0;
};

}  // namespace

class ContentTreeWalk::Impl {
 public:
  Impl(const SearchPlan& plan, const IgnoreMatcher& ignore, const std::atomic<bool>& stop, int parallel,
       const SearchTuning& tuning, SearchSession& session, std::function<void()> notify)
      : plan_(plan),
        ignore_(ignore),
        stop_(stop),
        parallel_(static_cast<size_t>(std::max(parallel, 1))),
        tuning_(tuning),
        session_(session),
        notify_(std::move(notify)),
        scan_ahead_bytes_(tuning.scan_ahead_bytes > 0 ? tuning.scan_ahead_bytes : kScanAheadBytes),
        pending_limit_(tuning.pending_bytes > 0 ? tuning.pending_bytes : kPendingBytes) {
    const ScanRoom room = RoomOf(session, plan.limit);
    room_lines_ = room.lines;
    room_bytes_ = room.bytes;
    full_ = room.lines == 0 || room.bytes == 0;
    Task root;
    root.node = &root_;
    root.list = true;
    root.path = plan_.root;
    root.rel.assign(1, '.');  // g++ 12 wrongly warns of an overlap for = "."
    {
      base::MutexLock committing(commit_mu_);
      cursor_.emplace_back(&root_, 0);
    }
    base::MutexLock tasks(mu_);
    stack_.push_back(std::move(root));
  }

  size_t Wanted() const {
    base::MutexLock lk(mu_);
    if (full() || stopped()) return active_;
    return std::min(stack_.size() + static_cast<size_t>(active_), parallel_);
  }

  bool Done() const {
    base::MutexLock lk(mu_);
    return active_ == 0 && (stack_.empty() || full() || stopped());
  }

  void RunSlice() {
    std::unique_ptr<FileScanner> scanner = TakeScanner();
    Task task;
    if (take(&task)) {
      if (task.list) {
        list(task);
      } else {
        scan(task, *scanner);
      }
      task = Task{};
      finishTask();
    }
    commit(scanner.get());
    scanner->ReleaseBuffer();
    ReturnScanner(std::move(scanner));
  }

  bool Finish() {
    std::unique_ptr<FileScanner> scanner = TakeScanner();
    commit(scanner.get());
    {
      base::MutexLock lk(mu_);
      // Tasks left untaken by a stop: the walk was cut short.
      if (!stack_.empty() && !full() && stopped()) interrupted_ = true;
      stack_.clear();
    }
    return interrupted_.load();
  }

 private:
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  bool full() const { return full_.load(std::memory_order_relaxed); }

  std::unique_ptr<FileScanner> TakeScanner() {
    {
      base::MutexLock lk(scanners_mu_);
      if (!scanners_.empty()) {
        std::unique_ptr<FileScanner> s = std::move(scanners_.back());
        scanners_.pop_back();
        return s;
      }
    }
    return std::make_unique<FileScanner>(plan_, tuning_);
  }
  void ReturnScanner(std::unique_ptr<FileScanner> s) {
    base::MutexLock lk(scanners_mu_);
    scanners_.push_back(std::move(s));
  }

  // Takes the next task; false when there is none now or the walk ends.
  bool take(Task* out) {
    base::MutexLock lk(mu_);
    if (stack_.empty() || full() || stopped()) return false;
    *out = std::move(stack_.back());
    stack_.pop_back();
    ++active_;
    return true;
  }

  void finishTask() {
    base::MutexLock lk(mu_);
    --active_;
  }

  // Queues tasks given in walk order so that the first is taken first.
  void push(std::vector<Task>& tasks) {
    if (tasks.empty()) return;
    {
      base::MutexLock lk(mu_);
      for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) stack_.push_back(std::move(*it));
    }
    if (notify_) notify_();
  }

  // Lists one directory: judges its entries as the sequential walk does and
  // queues its files and subdirectories. The node is marked listed last;
  // after that this thread no longer touches it.
  void list(Task& task) {
    Node* node = task.node;
    std::vector<Task> tasks;
    // The entries that can contribute, before the node's items are made.
    struct Entry {
      std::unique_ptr<Node> child;
      std::string name, path;
    };
    std::vector<Entry> items;
    const bool is_root = task.dir == nullptr;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = is_root ? ::open(task.path.c_str(), flags) : ::openat(task.dir->fd(), task.name.c_str(), flags);
    if (fd >= 0 && is_root && plan_.root_identity && !IsRootIdentity(fd, *plan_.root_identity)) {
      ::close(fd);  // not the directory the sandbox judged
      fd = -1;
    }
    if (fd >= 0 && !stopped() && !full()) {
      auto dir = std::make_shared<const WalkDir>(fd);
      std::shared_ptr<const IgnoreChain> chain = IgnoreChain::Enter(ignore_, std::move(task.ignore), task.path);
      std::vector<base::DirEntry> entries = base::ReadDirAt(dir->fd());
      const std::string prefix = task.path.empty() || task.path.back() != '/' ? task.path + "/" : task.path;
      size_t files_from = 0;  // first item of the current run of files
      auto flush_files = [&] {
        if (files_from == items.size()) return;
        for (size_t at = files_from; at < items.size(); at += kFilesPerTask) {
          Task t;
          t.node = node;
          t.dir = dir;
          t.first = at;
          t.last = std::min(at + kFilesPerTask, items.size());
          tasks.push_back(std::move(t));
        }
        files_from = items.size();
      };
      for (base::DirEntry& d : entries) {
        if (stopped()) {
          interrupted_ = true;
          break;
        }
        const bool is_dir = d.type == EntryType::kDirectory;
        if (!plan_.include_hidden && !d.name.empty() && d.name[0] == '.' && !isSafeEngineeringDotEntry(d.name)) {
          continue;
        }
        std::string rel = task.rel == "." ? d.name : task.rel + "/" + d.name;
        if (IgnoreChain::ShouldIgnore(ignore_, chain.get(), rel, d.name, is_dir)) continue;
        if (full()) break;
        if (is_dir) {
          flush_files();
          Entry item{std::make_unique<Node>(), {}, {}};
          Task t;
          t.node = item.child.get();
          t.list = true;
          t.dir = dir;
          t.path = prefix + d.name;
          t.name = std::move(d.name);
          t.rel = std::move(rel);
          t.ignore = chain;
          tasks.push_back(std::move(t));
          items.push_back(std::move(item));
          files_from = items.size();
          continue;
        }
        if (d.type != EntryType::kRegular) continue;
        if (!plan_.file_pattern.empty() && !matchFilename(d.name, plan_.file_pattern, true, nullptr)) continue;
        items.push_back(Entry{nullptr, std::move(d.name), {}});
        items.back().path = prefix + items.back().name;
      }
      flush_files();
    } else if (fd >= 0) {
      ::close(fd);
      // Left unlisted by a stop: the walk was cut short here, even when
      // this was the last work left.
      if (stopped() && !full()) interrupted_ = true;
    }
    node->count = items.size();
    node->items = std::make_unique<Item[]>(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      node->items[i].child = std::move(items[i].child);
      node->items[i].name = std::move(items[i].name);
      node->items[i].path = std::move(items[i].path);
    }
    push(tasks);
    node->listed.store(true, std::memory_order_release);
  }

  // Scans the files of one task; each is marked done when its lines are in.
  void scan(Task& task, FileScanner& scanner) {
    for (size_t i = task.first; i < task.last; ++i) {
      Item& item = task.node->items[i];
      if (stopped()) {
        interrupted_ = true;
      } else if (!full()) {
        // Ahead of the front, a file gathers a little; once enough waits,
        // none, and the committing thread scans it when it gets there.
        ScanRoom room{room_lines_.load(std::memory_order_relaxed), room_bytes_.load(std::memory_order_relaxed)};
        room.bytes = std::min(room.bytes, scan_ahead_bytes_);
        if (pending_bytes_.load(std::memory_order_relaxed) >= pending_limit_) room = ScanRoom{};
        item.room = room;
        item.end = room.lines == 0 || room.bytes == 0
                       ? ScanEnd::kCut
                       : scanner.scan(task.dir.get(), item.name, item.path, room, stop_, &item.lines);
        if (item.end == ScanEnd::kStopped) interrupted_ = true;
        pending_bytes_.fetch_add(item.lines.Bytes(), std::memory_order_relaxed);
        if (item.end == ScanEnd::kCut) item.dir = task.dir;
      }
      if (item.end != ScanEnd::kCut) {
        std::string().swap(item.name);
        std::string().swap(item.path);
      }
      item.done.store(true, std::memory_order_release);
    }
  }

  // Commits what is complete at the front of the walk order. A thread that
  // finds another committing leaves it a request, which that thread serves
  // before it lets go.
  void commit(FileScanner* scanner) {
    commit_requests_.fetch_add(1, std::memory_order_seq_cst);
    while (commit_mu_.TryLock()) {
      const uint64_t seen = commit_requests_.load(std::memory_order_seq_cst);
      advance(*scanner);
      commit_mu_.Unlock();
      if (commit_requests_.load(std::memory_order_seq_cst) == seen) return;
    }
  }

  // Under commit_mu_: moves the cursor along the walk order, appending each
  // file's lines to the session, until it meets what is not done yet. A
  // file whose scan was cut short with less room than the results have now
  // is scanned again here.
  void advance(FileScanner& scanner) REQUIRES(commit_mu_) {
    while (!cursor_.empty() && !full()) {
      auto& [node, index] = cursor_.back();
      if (!node->listed.load(std::memory_order_acquire)) return;
      if (index == node->count) {
        cursor_.pop_back();
        if (!cursor_.empty()) {
          auto& [parent, at] = cursor_.back();
          parent->items[at].child.reset();
          ++at;
        }
        continue;
      }
      Item& item = node->items[index];
      if (item.child) {
        cursor_.emplace_back(item.child.get(), 0);
        continue;
      }
      if (!item.done.load(std::memory_order_acquire)) return;
      if (item.end == ScanEnd::kCut && !stopped()) {
        const ScanRoom now = RoomOf(session_, plan_.limit);
        if (item.room.lines < now.lines || item.room.bytes < now.bytes) {
          pending_bytes_.fetch_sub(item.lines.Bytes(), std::memory_order_relaxed);
          item.lines.clear();
          if (scanner.scan(item.dir.get(), item.name, item.path, now, stop_, &item.lines) == ScanEnd::kStopped) {
            interrupted_ = true;
          }
          pending_bytes_.fetch_add(item.lines.Bytes(), std::memory_order_relaxed);
        }
      }
      item.dir.reset();
      std::string().swap(item.name);
      std::string().swap(item.path);
      if (!item.lines.empty()) {
        pending_bytes_.fetch_sub(item.lines.Bytes(), std::memory_order_relaxed);
        const bool now_full = AppendResults(session_, plan_.limit, item.lines);
        const ScanRoom room = RoomOf(session_, plan_.limit);
        room_lines_.store(room.lines, std::memory_order_relaxed);
        room_bytes_.store(room.bytes, std::memory_order_relaxed);
        if (now_full) full_ = true;
      }
      ++index;
    }
  }

  const SearchPlan& plan_;
  const IgnoreMatcher& ignore_;
  const std::atomic<bool>& stop_;
  const size_t parallel_;
  const SearchTuning& tuning_;
  SearchSession& session_;
  const std::function<void()> notify_;
  const size_t scan_ahead_bytes_;
  const size_t pending_limit_;

  Node root_;

  // The tasks.
  mutable base::Mutex mu_;
  std::vector<Task> stack_ GUARDED_BY(mu_);
  int active_ GUARDED_BY(mu_) = 0;

  // The scanners of slices that ran, kept for the next ones.
  base::Mutex scanners_mu_;
  std::vector<std::unique_ptr<FileScanner>> scanners_ GUARDED_BY(scanners_mu_);

  // The commit cursor: the path from the root to the node being committed,
  // with the index of the entry it is at in each.
  base::Mutex commit_mu_;
  std::atomic<uint64_t> commit_requests_{0};
  std::vector<std::pair<Node*, size_t>> cursor_ GUARDED_BY(commit_mu_);

  // The room the results had at the last commit, and the bytes gathered
  // and not yet committed.
  std::atomic<size_t> room_lines_{0};
  std::atomic<size_t> room_bytes_{0};
  std::atomic<size_t> pending_bytes_{0};
  std::atomic<bool> full_{false};
  std::atomic<bool> interrupted_{false};
};

ContentTreeWalk::ContentTreeWalk(const SearchPlan& plan, const IgnoreMatcher& ignore, const std::atomic<bool>& stop,
                                 int parallel, const SearchTuning& tuning, SearchSession& session,
                                 std::function<void()> notify)
    : impl_(std::make_unique<Impl>(plan, ignore, stop, parallel, tuning, session, std::move(notify))) {}

ContentTreeWalk::~ContentTreeWalk() = default;

size_t ContentTreeWalk::Wanted() const { return impl_->Wanted(); }
bool ContentTreeWalk::Done() const { return impl_->Done(); }
void ContentTreeWalk::RunSlice() { impl_->RunSlice(); }
bool ContentTreeWalk::Finish() { return impl_->Finish(); }

}  // namespace kelvor::localtools::read
