// File watching on behalf of the language servers. A server that relies
// on its client to learn of disk changes registers file watchers
// (client/registerCapability for workspace/didChangeWatchedFiles, with glob
// patterns and the kinds of change it wants); the Watcher keeps each
// family's registrations, watches the workspace root and everything below
// it with inotify once a first watcher is registered, and hands each family
// the created, changed and deleted files that match its registrations.
// The first watch reports as changed the files whose change time is after
// the Watcher was made: a server started meanwhile may have read them
// before its watchers were registered, half-written perhaps.
//
// What is reported when. A file's events within a short debounce are
// coalesced into one change. A write counts once it is complete: on the
// close of a file opened for writing, or on a rename into place; a created
// regular file waits for its close (at most `close_wait`), and so does a
// file modified without a close (truncate(2), a writer that keeps it open):
// it is reported once it has been quiet for `close_wait`. A directory
// that appears, or becomes readable, is watched at once and what it already
// holds is reported as created; one that goes is reported as deleted, once,
// with every file last seen below it. `.git` directories are reported
// themselves but not watched inside. At most `max_directories` directories
// are watched; at that bound, or at the system's own limit, one warning
// says what is still watched.
//
// What is lost is found again. The watcher keeps each watched directory's
// entries compactly: a hash of each name with a hash of its stamp (inode,
// type, size, modification and change times), and the names themselves
// front-coded, for reporting what went. After the kernel's event queue
// overflowed, the tree is scanned again: directories are added and
// dropped, and every entry that appeared, went, or whose stamp differs is
// reported. A root that is removed or moved away is waited for through
// its nearest existing ancestor, and watched again, its contents reported
// as created, when it is back; its parent is watched meanwhile too, as a
// root removed while it is some process's working directory (the bridge's
// own, as a rule) tells nothing of its own. A batch a sink could not send is kept and
// sent later; when the last registration goes, watching and the changes
// seen go on for `unwatch_delay`, so a registration replaced meanwhile gets
// them.
//
// Threads. One thread of its own, started by the first registration; it
// sleeps in poll() while nothing changes and wakes on an event, at the end
// of a pending debounce, for a batch to try again, or for a registration,
// flush or stop. Sinks run on that thread or on a flushing caller, never
// two at once for one family: a family's delivery turn, waited for by a
// flush only until its deadline. Locks, outermost first: the thread lock
// (start and stop), the watch state (the watched directories, the pending
// changes; held through a scan of the tree, which a flush with a deadline
// waits for only until then), the registrations, the outboxes; a delivery
// turn's own lock is a leaf, and no lock is held while a sink runs. A
// registration never waits for a scan of the tree.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "watch/glob.h"

namespace watch {

using tessary::Json;
using Instant = std::chrono::steady_clock::time_point;

// LSP's FileChangeType.
enum class Change : std::uint8_t { kCreated = 1, kChanged = 2, kDeleted = 3 };

struct FileEvent {
  std::string path;  // absolute
  Change type = Change::kChanged;
  friend bool operator==(const FileEvent&, const FileEvent&) = default;
};

// One server's registrations of workspace/didChangeWatchedFiles, by id.
// Plain-text glob patterns only (relative patterns are not declared to the
// servers); a watcher whose pattern does not parse is left out. Every file
// event is matched against every alternative of every pattern, so one
// server's patterns together are bounded too: a watcher that would take
// them past kMaxAlternatives or kMaxExpandedBytes is left out.
class Registrations {
 public:
  static constexpr std::size_t kMaxAlternatives = 4096;
  static constexpr std::size_t kMaxExpandedBytes = 1u << 20;

  // The params of client/registerCapability; other methods' entries are
  // ignored. True when a watcher was added. Each watcher left out adds to
  // `refused` (when given) why.
  bool add(const Json& params, std::vector<std::string>* refused = nullptr);
  // The alternatives of every pattern held.
  std::size_t alternatives() const { return alternatives_; }
  // The params of client/unregisterCapability ("unregisterations", as LSP
  // spells it).
  void remove(const Json& params);
  bool empty() const { return by_id_.empty(); }
  // `relative` is the path below the workspace root (empty when outside):
  // a pattern that is not absolute may match either spelling.
  bool wants(const FileEvent& event, std::string_view relative) const;

 private:
  struct Entry {
    Glob glob;
    unsigned kinds = 7;  // 1 created, 2 changed, 4 deleted
  };
  void erase(std::map<std::string, std::vector<Entry>>::iterator it);

  std::map<std::string, std::vector<Entry>> by_id_;
  std::size_t alternatives_ = 0;     // of every entry held
  std::size_t expanded_bytes_ = 0;   // of every entry held
};

struct Options {
  std::chrono::milliseconds debounce{30};
  // A file changed without pause is still reported this often.
  std::chrono::milliseconds max_delay{250};
  std::chrono::milliseconds close_wait{1000};
  std::size_t max_directories = 65536;
  // How long the watcher's own thread waits for one sink call to be taken
  // by its server before it keeps the batch for later (and goes on reading
  // events meanwhile), and the pause before it tries again (doubled while
  // its server takes nothing, up to 5 s).
  std::chrono::milliseconds delivery_slice{1000};
  std::chrono::milliseconds retry_pause{200};
  // How long watching goes on after the last registration went.
  std::chrono::milliseconds unwatch_delay{2000};
  // Receives each warning line ("[WARN] ..."); standard error by default.
  std::function<void(const std::string&)> warn;
  // Called with each directory about to be read, on the thread reading it
  // with the watch state held (tests hold a scan with it).
  std::function<void(const std::string&)> on_read_dir;
};

// What became of a batch handed to a sink.
enum class Delivery : std::uint8_t {
  kDone,     // sent, or on its way
  kLater,    // nothing of it was sent (not taken by the deadline): keep it
  kNoServer, // nobody to tell any more (the server has ended): drop it
};

// Delivers one family's changes, in the order they were seen, giving up by
// `until` when given.
using Sink = std::function<Delivery(const std::vector<FileEvent>&, std::optional<Instant> until)>;

class Watcher {
 public:
  explicit Watcher(std::filesystem::path root, Options options = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // A family and where its changes go; before any registration.
  std::size_t add_family(Sink sink);
  // client/registerCapability or client/unregisterCapability of that
  // family's server. Never blocks on the file system.
  void server_request(std::size_t family, std::string_view method, const Json& params);
  // Delivers every complete change seen so far (debounce or not) that the
  // family wants, before returning; scans the tree first if a registration
  // is still waiting for it. With `until`, waits for a delivery already
  // under way and for the sink only until then; what is not sent by then
  // is kept and delivered later by the watcher's thread.
  void flush(std::size_t family, std::optional<Instant> until = std::nullopt);
  // Ends the thread; a sink still running is waited for at most a second.
  void stop();

  // The directories watched now (tests and measurements).
  std::size_t watched_directories() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace watch
