// The session's side of file watching: the hook to the bridge's watcher,
// and the resend that makes a server publish afresh after disk changes to
// files other than the document.
#include <algorithm>

#include "session/session.h"

namespace session {

void LspSession::set_watch_hook(std::shared_ptr<WatchHook> hook) {
  std::lock_guard<std::mutex> g(watch_hook_.mu);
  watch_hook_.value = std::move(hook);
}

std::shared_ptr<WatchHook> LspSession::watch_hook() const {
  std::lock_guard<std::mutex> g(watch_hook_.mu);
  return watch_hook_.value;
}

void LspSession::flush_watched_files(std::optional<Instant> until) {
  if (auto hook = watch_hook())
    hook->flush(until ? until : Clock::now() + std::chrono::milliseconds(lang.diag_deadline_ms));
}

LspSession::WatchedFilesSent LspSession::notify_watched_files(Json params,
                                                              std::optional<Instant> until) {
  if (notify_until("workspace/didChangeWatchedFiles", std::move(params), until).ok())
    return WatchedFilesSent::kSent;
  // A server that has ended or is being shut down is told nothing; any
  // other failure (not taken by `until`) left nothing written.
  if (is_dead() || torn_down_.load(std::memory_order_acquire) ||
      shutting_down_.load(std::memory_order_acquire))
    return WatchedFilesSent::kNoServer;
  return WatchedFilesSent::kNotSent;
}

tessary::Result<std::optional<Instant>> LspSession::resend_after_watched_files(
    const std::filesystem::path& given) {
  const Instant watched_at{Clock::duration(watched_files_at_.load(std::memory_order_acquire))};
  if (watched_at == Instant::min()) return std::optional<Instant>();
  const std::filesystem::path path = normalise_path(given);
  std::lock_guard<std::mutex> open_guard(open_docs.mu);
  const auto& open = open_docs.value;
  if (std::find(open.begin(), open.end(), path) == open.end()) return std::optional<Instant>();
  std::lock_guard<std::mutex> overlay_guard(overlays.mu);
  auto found = overlays.value.find(path.native());
  if (found == overlays.value.end() || found->second.synced_at > watched_at)
    return std::optional<Instant>();
  OverlayEntry& entry = found->second;
  const Instant now = Clock::now();
  const std::int64_t version = entry.version + 1;
  if (auto st = notify("textDocument/didChange",
                       full_change(file_uri(path), version, entry.text));
      !st.ok())
    return std::move(st).take_error();
  entry.version = version;
  entry.synced_at = now;
  return std::optional<Instant>(now);
}

}  // namespace session
