// The LSP session layer: one LspSession per backend family. It starts the
// family's language server on first use, runs the initialize handshake,
// sends requests and notifications, keeps the documents the tools name in
// step with the disk and with in-memory edits, stores the diagnostics the
// server publishes (through a detached reader thread per started server),
// and shuts the server down.
//
// Threads. A session is used through std::shared_ptr by any number of tool
// jobs at once, by the main thread's shutdown, and by the two threads of
// its started server: the reader, which shares `pending`, `diags` and
// `dead` and may outlive the session, and the writer (writer.h), which
// alone writes the server's input. Every field that changes is atomic or
// behind its own lock. The process must ignore SIGPIPE (writes to a server
// that has gone then fail with an error instead of ending the process).
//
// Lock order: an inner lock is only taken while holding the outer ones
// listed before it, or none.
//   1. open_docs            (the open list; also guards who holds which
//                            document open, and the line of calls waiting
//                            for room)
//   2. overlays             (the overlay map)
//   3. request_lock         (held for a start with its handshake and for a
//                            request's whole round trip; first come, first
//                            served, with a bound on the callers waiting)
//   4. innermost, never two of them at once:
//        backend (the child cell) | pending (the pending-request slot) |
//        server_label
// diags (the diagnostics store) is taken alone, or while holding open_docs
// and overlays; never together with request_lock or an innermost lock.
// Notifications take no request lock: they queue their frames on the
// server's writer, so a request queued after them is written after them,
// and none waits behind a request's answer. The document operations read
// files without the document locks (a pass under them asks for the read, the
// next takes it while the document is as it was), and queue
// their frames while holding the document locks and wait for the writes
// after letting go of them, so no call waits behind a server that reads
// slowly or not at all for longer than its own time; a frame once queued is
// written or the server given up, and counts as sent. The reader thread takes
// pending and diags one at a time, never request_lock or backend, and
// never waits for the server's input: it queues its replies. The writer's
// queue lock (writer.h), a process handle's own mutex (process.h), a reply
// channel's internal mutex, the end of the run's lock (end_of_run.h),
// watch_hook_ (the file-watching hook) and the handshake's two locks
// (handshake_ and the state it points to, one at a time) are leaves below
// everything; the
// writer thread takes backend and pending, one at a time, only when it gives a
// stuck server up.
// The handshake runs on a thread of its own, which holds request_lock from
// the start of the server to the end of the handshake: a call waits for it
// only until its own deadline, and the handshake goes on for the calls
// after it.
// A server that takes none of its input for the request time-out (longer
// only while its processes use the processor), a message torn part-way, or
// a server that closes its input, is killed and the session marked dead.
// File watching (watch/watch.h) delivers didChangeWatchedFiles through
// notify in its family's delivery turn, holding no lock of its own;
// flush_watched_files is called holding no session lock.
// The reader thread hands registrations to the hook holding none either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "session/end_of_run.h"
#include "session/process.h"
#include "session/writer.h"
#include "support/json.h"
#include "support/result.h"
#include "support/utf8.h"

namespace session {

using tessary::Json;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// ---------------------------------------------------------------------------
// Commands and families

// How to start one language server. Displayed as the program, then each
// argument after one blank, nothing quoted.
struct BackendCommand {
  std::string program;  // bare name (looked up in PATH) or a path
  std::vector<std::string> args;

  // The program with the one argument "--stdio".
  static BackendCommand typescript(std::string program);
  std::string display() const;
};
std::ostream& operator<<(std::ostream& out, const BackendCommand& command);

enum class BackendFamily : std::uint8_t { Py = 0, Rs = 1, Ts = 2 };

// "python", "rust" or "typescript".
std::string_view default_language_id(BackendFamily family);

// The constants of one backend family; a plain value, never changed.
struct LangSpec {
  std::vector<std::string_view> extensions;  // static texts, no dot, case-sensitive
  std::string_view install_hint;             // static text
  std::uint64_t hover_warmup_ms = 0;
  std::uint64_t diag_deadline_ms = 0;
  BackendFamily family = BackendFamily::Py;
  bool versioned_diagnostics = false;
  // check_file asks the server for a document's diagnostics
  // (textDocument/diagnostic) rather than wait for a publication.
  bool pull_diagnostics = false;
  // check_file asks typescript-language-server for tsserver's own report
  // (workspace/executeCommand typescript.tsserverRequest).
  bool tsserver_diagnostics = false;

