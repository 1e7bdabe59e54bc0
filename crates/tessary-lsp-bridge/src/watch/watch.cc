#include "watch/watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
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

// A write is reported when its file is closed, so a server never reads
// half of it; IN_MODIFY only tells of a change made without a close, which
// waits for the file to go quiet. IN_ATTRIB tells of a directory that may
// have become readable, IN_MOVE_SELF of the root moved away.
// IN_EXCL_UNLINK keeps a deleted file that is still open from reporting on.
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;
// On the nearest existing ancestor of a root that went: what can bring the
// root, or a directory on the way to it, back.
constexpr std::uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR;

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
  Registrations regs;  // under State::regs_mu
  // Until when changes are held for a family whose last registration went
  // (a server replacing its registration); under State::regs_mu.
  std::optional<Instant> hold_until;

  // The delivery turn: one sink call at a time. Its lock is a leaf.
  std::mutex turn_mu;
  std::condition_variable turn_cv;
  bool busy = false;

  // Under State::mu.
  std::vector<FileEvent> outbox;
  std::vector<FileEvent> held;  // seen while it had no registration
  Instant retry_at{};           // a kept batch is not tried again before
  std::chrono::milliseconds backoff{0};  // doubles while batches are kept

  // Waits for the turn, until `until` when given.
  bool take_turn(std::optional<Instant> until) {
    std::unique_lock<std::mutex> g(turn_mu);
    const auto free = [this] { return !busy; };
    if (until) {
      if (!turn_cv.wait_until(g, *until, free)) return false;
    } else {
      turn_cv.wait(g, free);
    }
    busy = true;
    return true;
  }
  void give_turn() {
    {
      std::lock_guard<std::mutex> g(turn_mu);
      busy = false;
    }
    turn_cv.notify_all();
  }
};

struct Pending {
  Change type = Change::kChanged;
  bool awaiting_close = false;  // written and not closed yet
  Instant first{};
  Instant last{};
  std::uint64_t seq = 0;
};

