// The reader thread of a started language server.
#include <cstdint>
#include <limits>

#include "framing/framing.h"
#include "session/session.h"

namespace session {
namespace {

// A JSON integer (not a float) that fits a signed 64-bit value.
std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

void deliver_response(PendingSlot& pending, std::int64_t id, Json message) {
  std::lock_guard<std::mutex> g(pending.mu);
  if (!pending.value || pending.value->id != id) return;
  PendingRequest request = std::move(*pending.value);
  pending.value.reset();
  (void)request.reply.send(std::move(message));
}

void answer_server_request(BackendCell& backend, std::int64_t id) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = Json::array();
  std::lock_guard<std::mutex> g(backend.mu);
  if (backend.value) (void)framing::write_message(backend.value->stdin_pipe.get(), reply);
}

void store_diagnostics(DiagStore& diags, const Json& params) {
  std::string key;
  DiagEntry entry;
  if (params.is_object()) {
    if (auto uri = params.find("uri"); uri != params.end() && uri->is_string())
      key = canonical_uri(uri->get_ref<const std::string&>());
    if (auto version = params.find("version"); version != params.end())
      entry.version = as_i64(*version);
    if (auto list = params.find("diagnostics"); list != params.end() && list->is_array())
      entry.diagnostics.assign(list->begin(), list->end());
  }
  entry.received_at = Clock::now();
  std::lock_guard<std::mutex> g(diags.mu);
  diags.value.insert_or_assign(std::move(key), std::move(entry));
}

void handle(const Json& message, PendingSlot& pending, BackendCell& backend, DiagStore& diags) {
  if (!message.is_object()) return;
  std::optional<std::int64_t> id;
  if (auto it = message.find("id"); it != message.end()) id = as_i64(*it);
  auto method = message.find("method");
  const bool has_method = method != message.end();
  if (id && !has_method) {
    deliver_response(pending, *id, message);
  } else if (id) {
    answer_server_request(backend, *id);
  } else if (has_method && method->is_string() &&
             method->get_ref<const std::string&>() == "textDocument/publishDiagnostics") {
    if (auto params = message.find("params"); params != message.end())
      store_diagnostics(diags, *params);
  }
}

}  // namespace

void reader_loop(std::shared_ptr<DeadFlag> dead, std::shared_ptr<PendingSlot> pending,
                 std::shared_ptr<BackendCell> backend, std::shared_ptr<DiagStore> diags,
                 int stdout_fd) {
  framing::Reader reader(stdout_fd);
  for (;;) {
    auto message = framing::read_message(reader);
    if (!message.ok() || !message.value()) break;  // the error itself is not kept
    handle(*message.value(), *pending, *backend, *diags);
  }
  dead->store(true, std::memory_order_release);
  std::optional<PendingRequest> waiting;
  {
    std::lock_guard<std::mutex> g(pending->mu);
    waiting.swap(pending->value);
    if (waiting) {
      Json error = Json::object();
      error["code"] = -32603;
      error["message"] = "backend exited";
      Json exit_response = Json::object();
      exit_response["jsonrpc"] = "2.0";
      exit_response["id"] = -1;
      exit_response["error"] = std::move(error);
      (void)waiting->reply.send(std::move(exit_response));
    }
  }
  // `reader` closes the output pipe as the thread ends.
}

}  // namespace session