  // The LSP language identifier of an extension (no dot) of this family;
  // none when the family's list lacks it or the table does not know it.
  std::optional<std::string_view> language_id(std::string_view extension) const;
};

// ---------------------------------------------------------------------------
// Records held by a session

// A value under its own mutex.
template <typename T>
struct Guarded {
  mutable std::mutex mu;
  T value{};
};

// A started language server: the content of the child cell. Its stdout read
// end belongs to the reader thread, not to the Backend. Dropping it closes
// the input (once the writer lets go of the pipe); it neither kills nor
// waits for the process.
struct Backend {
  Backend(ChildProcess child_, std::shared_ptr<ServerInput> input_)
      : child(std::move(child_)), input(std::move(input_)) {}
  Backend(Backend&&) noexcept = default;
  Backend& operator=(Backend&& other) noexcept {
    if (this != &other) {
      if (input) input->close();
      child = std::move(other.child);
      input = std::move(other.input);
    }
    return *this;
  }
  ~Backend() {
    if (input) input->close();
  }
  ChildProcess child;
  std::shared_ptr<ServerInput> input;  // every message to the server goes here
};

// One-slot channel of JSON values from the reader thread to the one request
// that waits. A send never blocks and fails when the receiver has gone; a
// receive waits at most a given time and ends early when the sender is gone.
class ReplySender;
class ReplyReceiver;
std::pair<ReplySender, ReplyReceiver> reply_channel();

namespace detail {
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ~ReplySender();
  // False when the receiving end is gone (the value is dropped) or this
  // sender was already used or moved from.
  bool send(Json value);

 private:
  friend std::pair<ReplySender, ReplyReceiver> reply_channel();
  void close();
  std::shared_ptr<detail::ReplySlot> slot_;
};

class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept;
  ~ReplyReceiver();
  // The value, or none when the time ran out or the sender was dropped
  // without sending.
  std::optional<Json> recv_for(std::chrono::milliseconds timeout);

 private:
  friend std::pair<ReplySender, ReplyReceiver> reply_channel();
  void close();
  std::shared_ptr<detail::ReplySlot> slot_;
};

// The one request in flight: the content of the pending-request slot.
struct PendingRequest {
  std::int64_t id = 0;
  ReplySender reply;
};

// A file-system time, compared only for equality.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// One state of a file on disk. The modification time and size alone miss a
// rewrite that keeps both (cp -p, rsync -t, tar): the inode change time
// cannot be set back, and a replacement by rename brings another inode.
struct DiskStamp {
  FileTime mtime;
  std::uint64_t size = 0;
  FileTime ctime;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  friend bool operator==(const DiskStamp&, const DiskStamp&) = default;
};

// The session's copy of one document. An evicted document keeps its text
// only when it holds an edit; otherwise the text is released and its next
// open reads the disk.
struct OverlayEntry {
  std::string text;                     // full text last sent
  std::optional<DiskStamp> disk_stamp;  // when the text was last read from disk
  Instant synced_at{};                  // last didOpen or didChange
  // +1 per didChange and per reopen, never back: 1 after the first didOpen.
  std::int64_t version = 0;
  bool edited = false;                  // text came from apply_edit, not the disk
};

// The latest diagnostics published for one document.
struct DiagEntry {
  std::optional<std::int64_t> version;
  std::vector<Json> diagnostics;
  Instant received_at{};
  // Set in place of a publication when the bridge closes the document: the
  // empty unversioned publication that follows answers the close, not a
  // text sent after it, and is kept with `answers_close`. diag_entry shows
  // neither.
  bool closing = false;
  bool answers_close = false;
  // The close is not answered yet: kept through the publications that come
  // before its answer.
  bool close_pending = false;
  // The document's version at the bridge's last close of it. The versions
  // sent only grow, reopens included, so a publication at or below it is
  // for a text before that close.
  std::optional<std::int64_t> closed_version;
};

using BackendCell = Guarded<std::optional<Backend>>;
using PendingSlot = Guarded<std::optional<PendingRequest>>;
// Of the documents not open in the server (closed, evicted, or never opened:
// a server may publish for every file of its project) the store keeps only
// this many entries, the latest.
inline constexpr std::size_t kMaxClosedDiagnostics = 32;

// The diagnostics store: the latest publication per document, keyed by its
// "uri" in file_uri's spelling. An open document's entry stays while it is
// open; the others are bounded, the oldest dropped first. The set of open
// URIs is kept here, under the store's own lock, because the reader thread
// that stores publications must not take the document locks.
struct DiagStore {
  mutable std::mutex mu;
  std::map<std::string, DiagEntry> value;
  // The URI of every path in the open list (twice for two paths of one URI).
  std::multiset<std::string> open;

  // Each takes mu.
  void store(std::string uri, DiagEntry entry);
  // Before the didOpen is written, so that no publication for the document
  // can be dropped as one for a closed one.
  void mark_open(const std::string& uri);
  // The path left the open list, whatever became of its didClose.
  void mark_closed(const std::string& uri);
  // Drops what was published for `uri`, keeping what tells a later
  // publication apart (closed_version, close_pending).
  void forget(const std::string& uri);
  // The closed_version of `uri`, if any: a document opened anew starts above it.
  std::optional<std::int64_t> closed_version(const std::string& uri) const;

