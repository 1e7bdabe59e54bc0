// Document synchronisation: the open list, the overlays and the didOpen,
// didChange and didClose notifications.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include "framing/framing.h"
#include "session/session.h"

namespace session {
namespace {

constexpr std::size_t kMaxOpenDocuments = 8;
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kNulInName = "file name contained an unexpected NUL byte";
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kTooLarge = "file is larger than 48 MiB";
static_assert(kMaxDocumentBytes == 48u << 20, "kTooLarge names the bound");

// The C library would cut such a path at the NUL and open another file.
bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

std::function<void(const std::filesystem::path&)>& after_read_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

std::function<void(const std::filesystem::path&)>& before_read_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

DiskStamp stamp_of(const struct stat& st) {
  DiskStamp stamp;
  stamp.mtime.sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  stamp.mtime.nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.ctime.sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  stamp.ctime.nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  return stamp;
}

// The file is not there (any more), as opposed to unreadable.
bool is_missing(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

// The whole file as UTF-8 text with the stamp of the descriptor it was read
// from, taken before the read: a write that lands during or after the read
// changes the stamp, so the next look sees a change.
struct FileRead {
  std::string text;
  DiskStamp stamp;
  std::string error;  // empty when the read succeeded
  int errnum = 0;     // the system's error number, 0 for the others
};

FileRead read_utf8(const std::filesystem::path& path) {
  FileRead out;
  auto fail = [&](int errnum, std::string text) {
    out.errnum = errnum;
    out.error = std::move(text);
    out.text.clear();
    return std::move(out);
  };
  if (has_nul(path)) return fail(0, kNulInName);
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; it has no
  // effect on reading a regular file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno, err_str(errno));
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno, err_str(errno));
  // A FIFO, device or socket may never end (or end the bridge's own input)
  // while the session's document locks are held. A directory goes on to
  // fail with its own read error.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(0, kNotRegular);
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes)
    return fail(0, kTooLarge);
  out.stamp = stamp_of(st);
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.text.reserve(static_cast<std::size_t>(st.st_size));
  if (before_read_hook()) before_read_hook()(path);
  char buf[65536];
  for (;;) {
    // One byte past the bound shows a file that grew past it meanwhile.
    const std::size_t room = kMaxDocumentBytes + 1 - out.text.size();
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, err_str(errno));
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    if (out.text.size() > kMaxDocumentBytes) return fail(0, kTooLarge);
  }
  if (!is_utf8(out.text)) return fail(0, kNotUtf8);
  if (auto st = check_document_size(out.text, "file"); !st.ok()) return fail(0, st.error());
  if (after_read_hook()) after_read_hook()(path);
  return out;
}

// The file's stamp, following links; none when unreadable, with the error
// number in `errnum`.
std::optional<DiskStamp> disk_stamp(const std::filesystem::path& path, int& errnum) {
  struct stat st;
  errnum = 0;
  if (has_nul(path)) return std::nullopt;
  if (::stat(path.c_str(), &st) != 0) {
    errnum = errno;
    return std::nullopt;
  }
  return stamp_of(st);
}

// The text after the last dot of the final component; empty when there is
// no such component, no dot (a leading one does not count) or no UTF-8.
std::string_view extension_of(const std::string& key) {
  std::string_view s = key;
  std::size_t slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (!is_utf8(ext)) return {};
  return ext;
}

Json did_open_params(const std::string& uri, std::string_view language_id, const std::string& text,
                     std::int64_t version) {
  Json doc = Json::object();
  doc["uri"] = uri;
  doc["languageId"] = std::string(language_id);
  doc["version"] = version;
  doc["text"] = text;
  Json params = Json::object();
  params["textDocument"] = std::move(doc);
  return params;
}

Json did_close_params(const std::string& uri) {
  Json doc = Json::object();
  doc["uri"] = uri;
  Json params = Json::object();
  params["textDocument"] = std::move(doc);
  return params;
}

std::string language_for(const LangSpec& lang, const std::string& key) {
  std::string_view ext = extension_of(key);
  return std::string(lang.language_id(ext).value_or(default_language_id(lang.family)));
}

