#include "session/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "framing/framing.h"
#include "support/os_error.h"

namespace session {

// ---------------------------------------------------------------------------
// Commands and families

BackendCommand BackendCommand::typescript(std::string program) {
  return BackendCommand{std::move(program), {"--stdio"}};
}

std::string BackendCommand::display() const {
  std::string out = program;
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const BackendCommand& command) {
  out << command.program;
  for (const auto& a : command.args) {
    if (!out) break;
    out << ' ' << a;
  }
  return out;
}

std::string_view default_language_id(BackendFamily family) {
  switch (family) {
    case BackendFamily::Py:
      return "python";
    case BackendFamily::Rs:
      return "rust";
    case BackendFamily::Ts:
      return "typescript";
  }
  return "python";
}

bool declares_watched_files(BackendFamily family) { return family == BackendFamily::Py; }

std::optional<std::string_view> LangSpec::language_id(std::string_view extension) const {
  bool listed = false;
  for (auto e : extensions) listed = listed || e == extension;
  if (!listed) return std::nullopt;
  if (extension == "py") return "python";
  if (extension == "rs") return "rust";
  if (extension == "js" || extension == "mjs" || extension == "cjs") return "javascript";
  if (extension == "jsx") return "javascriptreact";
  if (extension == "ts") return "typescript";
  if (extension == "tsx") return "typescriptreact";
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Reply channel

std::pair<ReplySender, ReplyReceiver> reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot>();
  ReplySender s;
  ReplyReceiver r;
  s.slot_ = slot;
  r.slot_ = std::move(slot);
  return {std::move(s), std::move(r)};
}

void ReplySender::close() {
  if (!slot_) return;
  {
    std::lock_guard<std::mutex> g(slot_->mu);
    slot_->sender_gone = true;
  }
  slot_->cv.notify_all();
  slot_.reset();
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

bool ReplySender::send(Json value) {
  if (!slot_) return false;
  bool delivered = false;
  {
    std::lock_guard<std::mutex> g(slot_->mu);
    if (!slot_->receiver_gone && !slot_->value) {
      slot_->value = std::move(value);
      delivered = true;
    }
  }
  close();
  return delivered;
}

void ReplyReceiver::close() {
  if (!slot_) return;
  {
    std::lock_guard<std::mutex> g(slot_->mu);
    slot_->receiver_gone = true;
    slot_->value.reset();
  }
  slot_.reset();
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplyReceiver::~ReplyReceiver() { close(); }

std::optional<Json> ReplyReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!slot_) return std::nullopt;
  std::unique_lock<std::mutex> g(slot_->mu);
  slot_->cv.wait_for(g, timeout, [&] { return slot_->value.has_value() || slot_->sender_gone; });
  if (!slot_->value) return std::nullopt;
  std::optional<Json> v = std::move(slot_->value);
  slot_->value.reset();
  return v;
}

// ---------------------------------------------------------------------------
// Free helpers

std::string err_str(int errnum) { return tessary::os_error_text(errnum); }

std::string err_str(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return tessary::os_error_text(error.value());
  return error.message();
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string text = lossy_utf8(path.native());
  std::string out = "file://";
  out.reserve(out.size() + text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case '-': case '.': case '/': case ':': case ';': case '=': case '@':
      case '_': case '~':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string canonical_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.substr(0, kScheme.size()) != kScheme) return std::string(uri);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  for (std::size_t i = kScheme.size(); i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
      path += static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2]));
      i += 2;
    } else {
      path += uri[i];
    }
  }
  return file_uri(path);
}

Json full_change(std::string_view uri, std::int64_t version, std::string_view new_text) {
  Json text_document = Json::object();
  text_document["uri"] = std::string(uri);
  text_document["version"] = version;
  Json change = Json::object();
  change["text"] = std::string(new_text);
  Json params = Json::object();
  params["textDocument"] = std::move(text_document);
  params["contentChanges"] = Json::array({std::move(change)});
  return params;
}

namespace {

// The directory the OS reaches by `prefix/..`: `prefix` without its last
// component unless that component is a link, whose target's parent it is
// then. None when the OS would fail there (nothing there, not a directory,
// no access); the ".." is then kept, so the read fails as the OS does.
std::optional<std::string> parent_of(const std::string& prefix) {
  if (prefix.find('\0') != std::string::npos) return std::nullopt;
  struct stat st;
  if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
  std::string dir;
  if (S_ISDIR(st.st_mode)) {
    dir = prefix;
  } else if (S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(prefix.c_str(), nullptr), &std::free);
    if (!real || ::stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    dir = real.get();
  } else {
    return std::nullopt;
  }
  dir.erase(dir.rfind('/'));
  return dir;  // "" is the root
}

}  // namespace