 private:
  void trim_locked();
};
using DeadFlag = std::atomic<bool>;

// The durations of a session. Production always uses the defaults; tests may
// pass shorter ones to the LspSession constructor.
struct SessionTimings {
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds shutdown_grace{10000};
  std::chrono::milliseconds shutdown_poll{50};
  // The orderly shutdown request, with the wait for a request ahead of it
  // (never more than the request time-out).
  std::chrono::milliseconds shutdown_answer{5000};
};

// Takes whatever the pending-request slot holds and fails it with the
// "backend exited" response.
void fail_pending(PendingSlot& pending);

// The bridge's file watching as a session sees it. The session declares
// workspace.didChangeWatchedFiles.dynamicRegistration to the servers of the
// families that rely on their client for disk changes (declares_watched_files).
class WatchHook {
 public:
  virtual ~WatchHook() = default;
  // On the reader thread, before the answer (null) is written: the params
  // of the server's client/registerCapability or client/unregisterCapability.
  virtual void server_request(std::string_view method, const Json& params) = 0;
  // Sends the server, through notify, the watched-file changes seen so far;
  // waits no later than `until` when given, and what is not sent by then
  // is sent later.
  virtual void flush(std::optional<Instant> until) = 0;
};

// pyright learns of disk changes only from its client. typescript-language-
// server leaves the watching to tsserver unless asked for client watching
// through an initialization option this bridge does not send; rust-analyzer
// watches by itself when the client does not offer to.
bool declares_watched_files(BackendFamily family);

// Calls that may wait on one family at a time (for its request lock, room
// among its open documents, or their writes; the document locks themselves
// are never held while a server is waited on). A hung server keeps them waiting
// for the whole time-out; beyond this many, a call fails at once rather
// than take one more of the blocking pool's 512 threads. Three hung
// families still leave a quarter of the pool; a burst on a healthy server
// (a hundred calls at once) stays below it.
inline constexpr std::size_t kMaxWaitingCalls = 128;

// The request lock: callers get it in the order in which they asked, so a
// call that arrives later never overtakes one already waiting; a wait can
// be bounded in time, and in the number of callers already waiting.
class RequestLock {
 public:
  enum class Turn { kGot, kTimedOut, kFull };
  Turn acquire(std::optional<Instant> until, std::size_t max_waiting);
  // Lockable, for the few callers that wait without bounds.
  void lock() { (void)acquire(std::nullopt, static_cast<std::size_t>(-1)); }
  bool try_lock();
  void unlock();
  // The callers waiting now.
  std::size_t waiting();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  std::mutex mu_;
  bool held_ = false;
  std::vector<Waiter*> line_;  // first come first
};

// How one request ended. Only kServerTimeout counts against the server:
// the calls queued behind it give up at once, and the orderly end does not
// ask it to shut down.
enum class RequestEnd {
  kAnswered,        // `response` holds the whole response object
  kServerError,     // the server answered with an error: `code`
  kCallerDeadline,  // the caller's own `until` passed first
  kServerTimeout,   // no answer within the request time-out, or one ahead
                    // timed out while this call waited
  kBusy,            // too many calls already wait for the request lock
  kDead,            // the server has ended, was given up, or is shutting down
  kFailed,          // nothing could be sent (the message, the pipe)
};
struct RequestOutcome {
  RequestEnd end = RequestEnd::kFailed;
  Json response;                     // kAnswered
  std::optional<std::int64_t> code;  // kServerError: the error's code, when an integer
  std::string text;                  // every other end: the text a tool answers with
  bool answered() const { return end == RequestEnd::kAnswered; }
};

// LSP's error codes that mean "ask again".
inline constexpr std::int64_t kContentModified = -32801;
inline constexpr std::int64_t kServerCancelled = -32802;

// ---------------------------------------------------------------------------
// The session

class LspSession {
 public:
  // Starts nothing and reads nothing. `settle_ms` is the quiet period the
  // check_file body requires of a publication.
  LspSession(BackendCommand command, std::filesystem::path root, std::uint64_t settle_ms,
             LangSpec lang, SessionTimings timings = SessionTimings{});
  // Ends a handshake still under way and waits until its thread is done
  // with the session.
  ~LspSession();
  LspSession(const LspSession&) = delete;
  LspSession& operator=(const LspSession&) = delete;

  const BackendCommand command;
  const std::filesystem::path root;  // possibly empty
  const std::chrono::milliseconds settle;
  const LangSpec lang;

  // Shared with the reader thread of a started server.
  const std::shared_ptr<BackendCell> backend;  // the child cell
  const std::shared_ptr<PendingSlot> pending;  // the pending-request slot
  const std::shared_ptr<DiagStore> diags;      // the diagnostics store
  const std::shared_ptr<DeadFlag> dead;        // set (release), never cleared