// Paths are shown as text in messages.
std::string shown(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string unreadable_text(const std::filesystem::path& path, const std::string& error) {
  return "cannot read " + shown(path) + ": " + error +
         " — the file must exist on disk (absolute path)";
}

// A call that could not get its turn on the documents by its time.
std::string waited_text(std::string_view method) {
  return "timeout waiting for the documents of this language server: another call kept them "
         "busy until the deadline; no `" +
         std::string(method) + "` was sent";
}

// A call that could not get room among the open documents by its time.
std::string room_text(const std::filesystem::path& path) {
  return "timeout waiting for room among the open documents: all " +
         std::to_string(kMaxOpenDocuments) + " are held by calls in flight; " + shown(path) +
         " was not sent to the language server";
}

// Frees the text's memory, not only its length.
void release(std::string& text) { std::string().swap(text); }

}  // namespace

tessary::Status check_document_size(std::string_view text, std::string_view what) {
  if (text.size() > kMaxDocumentBytes) return tessary::Err{std::string(what) + " is larger than 48 MiB"};
  const std::size_t escaped = framing::json_escaped_size(text);
  if (escaped > kMaxEscapedDocumentBytes)
    return tessary::Err{std::string(what) + " takes " + std::to_string(escaped) +
                        " bytes escaped as JSON, more than the 64 MiB cap of an LSP message allows"};
  return {};
}

void set_after_read_hook(std::function<void(const std::filesystem::path&)> hook) {
  after_read_hook() = std::move(hook);
}

void set_before_read_hook(std::function<void(const std::filesystem::path&)> hook) {
  before_read_hook() = std::move(hook);
}

void LspSession::mark_closing(const std::string& uri, std::int64_t version) {
  DiagEntry mark;
  mark.closing = true;
  mark.close_pending = true;
  mark.closed_version = version;
  // Its own time: the store's bound drops the oldest closed entry first.
  mark.received_at = Clock::now();
  std::lock_guard<std::mutex> g(diags->mu);
  diags->value.insert_or_assign(uri, std::move(mark));
}

bool LspSession::disk_changed(const std::filesystem::path& given) const {
  const std::filesystem::path path = normalise_path(given);
  int stat_error = 0;
  const std::optional<DiskStamp> current = disk_stamp(path, stat_error);
  std::lock_guard<std::mutex> g(overlays.mu);
  auto it = overlays.value.find(path.native());
  if (it == overlays.value.end() || !it->second.disk_stamp) return false;
  if (is_missing(stat_error)) return true;
  return current && *current != *it->second.disk_stamp;
}

void LspSession::count_open_locked() {
  open_count_.store(open_docs.value.size(), std::memory_order_relaxed);
}