std::filesystem::path normalise_path(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (s.empty()) return path;
  std::string base;
  if (s[0] != '/') {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) base = cwd.native();
  }
  const bool absolute = s[0] == '/' || !base.empty();
  // For an absolute path "" is the root and every component is preceded by
  // "/"; a relative one (no current directory) is kept as it is spelled.
  std::string out;
  auto append = [&](std::string_view comp) {
    if (absolute || !out.empty()) out += '/';
    out.append(comp);
  };
  for (std::string_view text : {std::string_view(base), std::string_view(s)}) {
    std::size_t i = 0;
    while (i <= text.size()) {
      std::size_t j = text.find('/', i);
      if (j == std::string_view::npos) j = text.size();
      std::string_view comp = text.substr(i, j - i);
      i = j + 1;
      if (comp.empty() || comp == ".") continue;
      if (comp != "..") {
        append(comp);
      } else if (absolute && out.empty()) {
        // The root is its own parent.
      } else if (auto parent = absolute ? parent_of(out) : std::nullopt) {
        out = std::move(*parent);
      } else {
        append(comp);
      }
    }
  }
  if (out.empty()) out = absolute ? "/" : ".";
  return std::filesystem::path(std::move(out));
}

// ---------------------------------------------------------------------------
// Construction and simple reads

LspSession::LspSession(BackendCommand command_, std::filesystem::path root_,
                       std::uint64_t settle_ms, LangSpec lang_, SessionTimings timings)
    : command(std::move(command_)),
      root(std::move(root_)),
      settle(std::chrono::milliseconds(settle_ms)),
      lang(std::move(lang_)),
      backend(std::make_shared<BackendCell>()),
      pending(std::make_shared<PendingSlot>()),
      diags(std::make_shared<DiagStore>()),
      dead(std::make_shared<DeadFlag>(false)),
      timings_(timings) {}

std::string LspSession::server_info() const {
  std::lock_guard<std::mutex> g(server_label.mu);
  return server_label.value ? *server_label.value : std::string("not-spawned-yet");
}

bool LspSession::is_dead() const { return dead->load(std::memory_order_acquire); }

std::size_t LspSession::open_count() const {
  // A dead server holds no documents, whatever the list still names.
  if (is_dead()) return 0;
  return open_count_.load(std::memory_order_relaxed);
}

std::uint64_t LspSession::document_generation() const {
  return document_generation_.load(std::memory_order_acquire);
}

Instant LspSession::last_document_change() const {
  return Instant(Clock::duration(last_document_change_.load(std::memory_order_acquire)));
}

std::optional<Instant> LspSession::latest_publication() const {
  std::lock_guard<std::mutex> g(diags->mu);
  std::optional<Instant> latest;
  for (const auto& [uri, entry] : diags->value)
    if (!entry.closing && (!latest || entry.received_at > *latest)) latest = entry.received_at;
  return latest;
}

std::optional<LspSession::OverlayState> LspSession::overlay_state(
    const std::filesystem::path& path) const {
  std::lock_guard<std::mutex> g(overlays.mu);
  auto it = overlays.value.find(normalise_path(path).native());
  if (it == overlays.value.end()) return std::nullopt;
  return OverlayState{it->second.version, it->second.synced_at};
}

std::optional<DiagEntry> LspSession::diag_entry(const std::string& uri) const {
  std::lock_guard<std::mutex> g(diags->mu);
  auto it = diags->value.find(uri);
  if (it == diags->value.end() || it->second.closing || it->second.answers_close)
    return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// The diagnostics store

void DiagStore::store(std::string uri, DiagEntry entry) {
  std::lock_guard<std::mutex> g(mu);
  if (auto it = value.find(uri); it != value.end()) {
    const DiagEntry& before = it->second;
    // Late, for a text before the bridge's last close: the server may send
    // it before or after its answer to the close.
    if (entry.version && before.closed_version && *entry.version <= *before.closed_version) return;
    entry.closed_version = before.closed_version;
    // The first empty unversioned publication after the bridge's own close
    // answers it, whatever came between; another unversioned one cannot be
    // told apart and leaves the close unanswered. A versioned one above the
    // close's version is for the text sent after it.
    if (before.close_pending && !entry.version) {
      if (entry.diagnostics.empty())
        entry.answers_close = true;
      else
        entry.close_pending = true;
    }
  }
  value.insert_or_assign(std::move(uri), std::move(entry));
  trim_locked();
}

void DiagStore::forget(const std::string& uri) {
  std::lock_guard<std::mutex> g(mu);
  auto it = value.find(uri);
  if (it == value.end()) return;
  DiagEntry kept;
  kept.closing = true;
  kept.close_pending = it->second.close_pending;
  kept.closed_version = it->second.closed_version;
  kept.received_at = it->second.received_at;
  it->second = std::move(kept);
}

std::optional<std::int64_t> DiagStore::closed_version(const std::string& uri) const {
  std::lock_guard<std::mutex> g(mu);
  auto it = value.find(uri);
  return it == value.end() ? std::nullopt : it->second.closed_version;
}

void DiagStore::mark_open(const std::string& uri) {
  std::lock_guard<std::mutex> g(mu);
  open.insert(uri);
}

void DiagStore::mark_closed(const std::string& uri) {
  std::lock_guard<std::mutex> g(mu);
  if (auto it = open.find(uri); it != open.end()) open.erase(it);
  trim_locked();
}

void DiagStore::trim_locked() {
  // At most eight open entries and the bound: a scan costs less than an
  // order kept in step with every publication.
  for (;;) {
    std::size_t closed = 0;
    auto oldest = value.end();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (open.count(it->first) != 0) continue;
      ++closed;
      if (oldest == value.end() || it->second.received_at < oldest->second.received_at) oldest = it;
    }
    if (closed <= kMaxClosedDiagnostics) return;
    value.erase(oldest);
  }
}

