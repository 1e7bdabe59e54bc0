// Document synchronisation: the open list, the overlays and the didOpen,
// didChange and didClose notifications.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "session/session.h"

namespace session {
namespace {

constexpr std::size_t kMaxOpenDocuments = 8;
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kNulInName = "file name contained an unexpected NUL byte";
constexpr const char* kNotRegular = "not a regular file";

// The C library would cut such a path at the NUL and open another file.
bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// The whole file as UTF-8 text, or the error's text.
tessary::Result<std::string> read_utf8(const std::filesystem::path& path) {
  if (has_nul(path)) return tessary::Err{kNulInName};
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; it has no
  // effect on reading a regular file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tessary::Err{err_str(errno)};
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return tessary::Err{err_str(errno)};
  // A FIFO, device or socket may never end (or end the bridge's own input)
  // while the session's document locks are held. A directory goes on to
  // fail with its own read error.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return tessary::Err{kNotRegular};
  std::string text;
  if (S_ISREG(st.st_mode) && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tessary::Err{err_str(errno)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_utf8(text)) return tessary::Err{kNotUtf8};
  return text;
}

// Modification time and size, following links; none when unreadable.
std::optional<DiskStamp> disk_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  DiskStamp stamp;
  stamp.mtime.sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  stamp.mtime.nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  return stamp;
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

}  // namespace

tessary::Result<std::optional<Instant>> LspSession::sync_open(const std::filesystem::path& path) {
  const std::string uri = file_uri(path);
  const std::string key = document_key(path);
  const std::string language = language_for(lang, key);

  std::lock_guard<std::mutex> open_guard(open_docs.mu);
  auto& open = open_docs.value;
  auto listed = std::find_if(open.begin(), open.end(),
                             [&](const std::filesystem::path& p) { return document_key(p) == key; });
  const bool in_list = listed != open.end();
  if (in_list) {
    open.erase(listed);
    open.push_back(path);
  }

  std::lock_guard<std::mutex> overlay_guard(overlays.mu);
  auto found = overlays.value.find(key);
  if (found == overlays.value.end()) {
    auto text = read_utf8(path);
    if (!text.ok()) {
      return tessary::Err{"cannot read " + shown(path) + ": " + text.error() +
                          " — the file must exist on disk (absolute path)"};
    }
    std::optional<DiskStamp> stamp = disk_stamp(path);
    const Instant now = Clock::now();
    if (auto st = notify("textDocument/didOpen", did_open_params(uri, language, text.value()));
        !st.ok())
      return std::move(st).take_error();
    overlays.value.insert_or_assign(key, OverlayEntry{std::move(text).value(), stamp, now, 1});
    open.push_back(path);
    if (auto st = evict_locked(open); !st.ok()) return std::move(st).take_error();
    return std::optional<Instant>(now);
  }

  OverlayEntry& entry = found->second;
  const std::optional<DiskStamp> current = disk_stamp(path);

  const bool changed = current && (!entry.disk_stamp || *entry.disk_stamp != *current);

  if (!in_list) {
    // Evicted earlier: reopen from the session's copy, which keeps edits,
    // unless the file changed meanwhile: the old copy would be checked
    // once more and its stale diagnostics answered.
    std::string text = entry.text;
    std::optional<DiskStamp> stamp = entry.disk_stamp;
    if (changed) {
      auto fresh = read_utf8(path);
      if (!fresh.ok()) return tessary::Err{"cannot read " + shown(path) + ": " + fresh.error()};
      text = std::move(fresh).value();
      stamp = current;
    }
    const Instant now = Clock::now();
    if (auto st = notify("textDocument/didOpen", did_open_params(uri, language, text)); !st.ok())
      return std::move(st).take_error();
    entry = OverlayEntry{std::move(text), stamp, now, 1};
    open.push_back(path);
    if (auto st = evict_locked(open); !st.ok()) return std::move(st).take_error();
    return std::optional<Instant>(now);
  }

  if (!changed) {
    if (auto st = evict_locked(open); !st.ok()) return std::move(st).take_error();
    return std::optional<Instant>();
  }
  auto text = read_utf8(path);
  if (!text.ok()) return tessary::Err{"cannot read " + shown(path) + ": " + text.error()};
  const Instant now = Clock::now();
  const std::int64_t version = entry.version + 1;
  if (auto st = notify("textDocument/didChange",
                       full_change(uri, version, entry.text, text.value()));
      !st.ok())
    return std::move(st).take_error();
  entry = OverlayEntry{std::move(text).value(), current, now, version};
  if (auto st = evict_locked(open); !st.ok()) return std::move(st).take_error();
  return std::optional<Instant>(now);
}

tessary::Status LspSession::evict_locked(std::vector<std::filesystem::path>& open) {
  while (open.size() > kMaxOpenDocuments) {
    const std::filesystem::path victim = std::move(open.front());
    open.erase(open.begin());
    const std::string uri = file_uri(victim);
    if (auto st = notify("textDocument/didClose", did_close_params(uri)); !st.ok()) return st;
    std::lock_guard<std::mutex> g(diags->mu);
    diags->value.erase(uri);
  }
  return {};
}

tessary::Result<Instant> LspSession::apply_edit(const std::filesystem::path& path,
                                                std::string text) {
  const std::string uri = file_uri(path);
  std::lock_guard<std::mutex> overlay_guard(overlays.mu);
  auto found = overlays.value.find(document_key(path));
  if (found == overlays.value.end()) return tessary::Err{"file not opened: " + shown(path)};
  OverlayEntry& entry = found->second;
  const Instant now = Clock::now();
  const std::int64_t version = entry.version + 1;
  if (auto st = notify("textDocument/didChange", full_change(uri, version, entry.text, text));
      !st.ok())
    return std::move(st).take_error();
  entry.text = std::move(text);
  entry.synced_at = now;
  entry.version = version;
  return now;
}

tessary::Result<Instant> LspSession::force_reopen(const std::filesystem::path& path) {
  const std::string uri = file_uri(path);
  const std::string key = document_key(path);
  const Instant now = Clock::now();
  if (auto st = notify("textDocument/didClose", did_close_params(uri)); !st.ok())
    return std::move(st).take_error();
  {
    std::lock_guard<std::mutex> g(diags->mu);
    diags->value.erase(uri);
  }
  std::string text;
  std::optional<DiskStamp> stamp;
  {
    std::lock_guard<std::mutex> g(overlays.mu);
    auto found = overlays.value.find(key);
    if (found == overlays.value.end()) return tessary::Err{"file not opened: " + shown(path)};
    text = found->second.text;
    stamp = found->second.disk_stamp;
  }
  if (auto st = notify("textDocument/didOpen", did_open_params(uri, language_for(lang, key), text));
      !st.ok())
    return std::move(st).take_error();
  {
    std::lock_guard<std::mutex> g(overlays.mu);
    overlays.value.insert_or_assign(key, OverlayEntry{std::move(text), stamp, now, 1});
  }
  return now;
}

}  // namespace session
