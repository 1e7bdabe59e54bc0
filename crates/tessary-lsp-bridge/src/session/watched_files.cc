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
    const std::filesystem::path& given, std::optional<Instant> until) {
  const Instant watched_at{Clock::duration(watched_files_at_.load(std::memory_order_acquire))};
  if (watched_at == Instant::min()) return std::optional<Instant>();
  const std::filesystem::path path = normalise_path(given);
  std::vector<QueuedWrite> writes;
  Instant now;
  {
    std::unique_lock<std::mutex> open_guard = lock_documents(open_docs.mu, until);
    if (!open_guard) return tessary::Err{"timeout waiting for response to `textDocument/didChange`"};
    const auto& open = open_docs.value;
    if (std::find(open.begin(), open.end(), path) == open.end()) return std::optional<Instant>();
    std::unique_lock<std::mutex> overlay_guard = lock_documents(overlays.mu, until);
    if (!overlay_guard)
      return tessary::Err{"timeout waiting for response to `textDocument/didChange`"};
    auto found = overlays.value.find(path.native());
    if (found == overlays.value.end() || found->second.synced_at > watched_at)
      return std::optional<Instant>();
    OverlayEntry& entry = found->second;
    now = Clock::now();
    const std::int64_t version = entry.version + 1;
    auto queued =
        queue_one("textDocument/didChange", full_change(file_uri(path), version, entry.text));
    if (!queued.ok()) return std::move(queued).take_error();
    writes.push_back(std::move(queued).value());
    entry.version = version;
    entry.synced_at = now;
  }
  if (auto st = await_writes(writes, until); !st.ok()) return std::move(st).take_error();
  return std::optional<Instant>(now);
}

bool LspSession::beyond_watching(const std::filesystem::path& given) const {
  if (!declares_watched_files(lang.family)) return false;
  if (root.empty()) return true;
  const std::filesystem::path base = normalise_path(root);
  const std::filesystem::path path = normalise_path(given);
  auto p = path.begin();
  for (auto r = base.begin(); r != base.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return true;
  // pyright's default exclusions: what it leaves out of the root's
  // workspace it checks as it checks a file outside the root.
  for (; p != path.end(); ++p) {
    const std::string& name = p->native();
    if (!name.empty() && (name[0] == '.' || name == "node_modules" || name == "__pycache__"))
      return true;
  }
  return false;
}

}  // namespace session
