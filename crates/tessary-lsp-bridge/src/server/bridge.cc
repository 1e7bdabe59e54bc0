/*
 * Builds the Python, Rust and JavaScript/TypeScript sessions with their family constants and ties
 * each one to a single shared file watcher. It routes a file to a session by the extension of its
 * last path component, formats the per-family status lines and finds backend executables on disk.
 * The constructor gives the watcher one sink per session and gives each session a hook back to the
 * watcher, both held through weak pointers. The watcher's file events become
 * workspace/didChangeWatchedFiles notifications, and a session's registrations and flushes reach
 * the watcher under that session's family index. Routing, status and lookup only read state, while
 * shutdown_all stops the watcher before it ends the servers.
 */
#include "server/bridge.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace server {

using session::BackendCommand;
using session::BackendFamily;
using session::LangSpec;
using session::LspSession;

// Python family: of the three specs here it alone sets pull_diagnostics, and it has the shortest
// hover warm-up (500 ms) and diagnostics deadline (20000 ms).
LangSpec py_lang_spec() {
  LangSpec spec;
  spec.extensions = {"py"};
  spec.install_hint =
      "uv tool install serpentry (or cargo install --path <checkout>/crates/serpentry)";
  spec.hover_warmup_ms = 500;
  spec.diag_deadline_ms = 20000;
  spec.family = BackendFamily::Py;
  spec.versioned_diagnostics = true;
  spec.pull_diagnostics = true;
  return spec;
}

// Rust family: versioned diagnostics, with 30000 ms for both the hover warm-up and the diagnostics
// deadline; the other diagnostic flags keep their LangSpec defaults.
LangSpec rs_lang_spec() {
  LangSpec spec;
  spec.extensions = {"rs"};
  spec.install_hint = "rustup component add rust-analyzer";
  spec.hover_warmup_ms = 30000;
  spec.diag_deadline_ms = 30000;
  spec.family = BackendFamily::Rs;
  spec.versioned_diagnostics = true;
  return spec;
}

// JavaScript/TypeScript family: six extensions share one session. versioned_diagnostics is cleared
// and tsserver_diagnostics is set instead. The hint names the same lookups that
// resolve_typescript_backend_with performs.
LangSpec ts_lang_spec() {
  LangSpec spec;
  spec.extensions = {"js", "jsx", "mjs", "cjs", "ts", "tsx"};
  spec.install_hint =
      "npm install --global typescript-language-server typescript (requires Node.js); a "
      "repo-local node_modules/.bin install or a directory listed in TESSARY_NODE_BIN_DIR is "
      "picked up automatically";
  spec.hover_warmup_ms = 30000;
  spec.diag_deadline_ms = 30000;
  spec.family = BackendFamily::Ts;
  spec.versioned_diagnostics = false;
  spec.tsserver_diagnostics = true;
  return spec;
}

namespace {

// One family's link to the watcher. Weak both ways: the session holds the
// hook, the watcher holds the sink, and neither keeps the other alive.
class FamilyWatch : public session::WatchHook {
 public:
  // family is the index that add_family returned for this session's sink; every forwarded call
  // carries it so the watcher can tell the families apart.
  FamilyWatch(std::weak_ptr<watch::Watcher> watcher, std::size_t family)
      : watcher_(std::move(watcher)), family_(family) {}
  // Both forwards do nothing once the watcher is gone, so a session that outlives the watcher
  // sends its registrations and flushes nowhere.
  void server_request(std::string_view method, const tessary::Json& params) override {
    if (auto w = watcher_.lock()) w->server_request(family_, method, params);
  }
  void flush(std::optional<session::Instant> until) override {
    if (auto w = watcher_.lock()) w->flush(family_, until);
  }

 private:
  const std::weak_ptr<watch::Watcher> watcher_;
  const std::size_t family_;
};

// Delivery callback for one session. It holds the session weakly, so a queued batch never keeps a
// session alive, and it reports kNoServer once the session is destroyed.
watch::Sink watched_files_sink(std::weak_ptr<LspSession> weak) {
  return [weak](const std::vector<watch::FileEvent>& events,
                std::optional<watch::Instant> until) {
    auto s = weak.lock();
    if (!s) return watch::Delivery::kNoServer;
    // Each event becomes one {uri, type} entry whose type is the integer value of the event's
    // kind; the test of a changed file expects 2.
    tessary::Json changes = tessary::Json::array();
    for (const auto& e : events) {
      tessary::Json change = tessary::Json::object();
      change["uri"] = session::file_uri(e.path);
      change["type"] = static_cast<int>(e.type);
      changes.push_back(std::move(change));
    }
    tessary::Json params = tessary::Json::object();
    params["changes"] = std::move(changes);
    // Sent maps to kDone and NotSent to kLater, so the watcher keeps the batch for another try;
    // NoServer falls out of the switch to the final kNoServer.
    switch (s->notify_watched_files(std::move(params), until)) {
      case LspSession::WatchedFilesSent::kSent:
        return watch::Delivery::kDone;
      case LspSession::WatchedFilesSent::kNotSent:
        return watch::Delivery::kLater;
      case LspSession::WatchedFilesSent::kNoServer:
        break;
    }
    return watch::Delivery::kNoServer;
  };
}

}  // namespace