  RequestLock request_lock;  // guards no data; see the lock order
  std::atomic<std::int64_t> next_id{1};
  // Normalised paths (normalise_path), least recently used first. Every
  // change of its size is mirrored in open_count_ under its lock.
  Guarded<std::vector<std::filesystem::path>> open_docs;
  // Keyed by the normalised path's text.
  Guarded<std::map<std::string, OverlayEntry>> overlays;
  Guarded<std::optional<std::string>> server_label;
  // Set by check_file once the server has shown that it cannot report
  // tsserver's diagnostics on request, so later checks do not ask again.
  std::atomic<bool> no_tsserver_diagnostics{false};
  // Set by check_file once the server has shown that it does not answer
  // textDocument/diagnostic with a report.
  std::atomic<bool> no_pull_diagnostics{false};

  // "{name} {version}" of the last successful handshake, else
  // "not-spawned-yet".
  std::string server_info() const;
  // Acquire load of `dead`.
  bool is_dead() const;

  // Process, handshake, requests and shutdown. Error texts travel unchanged
  // to the tool results.
  // With `until`, the call ends by then, with the time-out text naming the
  // handshake, which goes on (within the request time-out) for the calls
  // after it; without, it waits for the handshake's end.
  tessary::Status ensure_spawned(std::optional<Instant> until = std::nullopt);
  // The whole response object ("jsonrpc", "id", "result"). With `until`,
  // the call ends by then (the time-out text) whatever it waits on. So does
  // a call that finds 128 others waiting for the request lock, at once.
  tessary::Result<Json> request(std::string_view method, Json params,
                                std::optional<Instant> until = std::nullopt);
  // As request, saying how it ended.
  RequestOutcome call(std::string_view method, Json params,
                      std::optional<Instant> until = std::nullopt);
  // As request; the caller already holds request_lock.
  tessary::Result<Json> request_locked(std::string_view method, Json params);
  // Queued on the server's writer behind whatever was queued before it,
  // without the request lock; waits at most the request time-out for its
  // write (one begun by then goes on and counts as sent).
  tessary::Status notify(std::string_view method, Json params);
  // The end of the server: shutdown request, exit notification, the input
  // closed, a grace period for the process to end, then kill. Called once
  // at the end of the run; from its start on, calls still queued on the
  // request lock fail at once, and no server is started afterwards. An
  // orderly end waits at most `shutdown_answer` for the request lock and
  // the shutdown request together (answers to the client are no longer sent
  // by then), and skips that request when the server
  // is dead or has timed out and not answered since; then at most the grace
  // period. Once `end` is cut short (also while this runs) the request is
  // skipped or given up, and the grace ends by the cut's instant.
  tessary::Status shutdown(const EndOfRun& end = EndOfRun());

  // Document synchronisation. Each operation takes the path in any spelling
  // and works on its normalised form (normalise_path), whose URI every
  // message carries. sync_open returns the instant of the didOpen or
  // didChange it sent, none when the document was open and unchanged; a
  // file that no longer exists closes its document and fails as one never
  // opened.
  //
  // With `until`, each of them ends by then: a call whose document locks,
  // room (hold_open) or writes are not had by then fails with the time-out
  // text; what it queued is sent all the same. Without, a call waits for
  // its writes' verdict (the request time-out, longer for a busy server).
  // Calls that would wait for room or writes while 128 others of the family
  // wait (for those or the request lock) fail at once with the time-out
  // text.
  tessary::Result<std::optional<Instant>> sync_open(const std::filesystem::path& path,
                                                    std::optional<Instant> until = std::nullopt);
  // Sends `text` as the document's full content (next version); the disk
  // is not touched. Needs an earlier sync_open of the path. An evicted
  // document only keeps the text, which its next open sends.
  tessary::Result<Instant> apply_edit(const std::filesystem::path& path, std::string text,
                                      std::optional<Instant> until = std::nullopt);
  // edit_file's body: opens the document as sync_open does when needed and
  // sends `text` as its next version, both queued before any write is
  // waited for. Once queued, the edit is the session's copy and reaches
  // the server whatever the call answers: past `until` with its writes not
  // yet read, the time-out text says so and that the edit is on its way.
  tessary::Result<Instant> open_and_edit(const std::filesystem::path& path, std::string text,
                                         std::optional<Instant> until = std::nullopt);
  // didClose and didOpen of the session's copy as the next version, queued
  // as one piece under the document locks; diagnostics published before
  // the close, and those for the text before it, are dropped. Returns the
  // instant taken before the didClose. An evicted
  // document is opened as sync_open opens it; an unknown one (never opened,
  // or dropped with its deleted file) fails and sends nothing.
  tessary::Result<Instant> force_reopen(const std::filesystem::path& path,
                                        std::optional<Instant> until = std::nullopt);
  // Brings every open document whose file changed on disk up to date, as
  // sync_open does for its own (a didChange; a file gone closes its
  // document), without changing the order of the open list. A server
  // checks a document against the others it holds, so an answer about one
  // is only current when all of them are. A file that cannot be read keeps
  // its document as it was; fails only when the server cannot be told.
  tessary::Status refresh_open(std::optional<Instant> until = std::nullopt);
  // Whether the document is open in the server (open_docs).
  bool is_open(const std::filesystem::path& path) const;