// An entry of a watched directory as last seen: a directory by its inode,
// anything else by its inode, type, size and modification time.
struct Seen {
  std::uint64_t stamp = 0;
  bool dir = false;
  bool regular = false;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::optional<Seen> look(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  Seen seen;
  seen.dir = S_ISDIR(st.st_mode);
  seen.regular = S_ISREG(st.st_mode);
  seen.stamp = mix(0, static_cast<std::uint64_t>(st.st_ino));
  if (!seen.dir) {
    seen.stamp = mix(seen.stamp, static_cast<std::uint64_t>(st.st_mode & S_IFMT));
    seen.stamp = mix(seen.stamp, static_cast<std::uint64_t>(st.st_size));
    seen.stamp = mix(seen.stamp, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    seen.stamp = mix(seen.stamp, static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  }
  return seen;
}

// A watched directory, named by its parent's slot and its own name, with
// what it held when last seen.
struct Dir {
  int parent = -1;  // slot of the parent; -1 for the root
  int wd = -1;      // -1: a free slot
  std::string name;
  std::unordered_map<std::string, Seen> entries;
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
  // Before any server of this watcher started. The kernel stamps files by
  // a coarser clock, so a file written before is never taken as after.
  const std::chrono::system_clock::time_point made_at = std::chrono::system_clock::now();

  // Set once, under `mu`, before the thread starts; read anywhere.
  std::atomic<int> inotify_fd{-1};
  std::atomic<int> wake_fd{-1};

  // The watch state.
  mutable std::mutex mu;
  std::vector<Dir> dirs;
  std::vector<int> free_slots;
  std::unordered_map<int, int> slot_of_wd;
  std::size_t watched = 0;
  int root_slot = -1;
  // While the root is gone: the watch on its nearest existing ancestor.
  int ancestor_wd = -1;
  std::filesystem::path ancestor;
  std::unordered_map<std::string, Pending> pending;
  std::uint64_t next_seq = 0;
  bool limit_warned = false;
  bool overflow_warned = false;
  bool rescan_due = false;
  bool watched_before = false;  // the tree, since the watcher was made
  // When the last registration went: the end of watching, unless one comes.
  std::optional<Instant> unwatch_at;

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

  Dir& dir(int slot) { return dirs[static_cast<std::size_t>(slot)]; }

  // By its change time, which no tool sets back.
  bool changed_since_start(const std::string& path) const {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    return changed > made_at;
  }

  // `awaiting_close`: the file was written and may not be complete yet.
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
    p.awaiting_close = awaiting_close;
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

  int child_slot(int parent, std::string_view name) const {
    for (std::size_t s = 0; s < dirs.size(); ++s)
      if (dirs[s].wd >= 0 && dirs[s].parent == parent && dirs[s].name == name) return static_cast<int>(s);
    return -1;
  }

  // Watches `path` (the directory `name` in the slot `parent`; the root
  // when `parent` is -1) and the directories below it, nearest first, and
  // notes what each holds. With `report`, everything found is recorded as
  // created: it may have appeared before its watch. The parent's own entry
  // for it is the caller's.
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
      dir(slot) = Dir{item.parent, wd, std::move(item.name), {}};
      slot_of_wd.emplace(wd, slot);
      ++watched;
      if (item.parent < 0) root_slot = slot;

      DIR* d = ::opendir(item.path.c_str());
      if (d == nullptr) continue;
      while (const dirent* entry = ::readdir(d)) {
        const std::string_view child = entry->d_name;
        if (child == "." || child == "..") continue;
        std::string child_path = join(item.path, child);
        const auto seen = look(child_path);
        if (!seen) continue;  // gone meanwhile
        dir(slot).entries.insert_or_assign(std::string(child), *seen);
        if (report) {
          record(child_path, Change::kCreated, false, now);
        } else if (!watched_before && seen->regular && changed_since_start(child_path)) {
          // A server may have read it before its watch was set.
          record(child_path, Change::kChanged, false, now);
        }
        // Git's own files churn with every command and no server reads them.
        if (seen->dir && child != ".git")
          queue.push_back(Item{slot, std::string(child), std::move(child_path)});
      }
      ::closedir(d);
    }
  }

  void free_slot(int slot) {
    Dir& d = dir(slot);
    slot_of_wd.erase(d.wd);
    d = Dir{};
    free_slots.push_back(slot);
    --watched;
    if (slot == root_slot) root_slot = -1;
  }

  // Drops the watches of `top` and everything below it. With `report`,
  // every entry last seen below `top` is recorded as deleted: a directory
  // moved away or gone unseen takes its files along without an event for
  // each of them.
  void drop_tree(int top, bool report, Instant now) {
    std::vector<int> doomed;
    for (std::size_t s = 0; s < dirs.size(); ++s) {
      if (dirs[s].wd < 0) continue;
      for (int up = static_cast<int>(s); up >= 0; up = dir(up).parent) {
        if (up == top) {
          doomed.push_back(static_cast<int>(s));
          break;
        }
      }
    }
    if (report) {
      for (int s : doomed) {
        const std::string base = path_of(s);
        for (const auto& [name, seen] : dir(s).entries) record(join(base, name), Change::kDeleted, false, now);
      }
    }
    for (int s : doomed) {
      (void)::inotify_rm_watch(inotify_fd, dir(s).wd);
      free_slot(s);
    }
  }

  // An entry of the directory in `slot` that is no longer there.
  void went(int slot, const std::string& base, const std::string& name, const Seen& seen, Instant now) {
    if (seen.dir) {
      if (const int child = child_slot(slot, name); child >= 0) drop_tree(child, true, now);
    }
    record(join(base, name), Change::kDeleted, false, now);
  }

  // An entry of the directory in `slot` that was not there before.
  void came(int slot, const std::string& base, const std::string& name, const Seen& seen, Instant now) {
    const std::string path = join(base, name);
    record(path, Change::kCreated, false, now);
    if (seen.dir && name != ".git") add_tree(slot, name, path, true, now);
  }

  // After the kernel dropped events: each watched directory, parents
  // first, is read again and compared with what was last seen there.
  void rescan(Instant now) {
    if (root_slot < 0) {
      wait_for_root(now);
      return;
    }
    {
      // The root itself may be gone, or another directory in its place.
      const int wd = ::inotify_add_watch(inotify_fd, root.c_str(), kMask);
      if (wd != dir(root_slot).wd) {
        if (wd >= 0) (void)::inotify_rm_watch(inotify_fd, wd);
        lose_root(now);
        return;
      }
    }
    std::vector<std::vector<int>> children(dirs.size());
    for (std::size_t s = 0; s < dirs.size(); ++s)
      if (dirs[s].wd >= 0 && dirs[s].parent >= 0)
        children[static_cast<std::size_t>(dirs[s].parent)].push_back(static_cast<int>(s));
    // Slot and watch: a slot dropped (and maybe reused) meanwhile is passed.
    std::vector<std::pair<int, int>> order{{root_slot, dir(root_slot).wd}};
    for (std::size_t i = 0; i < order.size(); ++i)
      for (int c : children[static_cast<std::size_t>(order[i].first)]) order.emplace_back(c, dir(c).wd);

    for (const auto& [slot, wd] : order) {
      if (dir(slot).wd != wd) continue;
      const std::string base = path_of(slot);
      DIR* d = ::opendir(base.c_str());
      if (d == nullptr) continue;  // its parent's listing tells if it went
      std::unordered_map<std::string, Seen> now_seen;
      while (const dirent* entry = ::readdir(d)) {
        const std::string_view child = entry->d_name;
        if (child == "." || child == "..") continue;
        if (const auto seen = look(join(base, child))) now_seen.emplace(std::string(child), *seen);
      }
      ::closedir(d);
      // Taken out first: the calls below may move the slots.
      std::unordered_map<std::string, Seen> before = std::move(dir(slot).entries);
      dir(slot).entries = now_seen;
      for (const auto& [name, seen] : before)
        if (now_seen.count(name) == 0) went(slot, base, name, seen, now);
      for (const auto& [name, seen] : now_seen) {
        auto old = before.find(name);
        if (old == before.end()) {
          came(slot, base, name, seen, now);
        } else if (!(old->second == seen)) {
          went(slot, base, name, old->second, now);
          came(slot, base, name, seen, now);
        } else if (seen.dir && name != ".git") {
          // Not watched before (unreadable, or past a bound) and maybe now.
          add_tree(slot, name, join(base, name), true, now);
        }
      }
    }
  }

  // --- The root

  // The root went (removed, or moved away): what was seen in it is
  // deleted, and it is waited for.
  void lose_root(Instant now) {
    if (root_slot >= 0) drop_tree(root_slot, true, now);
    wait_for_root(now);
  }

  void drop_ancestor() {
    if (ancestor_wd >= 0) (void)::inotify_rm_watch(inotify_fd, ancestor_wd);
    ancestor_wd = -1;
    ancestor.clear();
  }

  // Watches the root if it is there, its contents reported as created
  // with `report`; otherwise watches its nearest existing ancestor for it
  // to come, and reports what it then holds.
  void wait_for_root(Instant now, bool report = true) {
    const auto try_root = [&] {
      struct stat st;
      if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
      add_tree(-1, std::string(), root.native(), report, now);
      report = true;
      return root_slot >= 0;
    };
    if (try_root()) {
      drop_ancestor();
      return;
    }
    std::filesystem::path up = root;
    int wd = -1;
    while (wd < 0 && up.has_relative_path()) {
      up = up.parent_path();
      wd = ::inotify_add_watch(inotify_fd, up.c_str(), kAncestorMask);
    }
    if (ancestor_wd >= 0 && ancestor_wd != wd) (void)::inotify_rm_watch(inotify_fd, ancestor_wd);
    ancestor_wd = wd;
    ancestor = wd >= 0 ? up : std::filesystem::path();
    // It may have come back before that watch was set.
    if (try_root()) drop_ancestor();
  }

  void ancestor_event(const struct inotify_event& e, Instant now) {
    if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (!(e.mask & IN_IGNORED)) (void)::inotify_rm_watch(inotify_fd, ancestor_wd);
      ancestor_wd = -1;
      wait_for_root(now);
      return;
    }
    if (e.len == 0 || !(e.mask & IN_ISDIR)) return;
    // Only the next directory on the way down to the root matters.
    const auto rest = root.lexically_relative(ancestor);
    if (!rest.empty() && rest.begin()->native() == e.name) wait_for_root(now);
  }