// Members initialise in declaration order (py, rs, ts, watcher), so the three sessions copy root
// before the watcher's initializer moves it. Declaring watcher earlier would hand the sessions a
// moved-from root.
Bridge::Bridge(BackendCommand py_command, BackendCommand rs_command, BackendCommand ts_command,
               std::filesystem::path root, watch::Options watch_options)
    : py(std::make_shared<LspSession>(std::move(py_command), root, kSettleMs, py_lang_spec())),
      rs(std::make_shared<LspSession>(std::move(rs_command), root, kSettleMs, rs_lang_spec())),
      ts(std::make_shared<LspSession>(std::move(ts_command), root, kSettleMs, ts_lang_spec())),
      watcher(std::make_shared<watch::Watcher>(std::move(root), std::move(watch_options))) {
  // The sink is registered first to learn the family index, and then the session gets a hook
  // carrying that index; the shared watcher converts to the hook's weak pointer.
  for (const auto* s : {&py, &rs, &ts}) {
    const std::size_t family = watcher->add_family(watched_files_sink(*s));
    (*s)->set_watch_hook(std::make_shared<FamilyWatch>(watcher, family));
  }
}

namespace {

// The extension of the path's last name component: the text after its last
// ".". None when there is no name, the name holds no "." or only a leading
// one. Empty and "." components do not count, so "/w/x.py/" and "/w/x.py/."
// end in x.py; ".." is not a name.
std::optional<std::string_view> extension_of(std::string_view path) {
  std::string_view last;
  bool found = false;
  std::size_t i = 0;
  // The loop runs up to i == path.size() so the piece after the last '/' (possibly empty) is still
  // examined; for "" it sees one empty piece and stops.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (!comp.empty() && comp != ".") {
      last = comp;
      found = true;
    }
    i = j + 1;
  }
  if (!found || last == "..") return std::nullopt;
  const std::size_t dot = last.rfind('.');
  // A dot at index 0 means a hidden name such as ".py" with no extension. "..py" has its last dot
  // at index 1 and yields "py", and "a." yields an empty extension rather than none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

// The comparison is exact and case-sensitive, so "PY" or "MJS" match no family.
bool lists(const LangSpec& lang, std::string_view extension) {
  for (std::string_view e : lang.extensions)
    if (e == extension) return true;
  return false;
}

// Metadata with links followed; a regular file with any execute bit.
bool executable_file(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  // Any of the three execute bits counts, whoever owns the file; whether the current user may run
  // it is not checked.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Always yields at least one piece: "" gives one empty piece, and "a::b" gives "a", "", "b".
// Callers treat an empty piece as the current directory.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = text.find(':', i);
    if (j == std::string_view::npos) {
      pieces.push_back(text.substr(i));
      return pieces;
    }
    pieces.push_back(text.substr(i, j - i));
    i = j + 1;
  }
}

constexpr const char* kTypescriptServer = "typescript-language-server";

}  // namespace

// The path is built from the text as given, with no normalisation. A non-UTF-8 extension is
// swapped for the empty one, which no family lists, so the error reads "unsupported file type .:"
// instead of echoing raw bytes. A file with no extension skips the search and gets the same empty
// form.
tessary::Result<Routed> Bridge::session_for(std::string_view file) const {
  std::filesystem::path path{std::string(file)};
  std::optional<std::string_view> ext = extension_of(file);
  std::string_view extension = ext && session::is_utf8(*ext) ? *ext : std::string_view();
  if (ext) {
    for (const auto* s : {&py, &rs, &ts}) {
      if (lists((*s)->lang, extension)) return Routed{*s, std::move(path)};
    }
  }
  return tessary::Err{
      "unsupported file type ." + std::string(extension) + ": " + std::string(file) +
      " — this bridge serves .py (pyrefly backend), .rs (rust-analyzer backend), and "
      ".js/.jsx/.mjs/.cjs/.ts/.tsx (typescript-language-server backend)"};
}

