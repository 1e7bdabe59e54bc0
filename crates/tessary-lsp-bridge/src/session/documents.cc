// Document synchronisation: the open list, the overlays and the didOpen,
// didChange and didClose notifications.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

Json did_open_params(const std::string& uri, std::string_view language_id, const std::string& text) {
  Json doc = Json::object();
  doc["uri"] = uri;
  doc["languageId"] = std::string(language_id);
  doc["version"] = 1;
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
  return "timeout waiting for response to `" + std::string(method) + "`";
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

void LspSession::mark_closing(const std::string& uri) {
  DiagEntry mark;
  mark.closing = true;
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

bool LspSession::wait_for_room(std::unique_lock<std::mutex>& open_lock,
                               const std::filesystem::path& path, std::optional<Instant> until) {
  const auto& open = open_docs.value;
  auto full = [&] {
    if (open.size() < kMaxOpenDocuments) return false;
    if (std::find(open.begin(), open.end(), path) != open.end()) return false;
    return std::all_of(open.begin(), open.end(), [this](const std::filesystem::path& p) {
      return held_open_.count(p.native()) != 0;
    });
  };
  if (!full()) return true;
  WaitSlot slot(*this);
  if (!slot) return false;
  if (!until) {
    room_cv_.wait(open_lock, [&] { return !full(); });
    return true;
  }
  return room_cv_.wait_until(open_lock, *until, [&] { return !full(); });
}

tessary::Result<std::optional<Instant>> LspSession::sync_open(const std::filesystem::path& given,
                                                              std::optional<Instant> until) {
  const std::filesystem::path path = normalise_path(given);
  FirstOpen first;
  for (;;) {
    std::vector<QueuedWrite> writes;
    tessary::Result<std::optional<Instant>> synced = std::optional<Instant>();
    {
      std::unique_lock<std::mutex> open_guard = lock_documents(open_docs.mu, until);
      if (!open_guard || !wait_for_room(open_guard, path, until))
        return tessary::Err{waited_text("textDocument/didOpen")};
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
    }
    if (first.need_start) {
      first.need_start = false;
      // Started without the document locks: the handshake waits on the
      // server.
      if (auto st = ensure_spawned(until); !st.ok()) return std::move(st).take_error();
      continue;
    }
    if (!synced.ok()) return synced;
    if (auto st = await_writes(writes, until); !st.ok()) return std::move(st).take_error();
    return synced;
  }
}

tessary::Result<std::optional<Instant>> LspSession::sync_locked(const std::filesystem::path& path,
                                                                bool in_list,
                                                                std::vector<QueuedWrite>& writes,
                                                                FirstOpen& first) {
  const std::string uri = file_uri(path);
  const std::string& key = path.native();
  const std::string language = language_for(lang, key);
  auto& open = open_docs.value;

  auto found = overlays.value.find(key);
  if (found == overlays.value.end()) {
    FileRead file;
    if (first.read) {
      file.text = std::move(first.read->first);
      file.stamp = first.read->second;
      first.read.reset();
    } else {
      file = read_utf8(path);
      if (!file.error.empty()) return tessary::Err{unreadable_text(path, file.error)};
    }
    if (!ready_.load(std::memory_order_acquire)) {
      first.need_start = true;
      first.read.emplace(std::move(file.text), file.stamp);
      return std::optional<Instant>();
    }
    // The close goes first: a server may hold the new document in the
    // evicted one's project and never check it when the close comes after.
    if (auto st = evict_locked(kMaxOpenDocuments - 1, writes); !st.ok())
      return std::move(st).take_error();
    const Instant now = Clock::now();
    diags->mark_open(uri);
    auto queued = queue_one("textDocument/didOpen", did_open_params(uri, language, file.text));
    if (!queued.ok()) {
      diags->mark_closed(uri);
      return std::move(queued).take_error();
    }
    writes.push_back(std::move(queued).value());
    overlays.value.insert_or_assign(key, OverlayEntry{std::move(file.text), file.stamp, now, 1, false});
    open.push_back(path);
    count_open_locked();
    return std::optional<Instant>(now);
  }

  OverlayEntry& entry = found->second;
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
      FileRead file = read_utf8(path);
      if (is_missing(file.errnum)) return forget_gone_locked(path, false, file.errnum);
      if (!file.error.empty()) return tessary::Err{"cannot read " + shown(path) + ": " + file.error};
      text = std::move(file.text);
      stamp = file.stamp;
    }
    if (auto st = evict_locked(kMaxOpenDocuments - 1, writes); !st.ok())
      return std::move(st).take_error();
    const Instant now = Clock::now();
    diags->mark_open(uri);
    auto queued = queue_one("textDocument/didOpen", did_open_params(uri, language, text));
    if (!queued.ok()) {
      diags->mark_closed(uri);
      return std::move(queued).take_error();
    }
    writes.push_back(std::move(queued).value());
    entry = OverlayEntry{std::move(text), stamp, now, 1, keep_edit};
    open.push_back(path);
    count_open_locked();
    return std::optional<Instant>(now);
  }

  if (!changed) {
    if (auto st = evict_locked(kMaxOpenDocuments, writes); !st.ok())
      return std::move(st).take_error();
    return std::optional<Instant>();
  }
  FileRead file = read_utf8(path);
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
  overlays.value.erase(path.native());
  if (in_list) {
    auto& open = open_docs.value;
    open.erase(std::remove(open.begin(), open.end(), path), open.end());
    count_open_locked();
    room_cv_.notify_all();
    mark_closing(uri);
    // A failure means the server is gone or broken; the document is dropped
    // all the same and the missing file is the answer. Nobody waits for the
    // write.
    (void)queue_one("textDocument/didClose", did_close_params(uri));
    diags->mark_closed(uri);
  } else {
    std::lock_guard<std::mutex> g(diags->mu);
    diags->value.erase(uri);
  }
  return tessary::Err{unreadable_text(path, err_str(errnum))};
}

