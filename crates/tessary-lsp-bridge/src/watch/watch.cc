#include "watch/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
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
#include <unordered_set>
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
// On the parent of a watched root: what takes the root away or puts
// another in its place.
constexpr std::uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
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

// The lock of the watched tree, which the thread holds through whole scans:
// one a caller with a deadline can give up on.
class TreeLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock_until(Instant until) {
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_until(g, until, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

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

  // Under State::out_mu.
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

// A stamp is a 32-bit hash, never 0 (that marks an entry gone), that tells
// a directory. A change is missed only if its stamp hashes alike, once in
// four billion.
using Stamp = std::uint32_t;
constexpr Stamp kLive = 2;
constexpr Stamp kDirBit = 1;

// An entry as seen now: a directory by its inode, anything else by its
// inode, type, size, modification and change times. The change time
// catches a rewrite that puts size and modification time back (cp -p,
// rsync -t, tar).
struct Seen {
  Stamp stamp = 0;
  bool dir = false;
  bool regular = false;
  struct timespec changed {};
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

Stamp finish_stamp(std::uint64_t h, bool dir) {
  return (static_cast<Stamp>(h ^ (h >> 32)) & ~Stamp{3}) | kLive | (dir ? kDirBit : 0);
}

Seen dir_seen(std::uint64_t inode) {
  Seen seen;
  seen.dir = true;
  seen.stamp = finish_stamp(mix(0, inode), true);
  return seen;
}

Seen seen_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return dir_seen(static_cast<std::uint64_t>(st.st_ino));
  Seen seen;
  seen.regular = S_ISREG(st.st_mode);
  seen.changed = st.st_ctim;
  std::uint64_t h = mix(0, static_cast<std::uint64_t>(st.st_ino));
  h = mix(h, static_cast<std::uint64_t>(st.st_mode & S_IFMT));
  h = mix(h, static_cast<std::uint64_t>(st.st_size));
  h = mix(h, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  h = mix(h, static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  h = mix(h, static_cast<std::uint64_t>(st.st_ctim.tv_sec));
  h = mix(h, static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
  seen.stamp = finish_stamp(h, false);
  return seen;
}

std::optional<Seen> look(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return seen_of(st);
}

std::uint64_t name_key(std::string_view name) { return std::hash<std::string_view>{}(name); }

// A growable array of plain items in one allocation, with 32-bit sizes: a
// directory keeps two, and there are many directories.
template <class T>
class Array {
 public:
  Array() = default;
  Array(const Array& other) { assign(other.data(), other.size()); }
  Array& operator=(const Array& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  Array(Array&& other) noexcept { swap(other); }
  Array& operator=(Array&& other) noexcept {
    Array(std::move(other)).swap(*this);
    return *this;
  }

  T* data() { return p_.get(); }
  const T* data() const { return p_.get(); }
  T* begin() { return data(); }
  T* end() { return data() + n_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + n_; }
  std::size_t size() const { return n_; }
  std::size_t capacity() const { return cap_; }
  T& back() { return p_[n_ - 1]; }
  void pop_back() { --n_; }
  void push_back(const T& v) {
    reserve(std::size_t{n_} + 1);
    p_[n_++] = v;
  }
  void append(const T* src, std::size_t k) {
    reserve(std::size_t{n_} + k);
    std::copy(src, src + k, p_.get() + n_);
    n_ = static_cast<std::uint32_t>(n_ + k);
  }
  // Exactly `k` items from `src`, in an allocation of that size.
  void assign(const T* src, std::size_t k) {
    Array out;
    out.p_ = k > 0 ? std::make_unique_for_overwrite<T[]>(k) : nullptr;
    out.cap_ = static_cast<std::uint32_t>(k);
    out.append(src, k);
    swap(out);
  }
  void truncate(T* new_end) { n_ = static_cast<std::uint32_t>(new_end - data()); }
  void shrink_to_fit() {
    if (cap_ != n_) assign(Array(*this).data(), n_);
  }
  void swap(Array& other) noexcept {
    std::swap(p_, other.p_);
    std::swap(n_, other.n_);
    std::swap(cap_, other.cap_);
  }

 private:
  void reserve(std::size_t want) {
    if (want <= cap_) return;
    const std::size_t cap = std::max<std::size_t>({want, std::size_t{cap_} + cap_ / 2, 4});
    auto p = std::make_unique_for_overwrite<T[]>(cap);
    std::copy(begin(), end(), p.get());
    p_ = std::move(p);
    cap_ = static_cast<std::uint32_t>(cap);
  }

  std::unique_ptr<T[]> p_;
  std::uint32_t n_ = 0;
  std::uint32_t cap_ = 0;
};

// A directory's entries as last seen, by a 64-bit hash of the name (12
// bytes each): sorted, then those added since in no order, merged once
// they are many. An entry taken from the sorted part is marked (stamp 0)
// until the next merge.
class Entries {
 public:
  struct Entry {
    Entry() = default;
    Entry(std::uint64_t k, Stamp s)
        : key_lo(static_cast<std::uint32_t>(k)), key_hi(static_cast<std::uint32_t>(k >> 32)), stamp(s) {}
    std::uint64_t key() const { return (std::uint64_t{key_hi} << 32) | key_lo; }
    std::uint32_t key_lo, key_hi;
    Stamp stamp;
  };

  void assign(std::vector<Entry> list) {
    std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.key() < b.key(); });
    v_.assign(list.data(), list.size());
    sorted_ = static_cast<std::uint32_t>(v_.size());
    dead_ = 0;
  }
  // 0 when not held.
  Stamp find(std::uint64_t key) const {
    const Entry* e = const_cast<Entries*>(this)->slot(key);
    return e != nullptr ? e->stamp : 0;
  }
  // True when the entry is new.
  bool put(std::uint64_t key, Stamp stamp) {
    if (Entry* e = slot(key)) {
      const bool revived = e->stamp == 0;
      if (revived) --dead_;
      e->stamp = stamp;
      return revived;
    }
    v_.push_back(Entry(key, stamp));
    if (v_.size() - sorted_ > 16 + sorted_ / 8) merge();
    return true;
  }
  void erase(std::uint64_t key) {
    Entry* e = slot(key);
    if (e == nullptr || e->stamp == 0) return;
    if (static_cast<std::size_t>(e - v_.data()) >= sorted_) {
      *e = v_.back();
      v_.pop_back();
    } else {
      e->stamp = 0;
      if (++dead_ > 16 + sorted_ / 2) merge();
    }
  }
  std::size_t size() const { return v_.size() - dead_; }

 private:
  Entry* slot(std::uint64_t key) {
    Entry* const end = v_.begin() + sorted_;
    Entry* const it = std::lower_bound(v_.begin(), end, key,
                                       [](const Entry& e, std::uint64_t k) { return e.key() < k; });
    if (it != end && it->key() == key) return it;
    for (Entry* t = end; t != v_.end(); ++t)
      if (t->key() == key) return t;
    return nullptr;
  }
  void merge() {
    v_.truncate(std::remove_if(v_.begin(), v_.end(), [](const Entry& e) { return e.stamp == 0; }));
    // Memory goes back as a directory empties.
    if (v_.capacity() > 2 * v_.size() + 16) v_.shrink_to_fit();
    std::sort(v_.begin(), v_.end(), [](const Entry& a, const Entry& b) { return a.key() < b.key(); });
    sorted_ = static_cast<std::uint32_t>(v_.size());
    dead_ = 0;
  }

  Array<Entry> v_;
  std::uint32_t sorted_ = 0;
  std::uint32_t dead_ = 0;
};

void put_varint(std::string& out, std::size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::size_t get_varint(const Array<char>& in, std::size_t& i) {
  std::size_t v = 0;
  for (unsigned shift = 0; i < in.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.data()[i++]);
    v |= static_cast<std::size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

// The names of a directory's entries, needed only for what went without a
// word of its own (lost with the kernel's queue, or taken along by a
// directory moved away): sorted and front-coded (the length shared with the
// name before, the length of the rest, the rest), then those added since,
// each ended by a NUL. Names of entries gone since stay until the next
// packing, so a name is kept if its entry is. The directory's own name
// comes first.
class Names {
 public:
  std::string_view own() const { return std::string_view(blob_.data(), own_ > 0 ? own_ - 1 : 0); }
  void add(std::string_view name) {
    blob_.append(name.data(), name.size());
    blob_.push_back('\0');
  }
  // `sorted` without repeats; `own` may be a view of the names held.
  void set(std::string_view own, const std::vector<std::string_view>& sorted) {
    std::string out(own);
    out.push_back('\0');
    std::string_view prev;
    for (std::string_view name : sorted) {
      std::size_t shared = 0;
      while (shared < prev.size() && shared < name.size() && prev[shared] == name[shared]) ++shared;
      put_varint(out, shared);
      put_varint(out, name.size() - shared);
      out.append(name.substr(shared));
      prev = name;
    }
    blob_.assign(out.data(), out.size());
    own_ = static_cast<std::uint32_t>(own.size() + 1);
    packed_ = static_cast<std::uint32_t>(blob_.size());
    count_ = static_cast<std::uint32_t>(sorted.size());
  }
  // Each name held, perhaps more than once, perhaps of an entry gone.
  template <class F>
  void each(F&& f) const {
    std::string name;
    std::size_t i = own_;
    while (i < packed_) {
      const std::size_t shared = get_varint(blob_, i);
      const std::size_t rest = get_varint(blob_, i);
      name.resize(std::min(shared, name.size()));
      name.append(blob_.data() + i, std::min(rest, blob_.size() - i));
      i += rest;
      f(std::string_view(name));
    }
    while (i < blob_.size()) {
      const char* start = blob_.data() + i;
      const void* nul = std::memchr(start, '\0', blob_.size() - i);
      const std::size_t len = nul != nullptr ? static_cast<const char*>(nul) - start : blob_.size() - i;
      f(std::string_view(start, len));
      i += len + 1;
    }
  }
  // Packs again once as many names were added as were packed, or once
  // most of the entries went.
  template <class Keep>
  void tidy(std::size_t live, Keep&& keep) {
    const std::size_t added = blob_.size() - packed_;
    if (!((added > 256 && added > packed_ - own_) || (count_ > 64 && live < count_ / 2))) return;
    std::vector<std::string> names;
    each([&](std::string_view n) {
      if (keep(n)) names.emplace_back(n);
    });
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    set(own(), std::vector<std::string_view>(names.begin(), names.end()));
  }

 private:
  Array<char> blob_;
  std::uint32_t own_ = 0;     // bytes of the own name and its NUL
  std::uint32_t packed_ = 0;  // where the front-coded part ends
  std::uint32_t count_ = 0;   // names in it
};

// A directory's listing, read through its descriptor: a stat only for
// what is not a directory by its d_type.
struct Listing {
  std::string names;  // each ended by a NUL
  std::vector<std::uint32_t> offsets;
  std::vector<Seen> seen;
  std::string_view name(std::size_t i) const {
    return std::string_view(names.data() + offsets[i]);
  }
  std::size_t size() const { return offsets.size(); }
};

bool list_dir(const std::string& path, Listing& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    Seen seen;
    if (entry->d_type == DT_DIR) {
      seen = dir_seen(static_cast<std::uint64_t>(entry->d_ino));
    } else {
      struct stat st;
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      seen = seen_of(st);
    }
    out.offsets.push_back(static_cast<std::uint32_t>(out.names.size()));
    out.names.append(child);
    out.names.push_back('\0');
    out.seen.push_back(seen);
  }
  ::closedir(d);
  return true;
}

// The slot of each watch, sorted by watch: the kernel hands out watches in
// rising order, so one is added at the end as a rule.
class WdSlots {
 public:
  int find(int wd) const {
    const auto it = lower(wd);
    return it != v_.end() && it->first == wd ? it->second : -1;
  }
  void add(int wd, int slot) { v_.insert(lower(wd), {wd, slot}); }
  void erase(int wd) {
    const auto it = lower(wd);
    if (it != v_.end() && it->first == wd) v_.erase(it);
    if (v_.capacity() > 2 * v_.size() + 64) v_.shrink_to_fit();
  }
  void clear() { v_ = {}; }

 private:
  std::vector<std::pair<int, int>>::const_iterator lower(int wd) const {
    return std::lower_bound(v_.begin(), v_.end(), wd, [](const auto& p, int w) { return p.first < w; });
  }
  std::vector<std::pair<int, int>> v_;
};

// A watched directory, named by its parent's slot and its own name, with
// what it held when last seen.
struct Dir {
  int parent = -1;  // slot of the parent; -1 for the root
  int wd = -1;      // -1: a free slot
  Entries entries;
  Names names;

  std::string_view name() const { return names.own(); }

  // Takes a fresh listing as what the directory named `own` holds.
  void assign(const Listing& listing, std::string_view own) {
    std::vector<Entries::Entry> list;
    list.reserve(listing.size());
    std::vector<std::string_view> sorted;
    sorted.reserve(listing.size());
    for (std::size_t i = 0; i < listing.size(); ++i) {
      list.push_back(Entries::Entry{name_key(listing.name(i)), listing.seen[i].stamp});
      sorted.push_back(listing.name(i));
    }
    entries.assign(std::move(list));
    std::sort(sorted.begin(), sorted.end());
    names.set(own, sorted);
  }
  void remember(std::string_view child, Stamp stamp) {
    if (entries.put(name_key(child), stamp)) names.add(child);
    tidy();
  }
  void forget(std::string_view child) {
    entries.erase(name_key(child));
    tidy();
  }
  void tidy() {
    names.tidy(entries.size(), [this](std::string_view n) { return entries.find(name_key(n)) != 0; });
  }
  // Each entry held, by name and stamp, once.
  template <class F>
  void each(F&& f) const {
    std::unordered_set<std::uint64_t> done;
    names.each([&](std::string_view n) {
      const std::uint64_t key = name_key(n);
      const Stamp stamp = entries.find(key);
      if (stamp != 0 && done.insert(key).second) f(n, stamp);
    });
  }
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

  // Set once, under `tree_mu`, before the thread starts; read anywhere.
  std::atomic<int> inotify_fd{-1};
  std::atomic<int> wake_fd{-1};

  // The watch state: the watched directories, the pending changes.
  TreeLock tree_mu;
  std::deque<Dir> dirs;
  std::vector<int> free_slots;
  WdSlots slot_of_wd;
  std::size_t watched = 0;
  // `watched` as of the last tree added or dropped whole: read without the
  // tree lock, it never shows a tree whose entries are still being listed.
  std::atomic<std::size_t> shown_watched{0};
  int root_slot = -1;
  // The watch above the root: while the root is watched, on its parent (a
  // root removed while it is some process's working directory tells
  // nothing itself); while it is gone, on its nearest existing ancestor.
  int ancestor_wd = -1;
  std::filesystem::path ancestor;
  std::unordered_map<std::string, Pending> pending;
  std::uint64_t next_seq = 0;
  bool limit_warned = false;
  bool overflow_warned = false;
  bool rescan_due = false;
  bool watched_before = false;  // the tree, since the watcher was made
  bool trim_due = false;        // much memory was let go
  // When the last registration went: the end of watching, unless one comes.
  std::optional<Instant> unwatch_at;

  // The families (changed under `tree_mu` and `regs_mu` both) and their
  // registrations (under `regs_mu`).
  std::mutex regs_mu;
  std::vector<std::unique_ptr<Family>> families;
  // The families' outboxes; a leaf.
  std::mutex out_mu;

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

  // --- With `tree_mu` held from here on.

  std::string path_of(int slot) const {
    std::vector<std::string_view> names;
    for (int s = slot; s >= 0 && dirs[static_cast<std::size_t>(s)].parent >= 0;
         s = dirs[static_cast<std::size_t>(s)].parent)
      names.push_back(dirs[static_cast<std::size_t>(s)].name());
    std::string out = root.native();
    for (auto it = names.rbegin(); it != names.rend(); ++it) out = join(out, *it);
    return out;
  }

  Dir& dir(int slot) { return dirs[static_cast<std::size_t>(slot)]; }

  // By its change time, which no tool sets back.
  bool changed_since_start(const Seen& seen) const {
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(seen.changed.tv_sec) + std::chrono::nanoseconds(seen.changed.tv_nsec)));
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
      if (dirs[s].wd >= 0 && dirs[s].parent == parent && dirs[s].name() == name) return static_cast<int>(s);
    return -1;
  }

  bool read_dir(const std::string& path, Listing& out) {
    if (options.on_read_dir) options.on_read_dir(path);
    return list_dir(path, out);
  }

  // Watches `path` (the directory `name` in the slot `parent`; the root
  // when `parent` is -1) and the directories below it, nearest first, and
  // notes what each holds. With `report`, everything found is recorded as
  // created: it may have appeared before its watch. The parent's own entry
  // for it is the caller's.
  void add_tree(int parent, std::string name, std::string path, bool report, Instant now) {
    // The paths of those below are made as they are reached: a wide tree
    // keeps a long queue, which should not leave the heap in pieces.
    struct Item {
      int parent;
      std::string name;
    };
    std::deque<Item> queue;
    queue.push_back(Item{parent, std::move(name)});
    struct Shown {
      State& state;
      ~Shown() { state.shown_watched.store(state.watched); }
    } shown{*this};
    bool first = true;
    while (!queue.empty()) {
      Item item = std::move(queue.front());
      queue.pop_front();
      if (!first) path = join(path_of(item.parent), item.name);
      first = false;
      if (watched >= options.max_directories) {
        warn_limit(("the bound of " + std::to_string(options.max_directories) +
                    " watched directories was reached")
                       .c_str());
        return;
      }
      const int wd = ::inotify_add_watch(inotify_fd, path.c_str(), kMask);
      if (wd < 0) {
        if (errno == ENOSPC) {
          warn_limit("the system's limit on inotify watches (fs.inotify.max_user_watches) was reached");
          return;
        }
        continue;  // gone meanwhile, or not readable: nothing to watch
      }
      if (slot_of_wd.find(wd) >= 0) continue;  // already watched (a bind mount, a rescan)
      int slot;
      if (!free_slots.empty()) {
        slot = free_slots.back();
        free_slots.pop_back();
      } else {
        slot = static_cast<int>(dirs.size());
        dirs.emplace_back();
      }
      Dir& d = dir(slot);
      d.parent = item.parent;
      d.wd = wd;
      slot_of_wd.add(wd, slot);
      ++watched;
      if (item.parent < 0) root_slot = slot;

      Listing listing;
      const bool listed = read_dir(path, listing);
      d.assign(listing, item.name);
      if (!listed) continue;
      for (std::size_t i = 0; i < listing.size(); ++i) {
        const std::string_view child = listing.name(i);
        const Seen& seen = listing.seen[i];
        if (report) {
          record(join(path, child), Change::kCreated, false, now);
        } else if (!watched_before && seen.regular && changed_since_start(seen)) {
          // A server may have read it before its watch was set.
          record(join(path, child), Change::kChanged, false, now);
        }
        // Git's own files churn with every command and no server reads them.
        if (seen.dir && child != ".git") queue.push_back(Item{slot, std::string(child)});
      }
    }
  }

  void free_slot(int slot) {
    Dir& d = dir(slot);
    slot_of_wd.erase(d.wd);
    d = Dir{};
    free_slots.push_back(slot);
    --watched;
    shown_watched.store(watched);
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
        dir(s).each([&](std::string_view name, Stamp) {
          record(join(base, name), Change::kDeleted, false, now);
        });
      }
    }
    for (int s : doomed) {
      (void)::inotify_rm_watch(inotify_fd, dir(s).wd);
      free_slot(s);
    }
    if (doomed.size() > 64) trim_due = true;
  }

  // An entry of the directory in `slot` that is no longer there.
  void went(int slot, const std::string& base, std::string_view name, bool is_dir, Instant now) {
    if (is_dir) {
      if (const int child = child_slot(slot, name); child >= 0) drop_tree(child, true, now);
    }
    record(join(base, name), Change::kDeleted, false, now);
  }

  // An entry of the directory in `slot` that was not there before.
  void came(int slot, const std::string& base, std::string_view name, bool is_dir, Instant now) {
    const std::string path = join(base, name);
    record(path, Change::kCreated, false, now);
    if (is_dir && name != ".git") add_tree(slot, std::string(name), path, true, now);
  }

  // After the kernel dropped events: each watched directory, parents
  // first, is read again and compared with what was last seen there.
  void rescan(Instant now) {
    if (root_slot < 0) {
      wait_for_root(now);
      return;
    }
    if (!check_root(now)) return;
    std::vector<std::vector<int>> children(dirs.size());
    for (std::size_t s = 0; s < dirs.size(); ++s)
      if (dirs[s].wd >= 0 && dirs[s].parent >= 0)
        children[static_cast<std::size_t>(dirs[s].parent)].push_back(static_cast<int>(s));
    // Slot and watch: a slot dropped (and maybe reused) meanwhile is passed.
    std::vector<std::pair<int, int>> order{{root_slot, dir(root_slot).wd}};
    for (std::size_t i = 0; i < order.size(); ++i)
      for (int c : children[static_cast<std::size_t>(order[i].first)]) order.emplace_back(c, dir(c).wd);

    for (const auto& [slot_wd, wd] : order) {
      const int slot = slot_wd;  // a lambda below takes it
      if (dir(slot).wd != wd) continue;
      const std::string base = path_of(slot);
      Listing listing;
      if (!read_dir(base, listing)) continue;  // its parent's listing tells if it went
      // Taken out first: the calls below may move the slots.
      Dir before;
      before.entries = std::move(dir(slot).entries);
      before.names = dir(slot).names;
      dir(slot).assign(listing, before.names.own());
      std::vector<std::pair<std::string, bool>> gone;
      before.each([&](std::string_view name, Stamp stamp) {
        if (dir(slot).entries.find(name_key(name)) == 0) gone.emplace_back(name, (stamp & kDirBit) != 0);
      });
      for (const auto& [name, is_dir] : gone) went(slot, base, name, is_dir, now);
      for (std::size_t i = 0; i < listing.size(); ++i) {
        const std::string_view name = listing.name(i);
        const Seen& seen = listing.seen[i];
        const Stamp old = before.entries.find(name_key(name));
        if (old == 0) {
          came(slot, base, name, seen.dir, now);
        } else if (old != seen.stamp) {
          went(slot, base, name, (old & kDirBit) != 0, now);
          came(slot, base, name, seen.dir, now);
        } else if (seen.dir && name != ".git") {
          // Not watched before (unreadable, or past a bound) and maybe now.
          add_tree(slot, std::string(name), join(base, name), true, now);
        }
      }
    }
    trim_due = true;
  }

  // --- The root

  // Whether the root watched is still the directory at its path; if not,
  // it went.
  bool check_root(Instant now) {
    const int wd = ::inotify_add_watch(inotify_fd, root.c_str(), kMask);
    if (wd == dir(root_slot).wd) return true;
    if (wd >= 0) (void)::inotify_rm_watch(inotify_fd, wd);
    lose_root(now);
    return false;
  }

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

  void watch_ancestor(const std::filesystem::path& up, int wd) {
    if (ancestor_wd >= 0 && ancestor_wd != wd) (void)::inotify_rm_watch(inotify_fd, ancestor_wd);
    ancestor_wd = wd;
    ancestor = wd >= 0 ? up : std::filesystem::path();
  }

  // The root is watched: its parent tells when it is removed or replaced.
  void watch_parent() {
    const std::filesystem::path up = root.parent_path();
    if (up.empty() || up == root) {
      drop_ancestor();
      return;
    }
    watch_ancestor(up, ::inotify_add_watch(inotify_fd, up.c_str(), kParentMask));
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
      watch_parent();
      return;
    }
    std::filesystem::path up = root;
    int wd = -1;
    while (wd < 0 && up.has_relative_path()) {
      up = up.parent_path();
      wd = ::inotify_add_watch(inotify_fd, up.c_str(), kAncestorMask);
    }
    watch_ancestor(up, wd);
    // It may have come back before that watch was set.
    if (try_root()) watch_parent();
  }