// Availability is tested first, on every call, so a binary that was removed or lost its execute
// bits reads unavailable with n/a and zero files even after its session died. Otherwise
// server_info and open_count are read without starting anything.
std::string status_line(std::string_view label, const LspSession& session) {
  const std::string backend = session.command.display();
  if (!backend_available(session.command.program)) {
    return std::string(label) + ": backend=" + backend +
           " server=n/a open_files=0 state=unavailable (binary not found; install: " +
           std::string(session.lang.install_hint) + ")";
  }
  const std::string server_text = session.server_info();
  return std::string(label) + ": backend=" + backend + " server=" + server_text +
         " open_files=" + std::to_string(session.open_count()) +
         " state=" + (session.is_dead() ? "dead" : "alive");
}

std::string Bridge::status_report() const {
  std::string report = status_line("py", *py);
  report += '\n';
  report += status_line("rs", *rs);
  report += '\n';
  report += status_line("ts", *ts);
  return report;
}

// The watcher stops before any server is told to end.
void Bridge::shutdown_all(const session::EndOfRun& end) const {
  watcher->stop();
  // Together: the end of the run waits for the slowest family, not for the
  // sum of their bounds.
  std::vector<std::thread> others;
  // rs and ts each get a thread while py runs on the calling thread. If a thread cannot be
  // started, that shutdown runs inline, so it still happens, only in series.
  for (const auto* s : {&rs, &ts}) {
    try {
      // The lambda copies the shared_ptr, so the session stays alive for the thread. end is
      // captured by reference, which holds because every thread is joined before return.
      others.emplace_back([session = *s, &end] { (void)session->shutdown(end); });
    } catch (const std::system_error&) {
      (void)(*s)->shutdown(end);
    }
  }
  (void)py->shutdown(end);
  for (std::thread& t : others) t.join();
}

// A name with a '/' is tested as given (a relative one against the current directory) and PATH is
// never read. Otherwise PATH pieces are tried in order and the first executable regular file wins;
// an unset or non-UTF-8 PATH finds nothing.
bool backend_available(std::string_view program) {
  const std::string name(program);
  if (name.find('/') != std::string::npos) return executable_file(name.c_str());
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr || !session::is_utf8(path_env)) return false;
  for (std::string_view piece : split_colons(path_env)) {
    std::string candidate(piece);
    // An empty piece gets no slash, so the bare name is tested in the current directory; a piece
    // already ending in '/' gets none added.
    if (!candidate.empty() && candidate.back() != '/') candidate += '/';
    candidate += name;
    if (executable_file(candidate.c_str())) return true;
  }
  return false;
}

BackendCommand resolve_typescript_backend_with(std::optional<std::string> explicit_program,
                                               const std::filesystem::path& root,
                                               const std::optional<std::string>& node_bin_dir) {
  // An explicit program is returned untested, even if it does not exist.
  if (explicit_program) return BackendCommand::typescript(std::move(*explicit_program));
  // With an empty root this is the relative node_modules/.bin path, tested against the current
  // directory.
  const std::filesystem::path local = root / "node_modules" / ".bin" / kTypescriptServer;
  if (executable_file(local.c_str()))
    return BackendCommand::typescript(session::lossy_utf8(local.native()));
  if (node_bin_dir) {
    for (std::string_view piece : split_colons(*node_bin_dir)) {
      // An empty piece joins to the bare name, which is then tested in the current directory.
      const std::filesystem::path candidate = std::filesystem::path(std::string(piece)) / kTypescriptServer;
      if (executable_file(candidate.c_str()))
        return BackendCommand::typescript(session::lossy_utf8(candidate.native()));
    }
  }
  // With nothing found, the bare name is returned, and status_line later looks it up on PATH.
  return BackendCommand::typescript(kTypescriptServer);
}

BackendCommand resolve_typescript_backend(std::optional<std::string> explicit_program,
                                          const std::filesystem::path& root) {
  std::optional<std::string> node_bin_dir;
  // An unset variable gives nullopt. A set but empty one gives an empty string, which splits into
  // one empty piece and so tests the current directory.
  if (const char* value = std::getenv("TESSARY_NODE_BIN_DIR")) node_bin_dir = std::string(value);
  return resolve_typescript_backend_with(std::move(explicit_program), root, node_bin_dir);
}

}  // namespace server
