#include "localtools/read/search_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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
// Files the calling thread scans before the other workers start.
constexpr size_t kInlineFiles = 32;

struct Node;

// One entry of a directory that can contribute results: a file to scan, or a
// subdirectory, whose node holds its own entries.
struct Item {
  std::unique_ptr<Node> child;  // the subdirectory's; null for a file
  std::string name;             // a file's name in its directory, and its path
  std::string path;
  std::vector<std::string> lines;  // a file's result lines once scanned
  std::atomic<bool> done{false};   // the file was scanned, or passed over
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

class TreeWalk {
 public:
  TreeWalk(const SearchPlan& plan, const IgnoreMatcher& ignore, const std::atomic<bool>& stop, int workers,
           const SearchTuning& tuning, SearchSession& session)
      : plan_(plan),
        ignore_(ignore),
        stop_(stop),
        workers_(workers),
        tuning_(tuning),
        session_(session),
        committed_results_(ResultCount(session)) {
    full_ = committed_results_.load() >= plan.limit;
  }

  // Walks the tree; true when the walk was cut short by `stop`.
  bool run() {
    Task root;
    root.node = &root_;
    root.list = true;
    root.path = plan_.root;
    root.rel.assign(1, '.');  // g++ 12 wrongly warns of an overlap for = "."
    // Before any worker starts: the locks are uncontended, taken for the
    // analysis.
    {
      base::MutexLock committing(commit_mu_);
      cursor_.emplace_back(&root_, 0);
    }
    {
      base::MutexLock tasks(mu_);
      stack_.push_back(std::move(root));
    }

    work(/*first=*/true);
    for (std::thread& t : threads_) t.join();
    commit();
    return interrupted_.load();
  }

 private:
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  bool full() const { return full_.load(std::memory_order_relaxed); }

  // Takes tasks until none is left and none is running, or the walk ends.
  void work(bool first) {
    FileScanner scanner(plan_, tuning_);
    size_t scanned = 0;
    Task task;
    while (take(&task)) {
      if (task.list) {
        list(task);
      } else {
        scanned += task.last - task.first;
        scan(task, scanner);
      }
      task = Task{};
      finishTask();
      commit();
      if (first && threads_.empty() && scanned >= kInlineFiles) startWorkers();
    }
  }

  void startWorkers() {
    for (int i = 1; i < workers_; ++i) {
      try {
        threads_.emplace_back([this] { work(/*first=*/false); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  bool take(Task* out) {
    base::MutexLock lk(mu_);
    for (;;) {
      const bool exhausted = stack_.empty() && active_ == 0;
      if (exhausted || full() || stopped()) {
        if (!exhausted && !full()) interrupted_ = true;
        work_cv_.NotifyAll();
        return false;
      }
      if (!stack_.empty()) {
        *out = std::move(stack_.back());
        stack_.pop_back();
        ++active_;
        return true;
      }
      ++sleepers_;
      work_cv_.Wait(lk);
      --sleepers_;
    }
  }

  void finishTask() {
    base::MutexLock lk(mu_);
    --active_;
    if (active_ == 0 && sleepers_ > 0) work_cv_.NotifyAll();
  }

  // Queues tasks given in walk order so that the first is taken first.
  void push(std::vector<Task>& tasks) {
    if (tasks.empty()) return;
    base::MutexLock lk(mu_);
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) stack_.push_back(std::move(*it));
    if (sleepers_ > 0) {
      if (tasks.size() > 1) {
        work_cv_.NotifyAll();
      } else {
        work_cv_.NotifyOne();
      }
    }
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
      const size_t committed = committed_results_.load(std::memory_order_relaxed);
      const size_t room = plan_.limit > committed ? plan_.limit - committed : 0;
      if (stopped()) {
        interrupted_ = true;
      } else if (!full() && room > 0) {
        if (!scanner.scan(task.dir.get(), item.name, item.path, room, stop_, &item.lines)) interrupted_ = true;
      }
      std::string().swap(item.name);
      std::string().swap(item.path);
      item.done.store(true, std::memory_order_release);
    }
  }

  // Commits what is complete at the front of the walk order. A thread that
  // finds another committing leaves it a request, which that thread serves
  // before it lets go.
  void commit() {
    commit_requests_.fetch_add(1, std::memory_order_seq_cst);
    while (commit_mu_.TryLock()) {
      const uint64_t seen = commit_requests_.load(std::memory_order_seq_cst);
      advance();
      commit_mu_.Unlock();
      if (commit_requests_.load(std::memory_order_seq_cst) == seen) return;
    }
  }

  // Under commit_mu_: moves the cursor along the walk order, appending each
  // file's lines to the session, until it meets what is not done yet.
  void advance() REQUIRES(commit_mu_) {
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
      if (!item.lines.empty()) {
        const size_t count = AppendResults(session_, plan_.limit, item.lines);
        committed_results_.store(count, std::memory_order_relaxed);
        if (count >= plan_.limit) {
          base::MutexLock lk(mu_);
          full_ = true;
          work_cv_.NotifyAll();
        }
        std::vector<std::string>().swap(item.lines);
      }
      ++index;
    }
  }

  const SearchPlan& plan_;
  const IgnoreMatcher& ignore_;
  const std::atomic<bool>& stop_;
  const int workers_;
  const SearchTuning& tuning_;
  SearchSession& session_;

  Node root_;

  // The tasks.
  base::Mutex mu_;
  base::CondVar work_cv_;
  std::vector<Task> stack_ GUARDED_BY(mu_);
  int active_ GUARDED_BY(mu_) = 0;
  int sleepers_ GUARDED_BY(mu_) = 0;

  // The commit cursor: the path from the root to the node being committed,
  // with the index of the entry it is at in each.
  base::Mutex commit_mu_;
  std::atomic<uint64_t> commit_requests_{0};
  std::vector<std::pair<Node*, size_t>> cursor_ GUARDED_BY(commit_mu_);

  std::atomic<size_t> committed_results_;
  std::atomic<bool> full_{false};
  std::atomic<bool> interrupted_{false};
  std::vector<std::thread> threads_;  // started and joined by the calling thread
};

}  // namespace

base::Error WalkContentTree(const SearchPlan& plan, const IgnoreMatcher& ignore, const base::Context& ctx,
                            const std::atomic<bool>& stop, int workers, const SearchTuning& tuning,
                            SearchSession& session) {
  TreeWalk walk(plan, ignore, stop, workers, tuning, session);
  if (walk.run()) return ctx.Err();
  return {};
}

}  // namespace kelvor::localtools::read