// ---------------------------------------------------------------------------
// Process, handshake, requests and shutdown

namespace {

Json envelope_request(std::int64_t id, std::string_view method, Json params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = std::string(method);
  m["params"] = std::move(params);
  return m;
}

Json envelope_notification(std::string_view method, Json params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = std::string(method);
  m["params"] = std::move(params);
  return m;
}

Json initialize_params(const std::filesystem::path& root, BackendFamily family) {
  Json hover = Json::object();
  hover["contentFormat"] = Json::array({"markdown", "plaintext"});
  Json publish = Json::object();
  publish["relatedInformation"] = true;
  publish["versionSupport"] = true;
  Json text_document = Json::object();
  text_document["hover"] = std::move(hover);
  text_document["publishDiagnostics"] = std::move(publish);
  Json capabilities = Json::object();
  capabilities["textDocument"] = std::move(text_document);
  const bool watched = declares_watched_files(family);
  if (watched) {
    // No relativePatternSupport: plain patterns say all pyright needs
    // about the workspace.
    Json registration = Json::object();
    registration["dynamicRegistration"] = true;
    Json workspace = Json::object();
    workspace["didChangeWatchedFiles"] = std::move(registration);
    capabilities["workspace"] = std::move(workspace);
  }
  Json params = Json::object();
  params["processId"] = static_cast<std::int64_t>(::getpid());
  params["rootUri"] = file_uri(root);
  if (watched && !root.empty()) {
    // pyright takes its workspace from the folders (or rootPath), never from
    // rootUri, and drops watched-file changes outside any workspace.
    Json folder = Json::object();
    folder["uri"] = file_uri(root);
    folder["name"] = lossy_utf8(root.filename().empty() ? root.native() : root.filename().native());
    // With one folder pyright checks every file in it, one outside the root
    // too, whose imports then resolve from the root instead of its own
    // directory. With folders of different roots a file that none of them
    // takes in goes to pyright's default workspace, as without folders. The
    // second one names no place on disk: pyright neither scans nor watches it.
    Json none = Json::object();
    none["uri"] = "tessary:/no-files";
    none["name"] = "no files";
    params["workspaceFolders"] = Json::array({std::move(folder), std::move(none)});
  }
  params["capabilities"] = std::move(capabilities);
  if (family == BackendFamily::Ts) {
    // typescript-language-server otherwise sends hovers to a syntax-only
    // tsserver while the project loads, which answers partial types
    // ("import f", "any"). One tsserver answers every request from the
    // loaded project.
    Json tsserver = Json::object();
    tsserver["useSyntaxServer"] = "never";
    Json options = Json::object();
    options["tsserver"] = std::move(tsserver);
    params["initializationOptions"] = std::move(options);
  }
  return params;
}

// The text at result/serverInfo/<field>, if it is one.
std::optional<std::string> server_info_text(const Json& result, const char* field) {
  if (!result.is_object()) return std::nullopt;
  auto info = result.find("serverInfo");
  if (info == result.end() || !info->is_object()) return std::nullopt;
  auto value = info->find(field);
  if (value == info->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing to the server

namespace {
// No request of ours has this id: the ids count up from 1.
constexpr std::int64_t kExitResponseId = -1;
}  // namespace

void fail_pending(PendingSlot& pending) {
  std::optional<PendingRequest> waiting;
  std::lock_guard<std::mutex> g(pending.mu);
  waiting.swap(pending.value);
  if (!waiting) return;
  Json error = Json::object();
  error["code"] = -32603;
  error["message"] = "backend exited";
  Json exit_response = Json::object();
  exit_response["jsonrpc"] = "2.0";
  exit_response["id"] = kExitResponseId;
  exit_response["error"] = std::move(error);
  (void)waiting->reply.send(std::move(exit_response));
}

RequestLock::Turn RequestLock::acquire(std::optional<Instant> until, std::size_t max_waiting) {
  std::unique_lock<std::mutex> g(mu_);
  if (!held_ && line_.empty()) {
    held_ = true;
    return Turn::kGot;
  }
  if (line_.size() >= max_waiting) return Turn::kFull;
  Waiter me;
  line_.push_back(&me);
  while (!me.granted) {
    if (!until) {
      me.cv.wait(g);
    } else if (me.cv.wait_until(g, *until) == std::cv_status::timeout && !me.granted) {
      line_.erase(std::find(line_.begin(), line_.end(), &me));
      return Turn::kTimedOut;
    }
  }
  return Turn::kGot;
}

std::size_t RequestLock::waiting() {
  std::lock_guard<std::mutex> g(mu_);
  return line_.size();
}

bool RequestLock::try_lock() {
  std::lock_guard<std::mutex> g(mu_);
  if (held_ || !line_.empty()) return false;
  held_ = true;
  return true;
}

void RequestLock::unlock() {
  std::lock_guard<std::mutex> g(mu_);
  if (line_.empty()) {
    held_ = false;
    return;
  }
  // Handed straight to the first in line, so nobody can slip in between.
  Waiter* next = line_.front();
  line_.erase(line_.begin());
  next->granted = true;
  next->cv.notify_one();
}

WriteOutcome LspSession::send_frames(std::vector<std::string> frames,
                                     std::optional<Instant> until) {
  std::shared_ptr<ServerInput> input;
  {
    std::lock_guard<std::mutex> g(backend->mu);
    if (backend->value) input = backend->value->input;
  }
  if (!input) return {WriteFate::kNoServer, "backend not spawned"};
  return input->write(std::move(frames), until);
}

std::string LspSession::dead_text() const {
  return "language server backend died (command: " + command.display() +
         ") — restart the bridge to recover";
}

void LspSession::declare_dead() {
  std::optional<Backend> gone;
  {
    std::lock_guard<std::mutex> g(backend->mu);
    dead->store(true, std::memory_order_release);
    gone.swap(backend->value);
  }
  // Its reader sees the output end and fails the request waiting, if any.
  if (gone) kill_and_reap(std::move(gone->child));
}

void LspSession::teardown_locked_cell(std::optional<Backend>& cell, bool kill) {
  torn_down_.store(true, std::memory_order_release);
  if (!cell) return;
  Backend gone = std::move(*cell);
  cell.reset();
  if (kill) {
    kill_and_reap(std::move(gone.child));
  }
  // `gone` closes the input pipe here; nothing here waits for the process.
}

namespace {

std::string timeout_text(std::string_view method) {
  return "timeout waiting for response to `" + std::string(method) + "`";
}

// Holds the child cell.
class CellLock {
 public:
  explicit CellLock(BackendCell& cell) : cell_(cell), lock_(cell.mu) {}
  std::optional<Backend>& cell() { return cell_.value; }

 private:
  BackendCell& cell_;
  std::unique_lock<std::mutex> lock_;
};

// A call whose time ran out while the server's handshake was under way.
std::string handshake_timeout_text() {
  return timeout_text("initialize") +
         ": the language server is still starting, and later calls wait for it";
}

}  // namespace

LspSession::~LspSession() {
  std::shared_ptr<Handshake> state;
  {
    std::lock_guard<std::mutex> g(handshake_.mu);
    state = handshake_.value;
  }
  if (!state) return;
  // The handshake's thread uses the session until it marks the handshake
  // done. Nobody else uses the session now: a request waiting is the
  // handshake's, whose server may never answer (a process that outlived
  // the kill can keep its output open). Looked at again until the
  // handshake has ended, as it may not have sent its request yet.
  for (;;) {
    fail_pending(*pending);
    std::unique_lock<std::mutex> g(state->mu);
    if (state->cv.wait_for(g, std::chrono::milliseconds(10), [&] { return state->done; })) break;
  }
}

tessary::Status LspSession::ensure_spawned(std::optional<Instant> until) {
  Started started = start_server(until);
  if (started.end == RequestEnd::kAnswered) return {};
  return tessary::Err{std::move(started.text)};
}

LspSession::Started LspSession::start_server(std::optional<Instant> until) {
  if (ready_.load(std::memory_order_acquire)) return {};
  if (is_dead() || torn_down_.load(std::memory_order_acquire))
    return {RequestEnd::kDead, dead_text()};
  // The handshake ends by the request time-out; the call, by its own time.
  // A failed handshake leaves the session dead: the call that started it
  // learns why, the others get the dead-server text.
  auto wait_for = [&](Handshake& state, bool started_here) -> Started {
    std::unique_lock<std::mutex> g(state.mu);
    if (until)
      state.cv.wait_until(g, *until, [&] { return state.done; });
    else
      state.cv.wait(g, [&] { return state.done; });
    if (!state.done) return {RequestEnd::kCallerDeadline, handshake_timeout_text()};
    if (state.result.ok()) return {};
    return {RequestEnd::kDead, started_here ? state.result.error() : dead_text()};
  };
  {
    std::shared_ptr<Handshake> under_way;
    {
      std::lock_guard<std::mutex> g(handshake_.mu);
      under_way = handshake_.value;
    }
    if (under_way) return wait_for(*under_way, /*started_here=*/false);
  }
  // Whoever holds the lock now is starting the server: the lock then goes
  // to its handshake, and is let go once that is over.
  switch (request_lock.acquire(until, request_line_bound())) {
    case RequestLock::Turn::kGot:
      break;
    case RequestLock::Turn::kTimedOut:
      return {RequestEnd::kCallerDeadline, handshake_timeout_text()};
    case RequestLock::Turn::kFull:
      return {RequestEnd::kBusy, handshake_timeout_text()};
  }
  std::unique_lock<RequestLock> request_guard(request_lock, std::adopt_lock);
  if (ready_.load(std::memory_order_acquire)) return {};
  if (is_dead() || torn_down_.load(std::memory_order_acquire))
    return {RequestEnd::kDead, dead_text()};

  auto spawned = spawn_piped(command.program, command.args);
  if (!spawned.ok()) {
    return {RequestEnd::kFailed,
            "failed to spawn language server backend `" + command.display() + "`: " +
                spawned.error() + "\ninstall it (" + std::string(lang.install_hint) +
                ") or override the backend command"};
  }
  SpawnedProcess process = std::move(spawned).value();

  // A server whose input is stuck is given up as if it had crashed: marked
  // dead at once rather than when its output ends, which a grandchild
  // holding the output open could put off for good.
  auto stuck_child = std::make_shared<ChildProcess>(process.child.share());
  std::weak_ptr<BackendCell> weak_cell = backend;
  auto on_stuck = [weak_cell, dead = dead, pending = pending, stuck_child](const std::string&) {
    dead->store(true, std::memory_order_release);
    kill_and_reap(stuck_child->share());
    fail_pending(*pending);
    std::optional<Backend> gone;
    if (auto cell = weak_cell.lock()) {
      std::lock_guard<std::mutex> g(cell->mu);
      if (cell->value && cell->value->child.pid() == stuck_child->pid()) {
        gone = std::move(cell->value);
        cell->value.reset();
      }
    }
  };
  InputLimits limits;
  limits.write_timeout = timings_.request_timeout;
  limits.busy_limit = timings_.request_timeout * 10;
  auto input = ServerInput::start(std::move(process.stdin_pipe), process.child.pid(), limits,
                                  std::move(on_stuck));
  if (!input.ok()) {
    kill_and_reap(std::move(process.child));
    return {RequestEnd::kFailed, "failed to start the writer thread for language server backend `" +
                                     command.display() + "`: " + input.error()};
  }

  const int out_fd = process.stdout_pipe.release();
  try {
    std::thread(reader_loop, ReaderLinks{pending, dead, diags, input.value(), watch_hook()},
                process.child.share(), out_fd)
        .detach();
  } catch (const std::system_error& e) {
    // No reader will ever watch this server: do not keep it around.
    ::close(out_fd);
    input.value()->close();
    kill_and_reap(std::move(process.child));
    return {RequestEnd::kFailed, "failed to start the reader thread for language server backend `" +
                                     command.display() + "`: " + err_str(e.code())};
  }

  {
    CellLock g(*backend);
    g.cell() = Backend{std::move(process.child), std::move(input).value()};
    // A shutdown that ran meanwhile found the cell empty and returned: this
    // server must not outlive it.
    if (torn_down_.load(std::memory_order_acquire)) {
      teardown_locked_cell(g.cell(), /*kill=*/true);
      return {RequestEnd::kDead, dead_text()};
    }
  }

  auto state = std::make_shared<Handshake>();
  {
    std::lock_guard<std::mutex> g(handshake_.mu);
    handshake_.value = state;
    try {
      // Detached: it ends on its own, and the session's end waits for it
      // to be done with the session.
      std::thread([this, state] { run_handshake(state); }).detach();
      (void)request_guard.release();  // the thread's from now on
    } catch (const std::system_error&) {
      // No thread to spare: this call does the handshake itself.
    }
  }
  if (request_guard.owns_lock()) {
    (void)request_guard.release();
    run_handshake(state);
  }
  return wait_for(*state, /*started_here=*/true);
}

void LspSession::run_handshake(const std::shared_ptr<Handshake>& state) {
  tessary::Status result;
  {
    std::lock_guard<RequestLock> request_guard(request_lock, std::adopt_lock);
    result = handshake_locked();
  }
  {
    std::lock_guard<std::mutex> g(state->mu);
    state->result = std::move(result);
    state->done = true;
  }
  state->cv.notify_all();
}

tessary::Status LspSession::handshake_locked() {
  auto response = request_locked("initialize", initialize_params(root, lang.family));
  if (!response.ok()) {
    {
      CellLock g(*backend);
      teardown_locked_cell(g.cell(), /*kill=*/true);
    }
    return tessary::Err{"initialize handshake failed: " + response.error()};
  }

  const Json& r = response.value();
  Json result = r.is_object() && r.contains("result") ? r["result"] : Json(nullptr);
  std::string label = server_info_text(result, "name").value_or("unknown") + " " +
                      server_info_text(result, "version").value_or("?");
  {
    std::lock_guard<std::mutex> g(server_label.mu);
    server_label.value = std::move(label);
  }

  if (auto frame = framing::frame_message(envelope_notification("initialized", Json::object()))) {
    if (send_frames({std::move(*frame)}, std::nullopt).fate == WriteFate::kKilled)
      return tessary::Err{dead_text()};
  }
  ready_.store(true, std::memory_order_release);
  return {};
}

namespace {

RequestOutcome failed(RequestEnd end, std::string text) {
  RequestOutcome out;
  out.end = end;
  out.text = std::move(text);
  return out;
}

tessary::Result<Json> as_result(RequestOutcome out) {
  if (out.answered()) return std::move(out.response);
  return tessary::Err{std::move(out.text)};
}

}  // namespace

tessary::Result<Json> LspSession::request(std::string_view method, Json params,
                                          std::optional<Instant> until) {
  return as_result(call(method, std::move(params), until));
}

RequestOutcome LspSession::call(std::string_view method, Json params,
                                std::optional<Instant> until) {
  const std::uint64_t timeouts_seen = timeouts_.load(std::memory_order_acquire);
  if (Started started = start_server(until); started.end != RequestEnd::kAnswered)
    return failed(started.end, std::move(started.text));
  switch (request_lock.acquire(until, request_line_bound())) {
    case RequestLock::Turn::kGot:
      break;
    case RequestLock::Turn::kTimedOut:
      return failed(RequestEnd::kCallerDeadline, timeout_text(method));
    case RequestLock::Turn::kFull:
      return failed(RequestEnd::kBusy, timeout_text(method));
  }
  std::lock_guard<RequestLock> request_guard(request_lock, std::adopt_lock);
  if (is_dead() || torn_down_.load(std::memory_order_acquire) ||
      shutting_down_.load(std::memory_order_acquire))
    return failed(RequestEnd::kDead, dead_text());
  // The request ahead of this one timed out while this one waited: the
  // server is most likely hung, so do not wait out a time-out of its own.
  if (timeouts_.load(std::memory_order_acquire) != timeouts_seen)
    return failed(RequestEnd::kServerTimeout, timeout_text(method));
  return request_until(method, std::move(params), until);
}

tessary::Result<Json> LspSession::request_locked(std::string_view method, Json params) {
  return as_result(request_until(method, std::move(params), std::nullopt));
}

RequestOutcome LspSession::request_until(std::string_view method, Json params,
                                         std::optional<Instant> until) {
  const std::int64_t id = next_id.fetch_add(1);
  auto frame = framing::frame_message(envelope_request(id, method, std::move(params)));
  if (!frame) return failed(RequestEnd::kFailed, frame.error());
  auto [sender, receiver] = reply_channel();
  {
    std::lock_guard<std::mutex> g(pending->mu);
    pending->value = PendingRequest{id, std::move(sender)};
  }
  // The caller's own time ends the wait before the server's time-out does:
  // a missing answer then says nothing about the server.
  const Instant server_limit = Clock::now() + timings_.request_timeout;
  const bool caller_limited = until && *until < server_limit;
  const WriteOutcome out = send_frames({std::move(*frame)}, until);
  switch (out.fate) {
    case WriteFate::kWritten:
    case WriteFate::kUnderway:  // past `until`: the wait below ends at once
    case WriteFate::kTimedOut:
      break;
    case WriteFate::kKilled:
      return failed(RequestEnd::kDead, dead_text());
    case WriteFate::kNotWritten:
    case WriteFate::kNoServer:
      if (is_dead() && out.fate == WriteFate::kNoServer)
        return failed(RequestEnd::kDead, dead_text());
      return failed(RequestEnd::kFailed, out.error);
  }
  std::optional<Json> reply;
  if (out.fate != WriteFate::kTimedOut) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        (caller_limited ? *until : server_limit) - Clock::now());
    reply = receiver.recv_for(std::max(left, std::chrono::milliseconds(0)));
  }
  if (!reply) {
    if (is_dead()) return failed(RequestEnd::kDead, dead_text());
    if (caller_limited) return failed(RequestEnd::kCallerDeadline, timeout_text(method));
    suspect_.store(true, std::memory_order_release);
    timeouts_.fetch_add(1, std::memory_order_acq_rel);
    return failed(RequestEnd::kServerTimeout, timeout_text(method));
  }
  suspect_.store(false, std::memory_order_release);
  if (reply->is_object()) {
    auto error = reply->find("error");
    if (error != reply->end()) {
      // The reader's own answer for a server that ended (fail_pending).
      const auto id_member = reply->find("id");
      const bool exited = id_member != reply->end() && *id_member == kExitResponseId;
      RequestOutcome out = failed(exited ? RequestEnd::kDead : RequestEnd::kServerError,
                                  "server error on `" + std::string(method) + "`: " + compact(*error));
      if (!exited && error->is_object()) {
        auto code = error->find("code");
        if (code != error->end() && code->is_number_integer()) out.code = code->get<std::int64_t>();
      }
      return out;
    }
  }
  RequestOutcome answered;
  answered.end = RequestEnd::kAnswered;
  answered.response = std::move(*reply);
  return answered;
}

std::size_t LspSession::request_line_bound() const {
  const std::size_t others = document_waiters_.load(std::memory_order_acquire);
  return others >= kMaxWaitingCalls ? 0 : kMaxWaitingCalls - others;
}

tessary::Result<LspSession::QueuedWrite> LspSession::queue_one(std::string_view method,
                                                               Json params) {
  std::vector<std::pair<std::string_view, Json>> one;
  one.emplace_back(method, std::move(params));
  return queue_all(std::move(one));
}

tessary::Result<LspSession::QueuedWrite> LspSession::queue_all(
    std::vector<std::pair<std::string_view, Json>> messages) {
  // Called under the document locks, which a handshake must not hold up:
  // the server was started before any document was opened.
  if (!ready_.load(std::memory_order_acquire))
    return tessary::Err{is_dead() || torn_down_.load(std::memory_order_acquire)
                            ? dead_text()
                            : std::string("backend not spawned")};
  std::vector<std::string> frames;
  for (auto& [method, params] : messages) {
    auto frame = framing::frame_message(envelope_notification(method, std::move(params)));
    if (!frame) return std::move(frame).take_error();
    frames.push_back(std::move(*frame));
  }
  if (is_dead() || torn_down_.load(std::memory_order_acquire) ||
      shutting_down_.load(std::memory_order_acquire))
    return tessary::Err{dead_text()};
  QueuedWrite write;
  write.method = messages.front().first;
  {
    std::lock_guard<std::mutex> g(backend->mu);
    if (backend->value) write.input = backend->value->input;
  }
  if (!write.input) return tessary::Err{is_dead() ? dead_text() : "backend not spawned"};
  const WriteOutcome out = write.input->queue(std::move(frames), write.ticket);
  if (out.fate == WriteFate::kNoServer) return tessary::Err{is_dead() ? dead_text() : out.error};
  if (out.fate == WriteFate::kNotWritten) return tessary::Err{out.error};
  last_document_change_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  document_generation_.fetch_add(1, std::memory_order_acq_rel);
  return write;
}

tessary::Status LspSession::await_writes(std::vector<QueuedWrite>& writes,
                                         std::optional<Instant> until, bool* underway) {
  if (writes.empty()) return {};
  // Counted while it waits; beyond the bound it only takes what is done.
  WaitSlot slot(*this);
  const std::optional<Instant> wait_until = slot ? until : std::optional<Instant>(Clock::now());
  for (QueuedWrite& write : writes) {
    // Not written by the caller's time counts as not sent in time.
    const WriteOutcome out = write.input->wait(write.ticket, wait_until);
    if (auto st = write_status(out, write.method); !st.ok()) {
      if (underway != nullptr) *underway = out.fate == WriteFate::kUnderway;
      return st;
    }
  }
  return {};
}

tessary::Status LspSession::write_status(const WriteOutcome& out, std::string_view method) const {
  switch (out.fate) {
    case WriteFate::kWritten:
      return {};
    case WriteFate::kUnderway: {
      std::string text = "timeout writing `" + std::string(method) + "`: ";
      if (out.begun)
        text += "the language server has taken " + std::to_string(out.taken) + " of its " +
                std::to_string(out.size) + " bytes so far; the rest is written as it reads";
      else if (out.ahead > 0)
        text += "it waits behind " + std::to_string(out.ahead) +
                " bytes the language server has not read yet, and is written after them as it "
                "reads";
      else
        text += "the language server has not begun to read it; it is written as it reads";
      return tessary::Err{std::move(text)};
    }
    case WriteFate::kTimedOut:
      return tessary::Err{"timeout writing `" + std::string(method) +
                          "`: the language server had not read what was queued ahead of it; "
                          "it was withdrawn and not sent"};
    case WriteFate::kKilled:
      return tessary::Err{dead_text()};
    case WriteFate::kNotWritten:
    case WriteFate::kNoServer:
      if (is_dead() && out.fate == WriteFate::kNoServer) return tessary::Err{dead_text()};
      return tessary::Err{out.error};
  }
  return {};
}

tessary::Status LspSession::notify(std::string_view method, Json params) {
  return notify_until(method, std::move(params), std::nullopt);
}

tessary::Status LspSession::notify_until(std::string_view method, Json params,
                                         std::optional<Instant> until) {
  std::vector<std::pair<std::string_view, Json>> one;
  one.emplace_back(method, std::move(params));
  return notify_all(std::move(one), until);
}

tessary::Status LspSession::notify_all(std::vector<std::pair<std::string_view, Json>> messages,
                                       std::optional<Instant> until) {
  if (auto st = ensure_spawned(until); !st.ok()) return st;
  std::vector<std::string> frames;
  bool documents = false;
  bool watched_files = false;
  for (auto& [method, params] : messages) {
    auto frame = framing::frame_message(envelope_notification(method, std::move(params)));
    if (!frame) return std::move(frame).take_error();
    frames.push_back(std::move(*frame));
    watched_files = watched_files || method == "workspace/didChangeWatchedFiles";
    documents = documents || watched_files || method.rfind("textDocument/did", 0) == 0;
  }
  if (is_dead() || torn_down_.load(std::memory_order_acquire) ||
      shutting_down_.load(std::memory_order_acquire))
    return tessary::Err{dead_text()};
  const WriteOutcome out = send_frames(std::move(frames), until);
  // One begun goes on: it will be written, or the server given up.
  if (out.fate != WriteFate::kUnderway) {
    if (auto st = write_status(out, messages.front().first); !st.ok()) return st;
  }
  if (documents) {
    last_document_change_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    document_generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (watched_files)
    watched_files_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  return {};
}

void LspSession::ask_shutdown_locked(Instant by, const EndOfRun& end) {
  const std::int64_t id = next_id.fetch_add(1);
  auto frame = framing::frame_message(envelope_request(id, "shutdown", Json(nullptr)));
  if (!frame) return;
  auto [sender, receiver] = reply_channel();
  {
    std::lock_guard<std::mutex> g(pending->mu);
    pending->value = PendingRequest{id, std::move(sender)};
  }
  if (const WriteFate fate = send_frames({std::move(*frame)}, by).fate;
      fate != WriteFate::kWritten && fate != WriteFate::kUnderway)
    return;
  // In slices, so that a cut made meanwhile is seen within one.
  while (!end.grace_end()) {
    const Instant now = Clock::now();
    if (now >= by) return;
    const Instant slice_end = std::min(by, now + timings_.shutdown_poll);
    if (receiver.recv_for(std::chrono::ceil<std::chrono::milliseconds>(slice_end - now))) return;
    // Back early without an answer: the sender is gone, nobody will answer.
    if (Clock::now() < slice_end) return;
  }
}

tessary::Status LspSession::shutdown(const EndOfRun& end) {
  shutting_down_.store(true, std::memory_order_release);
  {
    CellLock g(*backend);
    if (!g.cell()) {
      // Never started, or already torn down: nothing may start now.
      torn_down_.store(true, std::memory_order_release);
      return {};
    }
  }
  // Only an orderly end asks. Answers to the client are no longer sent by
  // now, so a request ahead (hung, or just slow) and the shutdown answer
  // share one short bound; a server that is dead, or that timed out and has
  // not answered since, is not asked, nor one whose handshake is still under
  // way (it holds the request lock until the initialize answer).
  if (!end.grace_end() && ready_.load(std::memory_order_acquire)) {
    const Instant asked_by =
        Clock::now() + std::min(timings_.shutdown_answer, timings_.request_timeout);
    // Polled rather than a timed lock: the wait is rare and short-lived.
    std::unique_lock<RequestLock> request_guard(request_lock, std::defer_lock);
    while (!request_guard.try_lock() && Clock::now() < asked_by && !end.grace_end())
      end.sleep_until(std::min(asked_by, Clock::now() + std::chrono::milliseconds(10)));
    if (request_guard.owns_lock() && !end.grace_end() && !is_dead() &&
        !torn_down_.load(std::memory_order_acquire) && !suspect_.load(std::memory_order_acquire))
      ask_shutdown_locked(asked_by, end);
  }
  const Instant orderly_end = Clock::now() + timings_.shutdown_grace;
  auto grace_end = [&] {
    const std::optional<Instant> cut = end.grace_end();
    return cut ? std::min(*cut, orderly_end) : orderly_end;
  };
  {
    Json exit = Json::object();
    exit["jsonrpc"] = "2.0";
    exit["method"] = "exit";
    auto frame = framing::frame_message(exit);
    // A dead server is told nothing: a write to one that has ended would
    // give it up and take it out of the cell before it is collected here.
    if (frame && !is_dead()) (void)send_frames({std::move(*frame)}, grace_end());
    // Nothing more goes to the server, and one that ends with its input
    // need not wait out the grace.
    CellLock g(*backend);
    if (g.cell() && g.cell()->input) g.cell()->input->close();
  }
  for (;;) {
    {
      CellLock g(*backend);
      if (!g.cell()) {
        torn_down_.store(true, std::memory_order_release);
        return {};
      }
      auto ended = g.cell()->child.try_wait();
      if (!ended.ok()) {
        // Its end cannot be learnt: it must not stay behind all the same.
        teardown_locked_cell(g.cell(), /*kill=*/true);
        return std::move(ended).take_error();
      }
      if (ended.value()) {
        teardown_locked_cell(g.cell(), /*kill=*/false);
        return {};
      }
    }
    const Instant now = Clock::now();
    if (now >= grace_end()) {
      CellLock g(*backend);
      teardown_locked_cell(g.cell(), /*kill=*/true);
      return {};
    }
    end.sleep_until(std::min(grace_end(), now + timings_.shutdown_poll));
  }
}

}  // namespace session