std::unique_lock<std::mutex> LspSession::lock_documents(std::mutex& mu,
                                                        std::optional<Instant> until) {
  // Not counted against the family's bound: the document locks are held
  // for a file read and the queueing of its frames, never while a server is
  // waited on. Polled for the same reason.
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  if (lock) return lock;
  if (!until) {
    lock.lock();
    return lock;
  }
  auto pause = std::chrono::milliseconds(1);
  while (!lock.try_lock()) {
    const Instant now = Clock::now();
    if (now >= *until) return lock;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, *until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return lock;
}

bool LspSession::free_for_locked(const std::filesystem::path& path, std::uint64_t ticket) const {
  auto it = held_open_.find(path.native());
  return it == held_open_.end() || *it->second.begin() > ticket;
}

tessary::Status LspSession::wait_for_room(std::unique_lock<std::mutex>& open_lock,
                                          const std::filesystem::path& path,
                                          std::optional<Instant> until, FirstOpen& first) {
  const auto& open = open_docs.value;
  auto needs_room = [&] {
    return open.size() >= kMaxOpenDocuments &&
           std::find(open.begin(), open.end(), path) == open.end();
  };
  if (!needs_room()) return {};
  if (!first.room_ticket) first.room_ticket = next_ticket_++;
  const std::uint64_t ticket = *first.room_ticket;
  auto my_turn = [&] {
    if (!needs_room()) return true;
    if (*room_line_.begin() != ticket) return false;
    return std::any_of(open.begin(), open.end(),
                       [&](const std::filesystem::path& p) { return free_for_locked(p, ticket); });
  };
  // The call stays in the line until its pass under the locks is done
  // (leave_room_line), so that a read between two passes keeps its place.
  room_line_.insert(ticket);
  if (my_turn()) return {};
  WaitSlot slot(*this);
  if (!slot) {
    leave_room_line_locked(first);
    return tessary::Err{"timeout waiting for room among the open documents: " +
                        std::to_string(kMaxWaitingCalls) +
                        " calls already wait on this language server; " + shown(path) +
                        " was not sent to it"};
  }
  if (!until) {
    room_cv_.wait(open_lock, my_turn);
    return {};
  }
  if (room_cv_.wait_until(open_lock, *until, my_turn)) return {};
  leave_room_line_locked(first);
  return tessary::Err{room_text(path)};
}

void LspSession::leave_room_line_locked(FirstOpen& first) {
  if (!first.room_ticket) return;
  room_line_.erase(*first.room_ticket);
  first.room_ticket.reset();
  room_cv_.notify_all();
}

LspSession::RoomLineExit::~RoomLineExit() {
  if (!first_.room_ticket) return;
  std::lock_guard<std::mutex> g(session_.open_docs.mu);
  session_.leave_room_line_locked(first_);
}

void LspSession::read_for(const std::filesystem::path& path, FirstOpen& first) {
  FileRead file = read_utf8(path);
  first.need_read = false;
  first.read_error = std::move(file.error);
  first.read_errnum = file.errnum;
  if (first.read_error.empty())
    first.read.emplace(std::move(file.text), file.stamp);
  else
    first.read.reset();
}

tessary::Result<std::optional<Instant>> LspSession::sync_passes(
    const std::filesystem::path& path, std::optional<Instant> until,
    std::vector<QueuedWrite>& writes, const std::function<tessary::Status()>& then) {
  FirstOpen first;
  const RoomLineExit line_exit(*this, first);
  for (;;) {
    tessary::Result<std::optional<Instant>> synced = std::optional<Instant>();
    {
      std::unique_lock<std::mutex> open_guard = lock_documents(open_docs.mu, until);
      if (!open_guard) return tessary::Err{waited_text("textDocument/didOpen")};
      if (auto st = wait_for_room(open_guard, path, until, first); !st.ok())
        return std::move(st).take_error();
      auto& open = open_docs.value;
      auto listed = std::find(open.begin(), open.end(), path);
      const bool in_list = listed != open.end();
      if (in_list) {
        open.erase(listed);
        open.push_back(path);
      }
      std::unique_lock<std::mutex> overlay_guard = lock_documents(overlays.mu, until);
      if (!overlay_guard) return tessary::Err{waited_text("textDocument/didOpen")};
      synced = sync_locked(path, in_list, writes, first);
      if (!first.need_read) leave_room_line_locked(first);
      if (synced.ok() && !first.need_read && !first.need_start && then) {
        // Queued behind the sync, under the same locks: no other call's
        // change can come between them.
        if (auto st = then(); !st.ok()) return std::move(st).take_error();
      }
    }
    if (first.need_read) {
      read_for(path, first);
      continue;
    }
    if (first.need_start) {
      first.need_start = false;
      // Started without the document locks: the handshake waits on the
      // server.
      if (auto st = ensure_spawned(until); !st.ok()) return std::move(st).take_error();
      continue;
    }
    return synced;
  }
}

tessary::Result<std::optional<Instant>> LspSession::sync_open(const std::filesystem::path& given,
                                                              std::optional<Instant> until) {
  const std::filesystem::path path = normalise_path(given);
  std::vector<QueuedWrite> writes;
  auto synced = sync_passes(path, until, writes, nullptr);
  if (!synced.ok()) return synced;
  if (auto st = await_writes(writes, until); !st.ok()) return std::move(st).take_error();
  return synced;
}

tessary::Result<std::optional<Instant>> LspSession::sync_locked(const std::filesystem::path& path,
                                                                bool in_list,
                                                                std::vector<QueuedWrite>& writes,
                                                                FirstOpen& first) {
  const std::string uri = file_uri(path);
  const std::string& key = path.native();
  const std::string language = language_for(lang, key);
  auto& open = open_docs.value;
  // The read made for this call between passes, when the document is as
  // it was when the read was asked for (`mark`); else none, and
  // `first.need_read` set. The read's stamp is the one from before it, so a
  // write during or after it is seen as a change by the next look.
  auto take_read = [&first](const DocumentMark& mark) -> std::optional<FileRead> {
    const bool same = first.read_mark == mark;
    first.read_mark = mark;
    if (!same) {
      first.read.reset();
      first.read_error.clear();
      first.need_read = true;
      return std::nullopt;
    }
    if (!first.read_error.empty()) {
      FileRead failed;
      failed.error = std::move(first.read_error);
      failed.errnum = first.read_errnum;
      first.read_error.clear();
      first.read_errnum = 0;
      return failed;
    }
    if (first.read) {
      FileRead file;
      file.text = std::move(first.read->first);
      file.stamp = first.read->second;
      first.read.reset();
      return file;
    }
    first.read.reset();
    first.need_read = true;
    return std::nullopt;
  };

  auto found = overlays.value.find(key);
  if (found == overlays.value.end()) {
    std::optional<FileRead> taken = take_read(DocumentMark{});
    if (!taken) return std::optional<Instant>();
    FileRead file = std::move(*taken);
    if (!file.error.empty()) return tessary::Err{unreadable_text(path, file.error)};
    if (!ready_.load(std::memory_order_acquire)) {
      first.need_start = true;
      first.read.emplace(std::move(file.text), file.stamp);
      return std::optional<Instant>();
    }
    // The close goes first: a server may hold the new document in the
    // evicted one's project and never check it when the close comes after.
    if (auto st = evict_locked(kMaxOpenDocuments - 1, writes, first.room_ticket); !st.ok())
      return std::move(st).take_error();
    const Instant now = Clock::now();
    // Above the version of a document of that name closed before (its file
    // deleted and written again), whose late publications are dropped.
    const std::int64_t version = diags->closed_version(uri).value_or(0) + 1;
    diags->mark_open(uri);
    auto queued =
        queue_one("textDocument/didOpen", did_open_params(uri, language, file.text, version));
    if (!queued.ok()) {
      diags->mark_closed(uri);
      return std::move(queued).take_error();
    }
    writes.push_back(std::move(queued).value());
    overlays.value.insert_or_assign(key,
                                    OverlayEntry{std::move(file.text), file.stamp, now, version, false});
    open.push_back(path);
    count_open_locked();
    return std::optional<Instant>(now);
  }

  OverlayEntry& entry = found->second;
  const DocumentMark mark{true, in_list, entry.disk_stamp, entry.synced_at, entry.version};
  int stat_error = 0;
  const std::optional<DiskStamp> current = disk_stamp(path, stat_error);
  if (is_missing(stat_error)) return forget_gone_locked(path, in_list, stat_error);
  const bool changed = current && (!entry.disk_stamp || *entry.disk_stamp != *current);

  if (!in_list) {
    // Evicted earlier: an edit is reopened from the session's copy unless
    // the file changed meanwhile; anything else from the disk.
    std::string text;
    std::optional<DiskStamp> stamp = entry.disk_stamp;
    const bool keep_edit = entry.edited && !changed;
    if (keep_edit) {
      text = entry.text;
    } else {
      std::optional<FileRead> taken = take_read(mark);
      if (!taken) return std::optional<Instant>();
      FileRead file = std::move(*taken);
      if (is_missing(file.errnum)) return forget_gone_locked(path, false, file.errnum);
      if (!file.error.empty()) return tessary::Err{"cannot read " + shown(path) + ": " + file.error};
      text = std::move(file.text);
      stamp = file.stamp;
    }
    if (auto st = evict_locked(kMaxOpenDocuments - 1, writes, first.room_ticket); !st.ok())
      return std::move(st).take_error();
    const Instant now = Clock::now();
    const std::int64_t version = entry.version + 1;
    diags->mark_open(uri);
    auto queued = queue_one("textDocument/didOpen", did_open_params(uri, language, text, version));
    if (!queued.ok()) {
      diags->mark_closed(uri);
      return std::move(queued).take_error();
    }
    writes.push_back(std::move(queued).value());
    entry = OverlayEntry{std::move(text), stamp, now, version, keep_edit};
    open.push_back(path);
    count_open_locked();
    return std::optional<Instant>(now);
  }

  if (!changed) {
    if (auto st = evict_locked(kMaxOpenDocuments, writes); !st.ok())
      return std::move(st).take_error();
    return std::optional<Instant>();
  }
  std::optional<FileRead> taken = take_read(mark);
  if (!taken) return std::optional<Instant>();
  FileRead file = std::move(*taken);
  if (is_missing(file.errnum)) return forget_gone_locked(path, true, file.errnum);
  if (!file.error.empty()) return tessary::Err{"cannot read " + shown(path) + ": " + file.error};
  const Instant now = Clock::now();
  const std::int64_t version = entry.version + 1;
  auto queued = queue_one("textDocument/didChange", full_change(uri, version, file.text));
  if (!queued.ok()) return std::move(queued).take_error();
  writes.push_back(std::move(queued).value());
  entry = OverlayEntry{std::move(file.text), file.stamp, now, version, false};
  if (auto st = evict_locked(kMaxOpenDocuments, writes); !st.ok())
    return std::move(st).take_error();
  return std::optional<Instant>(now);
}

// The file is gone: the document leaves the server and the session, edits
// and all, and the call answers as for a file never opened.
tessary::Result<std::optional<Instant>> LspSession::forget_gone_locked(
    const std::filesystem::path& path, bool in_list, int errnum) {
  const std::string uri = file_uri(path);
  std::int64_t version = 0;
  if (auto it = overlays.value.find(path.native()); it != overlays.value.end())
    version = it->second.version;
  overlays.value.erase(path.native());
  if (in_list) {
    auto& open = open_docs.value;
    open.erase(std::remove(open.begin(), open.end(), path), open.end());
    count_open_locked();
    room_cv_.notify_all();
    mark_closing(uri, version);
    // A failure means the server is gone or broken; the document is dropped
    // all the same and the missing file is the answer. Nobody waits for the
    // write.
    (void)queue_one("textDocument/didClose", did_close_params(uri));
    diags->mark_closed(uri);
  } else {
    diags->forget(uri);
  }
  return tessary::Err{unreadable_text(path, err_str(errnum))};
}

std::size_t LspSession::room_waiters() const {
  std::lock_guard<std::mutex> g(open_docs.mu);
  return room_line_.size();
}

std::uint64_t LspSession::hold_open(const std::filesystem::path& given) {
  const std::string key = normalise_path(given).native();
  std::lock_guard<std::mutex> g(open_docs.mu);
  const std::uint64_t ticket = next_ticket_++;
  held_open_[key].insert(ticket);
  return ticket;
}

void LspSession::release_open(const std::filesystem::path& given,
                              std::optional<std::uint64_t> ticket) {
  const std::string key = normalise_path(given).native();
  std::lock_guard<std::mutex> g(open_docs.mu);
  auto it = held_open_.find(key);
  if (it == held_open_.end()) return;
  auto hold = ticket ? it->second.find(*ticket) : it->second.begin();
  if (hold == it->second.end()) return;
  it->second.erase(hold);
  if (it->second.empty()) held_open_.erase(it);
  // The oldest holder may have gone: a waiting call may find room now.
  room_cv_.notify_all();
}

tessary::Status LspSession::evict_locked(std::size_t keep, std::vector<QueuedWrite>& writes,
                                         std::optional<std::uint64_t> room_ticket) {
  auto& open = open_docs.value;
  while (open.size() > keep) {
    // The least recently used document that no call holds, else one held
    // only by calls that came after the one that waited for room. The
    // callers wait for room first (wait_for_room), so any other held one
    // is taken only by a path that could not wait, to keep the bound.
    auto pick = std::find_if(open.begin(), open.end(), [this](const std::filesystem::path& p) {
      return held_open_.find(p.native()) == held_open_.end();
    });
    if (pick == open.end() && room_ticket)
      pick = std::find_if(open.begin(), open.end(), [&](const std::filesystem::path& p) {
        return free_for_locked(p, *room_ticket);
      });
    if (pick == open.end()) pick = open.begin();
    const std::filesystem::path victim = std::move(*pick);
    open.erase(pick);
    count_open_locked();
    std::int64_t version = 0;
    if (auto it = overlays.value.find(victim.native()); it != overlays.value.end()) {
      version = it->second.version;
      if (!it->second.edited) release(it->second.text);
    }
    const std::string uri = file_uri(victim);
    mark_closing(uri, version);
    auto queued = queue_one("textDocument/didClose", did_close_params(uri));
    diags->mark_closed(uri);
    if (!queued.ok()) return std::move(queued).take_error();
    writes.push_back(std::move(queued).value());
  }
  return {};
}

tessary::Status LspSession::refresh_open(std::optional<Instant> until) {
  std::vector<QueuedWrite> writes;
  // Files changed on disk are read between passes, one a pass, without the
  // document locks; a pass stops at the file to read, so the changes go
  // out in the order of the list.
  std::map<std::string, FirstOpen> reads;
  // Each file is read once a call: one that keeps changing is sent as read.
  std::set<std::string> read_once;
  for (;;) {
    std::optional<std::filesystem::path> to_read;
    {
      std::unique_lock<std::mutex> open_guard = lock_documents(open_docs.mu, until);
      if (!open_guard) return tessary::Err{waited_text("textDocument/didChange")};
      std::unique_lock<std::mutex> overlay_guard = lock_documents(overlays.mu, until);
      if (!overlay_guard) return tessary::Err{waited_text("textDocument/didChange")};
      // A copy: a file gone leaves the list while we walk it.
      const std::vector<std::filesystem::path> open = open_docs.value;
      for (const auto& path : open) {
        FirstOpen& first = reads[path.native()];
        first.need_read = false;
        auto synced = sync_locked(path, /*in_list=*/true, writes, first);
        // A file that cannot be read is the business of a call that names it;
        // a server that cannot be written to fails every later call anyway.
        if (!synced.ok() && is_dead()) return tessary::Err{dead_text()};
        if (first.need_read && read_once.count(path.native()) != 0) {
          first.need_read = false;
        } else if (first.need_read) {
          to_read = path;
          break;
        }
      }
    }
    if (!to_read) break;
    read_once.insert(to_read->native());
    read_for(*to_read, reads[to_read->native()]);
  }
  return await_writes(writes, until);
}

bool LspSession::is_open(const std::filesystem::path& given) const {
  const std::filesystem::path path = normalise_path(given);
  std::lock_guard<std::mutex> g(open_docs.mu);
  const auto& open = open_docs.value;
  return std::find(open.begin(), open.end(), path) != open.end();
}

tessary::Result<Instant> LspSession::apply_edit(const std::filesystem::path& given,
                                                std::string text, std::optional<Instant> until) {
  if (auto st = check_document_size(text, "content"); !st.ok()) return std::move(st).take_error();
  const std::filesystem::path path = normalise_path(given);
  const std::string uri = file_uri(path);
  std::vector<QueuedWrite> writes;
  Instant now;
  {
    std::unique_lock<std::mutex> open_guard = lock_documents(open_docs.mu, until);
    if (!open_guard) return tessary::Err{waited_text("textDocument/didChange")};
    std::unique_lock<std::mutex> overlay_guard = lock_documents(overlays.mu, until);
    if (!overlay_guard) return tessary::Err{waited_text("textDocument/didChange")};
    auto edited = edit_locked(path, uri, std::move(text), writes);
    if (!edited.ok()) return edited;
    now = edited.value();
  }
  return await_edit(writes, until, now);
}

tessary::Result<Instant> LspSession::open_and_edit(const std::filesystem::path& given,
                                                   std::string text, std::optional<Instant> until) {
  if (auto st = check_document_size(text, "content"); !st.ok()) return std::move(st).take_error();
  const std::filesystem::path path = normalise_path(given);
  const std::string uri = file_uri(path);
  std::vector<QueuedWrite> writes;
  Instant now;
  auto synced = sync_passes(path, until, writes, [&]() -> tessary::Status {
    auto edited = edit_locked(path, uri, std::move(text), writes);
    if (!edited.ok()) return std::move(edited).take_error();
    now = edited.value();
    return {};
  });
  if (!synced.ok()) return std::move(synced).take_error();
  return await_edit(writes, until, now);
}

tessary::Result<Instant> LspSession::await_edit(std::vector<QueuedWrite>& writes,
                                                std::optional<Instant> until, Instant edited_at) {
  bool underway = false;
  if (auto st = await_writes(writes, until, &underway); !st.ok()) {
    if (!underway) return std::move(st).take_error();
    return tessary::Err{st.error() +
                        "; the edit is kept and reaches the language server as it reads on"};
  }
  return edited_at;
}

tessary::Result<Instant> LspSession::edit_locked(const std::filesystem::path& path,
                                                 const std::string& uri, std::string text,
                                                 std::vector<QueuedWrite>& writes) {
  auto found = overlays.value.find(path.native());
  if (found == overlays.value.end()) return tessary::Err{"file not opened: " + shown(path)};
  OverlayEntry& entry = found->second;
  const Instant now = Clock::now();
  const auto& open = open_docs.value;
  if (std::find(open.begin(), open.end(), path) == open.end()) {
    // Evicted since the caller's sync_open: the server does not hold the
    // document, so the edit waits in the copy for the next open.
    entry.text = std::move(text);
    entry.edited = true;
    entry.synced_at = now;
    return now;
  }
  const std::int64_t version = entry.version + 1;
  auto queued = queue_one("textDocument/didChange", full_change(uri, version, text));
  if (!queued.ok()) return std::move(queued).take_error();
  writes.push_back(std::move(queued).value());
  entry.text = std::move(text);
  entry.edited = true;
  entry.synced_at = now;
  entry.version = version;
  return now;
}

tessary::Result<Instant> LspSession::force_reopen(const std::filesystem::path& given,
                                                  std::optional<Instant> until) {
  const std::filesystem::path path = normalise_path(given);
  const std::string uri = file_uri(path);
  const std::string& key = path.native();
  std::vector<QueuedWrite> writes;
  Instant now;
  FirstOpen first;  // an evicted document's file is read between passes
  const RoomLineExit line_exit(*this, first);
  for (bool again = true; again;) {
    if (first.need_read) read_for(path, first);
    again = false;
    // Both document locks for the whole reopen, so that no edit or refresh
    // can fall between its close and its open and be overwritten.
    std::unique_lock<std::mutex> open_guard = lock_documents(open_docs.mu, until);
    if (!open_guard) return tessary::Err{waited_text("textDocument/didOpen")};
    if (auto st = wait_for_room(open_guard, path, until, first); !st.ok())
      return std::move(st).take_error();
    std::unique_lock<std::mutex> overlay_guard = lock_documents(overlays.mu, until);
    if (!overlay_guard) return tessary::Err{waited_text("textDocument/didOpen")};
    auto found = overlays.value.find(key);
    // Known no more (its file was deleted, say): the server was told then.
    if (found == overlays.value.end()) return tessary::Err{"file not opened: " + shown(path)};
    const auto& open = open_docs.value;
    if (std::find(open.begin(), open.end(), path) == open.end()) {
      // Evicted: the server does not hold it; open it as sync_open would.
      diags->forget(uri);
      auto opened = sync_locked(path, false, writes, first);
      if (!opened.ok()) return std::move(opened).take_error();
      if (first.need_read) {
        again = true;
        continue;
      }
      now = opened.value().value_or(Clock::now());
    } else {
      now = Clock::now();
      OverlayEntry& entry = found->second;
      // The server answers the close with a publication of its own, which
      // says nothing about the text opened after it; the next version tells
      // its late publications for the text before apart.
      mark_closing(uri, entry.version);
      const std::int64_t version = entry.version + 1;
      // One piece on the wire: either both reach the server or neither does.
      std::vector<std::pair<std::string_view, Json>> messages;
      messages.emplace_back("textDocument/didClose", did_close_params(uri));
      messages.emplace_back("textDocument/didOpen",
                            did_open_params(uri, language_for(lang, key), entry.text, version));
      auto queued = queue_all(std::move(messages));
      if (!queued.ok()) return std::move(queued).take_error();
      writes.push_back(std::move(queued).value());
      entry.synced_at = now;
      entry.version = version;
    }
    leave_room_line_locked(first);
  }
  if (auto st = await_writes(writes, until); !st.ok()) return std::move(st).take_error();
  return now;
}

tessary::Result<std::optional<Instant>> LspSession::reopen_beyond_watching(
    const std::filesystem::path& given, std::optional<Instant> until) {
  if (!beyond_watching(given)) return std::optional<Instant>();
  const std::filesystem::path path = normalise_path(given);
  // Which open documents are beyond the watching is decided without the
  // document locks: normalising a path may ask the disk.
  std::vector<std::filesystem::path> beyond;
  {
    std::unique_lock<std::mutex> open_guard = lock_documents(open_docs.mu, until);
    if (!open_guard) return tessary::Err{waited_text("textDocument/didOpen")};
    beyond = open_docs.value;
  }
  beyond.erase(std::remove_if(beyond.begin(), beyond.end(),
                              [&](const auto& p) { return p != path && !beyond_watching(p); }),
               beyond.end());
  std::vector<QueuedWrite> writes;
  Instant now;
  {
    std::unique_lock<std::mutex> open_guard = lock_documents(open_docs.mu, until);
    if (!open_guard) return tessary::Err{waited_text("textDocument/didOpen")};
    const auto& open = open_docs.value;
    if (std::find(open.begin(), open.end(), path) == open.end()) return std::optional<Instant>();
    std::unique_lock<std::mutex> overlay_guard = lock_documents(overlays.mu, until);
    if (!overlay_guard) return tessary::Err{waited_text("textDocument/didOpen")};
    // A module stays as the server read it while any open document imports
    // it: all of them are closed before any is opened again.
    std::vector<std::pair<std::string_view, Json>> messages;
    std::vector<std::pair<std::string_view, Json>> opens;
    std::vector<OverlayEntry*> reopened;
    now = Clock::now();
    for (const auto& p : open) {
      if (std::find(beyond.begin(), beyond.end(), p) == beyond.end()) continue;
      auto found = overlays.value.find(p.native());
      if (found == overlays.value.end()) continue;
      const std::string uri = file_uri(p);
      // As force_reopen: the next version tells late publications for the
      // text before the close apart.
      mark_closing(uri, found->second.version);
      messages.emplace_back("textDocument/didClose", did_close_params(uri));
      opens.emplace_back("textDocument/didOpen",
                         did_open_params(uri, language_for(lang, p.native()), found->second.text,
                                         found->second.version + 1));
      reopened.push_back(&found->second);
    }
    if (messages.empty()) return std::optional<Instant>();
    for (auto& m : opens) messages.push_back(std::move(m));
    auto queued = queue_all(std::move(messages));
    if (!queued.ok()) return std::move(queued).take_error();
    writes.push_back(std::move(queued).value());
    for (OverlayEntry* entry : reopened) {
      entry->synced_at = now;
      ++entry->version;
    }
  }
  if (auto st = await_writes(writes, until); !st.ok()) return std::move(st).take_error();
  return std::optional<Instant>(now);
}

}  // namespace session