  // --- Registrations

  void reset() {
    for (std::size_t s = 0; s < dirs.size(); ++s)
      if (dirs[s].wd >= 0) (void)::inotify_rm_watch(inotify_fd, dirs[s].wd);
    drop_ancestor();
    dirs.clear();
    free_slots.clear();
    slot_of_wd.clear();
    watched = 0;
    root_slot = -1;
    pending.clear();
    rescan_due = false;
    for (auto& f : families) {
      f->outbox.clear();
      f->held.clear();
    }
    limit_warned = false;
  }

  bool registrations_empty() {
    std::lock_guard<std::mutex> g(regs_mu);
    for (const auto& f : families)
      if (!f->regs.empty()) return false;
    return true;
  }

  void apply_requests(Instant now) {
    // The end of watching waits a little: a server that replaces its
    // registration unregisters first.
    if (want_reset.exchange(false) && registrations_empty()) unwatch_at = now + options.unwatch_delay;
    if (want_scan.exchange(false) && inotify_fd >= 0) {
      if (!registrations_empty()) unwatch_at.reset();
      // The first watch reports only the files changed since the watcher
      // was made, which a server may have read before the watch (a watch
      // set again after the last registration went reports nothing); a
      // root already waited for is waited for still.
      if (root_slot < 0 && ancestor_wd < 0) {
        wait_for_root(now, false);
        watched_before = watched_before || root_slot >= 0;
      }
    }
    if (unwatch_at && *unwatch_at <= now) {
      unwatch_at.reset();
      if (registrations_empty()) reset();
    }
  }

