// The LSP session layer: one LspSession per backend family. It starts the
// family's language server on first use, runs the initialize handshake,
// sends requests and notifications, keeps the documents the tools name in
// step with the disk and with in-memory edits, stores the diagnostics the
// server publishes (through a detached reader thread per started server),
// and shuts the server down.
//
// Threads. A session is used through std::shared_ptr by any number of tool
// jobs at once, by the main thread's shutdown, and by the reader thread of
// its started server, which shares `backend`, `pending`, `diags` and `dead`
// and may outlive the session. Every field that changes is atomic or behind
// its own lock. The process must ignore SIGPIPE (writes to a server that has
// gone then fail with an error instead of ending the process).
//
// Lock order: an inner lock is only taken while holding the outer ones
// listed before it, or none.
//   1. open_docs            (the open list)
//   2. overlays             (the overlay map)
//   3. request_lock         (held for a start with its handshake, a request's
//                            whole round trip, a notification)
//   4. innermost, never two of them at once:
//        backend (the child cell) | pending (the pending-request slot) |
//        server_label
// diags (the diagnostics store) is taken alone, or while holding open_docs
// and overlays; never together with request_lock or an innermost lock.
// The reader thread takes pending, backend and diags one at a time and never
// request_lock; it takes backend only with try_lock, so it never waits for a
// writer. outbox (replies the reader queued because the cell was busy) is a
// leaf: taken alone or while holding backend. A process handle's own mutex
// (process.h) and a reply channel's internal mutex are leaves below
// everything.
// Every write to the server is made while holding the child cell, and is
// bounded by the request time-out: a server that takes no input for that
// long (or a message torn part-way) is killed and the session marked dead.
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
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "session/process.h"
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
// the input pipe; it neither kills nor waits for the process.
struct Backend {
  ChildProcess child;
  UniqueFd stdin_pipe;  // every message to the server is written here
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

// A file-system modification time, compared only for equality.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// One state of a file on disk.
struct DiskStamp {
  FileTime mtime;
  std::uint64_t size = 0;
  friend bool operator==(const DiskStamp&, const DiskStamp&) = default;
};

// The session's copy of one document. An evicted document keeps its text
// only when it holds an edit; otherwise the text is released and its next
// open reads the disk.
struct OverlayEntry {
  std::string text;                     // full text last sent
  std::optional<DiskStamp> disk_stamp;  // when the text was last read from disk
  Instant synced_at{};                  // last didOpen or didChange
  std::int64_t version = 0;             // 1 after didOpen, +1 per didChange
  bool edited = false;                  // text came from apply_edit, not the disk
};

// The latest diagnostics published for one document.
struct DiagEntry {
  std::optional<std::int64_t> version;
  std::vector<Json> diagnostics;
  Instant received_at{};
  // The document generation (LspSession::document_generation) for which
  // check_file confirmed this publication as the server's settled answer: a
  // change to any document of the family may change it. A new publication
  // starts without it.
  std::optional<std::uint64_t> confirmed_for;
  // Set in place of a publication when the bridge closes the document: the
  // empty unversioned publication that follows answers the close, not a
  // text sent after it, and is kept with `answers_close`. diag_entry shows
  // neither.
  bool closing = false;
  bool answers_close = false;
};

using BackendCell = Guarded<std::optional<Backend>>;
using PendingSlot = Guarded<std::optional<PendingRequest>>;
// Keyed by the "uri" text exactly as the server published it.
using DiagStore = Guarded<std::map<std::string, DiagEntry>>;
using DeadFlag = std::atomic<bool>;
// Framed replies to the server's own requests, waiting for the child cell.
using Outbox = Guarded<std::vector<std::string>>;

// The durations of a session. Production always uses the defaults; tests may
// pass shorter ones to the LspSession constructor.
struct SessionTimings {
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds shutdown_grace{10000};
  std::chrono::milliseconds shutdown_poll{50};
};

// The write side of one session, shared with its reader thread.
struct Wire {
  std::shared_ptr<BackendCell> backend;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<PendingSlot> pending;
  std::shared_ptr<DeadFlag> dead;
  std::chrono::milliseconds write_timeout{30000};
};

// What became of one write.
enum class WriteFate {
  kWritten,
  kNotWritten,  // failed before any byte went out (e.g. the input is closed)
  kKilled,      // timed out or torn part-way: the server was killed, the
                // session marked dead and the cell emptied
  kNoServer,    // the cell was empty
};
struct WriteOutcome {
  WriteFate fate = WriteFate::kWritten;
  std::string error;
};

// Holds the child cell. write() sends one frame and then the replies the
// reader queued meanwhile; on release the waiting request is failed if a
// write killed the server, and replies queued while the cell was held are
// flushed (when the cell is free), so none is left behind.
class CellGuard {
 public:
  explicit CellGuard(const Wire& wire);
  ~CellGuard() { release(); }
  CellGuard(const CellGuard&) = delete;
  CellGuard& operator=(const CellGuard&) = delete;