  // Set once, before the session is first used.
  void set_watch_hook(std::shared_ptr<WatchHook> hook);
  // Delivers the pending watched-file changes of this family (if any) before
  // a check or hover reads the server's view, waiting no later than `until`
  // (by default the family's check deadline from now).
  void flush_watched_files(std::optional<Instant> until = std::nullopt);
  // A didChangeWatchedFiles whose write ends by `until` when given.
  enum class WatchedFilesSent { kSent, kNotSent, kNoServer };
  WatchedFilesSent notify_watched_files(Json params, std::optional<Instant> until);
  // After a didChangeWatchedFiles written since the open document was last
  // sent, sends its text unchanged as the next version: the server then
  // publishes afresh for the workspace as it is now, which it does not do
  // for a change that does not touch the document's own diagnostics. The
  // instant of that didChange; none when nothing was sent or the document
  // is not open.
  tessary::Result<std::optional<Instant>> resend_after_watched_files(
      const std::filesystem::path& path, std::optional<Instant> until = std::nullopt);
  // Whether the server may not notice changes to the files a document
  // imports: its family relies on the bridge's watching, which covers the
  // root alone, and the document lies outside the root (or there is no
  // root), or where pyright leaves it out of the root's workspace (a name
  // below the root that begins with a dot, node_modules, __pycache__).
  // pyright checks such a document again only when the document itself
  // changes, and reads a module it imports again only once no open
  // document imports it.
  bool beyond_watching(const std::filesystem::path& path) const;
  // When the open document is beyond_watching: didClose for every open
  // document beyond_watching, then didOpen of each as its next version, as one piece
  // under the document locks, at every call; diagnostics published before
  // are dropped. The instant taken before the first didClose; none when
  // nothing was sent.
  tessary::Result<std::optional<Instant>> reopen_beyond_watching(
      const std::filesystem::path& path, std::optional<Instant> until = std::nullopt);

