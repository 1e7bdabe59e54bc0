#include "watch/watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace watch {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

namespace {

const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

constexpr std::string_view kWatchedFiles = "workspace/didChangeWatchedFiles";

// No IN_MODIFY: a write is reported when its file is closed, so a server
// never reads half of it. IN_EXCL_UNLINK keeps a deleted file that is still
// open from reporting on.
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

void write_stderr(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Registrations

bool Registrations::add(const Json& params, std::vector<std::string>* refused) {
  const Json* list = member(params, "registrations");
  if (list == nullptr || !list->is_array()) return false;
  bool added = false;
  for (const Json& registration : *list) {
    const Json* id = member(registration, "id");
    if (!is_text(member(registration, "method"), kWatchedFiles) || id == nullptr || !id->is_string())
      continue;
    const Json* options = member(registration, "registerOptions");
    const Json* watchers = options ? member(*options, "watchers") : nullptr;
    if (watchers == nullptr || !watchers->is_array()) continue;
    // A registration under an id already held replaces it, so the old one
    // does not count against the new.
    const auto old = by_id_.find(id->get_ref<const std::string&>());
    std::size_t alternatives = alternatives_, bytes = expanded_bytes_;
    if (old != by_id_.end()) {
      for (const Entry& e : old->second) {
        alternatives -= e.glob.alternatives();
        bytes -= e.glob.expanded_bytes();
      }
    }
    std::vector<Entry> entries;
    for (const Json& w : *watchers) {
      const Json* pattern = member(w, "globPattern");
      if (pattern == nullptr || !pattern->is_string()) continue;
      // Measured first: what does not fit is never expanded.
      const std::string& text = pattern->get_ref<const std::string&>();
      auto size = Glob::measure(text);
      tessary::Result<Glob> glob = tessary::Err{size.ok() ? "" : size.error()};
      if (!size.ok()) {
        // refused for its own bounds
      } else if (alternatives + size->alternatives > kMaxAlternatives ||
                 bytes + size->bytes > kMaxExpandedBytes) {
        glob = tessary::Err{"the server's patterns together would expand to more than " +
                            std::to_string(kMaxAlternatives) + " alternatives or " +
                            std::to_string(kMaxExpandedBytes >> 10) + " KiB"};
      } else {
        glob = Glob::parse(text);
      }
      if (!glob.ok()) {
        if (refused != nullptr) refused->push_back(glob.error());
        continue;
      }
      alternatives += glob->alternatives();
      bytes += glob->expanded_bytes();
      unsigned kinds = 7;
      if (const Json* kind = member(w, "kind"); kind != nullptr && kind->is_number_integer()) {
        const auto k = kind->get<std::int64_t>();
        if (k >= 0 && k <= 7) kinds = static_cast<unsigned>(k);
      }
      entries.push_back(Entry{std::move(glob).value(), kinds});
    }
    if (entries.empty()) continue;
    if (old != by_id_.end()) erase(old);
    by_id_[id->get<std::string>()] = std::move(entries);
    alternatives_ = alternatives;
    expanded_bytes_ = bytes;
    added = true;
  }
  return added;
}

void Registrations::erase(std::map<std::string, std::vector<Entry>>::iterator it) {
  for (const Entry& e : it->second) {
    alternatives_ -= e.glob.alternatives();
    expanded_bytes_ -= e.glob.expanded_bytes();
  }
  by_id_.erase(it);
}

void Registrations::remove(const Json& params) {
  const Json* list = member(params, "unregisterations");
  if (list == nullptr) list = member(params, "unregistrations");
  if (list == nullptr || !list->is_array()) return;
  for (const Json& u : *list) {
    const Json* id = member(u, "id");
    if (!is_text(member(u, "method"), kWatchedFiles) || id == nullptr || !id->is_string()) continue;
    if (auto it = by_id_.find(id->get_ref<const std::string&>()); it != by_id_.end()) erase(it);
  }
}

bool Registrations::wants(const FileEvent& event, std::string_view relative) const {
  const unsigned bit = 1u << (static_cast<unsigned>(event.type) - 1);
  for (const auto& [id, entries] : by_id_) {
    for (const Entry& e : entries) {
      if ((e.kinds & bit) == 0) continue;
      if (e.glob.matches(event.path)) return true;
      if (!relative.empty() && !e.glob.absolute() && e.glob.matches(relative)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The watcher's state, shared with its thread

namespace {

struct Family {
  explicit Family(Sink s) : sink(std::move(s)) {}
  const Sink sink;
  Registrations regs;              // under State::regs_mu
  std::mutex deliver_mu;           // held while the sink runs
  std::vector<FileEvent> outbox;   // under State::mu
};

struct Pending {
  Change type = Change::kChanged;
  bool awaiting_close = false;  // created, not yet closed after writing
  Instant first{};
  Instant last{};
  std::uint64_t seq = 0;
};

// A watched directory, named by its parent's slot and its own name, which
// keeps ten thousand of them well under a megabyte.
struct Dir {
  int parent = -1;  // slot of the parent; -1 for the root
  int wd = -1;      // -1: a free slot
  std::string name;
};

}  // namespace

struct Watcher::State {
  State(std::filesystem::path r, Options o) : root(std::move(r)), options(std::move(o)) {
    if (!options.warn) options.warn = write_stderr;
  }
  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  const std::filesystem::path root;
  Options options;

  // Set once, under `mu`, before the thread starts; read anywhere.
  std::atomic<int> inotify_fd{-1};
  std::atomic<int> wake_fd{-1};

  // The watch state.
  mutable std::mutex mu;
  std::vector<Dir> dirs;
  std::vector<int> free_slots;
  std::unordered_map<int, int> slot_of_wd;
  std::size_t watched = 0;
  std::unordered_map<std::string, Pending> pending;
  std::uint64_t next_seq = 0;
  bool limit_warned = false;
  bool overflow_warned = false;

  // The families (changed under `mu` and `regs_mu` both) and their
  // registrations (under `regs_mu`).
  std::mutex regs_mu;
  std::vector<std::unique_ptr<Family>> families;

  std::atomic<bool> want_scan{false};
  std::atomic<bool> want_reset{false};
  std::atomic<bool> stopping{false};

  std::mutex thread_mu;
  std::condition_variable exited_cv;
  std::thread thread;
  bool started = false;
  bool exited = false;
  bool setup_failed = false;  // warned once; no further attempt

  Family* family(std::size_t i) {
    std::lock_guard<std::mutex> g(regs_mu);
    return i < families.size() ? families[i].get() : nullptr;
  }

  void wake() const {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd.load(), &one, sizeof one);
  }

  // --- With `mu` held from here on.

  std::string path_of(int slot) const {
    std::vector<const std::string*> names;
    for (int s = slot; s >= 0 && dirs[static_cast<std::size_t>(s)].parent >= 0;
         s = dirs[static_cast<std::size_t>(s)].parent)
      names.push_back(&dirs[static_cast<std::size_t>(s)].name);
    std::string out = root.native();
    for (auto it = names.rbegin(); it != names.rend(); ++it) out = join(out, **it);
    return out;
  }

  void record(const std::string& path, Change type, bool awaiting_close, Instant now) {
    auto it = pending.find(path);
    if (it == pending.end()) {
      pending.emplace(path, Pending{type, awaiting_close, now, now, next_seq++});
      return;
    }
    Pending& p = it->second;
    const Change before = p.type;
    if (before == Change::kCreated && type == Change::kDeleted) {
      pending.erase(it);  // came and went: nothing to tell
      return;
    }
    if (before == Change::kCreated) {
      p.type = Change::kCreated;
    } else if (type == Change::kDeleted) {
      p.type = Change::kDeleted;
    } else {
      p.type = Change::kChanged;  // a replaced or rewritten file
    }
    p.awaiting_close = type == Change::kChanged ? false : awaiting_close;
    p.last = now;
  }

  Instant due(const Pending& p) const {
    if (p.awaiting_close) return p.last + options.close_wait;
    return std::min(p.last + options.debounce, p.first + options.max_delay);
  }

  void warn_limit(const char* reason) {
    if (limit_warned) return;
    limit_warned = true;
    options.warn("[WARN] file watching: " + std::string(reason) + "; " + std::to_string(watched) +
                 " directories of " + root.native() +
                 " are watched (nearest the root first), and changes in the others are not "
                 "reported to the language servers");
  }

  // Watches `path` (the directory `name` in the slot `parent`) and the
  // directories below it, nearest first. With `report`, everything found is
  // recorded as created: it may have appeared before its watch.
  void add_tree(int parent, std::string name, std::string path, bool report, Instant now) {
    struct Item {
      int parent;
      std::string name;
      std::string path;
    };
    std::deque<Item> queue;
    queue.push_back(Item{parent, std::move(name), std::move(path)});
    while (!queue.empty()) {
      Item item = std::move(queue.front());
      queue.pop_front();
      if (watched >= options.max_directories) {
        warn_limit(("the bound of " + std::to_string(options.max_directories) +
                    " watched directories was reached")
                       .c_str());
        return;
      }
      const int wd = ::inotify_add_watch(inotify_fd, item.path.c_str(), kMask);
      if (wd < 0) {
        if (errno == ENOSPC) {
          warn_limit("the system's limit on inotify watches (fs.inotify.max_user_watches) was reached");
          return;
        }
        continue;  // gone meanwhile, or not readable: nothing to watch
      }
      if (slot_of_wd.count(wd) != 0) continue;  // already watched (a bind mount, a rescan)
      int slot;
      if (!free_slots.empty()) {
        slot = free_slots.back();
        free_slots.pop_back();
      } else {
        slot = static_cast<int>(dirs.size());
        dirs.emplace_back();
      }
      dirs[static_cast<std::size_t>(slot)] = Dir{item.parent, wd, std::move(item.name)};
      slot_of_wd.emplace(wd, slot);
      ++watched;

      DIR* dir = ::opendir(item.path.c_str());
      if (dir == nullptr) continue;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view child = entry->d_name;
        if (child == "." || child == "..") continue;
        std::string child_path = join(item.path, child);
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::lstat(child_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (report) record(child_path, Change::kCreated, false, now);
        // Git's own files churn with every command and no server reads them.
        if (is_dir && child != ".git") queue.push_back(Item{slot, std::string(child), std::move(child_path)});
      }
      ::closedir(dir);
    }
  }

  void free_slot(int slot) {
    Dir& d = dirs[static_cast<std::size_t>(slot)];
    slot_of_wd.erase(d.wd);
    d = Dir{};
    free_slots.push_back(slot);
    --watched;
  }

  // A directory moved away keeps its watches (the inode lives on): drop it
  // and everything below it.
  void remove_tree(int parent, std::string_view name) {
    int top = -1;
    for (std::size_t s = 0; s < dirs.size() && top < 0; ++s)
      if (dirs[s].wd >= 0 && dirs[s].parent == parent && dirs[s].name == name) top = static_cast<int>(s);
    if (top < 0) return;
    std::vector<int> doomed;
    for (std::size_t s = 0; s < dirs.size(); ++s) {
      if (dirs[s].wd < 0) continue;
      for (int up = static_cast<int>(s); up >= 0; up = dirs[static_cast<std::size_t>(up)].parent) {
        if (up == top) {
          doomed.push_back(static_cast<int>(s));
          break;
        }
      }
    }
    for (int s : doomed) {
      (void)::inotify_rm_watch(inotify_fd, dirs[static_cast<std::size_t>(s)].wd);
      free_slot(s);
    }
  }

  void reset() {
    for (std::size_t s = 0; s < dirs.size(); ++s)
      if (dirs[s].wd >= 0) (void)::inotify_rm_watch(inotify_fd, dirs[s].wd);
    dirs.clear();
    free_slots.clear();
    slot_of_wd.clear();
    watched = 0;
    pending.clear();
    for (auto& f : families) f->outbox.clear();
    limit_warned = false;
  }

  bool registrations_empty() {
    std::lock_guard<std::mutex> g(regs_mu);
    for (const auto& f : families)
      if (!f->regs.empty()) return false;
    return true;
  }

  void apply_requests(Instant now) {
    if (want_reset.exchange(false) && registrations_empty()) reset();
    if (want_scan.exchange(false) && inotify_fd >= 0) add_tree(-1, std::string(), root.native(), false, now);
  }

  void read_events(Instant now) {
    if (inotify_fd < 0) return;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        handle(*e, now);
      }
    }
  }

  void handle(const struct inotify_event& e, Instant now) {
    if (e.mask & IN_Q_OVERFLOW) {
      if (!overflow_warned) {
        overflow_warned = true;
        options.warn("[WARN] file watching: the kernel's event queue overflowed; some changes under " +
                     root.native() + " were not reported to the language servers");
      }
      return;
    }
    auto it = slot_of_wd.find(e.wd);
    if (it == slot_of_wd.end()) return;
    const int slot = it->second;
    if (e.mask & IN_IGNORED) {
      free_slot(slot);
      return;
    }
    if (e.len == 0) return;
    const std::string_view name(e.name);
    const std::string path = join(path_of(slot), name);
    if (e.mask & IN_ISDIR) {
      if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
        record(path, Change::kCreated, false, now);
        if (name != ".git") add_tree(slot, std::string(name), path, true, now);
      } else if (e.mask & IN_MOVED_FROM) {
        remove_tree(slot, name);
        record(path, Change::kDeleted, false, now);
      } else if (e.mask & IN_DELETE) {
        record(path, Change::kDeleted, false, now);
      }
      return;
    }
    if (e.mask & IN_CREATE) {
      struct stat st;
      record(path, Change::kCreated, ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode), now);
    } else if (e.mask & IN_CLOSE_WRITE) {
      record(path, Change::kChanged, false, now);
    } else if (e.mask & IN_MOVED_TO) {
      record(path, Change::kCreated, false, now);
    } else if (e.mask & (IN_MOVED_FROM | IN_DELETE)) {
      record(path, Change::kDeleted, false, now);
    }
  }

  // Moves the changes that are due (with `all`, every complete one) to the
  // outboxes of the families that want them.
  void take_due(Instant now, bool all) {
    std::vector<std::pair<std::uint64_t, FileEvent>> ready;
    for (auto it = pending.begin(); it != pending.end();) {
      const bool is_due = due(it->second) <= now || (all && !it->second.awaiting_close);
      if (!is_due) {
        ++it;
        continue;
      }
      ready.emplace_back(it->second.seq, FileEvent{it->first, it->second.type});
      it = pending.erase(it);
    }
    if (ready.empty()) return;
    std::sort(ready.begin(), ready.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::string& base = root.native();
    std::lock_guard<std::mutex> g(regs_mu);
    for (const auto& [seq, event] : ready) {
      std::string_view relative;
      if (event.path.size() > base.size() && event.path.compare(0, base.size(), base) == 0) {
        relative = std::string_view(event.path).substr(base.size());
        while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
      }
      for (auto& f : families)
        if (!f->regs.empty() && f->regs.wants(event, relative)) f->outbox.push_back(event);
    }
  }

  // How long poll may sleep: for ever unless something waits.
  int poll_timeout(Instant now) const {
    for (const auto& f : families)
      if (!f->outbox.empty()) return 0;
    if (pending.empty()) return -1;
    Instant next = Instant::max();
    for (const auto& [path, p] : pending) next = std::min(next, due(p));
    if (next <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
  }

  // --- Without `mu`.

  void deliver(Family& f) {
    std::lock_guard<std::mutex> d(f.deliver_mu);
    std::vector<FileEvent> events;
    {
      std::lock_guard<std::mutex> g(mu);
      events.swap(f.outbox);
    }
    if (!events.empty() && !stopping.load()) f.sink(events);
  }

  void run() {
    for (;;) {
      std::size_t count;
      int timeout;
      {
        std::lock_guard<std::mutex> g(mu);
        const Instant now = Clock::now();
        apply_requests(now);
        read_events(now);
        take_due(Clock::now(), false);
        count = families.size();
      }
      for (std::size_t i = 0; i < count && !stopping.load(); ++i) deliver(*family(i));
      {
        std::lock_guard<std::mutex> g(mu);
        timeout = poll_timeout(Clock::now());
      }
      struct pollfd fds[2] = {{inotify_fd.load(), POLLIN, 0}, {wake_fd.load(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) break;
      if (stopping.load()) break;
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t wakes;
        (void)!::read(wake_fd, &wakes, sizeof wakes);
      }
    }
    std::lock_guard<std::mutex> g(thread_mu);
    exited = true;
    exited_cv.notify_all();
  }
};

// ---------------------------------------------------------------------------
// Watcher

Watcher::Watcher(std::filesystem::path root, Options options)
    : state_(std::make_shared<State>(std::move(root), std::move(options))) {}

Watcher::~Watcher() { stop(); }

std::size_t Watcher::add_family(Sink sink) {
  // The list changes under both locks, so either one is enough to read it.
  std::lock_guard<std::mutex> g(state_->mu);
  std::lock_guard<std::mutex> r(state_->regs_mu);
  state_->families.push_back(std::make_unique<Family>(std::move(sink)));
  return state_->families.size() - 1;
}

void Watcher::server_request(std::size_t family, std::string_view method, const Json& params) {
  State& s = *state_;
  Family* f = s.family(family);
  if (f == nullptr) return;
  if (method == "client/unregisterCapability") {
    bool none_left = true;
    {
      std::lock_guard<std::mutex> g(s.regs_mu);
      f->regs.remove(params);
      for (const auto& other : s.families) none_left = none_left && other->regs.empty();
    }
    if (none_left) {
      s.want_reset.store(true);
      s.wake();
    }
    return;
  }
  if (method != "client/registerCapability") return;
  std::vector<std::string> refused;
  bool added;
  {
    std::lock_guard<std::mutex> g(s.regs_mu);
    added = f->regs.add(params, &refused);
  }
  // One line per registration, however many watchers it held.
  if (!refused.empty())
    s.options.warn("[WARN] file watching: " + std::to_string(refused.size()) +
                   " watcher pattern(s) of a server refused (" + refused.front() + ")");
  if (!added) return;
  std::lock_guard<std::mutex> t(s.thread_mu);
  if (s.stopping.load()) return;
  s.want_scan.store(true);
  if (s.started) {
    s.wake();
    return;
  }
  if (s.setup_failed) return;
  {
    std::lock_guard<std::mutex> g(s.mu);
    const int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const int inotify_errno = errno;
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_fd < 0 || wake_fd < 0) {
      s.setup_failed = true;
      s.options.warn("[WARN] file watching is off: cannot set up inotify (" +
                     std::string(std::strerror(inotify_fd < 0 ? inotify_errno : errno)) + ")");
      if (inotify_fd >= 0) ::close(inotify_fd);
      if (wake_fd >= 0) ::close(wake_fd);
      return;
    }
    s.inotify_fd = inotify_fd;
    s.wake_fd = wake_fd;
  }
  try {
    s.thread = std::thread([state = state_] { state->run(); });
    s.started = true;
  } catch (const std::system_error& e) {
    s.setup_failed = true;
    s.options.warn("[WARN] file watching is off: cannot start its thread (" +
                   std::string(e.what()) + ")");
  }
}

void Watcher::flush(std::size_t family) {
  State& s = *state_;
  Family* f = s.family(family);
  if (f == nullptr || s.stopping.load()) return;
  std::lock_guard<std::mutex> d(f->deliver_mu);
  std::vector<FileEvent> events;
  bool others = false;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.inotify_fd < 0) return;
    const Instant now = Clock::now();
    s.apply_requests(now);
    s.read_events(now);
    s.take_due(now, true);
    events.swap(f->outbox);
    std::lock_guard<std::mutex> r(s.regs_mu);
    for (const auto& other : s.families) others = others || !other->outbox.empty();
  }
  if (others) s.wake();
  if (!events.empty()) f->sink(events);
}

void Watcher::stop() {
  State& s = *state_;
  std::unique_lock<std::mutex> t(s.thread_mu);
  s.stopping.store(true);
  if (!s.started) return;
  s.started = false;
  s.wake();
  // A sink blocked on its server must not hold up the end of the run.
  if (s.exited_cv.wait_for(t, std::chrono::seconds(1), [&] { return s.exited; })) {
    t.unlock();
    s.thread.join();
  } else {
    s.thread.detach();
  }
}

std::size_t Watcher::watched_directories() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->watched;
}

}  // namespace watch