  std::optional<Backend>& cell() { return wire_.backend->value; }
  // `deadline` defaults to now + the wire's write time-out.
  WriteOutcome write(std::string_view frame, std::optional<Instant> deadline = std::nullopt);
  void release();

 private:
  const Wire& wire_;
  std::unique_lock<std::mutex> lock_;
  bool killed_ = false;
};

// The reader's way to answer: queue the frame, then write the queue if
// nobody holds the cell (else its holder does).
void queue_reply(const Wire& wire, std::string frame);
// Takes whatever the pending-request slot holds and fails it with the
// "backend exited" response.
void fail_pending(PendingSlot& pending);

// ---------------------------------------------------------------------------
// The session

class LspSession {
 public:
  // Starts nothing and reads nothing. `settle_ms` is the quiet period the
  // check_file body requires of a publication.
  LspSession(BackendCommand command, std::filesystem::path root, std::uint64_t settle_ms,
             LangSpec lang, SessionTimings timings = SessionTimings{});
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
  const std::shared_ptr<Outbox> outbox;        // the reader's queued replies

  std::mutex request_lock;  // guards no data; see the lock order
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

  // "{name} {version}" of the last successful handshake, else
  // "not-spawned-yet".
  std::string server_info() const;
  // Acquire load of `dead`.
  bool is_dead() const;

  // Process, handshake, requests and shutdown. Error texts travel unchanged
  // to the tool results.
  tessary::Status ensure_spawned();
  // The whole response object ("jsonrpc", "id", "result"). With `until`,
  // the call ends by then (the time-out text) whatever it waits on.
  tessary::Result<Json> request(std::string_view method, Json params,
                                std::optional<Instant> until = std::nullopt);
  // As request; the caller already holds request_lock.
  tessary::Result<Json> request_locked(std::string_view method, Json params);
  tessary::Status notify(std::string_view method, Json params);
  // Orderly end: shutdown request, exit notification, a grace period for
  // the process to end, then kill. Called once at the end of the run; from
  // its start on, calls still queued on the request lock fail at once, and
  // no server is started afterwards. Waits at most the request time-out for
  // the request lock and the shutdown request together, and skips that
  // request when the server is dead or has timed out and not answered
  // since; then at most the grace period.
  tessary::Status shutdown();

  // Document synchronisation. Each operation takes the path in any spelling
  // and works on its normalised form (normalise_path), whose URI every
  // message carries. sync_open returns the instant of the didOpen or
  // didChange it sent, none when the document was open and unchanged; a
  // file that no longer exists closes its document and fails as one never
  // opened.
  tessary::Result<std::optional<Instant>> sync_open(const std::filesystem::path& path);
  // Sends `text` as the document's full content (next version); the disk
  // is not touched. Needs an earlier sync_open of the path. An evicted
  // document only keeps the text, which its next open sends.
  tessary::Result<Instant> apply_edit(const std::filesystem::path& path, std::string text);
  // didClose, drop stored diagnostics, didOpen version 1 of the session's
  // copy, all under the document locks. Returns the instant taken before
  // the didClose. An evicted document is opened as sync_open opens it.
  // With `until`, the call ends by then whatever it waits on.
  tessary::Result<Instant> force_reopen(const std::filesystem::path& path,
                                        std::optional<Instant> until = std::nullopt);

