// The reader thread of a started language server.
#include <malloc.h>

#include <atomic>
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

void answer_server_request(ServerInput& input, const Json& id, Json result = Json::array()) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;  // written back exactly as sent, string or integer
  reply["result"] = std::move(result);
  // Queued, never waited for: the server may be blocked writing to us.
  if (auto frame = framing::frame_message(reply)) (void)input.reply(std::move(*frame));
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
  diags.store(std::move(key), std::move(entry));
}

bool is_registration(const Json& method) {
  return method.is_string() && (method == "client/registerCapability" ||
                                method == "client/unregisterCapability");
}

void handle(Json message, const ReaderLinks& links) {
  if (!message.is_object()) return;
  std::optional<std::int64_t> id;
  auto raw_id = message.find("id");
  if (raw_id != message.end()) id = as_i64(*raw_id);
  auto method = message.find("method");
  const bool has_method = method != message.end();
  if (id && !has_method) {
    deliver_response(*links.pending, *id, std::move(message));
  } else if (has_method && raw_id != message.end() && is_request_id(*raw_id) &&
             is_registration(*method)) {
    // Kept before the answer, so the server's next message already finds
    // its watchers in place.
    if (links.watch) {
      auto params = message.find("params");
      links.watch->server_request(method->get_ref<const std::string&>(),
                                  params != message.end() ? *params : Json(nullptr));
    }
    answer_server_request(*links.input, *raw_id, Json(nullptr));
  } else if (has_method && raw_id != message.end() && is_request_id(*raw_id)) {
    answer_server_request(*links.input, *raw_id);
  } else if (has_method && method->is_string() &&
             method->get_ref<const std::string&>() == "textDocument/publishDiagnostics") {
    if (auto params = message.find("params"); params != message.end())
      store_diagnostics(*links.diags, *params);
  }
}

std::atomic<std::uint64_t>& large_messages() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

}  // namespace

void note_large_message() { large_messages().fetch_add(1, std::memory_order_relaxed); }

void release_memory() { ::malloc_trim(0); }

MemoryRelease::MemoryRelease(bool large_input)
    : large_input_(large_input), seen_(large_messages().load(std::memory_order_relaxed)) {}

MemoryRelease::~MemoryRelease() {
  if (large_input_ || large_messages().load(std::memory_order_relaxed) != seen_) release_memory();
}

void reader_loop(ReaderLinks links, ChildProcess child, int stdout_fd) {
  {
    framing::Reader reader(stdout_fd);
    for (;;) {
      auto message = framing::read_message(reader);
      if (!message.ok() || !message.value()) break;  // the error itself is not kept
      handle(std::move(*message.value()), links);
      message = std::optional<Json>();
      if (reader.last_body_size() >= kLargeMessage) {
        // What this thread parsed is freed now, unless an answer took it
        // (then its call gives it back when done).
        note_large_message();
        release_memory();
      }
    }
    links.dead->store(true, std::memory_order_release);
    fail_pending(*links.pending);
    links.input->close();
  }  // the output pipe closes here
  // Nobody reads this server any more: it must not run on, nor stay a
  // zombie. The handle is this server's own, so a later server in the cell
  // is never touched, and a process already collected is never signalled.
  (void)child.kill();
  child.collect();
}

}  // namespace session
