#include "session/session.h"

#include <unistd.h>

#include <cstdio>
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

Json full_change(std::string_view uri, std::int64_t version, std::string_view old_text,
                 std::string_view new_text) {
  std::int64_t end_line = 0;
  if (!old_text.empty()) {
    end_line = 1;
    for (std::size_t i = 0; i < old_text.size(); ++i) {
      if (old_text[i] == '\n') {
        ++end_line;
      } else if (old_text[i] == '\r') {
        ++end_line;
        if (i + 1 < old_text.size() && old_text[i + 1] == '\n') ++i;
      }
    }
  }
  Json text_document = Json::object();
  text_document["uri"] = std::string(uri);
  text_document["version"] = version;
  Json start = Json::object();
  start["line"] = 0;
  start["character"] = 0;
  Json end = Json::object();
  end["line"] = end_line;
  end["character"] = 0;
  Json range = Json::object();
  range["start"] = std::move(start);
  range["end"] = std::move(end);
  Json change = Json::object();
  change["range"] = std::move(range);
  change["text"] = std::string(new_text);
  Json params = Json::object();
  params["textDocument"] = std::move(text_document);
  params["contentChanges"] = Json::array({std::move(change)});
  return params;
}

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
  std::vector<std::string_view> parts;
  for (std::string_view text : {std::string_view(base), std::string_view(s)}) {
    std::size_t i = 0;
    while (i <= text.size()) {
      std::size_t j = text.find('/', i);
      if (j == std::string_view::npos) j = text.size();
      std::string_view comp = text.substr(i, j - i);
      if (comp == "..") {
        if (!parts.empty() && parts.back() != "..")
          parts.pop_back();
        else if (!absolute)
          parts.push_back(comp);  // a relative path cannot climb above its start
      } else if (!comp.empty() && comp != ".") {
        parts.push_back(comp);
      }
      i = j + 1;
    }
  }
  std::string out;
  for (std::string_view part : parts) {
    if (absolute || !out.empty()) out += '/';
    out.append(part);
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
      outbox(std::make_shared<Outbox>()),
      timings_(timings),
      wire_{backend, outbox, pending, dead, timings.request_timeout} {}

std::string LspSession::server_info() const {
  std::lock_guard<std::mutex> g(server_label.mu);
  return server_label.value ? *server_label.value : std::string("not-spawned-yet");
}

bool LspSession::is_dead() const { return dead->load(std::memory_order_acquire); }

std::size_t LspSession::open_count() const { return open_count_.load(std::memory_order_relaxed); }

std::uint64_t LspSession::document_generation() const {
  return document_generation_.load(std::memory_order_acquire);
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

void LspSession::confirm_diagnostics(const std::string& uri, Instant received_at,
                                     std::uint64_t generation) {
  std::lock_guard<std::mutex> g(diags->mu);
  auto it = diags->value.find(uri);
  if (it != diags->value.end() && it->second.received_at == received_at)
    it->second.confirmed_for = generation;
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
  Json params = Json::object();
  params["processId"] = static_cast<std::int64_t>(::getpid());
  params["rootUri"] = file_uri(root);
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

// With the cell held and a server in it. A write that times out or stops
// part-way (the rest of the message can never follow) leaves a server we
// cannot talk to: it is killed as if it had crashed, and marked dead at once
// rather than when its output ends, which a grandchild holding the output
// open could put off for good.
WriteOutcome write_one_locked(std::optional<Backend>& cell, DeadFlag& dead,
                              std::string_view frame, Instant deadline) {
  std::size_t written = 0;
  auto st = framing::write_frame(cell->stdin_pipe.get(), frame, deadline, &written);
  if (st.ok()) return {};
  if (written == 0 && st.error() != framing::kWriteTimedOut)
    return {WriteFate::kNotWritten, st.error()};
  dead.store(true, std::memory_order_release);
  Backend gone = std::move(*cell);
  cell.reset();
  kill_and_reap(std::move(gone.child));
  return {WriteFate::kKilled, st.error()};
}

// Writes the queued replies; drops them when the server is gone. A reply
// that cannot be written is dropped, as the reader always did.
bool drain_outbox_locked(std::optional<Backend>& cell, const Wire& wire) {
  for (;;) {
    std::vector<std::string> queued;
    {
      std::lock_guard<std::mutex> g(wire.outbox->mu);
      queued.swap(wire.outbox->value);
    }
    if (queued.empty()) return false;
    for (const auto& frame : queued) {
      if (!cell) break;
      if (write_one_locked(cell, *wire.dead, frame, Clock::now() + wire.write_timeout).fate ==
          WriteFate::kKilled)
        return true;
    }
  }
}

bool outbox_empty(const Wire& wire) {
  std::lock_guard<std::mutex> g(wire.outbox->mu);
  return wire.outbox->value.empty();
}

// Flushes replies queued while someone held the cell. Runs after every
// release of the cell: a reply the reader queued because the cell was busy
// is then written by the releaser, or by whoever holds the cell next.
void flush_outbox(const Wire& wire) {
  while (!outbox_empty(wire)) {
    std::unique_lock<std::mutex> lock(wire.backend->mu, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the holder flushes when it lets go
    const bool killed = drain_outbox_locked(wire.backend->value, wire);
    lock.unlock();
    if (killed) {
      fail_pending(*wire.pending);
      return;
    }
  }
}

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
  exit_response["id"] = -1;
  exit_response["error"] = std::move(error);
  (void)waiting->reply.send(std::move(exit_response));
}

CellGuard::CellGuard(const Wire& wire) : wire_(wire), lock_(wire.backend->mu) {}

WriteOutcome CellGuard::write(std::string_view frame, std::optional<Instant> deadline) {
  auto& cell = wire_.backend->value;
  if (!cell) return {WriteFate::kNoServer, "backend not spawned"};
  WriteOutcome out = write_one_locked(cell, *wire_.dead, frame,
                                      deadline.value_or(Clock::now() + wire_.write_timeout));
  if (out.fate == WriteFate::kKilled) {
    killed_ = true;
  } else if (cell && drain_outbox_locked(cell, wire_)) {
    killed_ = true;
  }
  return out;
}

void CellGuard::release() {
  if (!lock_.owns_lock()) return;
  lock_.unlock();
  if (killed_) {
    killed_ = false;
    fail_pending(*wire_.pending);
  }
  flush_outbox(wire_);
}

void queue_reply(const Wire& wire, std::string frame) {
  {
    std::lock_guard<std::mutex> g(wire.outbox->mu);
    wire.outbox->value.push_back(std::move(frame));
  }
  flush_outbox(wire);
}

std::string LspSession::dead_text() const {
  return "language server backend died (command: " + command.display() +
         ") — restart the bridge to recover";
}

void LspSession::declare_dead() {
  CellGuard g(wire_);
  dead->store(true, std::memory_order_release);
  if (!g.cell()) return;
  Backend gone = std::move(*g.cell());
  g.cell().reset();
  kill_and_reap(std::move(gone.child));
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

tessary::Status LspSession::ensure_spawned() {
  {
    CellGuard g(wire_);
    if (g.cell()) return {};
  }
  std::lock_guard<std::mutex> request_guard(request_lock);
  {
    CellGuard g(wire_);
    if (g.cell()) return {};
  }
  if (is_dead() || torn_down_.load(std::memory_order_acquire)) return tessary::Err{dead_text()};

  auto spawned = spawn_piped(command.program, command.args);
  if (!spawned.ok()) {
    return tessary::Err{"failed to spawn language server backend `" + command.display() +
                        "`: " + spawned.error() + "\ninstall it (" + std::string(lang.install_hint) +
                        ") or override the backend command"};
  }
  SpawnedProcess process = std::move(spawned).value();

  const int out_fd = process.stdout_pipe.release();
  try {
    std::thread(reader_loop, wire_, diags, process.child.share(), out_fd).detach();
  } catch (const std::system_error& e) {
    // No reader will ever watch this server: do not keep it around.
    ::close(out_fd);
    kill_and_reap(std::move(process.child));
    return tessary::Err{"failed to start the reader thread for language server backend `" +
                        command.display() + "`: " + err_str(e.code())};
  }

  {
    CellGuard g(wire_);
    g.cell() = Backend{std::move(process.child), std::move(process.stdin_pipe)};
    // A shutdown that ran meanwhile found the cell empty and returned: this
    // server must not outlive it.
    if (torn_down_.load(std::memory_order_acquire)) {
      teardown_locked_cell(g.cell(), /*kill=*/true);
      return tessary::Err{dead_text()};
    }
  }

  auto response = request_locked("initialize", initialize_params(root, lang.family));
  if (!response.ok()) {
    {
      CellGuard g(wire_);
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
    CellGuard g(wire_);
    if (g.cell() && g.write(*frame).fate == WriteFate::kKilled) return tessary::Err{dead_text()};
  }
  return {};
}

tessary::Result<Json> LspSession::request(std::string_view method, Json params,
                                          std::optional<Instant> until) {
  const std::uint64_t timeouts_seen = timeouts_.load(std::memory_order_acquire);
  if (auto st = ensure_spawned(); !st.ok()) return std::move(st).take_error();
  std::lock_guard<std::mutex> request_guard(request_lock);
  if (is_dead() || torn_down_.load(std::memory_order_acquire) ||
      shutting_down_.load(std::memory_order_acquire))
    return tessary::Err{dead_text()};
  // The request ahead of this one timed out while this one waited: the
  // server is most likely hung, so do not wait out a time-out of its own.
  if (timeouts_.load(std::memory_order_acquire) != timeouts_seen)
    return tessary::Err{"timeout waiting for response to `" + std::string(method) + "`"};
  return request_until(method, std::move(params), until);
}

tessary::Result<Json> LspSession::request_locked(std::string_view method, Json params) {
  return request_until(method, std::move(params), std::nullopt);
}

tessary::Result<Json> LspSession::request_until(std::string_view method, Json params,
                                                std::optional<Instant> until) {
  const std::int64_t id = next_id.fetch_add(1);
  auto frame = framing::frame_message(envelope_request(id, method, std::move(params)));
  if (!frame) return std::move(frame).take_error();
  auto [sender, receiver] = reply_channel();
  {
    std::lock_guard<std::mutex> g(pending->mu);
    pending->value = PendingRequest{id, std::move(sender)};
  }
  {
    CellGuard g(wire_);
    WriteOutcome out = g.write(*frame, until);
    if (out.fate == WriteFate::kKilled) return tessary::Err{dead_text()};
    if (out.fate != WriteFate::kWritten) return tessary::Err{out.error};
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      until.value_or(Clock::now() + timings_.request_timeout) - Clock::now());
  std::optional<Json> reply = receiver.recv_for(std::max(left, std::chrono::milliseconds(0)));
  if (!reply) {
    if (!is_dead()) {
      suspect_.store(true, std::memory_order_release);
      timeouts_.fetch_add(1, std::memory_order_acq_rel);
    }
    return tessary::Err{"timeout waiting for response to `" + std::string(method) + "`"};
  }
  suspect_.store(false, std::memory_order_release);
  if (reply->is_object()) {
    auto error = reply->find("error");
    if (error != reply->end())
      return tessary::Err{"server error on `" + std::string(method) + "`: " + compact(*error)};
  }
  return std::move(*reply);
}

tessary::Status LspSession::notify(std::string_view method, Json params) {
  if (auto st = ensure_spawned(); !st.ok()) return st;
  auto frame = framing::frame_message(envelope_notification(method, std::move(params)));
  if (!frame) return std::move(frame).take_error();
  std::lock_guard<std::mutex> request_guard(request_lock);
  if (is_dead() || torn_down_.load(std::memory_order_acquire) ||
      shutting_down_.load(std::memory_order_acquire))
    return tessary::Err{dead_text()};
  CellGuard g(wire_);
  WriteOutcome out = g.write(*frame);
  if (out.fate == WriteFate::kKilled) return tessary::Err{dead_text()};
  if (out.fate != WriteFate::kWritten) return tessary::Err{out.error};
  if (method.rfind("textDocument/did", 0) == 0 || method == "workspace/didChangeWatchedFiles")
    document_generation_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

tessary::Status LspSession::shutdown() {
  shutting_down_.store(true, std::memory_order_release);
  {
    CellGuard g(wire_);
    if (!g.cell()) {
      // Never started, or already torn down: nothing may start now.
      torn_down_.store(true, std::memory_order_release);
      return {};
    }
  }
  // The request lock and the shutdown request share one time-out, so a hung
  // request ahead of it does not add its own. A server that is dead, or that
  // timed out and has not answered since, is not asked.
  const Instant request_deadline = Clock::now() + timings_.request_timeout;
  {
    // Polled rather than a timed lock: the wait is rare and short-lived.
    std::unique_lock<std::mutex> request_guard(request_lock, std::defer_lock);
    while (!request_guard.try_lock() && Clock::now() < request_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (request_guard.owns_lock() && !is_dead() &&
        !torn_down_.load(std::memory_order_acquire) && !suspect_.load(std::memory_order_acquire))
      (void)request_until("shutdown", Json(nullptr), request_deadline);
  }
  const Instant deadline = Clock::now() + timings_.shutdown_grace;
  {
    Json exit = Json::object();
    exit["jsonrpc"] = "2.0";
    exit["method"] = "exit";
    auto frame = framing::frame_message(exit);
    CellGuard g(wire_);
    if (g.cell() && frame) (void)g.write(*frame, deadline);
  }
  for (;;) {
    {
      CellGuard g(wire_);
      if (!g.cell()) {
        torn_down_.store(true, std::memory_order_release);
        return {};
      }
      auto ended = g.cell()->child.try_wait();
      if (!ended.ok()) return std::move(ended).take_error();
      if (ended.value()) {
        teardown_locked_cell(g.cell(), /*kill=*/false);
        return {};
      }
    }
    if (Clock::now() >= deadline) {
      CellGuard g(wire_);
      teardown_locked_cell(g.cell(), /*kill=*/true);
      return {};
    }
    std::this_thread::sleep_for(timings_.shutdown_poll);
  }
}

}  // namespace session