  // Without a lock: lsp_status must not wait behind a document operation.
  std::size_t open_count() const;
  // Whether the server holds the document now (open_docs).
  bool is_open(const std::filesystem::path& path) const;
  // Advanced after every didOpen, didChange, didClose and
  // didChangeWatchedFiles written to the server: what it checks may have
  // changed since, for any document of the family.
  std::uint64_t document_generation() const;
  // Convenience reads for the tool bodies, each under its one lock.
  struct OverlayState {
    std::int64_t version = 0;
    Instant synced_at{};
  };
  std::optional<OverlayState> overlay_state(const std::filesystem::path& path) const;  // overlays
  std::optional<DiagEntry> diag_entry(const std::string& uri) const;                   // diags
  // Marks the entry under `uri` as confirmed for `generation`, if it is
  // still the publication received at `received_at` (diags).
  void confirm_diagnostics(const std::string& uri, Instant received_at, std::uint64_t generation);

  // The error text of every call on a session whose server has died.
  std::string dead_text() const;
  // For a server that is running but can no longer serve (one that lost
  // the process behind it): kills it and marks the session dead, as if it
  // had exited.
  void declare_dead();

 private:
  // Takes the Backend out of the child cell and marks the session torn down;
  // when `kill` is set, kills the process and collects it in the background.
  // Caller holds the child cell's lock (and request_lock or nothing else).
  void teardown_locked_cell(std::optional<Backend>& cell, bool kill);
  // The document operations' bodies; the caller holds open_docs and
  // overlays.
  tessary::Result<std::optional<Instant>> sync_locked(const std::filesystem::path& path,
                                                      bool in_list);
  tessary::Status evict_locked(std::size_t keep);
  tessary::Result<std::optional<Instant>> forget_gone_locked(const std::filesystem::path& path,
                                                             bool in_list, int errnum);
  void count_open_locked();
  // Replaces the stored diagnostics of `uri` with the closing mark; called
  // before its didClose is written (diags).
  void mark_closing(const std::string& uri);

  std::atomic<std::size_t> open_count_{0};
  std::atomic<std::uint64_t> document_generation_{0};
  // request_locked with the write and the wait for the answer ending at
  // `until` when given (else each has the request time-out).
  tessary::Result<Json> request_until(std::string_view method, Json params,
                                      std::optional<Instant> until);

  const SessionTimings timings_;
  const Wire wire_;
  // Advanced by every request time-out: a call that finds it changed while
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

// The path a document is known by: made absolute against the current
// directory, then ".", "..", repeated and trailing separators resolved by
// text; links are not followed. An empty path stays empty.
std::filesystem::path normalise_path(const std::filesystem::path& path);

// Tests only: called with the path each time a document's bytes have been
// read, before the read returns. Set while no session operation runs.
void set_after_read_hook(std::function<void(const std::filesystem::path&)> hook);

// The parameters of a full-text didChange: the range runs from 0:0 to N:0,
// N being 0 for an empty old text, else its number of line ends + 1. CR LF,
// LF and a lone CR each end a line, as LSP counts them.
Json full_change(std::string_view uri, std::int64_t version, std::string_view old_text,
                 std::string_view new_text);

// The body of a started server's reader thread: reads `stdout_fd` (owned,
// closed at the end) until it ends or fails, hands responses to the pending
// request, answers the server's requests (integer or string id) with an
// empty result, stores publishDiagnostics, and at the end sets `dead`, fails
// the pending request with "backend exited", and kills and collects its own
// server process `child` (never another one).
void reader_loop(Wire wire, std::shared_ptr<DiagStore> diags, ChildProcess child, int stdout_fd);

}  // namespace session