  void read_events(Instant now) {
    if (inotify_fd < 0) return;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        handle(*e, now);
      }
    }
    // Once the queue is read to its end, so that what follows the overflow
    // is already in.
    if (rescan_due) {
      rescan_due = false;
      rescan(now);
    }
  }

  void handle(const struct inotify_event& e, Instant now) {
    if (e.mask & IN_Q_OVERFLOW) {
      rescan_due = true;
      if (!overflow_warned) {
        overflow_warned = true;
        options.warn("[WARN] file watching: the kernel's event queue overflowed; " + root.native() +
                     " is scanned again, and what changed meanwhile is reported to the language "
                     "servers");
      }
      return;
    }
    if (ancestor_wd >= 0 && e.wd == ancestor_wd) {
      ancestor_event(e, now);
      return;
    }
    auto it = slot_of_wd.find(e.wd);
    if (it == slot_of_wd.end()) return;
    const int slot = it->second;
    if (e.mask & (IN_IGNORED | IN_MOVE_SELF)) {
      // A directory other than the root is dropped through its parent.
      if (slot == root_slot) {
        lose_root(now);
      } else if (e.mask & IN_IGNORED) {
        free_slot(slot);
      }
      return;
    }
    if (e.len == 0) return;
    const std::string name(e.name);
    const std::string path = join(path_of(slot), name);
    auto& entries = dir(slot).entries;
    if (e.mask & IN_ISDIR) {
      if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
        entries.insert_or_assign(name, look(path).value_or(Seen{0, true, false}));
        record(path, Change::kCreated, false, now);
        if (name != ".git") add_tree(slot, name, path, true, now);
      } else if (e.mask & IN_MOVED_FROM) {
        entries.erase(name);
        if (const int child = child_slot(slot, name); child >= 0) drop_tree(child, true, now);
        record(path, Change::kDeleted, false, now);
      } else if (e.mask & IN_DELETE) {
        entries.erase(name);
        record(path, Change::kDeleted, false, now);
      } else if ((e.mask & IN_ATTRIB) && name != ".git") {
        // Perhaps readable now; a no-op for one already watched.
        add_tree(slot, name, path, true, now);
      }
      return;
    }
    if (e.mask & (IN_MOVED_FROM | IN_DELETE)) {
      entries.erase(name);
      record(path, Change::kDeleted, false, now);
      return;
    }
    if (!(e.mask & (IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO))) return;
    const auto seen = look(path);
    if (seen) entries.insert_or_assign(name, *seen);
    if (e.mask & IN_CREATE) {
      record(path, Change::kCreated, seen && seen->regular, now);
    } else if (e.mask & IN_CLOSE_WRITE) {
      record(path, Change::kChanged, false, now);
    } else if (e.mask & IN_MODIFY) {
      // Reported once it is closed, or has been quiet for a while.
      record(path, Change::kChanged, true, now);
    } else if (e.mask & IN_MOVED_TO) {
      record(path, Change::kCreated, false, now);
    }
  }

  // Moves the changes that are due (with `all`, every complete one) to the
  // outboxes of the families that want them. A family whose last
  // registration went a moment ago holds them for the next one.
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
    std::sort(ready.begin(), ready.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::string& base = root.native();
    const auto relative_of = [&](const std::string& path) {
      std::string_view relative;
      if (path.size() > base.size() && path.compare(0, base.size(), base) == 0) {
        relative = std::string_view(path).substr(base.size());
        while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
      }
      return relative;
    };
    std::lock_guard<std::mutex> g(regs_mu);
    for (auto& f : families) {
      if (f->regs.empty()) {
        if (f->hold_until && *f->hold_until <= now) {
          f->hold_until.reset();
          f->held.clear();
        }
      } else if (!f->held.empty()) {
        for (const FileEvent& event : f->held)
          if (f->regs.wants(event, relative_of(event.path))) f->outbox.push_back(event);
        f->held.clear();
      }
    }
    for (const auto& [seq, event] : ready) {
      const std::string_view relative = relative_of(event.path);
      for (auto& f : families) {
        if (!f->regs.empty()) {
          if (f->regs.wants(event, relative)) f->outbox.push_back(event);
        } else if (f->hold_until) {
          f->held.push_back(event);
        }
      }
    }
  }

  // How long poll may sleep: for ever unless something waits.
  int poll_timeout(Instant now) const {
    Instant next = Instant::max();
    for (const auto& f : families)
      if (!f->outbox.empty()) next = std::min(next, f->retry_at);
    for (const auto& [path, p] : pending) next = std::min(next, due(p));
    if (unwatch_at) next = std::min(next, *unwatch_at);
    if (next == Instant::max()) return -1;
    if (next <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
  }

  // --- Without `mu`.

  // Hands the family's outbox to its sink, in the family's turn; a batch
  // not sent is put back in front of what came since.
  void deliver(Family& f, std::optional<Instant> turn_until, std::optional<Instant> send_until) {
    if (!f.take_turn(turn_until)) {
      std::lock_guard<std::mutex> g(mu);
      f.retry_at = Clock::now() + options.retry_pause;
      return;
    }
    std::vector<FileEvent> events;
    {
      std::lock_guard<std::mutex> g(mu);
      events.swap(f.outbox);
    }
    send(f, std::move(events), send_until);
    f.give_turn();
  }

  // In the family's turn.
  void send(Family& f, std::vector<FileEvent> events, std::optional<Instant> until) {
    if (events.empty() || stopping.load()) return;
    const bool kept = f.sink(events, until) == Delivery::kLater;
    std::lock_guard<std::mutex> g(mu);
    if (!kept) {
      f.backoff = std::chrono::milliseconds(0);
      return;
    }
    events.insert(events.end(), f.outbox.begin(), f.outbox.end());
    f.outbox.swap(events);
    // A server busy for long is not handed the whole batch again and again.
    f.backoff = std::min(std::max(options.retry_pause, f.backoff * 2), std::chrono::milliseconds(5000));
    f.retry_at = Clock::now() + f.backoff;
  }

  void run() {
    for (;;) {
      std::vector<Family*> ready;
      int timeout;
      {
        std::lock_guard<std::mutex> g(mu);
        const Instant now = Clock::now();
        apply_requests(now);
        read_events(now);
        take_due(Clock::now(), false);
        for (auto& f : families)
          if (!f->outbox.empty() && f->retry_at <= now) ready.push_back(f.get());
      }
      // A family's server that does not take its batch holds up neither
      // the others nor the reading of events for long.
      for (Family* f : ready) {
        if (stopping.load()) break;
        const Instant now = Clock::now();
        deliver(*f, now, now + options.delivery_slice);
      }
      {
        std::lock_guard<std::mutex> g(mu);
        timeout = poll_timeout(Clock::now());
      }
      struct pollfd fds[2] = {{inotify_fd.load(), POLLIN, 0}, {wake_fd.load(), POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) break;
      if (stopping.load()) break;
      if (n > 0 && (fds[1].revents & POLLIN)) {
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
      const bool had = !f->regs.empty();
      f->regs.remove(params);
      if (had && f->regs.empty()) f->hold_until = Clock::now() + s.options.unwatch_delay;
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
    if (added) f->hold_until.reset();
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

void Watcher::flush(std::size_t family, std::optional<Instant> until) {
  State& s = *state_;
  Family* f = s.family(family);
  if (f == nullptr || s.stopping.load()) return;
  // A delivery under way (the thread's, or another caller's) is waited for
  // until `until` only; what it leaves is the thread's to send.
  if (!f->take_turn(until)) {
    s.wake();
    return;
  }
  std::vector<FileEvent> events;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.inotify_fd >= 0) {
      const Instant now = Clock::now();
      s.apply_requests(now);
      s.read_events(now);
      s.take_due(now, true);
      events.swap(f->outbox);
    }
  }
  s.send(*f, std::move(events), until);
  f->give_turn();
  bool left = false;
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (const auto& other : s.families) left = left || !other->outbox.empty();
  }
  if (left) s.wake();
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