  // While a call waits on a document (a check for its diagnostics, a hover
  // for its answer) it holds the document open: a held document is never
  // closed to make room for a call that came after the hold. A call that
  // needs room when every open document of the family is held waits for a
  // release (until its `until`) instead, so calls in flight never close
  // each other's documents (open_docs). Calls waiting for room get it in
  // the order they came, and a document whose holders all came after a
  // waiting call is room for it: a later hold does not keep it from the
  // call that waited first. hold_open returns the hold's place in that
  // order, which release_open takes (none: the oldest hold of the path).
  std::uint64_t hold_open(const std::filesystem::path& path);
  void release_open(const std::filesystem::path& path,
                    std::optional<std::uint64_t> ticket = std::nullopt);
  // hold_open for a scope.
  class Hold {
   public:
    Hold(LspSession& session, std::filesystem::path path)
        : session_(session), path_(std::move(path)), ticket_(session_.hold_open(path_)) {}
    ~Hold() { session_.release_open(path_, ticket_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    LspSession& session_;
    const std::filesystem::path path_;
    const std::uint64_t ticket_;
  };

  // The calls waiting for room among the open documents now (open_docs).
  std::size_t room_waiters() const;
  // The documents the server holds open: 0 once it is dead. Without a
  // lock: lsp_status must not wait behind a document operation.
  std::size_t open_count() const;
  // The time a request may take; a call's deadline counts with it.
  std::chrono::milliseconds request_timeout() const { return timings_.request_timeout; }
  // Advanced after every didOpen, didChange, didClose and
  // didChangeWatchedFiles queued for the server: what it checks may have
  // changed since, for any document of the family.
  std::uint64_t document_generation() const;
  // When the last of those was written (the clock's epoch before any).
  Instant last_document_change() const;
  // When the latest publication still stored, for any document, arrived.
  std::optional<Instant> latest_publication() const;  // diags
  // Convenience reads for the tool bodies, each under its one lock.
  struct OverlayState {
    std::int64_t version = 0;
    Instant synced_at{};
  };
  std::optional<OverlayState> overlay_state(const std::filesystem::path& path) const;  // overlays
  std::optional<DiagEntry> diag_entry(const std::string& uri) const;                   // diags
  // Whether the file's stamp differs from the one of the read its text was
  // last sent from: sync_open would send it again. False for a document
  // never read, or a file that cannot be looked at. (overlays)
  bool disk_changed(const std::filesystem::path& path) const;

  // The error text of every call on a session whose server has died.
  std::string dead_text() const;
  // For a server that is running but can no longer serve (one that lost
  // the process behind it): kills it and marks the session dead, as if it
  // had exited.
  void declare_dead();

 private:
  // The handshake of the started server, done by a thread of its own.
  struct Handshake {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    tessary::Status result;
  };
  // How the start of the server, or the wait for it, ended for one call:
  // kAnswered once the server is ready.
  struct Started {
    RequestEnd end = RequestEnd::kAnswered;
    std::string text;
  };
  Started start_server(std::optional<Instant> until);
  // The handshake's body, holding request_lock for it.
  tessary::Status handshake_locked();
  // The thread's: the handshake, then request_lock let go and the waiting
  // calls told.
  void run_handshake(const std::shared_ptr<Handshake>& state);
  // Set once, with the thread, when the server is started.
  Guarded<std::shared_ptr<Handshake>> handshake_;
  // The session's record of a document as a pass under the document locks
  // saw it.
  struct DocumentMark {
    bool known = false;
    bool in_list = false;
    std::optional<DiskStamp> stamp;
    Instant synced_at{};
    std::int64_t version = 0;
    friend bool operator==(const DocumentMark&, const DocumentMark&) = default;
  };
  // What a document operation does without the document locks, between
  // two passes under them: the server is started (its handshake waits on
  // it) and the file read (up to 48 MiB) with no lock another call needs.
  // The next pass takes the read only while the document is as the pass
  // that asked for it saw it: no other call sent it meanwhile.
  struct FirstOpen {
    bool need_start = false;
    bool need_read = false;
    std::optional<std::pair<std::string, DiskStamp>> read;
    std::string read_error;  // the read failed: why
    int read_errnum = 0;
    DocumentMark read_mark;  // the document when the read was asked for
    // The call's place in the line for room, kept across passes.
    std::optional<std::uint64_t> room_ticket;
  };
  // Reads the file for `first`, holding no lock.
  static void read_for(const std::filesystem::path& path, FirstOpen& first);
  // Takes the call out of the line for room, if in it; under open_docs.mu.
  void leave_room_line_locked(FirstOpen& first);
  // Does so at the end of a scope, taking open_docs.mu.
  class RoomLineExit {
   public:
    RoomLineExit(LspSession& session, FirstOpen& first) : session_(session), first_(first) {}
    ~RoomLineExit();
    RoomLineExit(const RoomLineExit&) = delete;
    RoomLineExit& operator=(const RoomLineExit&) = delete;

   private:
    LspSession& session_;
    FirstOpen& first_;
  };
  // Frames queued on the current server's writer (queue_all), to be waited
  // for once the document locks are let go.
  struct QueuedWrite {
    std::shared_ptr<ServerInput> input;
    ServerInput::Ticket ticket;
    std::string_view method;  // the first one's, a static text
  };
  // Takes the Backend out of the child cell and marks the session torn down;
  // when `kill` is set, kills the process and collects it in the background.
  // Caller holds the child cell's lock (and request_lock or nothing else).
  void teardown_locked_cell(std::optional<Backend>& cell, bool kill);
  // The passes of an open under the document locks, with the file read and
  // the server started between them, holding none; frames go to `writes`.
  // `then`, when given, runs under both locks once the document is in step,
  // so that what it queues follows the open with nothing between.
  tessary::Result<std::optional<Instant>> sync_passes(const std::filesystem::path& path,
                                                      std::optional<Instant> until,
                                                      std::vector<QueuedWrite>& writes,
                                                      const std::function<tessary::Status()>& then);
  // The document operations' bodies; the caller holds open_docs and
  // overlays (and made room, wait_for_room). They queue their frames and
  // add them to `writes`, for the caller to wait on without the locks.
  tessary::Result<std::optional<Instant>> sync_locked(const std::filesystem::path& path,
                                                      bool in_list,
                                                      std::vector<QueuedWrite>& writes,
                                                      FirstOpen& first);
  // Waits for an edit's writes: the time-out text says that an edit still
  // being written is on its way.
  tessary::Result<Instant> await_edit(std::vector<QueuedWrite>& writes,
                                      std::optional<Instant> until, Instant edited_at);
  // apply_edit's body, under both document locks.
  tessary::Result<Instant> edit_locked(const std::filesystem::path& path, const std::string& uri,
                                       std::string text, std::vector<QueuedWrite>& writes);
  // Closes least recently used documents until `keep` are open; a held one
  // only when every holder came after the call waiting with `room_ticket`.
  tessary::Status evict_locked(std::size_t keep, std::vector<QueuedWrite>& writes,
                               std::optional<std::uint64_t> room_ticket = std::nullopt);
  tessary::Result<std::optional<Instant>> forget_gone_locked(const std::filesystem::path& path,
                                                             bool in_list, int errnum);
  void count_open_locked();
  // Replaces the stored diagnostics of `uri` with the closing mark for a
  // document at `version`; called before its didClose is written (diags).
  void mark_closing(const std::string& uri, std::int64_t version);

  std::atomic<std::size_t> open_count_{0};
  // Held documents (hold_open) by normalised path, with their holders'
  // tickets; under open_docs.mu.
  std::map<std::string, std::multiset<std::uint64_t>> held_open_;
  // Tickets of holds and of calls waiting for room, in the order they
  // came; under open_docs.mu.
  std::uint64_t next_ticket_ = 1;
  // The calls waiting for room, by ticket: only the first may take it.
  std::set<std::uint64_t> room_line_;
  // Signalled (under open_docs.mu) when a document is released or leaves
  // the open list, or the line moves: a call waiting for room looks again.
  std::condition_variable room_cv_;
  // Whether a document can be closed for the call with `ticket`: nobody
  // holds it, or only calls that came after it.
  bool free_for_locked(const std::filesystem::path& path, std::uint64_t ticket) const;
  // Calls waiting for room or for their writes; with those waiting for the
  // request lock, at most kMaxWaitingCalls.
  std::atomic<std::size_t> document_waiters_{0};
  class WaitSlot;
  // The lock, by `until` when given; an empty lock when the time ran out.
  std::unique_lock<std::mutex> lock_documents(std::mutex& mu, std::optional<Instant> until);
  // With open_docs held (`open`): waits while `path` is not in the open
  // list, the list is full and no document in it is free for this call, or
  // a call that came earlier waits for room. The time-out text when the
  // time ran out or too many calls wait; nothing was sent then.
  tessary::Status wait_for_room(std::unique_lock<std::mutex>& open,
                                const std::filesystem::path& path, std::optional<Instant> until,
                                FirstOpen& first);
  // As notify_all, but returns once the frames are queued: they count as
  // sent from then on.
  tessary::Result<QueuedWrite> queue_all(std::vector<std::pair<std::string_view, Json>> messages);
  tessary::Result<QueuedWrite> queue_one(std::string_view method, Json params);
  // Waits for queued writes in order; the time-out text when `until` comes
  // first, with `underway` set when the write goes on without the caller.
  tessary::Status await_writes(std::vector<QueuedWrite>& writes, std::optional<Instant> until,
                               bool* underway = nullptr);
  // The error of a write that did not go out whole, with the time-out text
  // naming `method`; none once written.
  tessary::Status write_status(const WriteOutcome& out, std::string_view method) const;
  std::atomic<std::uint64_t> document_generation_{0};
  // When the last didChangeWatchedFiles was written (clock ticks).
  std::atomic<Clock::rep> watched_files_at_{Instant::min().time_since_epoch().count()};
  Guarded<std::shared_ptr<WatchHook>> watch_hook_;
  std::shared_ptr<WatchHook> watch_hook() const;
  // The shutdown request's round trip, given up at `by` or once `end` is
  // cut short. The caller holds request_lock.
  void ask_shutdown_locked(Instant by, const EndOfRun& end);
  std::atomic<Clock::rep> last_document_change_{0};
  // request_locked with the write and the wait for the answer ending at
  // `until` when given (else each has the request time-out).
  RequestOutcome request_until(std::string_view method, Json params,
                               std::optional<Instant> until);
  // Notifications written back to back, as one piece: all or none of them
  // reach the queue's writer. With `until`, the call ends by then.
  tessary::Status notify_all(std::vector<std::pair<std::string_view, Json>> messages,
                             std::optional<Instant> until);
  tessary::Status notify_until(std::string_view method, Json params, std::optional<Instant> until);
  // How many more may wait for the request lock: the bound less those
  // waiting on the documents.
  std::size_t request_line_bound() const;
  // Hands frames to the current server's writer.
  WriteOutcome send_frames(std::vector<std::string> frames, std::optional<Instant> until);

  const SessionTimings timings_;
  // Set once the handshake's "initialized" is queued: from then on a
  // message needs neither the request lock nor a look at the child cell to
  // know that the server is started.
  std::atomic<bool> ready_{false};
  // Advanced by every server time-out of a request: a call that finds it changed while
  // it waited for the request lock fails at once with the time-out text
  // instead of waiting out its own time-out on a server that hangs.
  std::atomic<std::uint64_t> timeouts_{0};
  // A request timed out and no later one has been answered.
  std::atomic<bool> suspect_{false};
  std::atomic<bool> shutting_down_{false};
  // Set (under the child cell) by a failed handshake or a shutdown: from
  // then on the session behaves as dead, even before the old server's
  // reader thread has seen its output end, so no second server is started.
  std::atomic<bool> torn_down_{false};
};

// One call of the family waiting (for room or its writes); with those waiting for the request lock, at most
// kMaxWaitingCalls. A slot beyond the bound is false: the call fails at once.
class LspSession::WaitSlot {
 public:
  explicit WaitSlot(LspSession& session) : session_(session) {
    const std::size_t before = session_.document_waiters_.fetch_add(1, std::memory_order_acq_rel);
    ok_ = before + session_.request_lock.waiting() < kMaxWaitingCalls;
  }
  ~WaitSlot() { session_.document_waiters_.fetch_sub(1, std::memory_order_acq_rel); }
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  LspSession& session_;
  bool ok_ = false;
};

// ---------------------------------------------------------------------------
// Free helpers

// "file://" + the path's bytes (invalid UTF-8 replaced by U+FFFD) with every
// byte outside the URI-safe set as %XX (upper-case). Nothing is resolved.
std::string file_uri(const std::filesystem::path& path);

// A published "file://" URI in file_uri's spelling, so that a server's own
// choice of escapes (%28 for "(", lower-case hex) still finds the document;
// any other URI unchanged.
std::string canonical_uri(std::string_view uri);

// "{description} (os error {n})".
std::string err_str(int errnum);
// The same for an error code of the system category, else its message.
std::string err_str(const std::error_code& error);

using tessary::is_utf8;
using tessary::lossy_utf8;

// The path a document is known by, naming the file the OS would open: made
// absolute against the current directory, ".", repeated and trailing
// separators dropped by text, each ".." resolved where the OS resolves it
// (after a link: the parent of the link's target; kept when the OS would
// fail there). Links are otherwise not followed, so a path without ".."
// keeps its spelling. An empty path stays empty.
std::filesystem::path normalise_path(const std::filesystem::path& path);

// Tests only: called with the path each time a document's bytes have been
// read, before the read returns. Set while no session operation runs.
void set_after_read_hook(std::function<void(const std::filesystem::path&)> hook);
// Tests only: called with the path once a document's file is open and its
// stamp taken, before its bytes are read. Set while no session operation
// runs.
void set_before_read_hook(std::function<void(const std::filesystem::path&)> hook);

// The largest file a document is read from; a larger one fails to open
// ("file is larger than 48 MiB"). The rest of the 64 MiB an LSP message may
// carry is left for the didOpen's envelope and the JSON escapes of source
// text (its line ends, the odd quote).
inline constexpr std::uint64_t kMaxDocumentBytes = 48u << 20;
// What a document's text may take once escaped as a JSON string: a control
// character takes six bytes, so 48 MiB of text can take far more than the
// cap. The rest of the 64 MiB is room for the envelope (the URI of a path
// the OS accepts takes at most 12 KiB).
inline constexpr std::uint64_t kMaxEscapedDocumentBytes = (64u << 20) - (64u << 10);

// Whether `text` fits in the didOpen or didChange that carries it;
// `what` ("file", "content") begins the error text.
tessary::Status check_document_size(std::string_view text, std::string_view what);

// The parameters of a didChange that replaces the whole text: one change
// without a range, which every server takes as the full content whatever
// sync kind it announced. A range can miss: rust-analyzer skips, without a
// word, a change whose end lies on a line past the last one, and counts
// only LF as a line end.
Json full_change(std::string_view uri, std::int64_t version, std::string_view new_text);

// What a started server's reader thread shares with its session.
struct ReaderLinks {
  std::shared_ptr<PendingSlot> pending;
  std::shared_ptr<DeadFlag> dead;
  std::shared_ptr<DiagStore> diags;
  std::shared_ptr<ServerInput> input;  // its own server's writer
  std::shared_ptr<WatchHook> watch;    // may be null
};

// The body of a started server's reader thread: reads `stdout_fd` (owned,
// closed at the end) until it ends or fails, hands responses to the pending
// request, answers the server's requests (integer or string id) with an
// empty result queued on its writer, stores publishDiagnostics, and at the
// end sets `dead`, fails the pending request with "backend exited", closes
// the writer, and kills and collects its own server process `child` (never
// another one). client/registerCapability and client/unregisterCapability
// are answered with a null result, after they were handed to the links'
// `watch` when there is one.
void reader_loop(ReaderLinks links, ChildProcess child, int stdout_fd);

// A server message this large parses into a tree several times its size,
// which the allocator keeps once freed unless asked to give it back.
inline constexpr std::size_t kLargeMessage = 4u << 20;
// The reader thread counts each large message it reads.
void note_large_message();
// Hands memory the allocator holds free back to the system (a few
// milliseconds for a heap of hundreds of MiB).
void release_memory();
// For the length of one call: when a large server message was read
// meanwhile, or the call's own input is large, the memory freed by the end
// of the call is given back.
class MemoryRelease {
 public:
  explicit MemoryRelease(bool large_input = false);
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

 private:
  bool large_input_;
  std::uint64_t seen_;
};

}  // namespace session
