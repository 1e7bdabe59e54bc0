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

void answer_server_request(const Wire& wire, const Json& id) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;  // written back exactly as sent, string or integer
  reply["result"] = Json::array();
  if (auto frame = framing::frame_message(reply)) queue_reply(wire, std::move(*frame));
}

// LSP ids are integers or strings.
bool is_request_id(const Json& id) { return id.is_number_integer() || id.is_string(); }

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
  if (auto it = diags.value.find(key); it != diags.value.end() && it->second.closing)
    entry.answers_close = entry.diagnostics.empty() && !entry.version;
  diags.value.insert_or_assign(std::move(key), std::move(entry));
}

void handle(const Json& message, const Wire& wire, DiagStore& diags) {
  if (!message.is_object()) return;
  std::optional<std::int64_t> id;
  auto raw_id = message.find("id");
  if (raw_id != message.end()) id = as_i64(*raw_id);
  auto method = message.find("method");
  const bool has_method = method != message.end();
  if (id && !has_method) {
    deliver_response(*wire.pending, *id, message);
  } else if (has_method && raw_id != message.end() && is_request_id(*raw_id)) {
    answer_server_request(wire, *raw_id);
  } else if (has_method && method->is_string() &&
             method->get_ref<const std::string&>() == "textDocument/publishDiagnostics") {
    if (auto params = message.find("params"); params != message.end())
      store_diagnostics(diags, *params);
  }
}

}  // namespace

void reader_loop(Wire wire, std::shared_ptr<DiagStore> diags, ChildProcess child, int stdout_fd) {
  {
    framing::Reader reader(stdout_fd);
    for (;;) {
      auto message = framing::read_message(reader);
      if (!message.ok() || !message.value()) break;  // the error itself is not kept
      handle(*message.value(), wire, *diags);
    }
    wire.dead->store(true, std::memory_order_release);
    fail_pending(*wire.pending);
  }  // the output pipe closes here
  // Nobody reads this server any more: it must not run on, nor stay a
  // zombie. The handle is this server's own, so a later server in the cell
  // is never touched, and a process already collected is never signalled.
  (void)child.kill();
  child.collect();
}

}  // namespace session