  void ancestor_event(const struct inotify_event& e, Instant now) {
    if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (!(e.mask & IN_IGNORED)) (void)::inotify_rm_watch(inotify_fd, ancestor_wd);
      ancestor_wd = -1;
      ancestor.clear();
      if (root_slot < 0) {
        wait_for_root(now);
      } else if (check_root(now)) {
        watch_parent();
      }
      return;
    }
    if (e.len == 0 || !(e.mask & IN_ISDIR)) return;
    if (root_slot >= 0) {
      // The root's own name in its parent: removed, moved, or replaced.
      if (root.filename().native() == e.name) check_root(now);
      return;
    }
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
    shown_watched.store(0);
    root_slot = -1;
    pending.clear();
    rescan_due = false;
    trim_due = true;
    {
      std::lock_guard<std::mutex> r(regs_mu);
      std::lock_guard<std::mutex> o(out_mu);
      for (auto& f : families) {
        f->outbox.clear();
        f->held.clear();
      }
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
        trim_due = true;  // what the scan used on the way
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
    const int slot = slot_of_wd.find(e.wd);
    if (slot < 0) return;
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
    if (e.mask & IN_ISDIR) {
      if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
        dir(slot).remember(name, look(path).value_or(dir_seen(0)).stamp);
        record(path, Change::kCreated, false, now);
        if (name != ".git") add_tree(slot, name, path, true, now);
      } else if (e.mask & IN_MOVED_FROM) {
        dir(slot).forget(name);
        if (const int child = child_slot(slot, name); child >= 0) drop_tree(child, true, now);
        record(path, Change::kDeleted, false, now);
      } else if (e.mask & IN_DELETE) {
        dir(slot).forget(name);
        record(path, Change::kDeleted, false, now);
      } else if ((e.mask & IN_ATTRIB) && name != ".git") {
        // Perhaps readable now; a no-op for one already watched.
        add_tree(slot, name, path, true, now);
      }
      return;
    }
    if (e.mask & (IN_MOVED_FROM | IN_DELETE)) {
      dir(slot).forget(name);
      record(path, Change::kDeleted, false, now);
      return;
    }
    if (!(e.mask & (IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO))) return;
    const auto seen = look(path);
    if (seen) dir(slot).remember(name, seen->stamp);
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
    // A map never gives back its buckets by itself.
    if (pending.empty() && pending.bucket_count() > 1024) {
      pending = {};
      trim_due = true;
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
    std::lock_guard<std::mutex> o(out_mu);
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
  int poll_timeout(Instant now) {
    Instant next = Instant::max();
    {
      std::lock_guard<std::mutex> o(out_mu);
      for (const auto& f : families)
        if (!f->outbox.empty()) next = std::min(next, f->retry_at);
    }
    for (const auto& [path, p] : pending) next = std::min(next, due(p));
    if (unwatch_at) next = std::min(next, *unwatch_at);
    if (next == Instant::max()) return -1;
    if (next <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
  }

  // --- Without `tree_mu`.

  // Hands the family's outbox to its sink, in the family's turn; a batch
  // not sent is put back in front of what came since.
  void deliver(Family& f, std::optional<Instant> turn_until, std::optional<Instant> send_until) {
    if (!f.take_turn(turn_until)) {
      std::lock_guard<std::mutex> g(out_mu);
      f.retry_at = Clock::now() + options.retry_pause;
      return;
    }
    std::vector<FileEvent> events;
    {
      std::lock_guard<std::mutex> g(out_mu);
      events.swap(f.outbox);
    }
    send(f, std::move(events), send_until);
    f.give_turn();
  }

  // In the family's turn.
  void send(Family& f, std::vector<FileEvent> events, std::optional<Instant> until) {
    if (events.empty() || stopping.load()) return;
    const bool kept = f.sink(events, until) == Delivery::kLater;
    std::lock_guard<std::mutex> g(out_mu);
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
      bool trim = false;
      {
        std::lock_guard<TreeLock> g(tree_mu);
        const Instant now = Clock::now();
        apply_requests(now);
        read_events(now);
        take_due(Clock::now(), false);
        std::swap(trim, trim_due);
        std::lock_guard<std::mutex> o(out_mu);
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
      // Freed in many small pieces, which malloc keeps otherwise.
      if (trim) ::malloc_trim(0);
      {
        std::lock_guard<TreeLock> g(tree_mu);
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
  std::lock_guard<TreeLock> g(state_->tree_mu);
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
    std::lock_guard<TreeLock> g(s.tree_mu);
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
  // until `until` only; what it leaves is the thread's to send. So is a
  // scan of the tree under way.
  if (!f->take_turn(until)) {
    s.wake();
    return;
  }
  if (until && !s.tree_mu.try_lock_until(*until)) {
    f->give_turn();
    s.wake();
    return;
  }
  if (!until) s.tree_mu.lock();
  std::vector<FileEvent> events;
  bool trim = false;
  {
    std::lock_guard<TreeLock> g(s.tree_mu, std::adopt_lock);
    if (s.inotify_fd >= 0) {
      const Instant now = Clock::now();
      s.apply_requests(now);
      s.read_events(now);
      s.take_due(now, true);
      std::swap(trim, s.trim_due);
      std::lock_guard<std::mutex> o(s.out_mu);
      events.swap(f->outbox);
    }
  }
  s.send(*f, std::move(events), until);
  f->give_turn();
  if (trim) ::malloc_trim(0);
  bool left = false;
  {
    std::lock_guard<std::mutex> r(s.regs_mu);
    std::lock_guard<std::mutex> o(s.out_mu);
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

std::size_t Watcher::watched_directories() const { return state_->shown_watched.load(); }

}  // namespace watch