void LspSession::hold_open(const std::filesystem::path& given) {
  const std::string key = normalise_path(given).native();
  std::lock_guard<std::mutex> g(open_docs.mu);
  ++held_open_[key];
}

void LspSession::release_open(const std::filesystem::path& given) {
  const std::string key = normalise_path(given).native();
  std::lock_guard<std::mutex> g(open_docs.mu);
  if (auto it = held_open_.find(key); it != held_open_.end() && --it->second == 0) {
    held_open_.erase(it);
    room_cv_.notify_all();
  }
}

tessary::Status LspSession::evict_locked(std::size_t keep, std::vector<QueuedWrite>& writes) {
  auto& open = open_docs.value;
  while (open.size() > keep) {
    // The least recently used document that no call holds. The callers
    // wait for room first (wait_for_room), so a held one is taken only by
    // a path that could not wait, to keep the bound.
    auto pick = std::find_if(open.begin(), open.end(), [this](const std::filesystem::path& p) {
      return held_open_.find(p.native()) == held_open_.end();
    });
    if (pick == open.end()) pick = open.begin();
    const std::filesystem::path victim = std::move(*pick);
    open.erase(pick);
    count_open_locked();
    if (auto it = overlays.value.find(victim.native());
        it != overlays.value.end() && !it->second.edited)
      release(it->second.text);
    const std::string uri = file_uri(victim);
    mark_closing(uri);
    auto queued = queue_one("textDocument/didClose", did_close_params(uri));
    diags->mark_closed(uri);
    if (!queued.ok()) return std::move(queued).take_error();
    writes.push_back(std::move(queued).value());
  }
  return {};
}

tessary::Status LspSession::refresh_open(std::optional<Instant> until) {
  std::vector<QueuedWrite> writes;
  {
    std::unique_lock<std::mutex> open_guard = lock_documents(open_docs.mu, until);
    if (!open_guard) return tessary::Err{waited_text("textDocument/didChange")};
    std::unique_lock<std::mutex> overlay_guard = lock_documents(overlays.mu, until);
    if (!overlay_guard) return tessary::Err{waited_text("textDocument/didChange")};
    // A copy: a file gone leaves the list while we walk it.
    const std::vector<std::filesystem::path> open = open_docs.value;
    for (const auto& path : open) {
      FirstOpen first;  // never needed for an open document
      auto synced = sync_locked(path, /*in_list=*/true, writes, first);
      // A file that cannot be read is the business of a call that names it;
      // a server that cannot be written to fails every later call anyway.
      if (!synced.ok() && is_dead()) return tessary::Err{dead_text()};
    }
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
  if (auto st = await_writes(writes, until); !st.ok()) return std::move(st).take_error();
  return now;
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
  {
    // Both document locks for the whole reopen, so that no edit or refresh
    // can fall between its close and its open and be overwritten.
    std::unique_lock<std::mutex> open_guard = lock_documents(open_docs.mu, until);
    if (!open_guard || !wait_for_room(open_guard, path, until))
      return tessary::Err{waited_text("textDocument/didOpen")};
    std::unique_lock<std::mutex> overlay_guard = lock_documents(overlays.mu, until);
    if (!overlay_guard) return tessary::Err{waited_text("textDocument/didOpen")};
    auto found = overlays.value.find(key);
    // Known no more (its file was deleted, say): the server was told then.
    if (found == overlays.value.end()) return tessary::Err{"file not opened: " + shown(path)};
    const auto& open = open_docs.value;
    if (std::find(open.begin(), open.end(), path) == open.end()) {
      // Evicted: the server does not hold it; open it as sync_open would.
      {
        std::lock_guard<std::mutex> g(diags->mu);
        diags->value.erase(uri);
      }
      FirstOpen first;  // never needed: it was open before
      auto opened = sync_locked(path, false, writes, first);
      if (!opened.ok()) return std::move(opened).take_error();
      now = opened.value().value_or(Clock::now());
    } else {
      now = Clock::now();
      // The server answers the close with a publication of its own, which
      // says nothing about the text opened after it.
      mark_closing(uri);
      OverlayEntry& entry = found->second;
      // One piece on the wire: either both reach the server or neither does.
      std::vector<std::pair<std::string_view, Json>> messages;
      messages.emplace_back("textDocument/didClose", did_close_params(uri));
      messages.emplace_back("textDocument/didOpen",
                            did_open_params(uri, language_for(lang, key), entry.text));
      auto queued = queue_all(std::move(messages));
      if (!queued.ok()) return std::move(queued).take_error();
      writes.push_back(std::move(queued).value());
      entry.synced_at = now;
      entry.version = 1;
    }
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
      mark_closing(uri);
      messages.emplace_back("textDocument/didClose", did_close_params(uri));
      opens.emplace_back("textDocument/didOpen",
                         did_open_params(uri, language_for(lang, p.native()), found->second.text));
      reopened.push_back(&found->second);
    }
    if (messages.empty()) return std::optional<Instant>();
    for (auto& m : opens) messages.push_back(std::move(m));
    auto queued = queue_all(std::move(messages));
    if (!queued.ok()) return std::move(queued).take_error();
    writes.push_back(std::move(queued).value());
    for (OverlayEntry* entry : reopened) {
      entry->synced_at = now;
      entry->version = 1;
    }
  }
  if (auto st = await_writes(writes, until); !st.ok()) return std::move(st).take_error();
  return std::optional<Instant>(now);
}

}  // namespace session
