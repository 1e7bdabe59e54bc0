/*
 * Serves one MCP connection. A start phase reads lines until initialize or a first request with
 * the needed metadata. After that a thread reads the rest, hands each request to the run time and
 * writes each answer as it settles. Session holds the state shared by the reader and every request
 * task: the stored initialize params, an in-flight table keyed by id_key for cancellation, and an
 * outstanding count that run waits on once input ends. handle matches the method, decodes its
 * params, applies the protocol-version and metadata rules, and builds the result or calls the
 * handler. serve wires up the stop signal, runs start on the caller's thread and returns a
 * RunningService that joins the reading thread.
 */
#include "mcp/server.h"

#include <malloc.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mcp/message.h"

namespace mcp {

ServerInfo ServerHandler::get_info() const { return ServerInfo{}; }

// The default tool list is empty; the resultType and cacheScope markers are added only when the
// request's version shows resultType.
Json ServerHandler::list_tools(const ListParams&, const RequestContext& ctx) const {
  Json r = Json::object();
  if (ctx.result_type_shown) {
    r["resultType"] = "complete";
    r["cacheScope"] = "public";
  }
  r["tools"] = Json::array();
  return r;
}

Pending<CallOutcome> ServerHandler::call_tool(const CallToolParams&, const RequestContext&) const {
  // With no tools, every call gets an invalid-params error.
  return Pending<CallOutcome>::ready(ErrorData{kInvalidParams, "tool not found", std::nullopt});
}

// The stop callback is taken out under the lock and called outside it; any later request returns
// at the requested_ check and does nothing more.
void ServiceStop::request() {
  std::function<void()> stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (requested_) return;
    requested_ = true;
    stop = std::move(stop_);
  }
  if (stop) stop();
}

bool ServiceStop::requested() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requested_;
}

// If a stop was already requested, the new callback runs at once, so a request made before attach
// is not lost; otherwise it replaces any callback already held.
void ServiceStop::attach(std::function<void()> stop) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!requested_) {
      stop_ = std::move(stop);
      return;
    }
  }
  stop();
}

namespace {

// The outcome of one request: a result object or an error object.
using Reply = std::variant<Json, ErrorData>;

ErrorData method_not_found(const std::string& method) {
  return ErrorData{kMethodNotFound, method, std::nullopt};
}

// Methods of the method table.
enum class Method {
  kPing,
  kInitialize,
  kDiscover,
  kToolsList,
  kToolsCall,
  kPromptsList,
  kResourcesList,
  kTemplatesList,
  kComplete,
  kNotFound,  // refused methods, unknown ones, and undecodable params
};

bool is_object_or_absent(const Json& v) { return v.is_null() || v.is_object(); }

// A missing or null member passes; any other value that is not a string fails.
bool optional_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || it->is_string();
}

// Unlike optional_string, a null value fails here.
bool required_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string();
}

// The standard client-capabilities record: an object whose standard members,
// where given, are objects.
bool decodes_client_capabilities(const Json& v) {
  if (!v.is_object()) return false;
  // Only these members are checked; any other member may hold anything.
  for (const char* key : {"experimental", "roots", "sampling", "elicitation", "tasks", "extensions"}) {
    auto it = v.find(key);
    if (it != v.end() && !is_object_or_absent(*it)) return false;
  }
  return true;
}

// All three members are required; capabilities must be present and decode, so {} passes but a
// missing key fails.
bool decodes_initialize(const Json& p) {
  if (!p.is_object() || !required_string(p, "protocolVersion")) return false;
  auto caps = p.find("capabilities");
  if (caps == p.end() || !decodes_client_capabilities(*caps)) return false;
  auto info = p.find("clientInfo");
  return info != p.end() && info->is_object() && required_string(*info, "name") &&
         required_string(*info, "version");
}

// Params may be absent altogether; cursor is the only member looked at.
bool decodes_list(const Json& p) { return p.is_null() || (p.is_object() && optional_string(p, "cursor")); }

bool decodes_call(const Json& p) {
  if (!p.is_object() || !required_string(p, "name")) return false;
  auto args = p.find("arguments");
  return args == p.end() || is_object_or_absent(*args);
}

bool decodes_complete(const Json& p) {
  if (!p.is_object()) return false;
  auto ref = p.find("ref");
  auto arg = p.find("argument");
  return ref != p.end() && ref->is_object() && required_string(*ref, "type") && arg != p.end() &&
         arg->is_object() && required_string(*arg, "name") && required_string(*arg, "value");
}

// Matches the method and decodes its params; anything that fails to decode
// is answered like an unknown method.
Method match_method(const std::string& method, const Json& params) {
  // A "_meta" that is not an object spoils the params of every method.
  if (params.is_object()) {
    auto meta = params.find("_meta");
    if (meta != params.end() && !is_object_or_absent(*meta)) return Method::kNotFound;
  }
  if (method == "ping") return is_object_or_absent(params) ? Method::kPing : Method::kNotFound;
  if (method == "initialize") return decodes_initialize(params) ? Method::kInitialize : Method::kNotFound;
  if (method == "server/discover") return params.is_object() ? Method::kDiscover : Method::kNotFound;
  if (method == "tools/list") return decodes_list(params) ? Method::kToolsList : Method::kNotFound;
  if (method == "tools/call") return decodes_call(params) ? Method::kToolsCall : Method::kNotFound;
  if (method == "prompts/list") return decodes_list(params) ? Method::kPromptsList : Method::kNotFound;
  if (method == "resources/list") return decodes_list(params) ? Method::kResourcesList : Method::kNotFound;
  if (method == "resources/templates/list") {
    return decodes_list(params) ? Method::kTemplatesList : Method::kNotFound;
  }
  if (method == "completion/complete") return decodes_complete(params) ? Method::kComplete : Method::kNotFound;
  // Any other method, including a notification name sent as a request, ends up as method not
  // found.
  return Method::kNotFound;
}

// A missing or null _meta reads as an empty object, so later lookups need no null checks.
Json meta_of(const Json& params) {
  if (params.is_object()) {
    auto meta = params.find("_meta");
    if (meta != params.end() && meta->is_object()) return *meta;
  }
  return Json::object();
}

// Names of the reserved keys that are missing or malformed, protocol
// version first.
std::vector<std::string> failing_meta_keys(const Json& meta) {
  std::vector<std::string> failing;
  auto pv = meta.find(std::string(kProtocolVersionKey));
  // For example, an empty _meta fails both keys, and the version key is listed first.
  if (pv == meta.end() || !pv->is_string()) failing.emplace_back(kProtocolVersionKey);
  auto caps = meta.find(std::string(kClientCapabilitiesKey));
  if (caps == meta.end() || !decodes_client_capabilities(*caps)) {
    failing.emplace_back(kClientCapabilitiesKey);
  }
  return failing;
}

// The failing names are joined with ", " after the fixed text, so two failures give one message
// naming both.
ErrorData meta_error(const std::vector<std::string>& failing) {
  std::string names;
  for (const std::string& k : failing) {
    if (!names.empty()) names += ", ";
    names += k;
  }
  return ErrorData{kInvalidParams, "request _meta is missing or has malformed required fields: " + names,
                   std::nullopt};
}

Json known_versions_json() {
  Json a = Json::array();
  for (std::string_view v : kKnownProtocolVersions) a.push_back(std::string(v));
  return a;
}

Json list_of(const char* member, bool shown) {
  Json r = Json::object();
  if (shown) r["resultType"] = "complete";
  r[member] = Json::array();
  return r;
}

// An empty reply, from an abandoned or throwing continuation or from work that dispatch skipped,
// becomes an internal-error answer.
Json to_answer(const Json& id, std::optional<Reply> reply) {
  if (!reply) {
    return error_answer_message(
        id, ErrorData{kInternalError, "request ended without an answer", std::nullopt});
  }
  if (auto* result = std::get_if<Json>(&*reply)) return answer_message(id, std::move(*result));
  return error_answer_message(id, std::get<ErrorData>(*reply));
}


}  // namespace

namespace internal {

// A line or answer this large leaves the allocator holding its memory
// once freed, unless asked to give it back.
constexpr std::size_t kLargeAnswer = std::size_t{4} << 20;

// A guard, so malloc_trim runs however a loop pass ends, continue included, after the pass's line
// and parse are destroyed.
struct TrimAfterLargeLine {
  bool large = false;
  ~TrimAfterLargeLine() {
    if (large) ::malloc_trim(0);
  }
};

// The id is null because no id can be read from a line that was cut short.
static Json overlong_line_error(std::size_t max_line) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = nullptr;
  m["error"] = ErrorData{kInvalidRequest,
                         "message line longer than " + std::to_string(max_line) +
                             " bytes; the connection is closed",
                         std::nullopt}
                   .to_json();
  return m;
}

// One connection's state, shared by the reading thread and every request
// task; tasks keep it alive past the end of the service.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // reader_ is built on *in_, which is declared before it and so already holds the source.
  Session(Runtime& rt, std::shared_ptr<const ServerHandler> handler, Transport transport,
          ServeOptions options)
      : rt_(rt),
        handler_(std::move(handler)),
        in_(std::move(transport.in)),
        reader_(*in_, options.max_line),
        writer_(std::move(transport.out)),
        options_(options) {}

  tessary::Result<bool> start();
  StopReason run();
  // Any thread: reading ends now and run() skips the drain.
  void stop();

 private:
  // serial tells apart requests that share an id key; mark is the cancel flag that reaches the
  // handler through RequestContext.
  struct InFlight {
    std::uint64_t serial;
    std::shared_ptr<std::atomic<bool>> mark;
  };

  Pending<Reply> handle(const Message& m, std::shared_ptr<std::atomic<bool>> mark);
  // handle() with a handler's exception turned into an internal error.
  Pending<Reply> handle_safely(const Message& m, std::shared_ptr<std::atomic<bool>> mark);
  Reply initialize(const Json& params);
  void dispatch(Message m);
  void complete(std::uint64_t serial, const std::string& key, const Json& id, std::optional<Reply> reply);
  void cancel(const Json& params);
  // The pointer is copied under a shared lock, so a request keeps the params it saw even if a
  // later initialize replaces them.
  std::shared_ptr<const Json> client_params() const {
    std::shared_lock<std::shared_mutex> lock(params_mu_);
    return client_params_;
  }

  Runtime& rt_;
  std::shared_ptr<const ServerHandler> handler_;
  std::unique_ptr<ByteSource> in_;
  LineReader reader_;
  MessageWriter writer_;
  ServeOptions options_;

  mutable std::shared_mutex params_mu_;
  std::shared_ptr<const Json> client_params_;
  // Set by the start phase before any task runs; read-only afterwards.
  bool metadata_started_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  // A multimap, since a client may reuse an id while an earlier request with that id is still in
  // flight.
  std::unordered_multimap<std::string, InFlight> in_flight_;
  std::uint64_t next_serial_ = 0;
  std::size_t outstanding_ = 0;  // dispatched, answer not yet written or dropped
  // draining_ makes complete write answers even for cancelled requests once input has ended;
  // stopped_ ends run's drain wait early.
  bool draining_ = false;
  bool stopped_ = false;
};

// The params are stored for later requests before answering; a known requested version is echoed
// back, and any other gets the handler's own version.
Reply Session::initialize(const Json& params) {
  {
    std::unique_lock<std::shared_mutex> lock(params_mu_);
    client_params_ = std::make_shared<const Json>(params);
  }
  ServerInfo info = handler_->get_info();
  // match_method has already required protocolVersion to be a string, so get_ref does not throw.
  const std::string& asked = params["protocolVersion"].get_ref<const std::string&>();
  Json r = Json::object();
  r["protocolVersion"] = is_known_protocol_version(asked) ? asked : info.protocol_version;
  r["capabilities"] = info.capabilities;
  r["serverInfo"] = info.server_info.to_json();
  if (info.instructions) r["instructions"] = *info.instructions;
  return r;
}

Pending<Reply> Session::handle(const Message& m, std::shared_ptr<std::atomic<bool>> mark) {
  const Method method = match_method(m.method, m.params);
  // initialize bypasses the version and metadata checks below.
  if (method == Method::kInitialize) return Pending<Reply>::ready(initialize(m.params));

  const Json meta = meta_of(m.params);
  std::shared_ptr<const Json> stored = client_params();

  // The request protocol version.
  std::optional<std::string> version;
  bool meta_version_string = false;
  // The version comes from _meta when that holds a string, otherwise from the stored initialize
  // params; with neither it stays empty.
  auto pv = meta.find(std::string(kProtocolVersionKey));
  if (pv != meta.end() && pv->is_string()) {
    version = pv->get<std::string>();
    meta_version_string = true;
  } else if (stored) {
    auto spv = stored->find("protocolVersion");
    if (spv != stored->end() && spv->is_string()) version = spv->get<std::string>();
  }

  // Only a version given in _meta is checked against the list; for example, an unknown one gets
  // the unsupported-version error, with data holding the requested version and the full supported
  // list.
  if (meta_version_string && !is_known_protocol_version(*version)) {
    Json data = Json::object();
    data["requested"] = *version;
    data["supported"] = known_versions_json();
    return Pending<Reply>::ready(
        ErrorData{kUnsupportedProtocolVersion, "Unsupported protocol version", std::move(data)});
  }

  // version_new, from whichever source gave the version, decides whether resultType is shown.
  const bool version_new = version && at_or_after_metadata_version(*version);
  // The metadata check covers server/discover, every request in a session begun without
  // initialize, and any request whose own _meta names a version at or after the metadata version;
  // passing it marks the request current even when its version is older.
  const bool check_applies = method == Method::kDiscover || metadata_started_ ||
                             (meta_version_string && at_or_after_metadata_version(*version));
  bool current = version_new;
  if (check_applies) {
    std::vector<std::string> failing = failing_meta_keys(meta);
    if (!failing.empty()) return Pending<Reply>::ready(meta_error(failing));
    current = true;
  }
  const bool shown = version_new;

  RequestContext ctx;
  ctx.id = m.id;
  ctx.method = m.method;
  ctx.meta = meta;
  ctx.client_params = stored;
  ctx.protocol_version = version;
  ctx.result_type_shown = shown;
  ctx.current_lifecycle = current;
  ctx.cancel_mark = std::move(mark);
  ctx.runtime = &rt_;

  // Without "resultType" shown, a "complete" marker comes off every result
  // but the discover result.
  auto finish = [shown](Json result) -> Reply {
    // For example, a list_tools result holding resultType "complete" loses that member under an
    // older version, while any other resultType value is kept.
    if (!shown && result.is_object()) {
      auto rt = result.find("resultType");
      if (rt != result.end() && rt->is_string() && rt->get_ref<const std::string&>() == "complete") {
        result.erase(rt);
      }
    }
    return result;
  };

  switch (method) {
    case Method::kPing:
      // In the current lifecycle ping is answered as an unknown method.
      if (current) return Pending<Reply>::ready(method_not_found(m.method));
      return Pending<Reply>::ready(Json::object());
    case Method::kDiscover: {
      ServerInfo info = handler_->get_info();
      Json r = Json::object();
      // The discover result does not pass through finish, so resultType stays whatever the
      // version.
      r["resultType"] = "complete";
      r["supportedVersions"] = known_versions_json();
      r["capabilities"] = info.capabilities;
      if (info.instructions) r["instructions"] = *info.instructions;
      r["ttlMs"] = 0;
      r["cacheScope"] = "private";
      Json meta_out = Json::object();
      meta_out[std::string(kServerInfoKey)] = info.server_info.to_json();
      r["_meta"] = std::move(meta_out);
      return Pending<Reply>::ready(std::move(r));
    }
    case Method::kToolsList: {
      ListParams lp;
      if (m.params.is_object()) {
        auto c = m.params.find("cursor");
        if (c != m.params.end() && c->is_string()) lp.cursor = c->get<std::string>();
      }
      return Pending<Reply>::ready(finish(handler_->list_tools(lp, ctx)));
    }
    case Method::kToolsCall: {
      CallToolParams cp;
      // decodes_call has already required name to be a string, so get does not throw.
      cp.name = m.params["name"].get<std::string>();
      auto args = m.params.find("arguments");
      if (args != m.params.end() && args->is_object()) cp.arguments = *args;
      // The handler may settle later on another thread; then maps the outcome to a reply whenever
      // that happens.
      return handler_->call_tool(cp, ctx).then([shown](CallOutcome outcome) -> Reply {
        if (auto* err = std::get_if<ErrorData>(&outcome)) {
          // Only an invalid-params error whose message starts with kDecodeErrorPrefix, as
          // decode_failure makes, becomes a tool result with isError true; every other error stays
          // a protocol error.
          if (err->code != kInvalidParams || err->message.rfind(kDecodeErrorPrefix, 0) != 0) return *err;
          outcome = CallToolResult::text(err->message, true);
        }
        Json r = Json::object();
        if (shown) r["resultType"] = "complete";
        Json body = std::get<CallToolResult>(outcome).to_json();
        // The body's members follow resultType: content, structuredContent when set, and isError.
        for (auto it = body.begin(); it != body.end(); ++it) r[it.key()] = std::move(it.value());
        return r;
      });
    }
    case Method::kPromptsList:
      return Pending<Reply>::ready(list_of("prompts", shown));
    case Method::kResourcesList:
      return Pending<Reply>::ready(list_of("resources", shown));
    case Method::kTemplatesList:
      return Pending<Reply>::ready(list_of("resourceTemplates", shown));
    case Method::kComplete: {
      Json r = Json::object();
      if (shown) r["resultType"] = "complete";
      r["completion"] = Json{{"values", Json::array()}};
      return Pending<Reply>::ready(std::move(r));
    }
    case Method::kInitialize:
    case Method::kNotFound:
      // initialize was answered earlier in this method, so it never reaches this case.
      break;
  }
  return Pending<Reply>::ready(method_not_found(m.method));
}

Pending<Reply> Session::handle_safely(const Message& m, std::shared_ptr<std::atomic<bool>> mark) {
  try {
    // Exceptions thrown while handle runs, such as from list_tools or call_tool before they
    // return, are caught here; a throw inside a later continuation gives an empty reply instead.
    return handle(m, std::move(mark));
  } catch (const std::exception& e) {
    return Pending<Reply>::ready(
        ErrorData{kInternalError, std::string("request failed: ") + e.what(), std::nullopt});
  } catch (...) {
    return Pending<Reply>::ready(ErrorData{kInternalError, "request failed", std::nullopt});
  }
}

tessary::Result<bool> Session::start() {
  // Turns a failed write into an error that names the step being taken.
  auto send = [&](const Json& msg, const char* when) -> tessary::Status {
    tessary::Status st = writer_.write(msg);
    if (!st.ok()) return tessary::Err{"Send message error " + st.error() + ", when " + when};
    return {};
  };
  for (;;) {
    std::optional<std::string> line = reader_.next_line();
    if (!line) {
      // An overlong line ends the connection: the client is told why, and start fails.
      if (reader_.overlong()) {
        (void)writer_.write(overlong_line_error(reader_.max_line()));
        return tessary::Err{"connection closed: a message line longer than " +
                            std::to_string(reader_.max_line()) + " bytes"};
      }
      std::lock_guard<std::mutex> lock(mu_);
      // Tells a stop request apart from the client simply closing its input.
      if (stopped_) return tessary::Err{kStoppedText};
      return tessary::Err{"connection closed: initialize request"};
    }
    ClassifiedLine c = classify_line(*line);
    // Dropped and invalid lines do not end the start phase; the client may keep sending.
    if (c.verdict == LineVerdict::kDrop) continue;
    if (c.verdict == LineVerdict::kInvalid) {
      if (!writer_.write(invalid_message_error()).ok()) {
        return tessary::Err{"connection closed: initialize request"};
      }
      continue;
    }
    const Message& m = c.message;
    // A notification or response before the first request ends the start phase with an error
    // describing it.
    if (m.kind != MessageKind::kRequest) {
      return tessary::Err{"expect initialized request, but received: " + describe_message(m)};
    }
    // ping is answered before initialize with an empty result and no metadata check.
    if (m.method == "ping") {
      tessary::Status st = send(answer_message(m.id, Json::object()), "sending pre-init ping response");
      if (!st.ok()) return std::move(st).take_error();
      continue;
    }
    // An initialize whose params fail to decode is treated like any other first request below.
    if (match_method(m.method, m.params) == Method::kInitialize) {
      Reply r = initialize(m.params);
      tessary::Status st = send(answer_message(m.id, std::get<Json>(r)), "sending initialize response");
      if (!st.ok()) return std::move(st).take_error();
      return true;
    }
    // Any other first request must carry the metadata that a session begun
    // without initialize depends on.
    std::vector<std::string> failing = failing_meta_keys(meta_of(m.params));
    if (!failing.empty()) {
      tessary::Status st =
          send(error_answer_message(m.id, meta_error(failing)), "sending pre-init metadata error response");
      if (!st.ok()) return std::move(st).take_error();
      return tessary::Err{"expect initialized request, but received: " + describe_message(m)};
    }
    // Set before handle runs, so the metadata check applies to this request as well as to later
    // ones.
    metadata_started_ = true;
    // The first request is handled on this thread and answered before start returns; wait blocks
    // if the handler settles later.
    std::optional<Reply> reply = handle_safely(m, std::make_shared<std::atomic<bool>>(false)).wait();
    tessary::Status st = send(to_answer(m.id, std::move(reply)), "sending negotiated request response");
    if (!st.ok()) return std::move(st).take_error();
    return true;
  }
}

void Session::dispatch(Message m) {
  auto mark = std::make_shared<std::atomic<bool>>(false);
  // The request enters the table before it is queued, so a cancel read right after it finds the
  // entry.
  const std::string key = id_key(m.id);
  std::uint64_t serial;
  {
    std::lock_guard<std::mutex> lock(mu_);
    serial = next_serial_++;
    in_flight_.emplace(key, InFlight{serial, mark});
    // Each path below ends in one complete call, which brings the count back down.
    ++outstanding_;
  }
  auto self = shared_from_this();
  bool queued = rt_.spawn([self, m = std::move(m), serial, key, mark]() mutable {
    // The service has ended: the answer could no longer be written, so the
    // work is not started (a client that stopped reading leaves thousands
    // of requests queued).
    if (self->writer_.closed()) {
      self->complete(serial, key, m.id, std::nullopt);
      return;
    }
    Pending<Reply> pending = self->handle_safely(m, mark);
    // The handler took what it needs; a large argument is not kept twice
    // while its job runs.
    m.params = Json();
    // Answers that are ready at once are written by this task; those that
    // settle later on a job's thread go back to a worker.
    auto registering = std::make_shared<std::atomic<bool>>(true);
    // The continuation gets its own copy of the id, since it may run after this task has returned.
    Json id = m.id;
    pending.on_ready([self, serial, key, id, registering](std::optional<Reply> reply) {
      // registering is still true only when on_ready calls back before returning, that is, when
      // the reply was already settled.
      if (registering->load()) {
        self->complete(serial, key, id, std::move(reply));
        return;
      }
      auto deliver = std::make_shared<std::optional<Reply>>(std::move(reply));
      bool posted = self->rt_.spawn([self, serial, key, id, deliver] {
        self->complete(serial, key, id, std::move(*deliver));
      });
      // If the run time refuses the post because it is shutting down, the answer is completed on
      // the job's thread instead, so outstanding_ still drops.
      if (!posted) self->complete(serial, key, id, std::move(*deliver));
    });
    registering->store(false);
  });
  // With the run time refusing work, the request is completed with a null id, which clears the
  // table entry and the count but writes nothing.
  if (!queued) complete(serial, key, Json(), std::nullopt);
}

void Session::complete(std::uint64_t serial, const std::string& key, const Json& id,
                       std::optional<Reply> reply) {
  bool write = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the entry with this serial counts; another request with the same id stays. A missing
    // entry means cancel removed it, and then nothing is written unless input has ended.
    auto range = in_flight_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.serial == serial) {
        in_flight_.erase(it);
        write = true;
        break;
      }
    }
    // After the end of input cancelled requests are answered too.
    if (draining_) write = true;
  }
  std::size_t written = 0;
  // A null id, as from a refused dispatch, gets no answer.
  if (write && !id.is_null()) {
    try {
      (void)writer_.write(to_answer(id, std::move(reply)), &written);  // a lost answer stays lost
    } catch (...) {
    }
  }
  reply.reset();
  // For example, a 5 MiB answer is at least kLargeAnswer (4 MiB), so freed memory is handed back
  // once the reply is released.
  if (written >= kLargeAnswer) ::malloc_trim(0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    --outstanding_;
  }
  // Wakes the drain wait in run.
  cv_.notify_all();
}

void Session::cancel(const Json& params) {
  if (!params.is_object()) return;
  auto rid = params.find("requestId");
  // Every in-flight request with that id is marked and removed from the table; the handler sees
  // the mark, and the answer is not written unless input has ended by the time it settles.
  if (rid == params.end() || !is_valid_id(*rid)) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto range = in_flight_.equal_range(id_key(*rid));
  for (auto it = range.first; it != range.second; ++it) it->second.mark->store(true);
  in_flight_.erase(range.first, range.second);
}

StopReason Session::run() {
  for (;;) {
    // Declared first, so it runs once the line and its parse are freed.
    TrimAfterLargeLine trim;
    std::optional<std::string> line = reader_.next_line();
    if (!line) {
      // What follows cannot be told from the rest of the line: the client
      // learns why, and the input ends here.
      if (reader_.overlong()) (void)writer_.write(overlong_line_error(reader_.max_line()));
      break;
    }
    // A line of 4 MiB or more asks for a trim at the end of this pass.
    trim.large = line->size() >= kLargeAnswer;
    ClassifiedLine c = classify_line(*line);
    if (c.verdict == LineVerdict::kDrop) continue;
    if (c.verdict == LineVerdict::kInvalid) {
      if (!writer_.write(invalid_message_error()).ok()) break;
      continue;
    }
    Message& m = c.message;
    if (m.kind == MessageKind::kRequest) {
      // The loop does not wait for answers, so later lines, cancellations included, are read while
      // requests run.
      dispatch(std::move(m));
    } else if (m.kind == MessageKind::kNotification && m.method == "notifications/cancelled") {
      cancel(m.params);
    }
    // Other notifications, responses and errors have nothing to answer.
  }
  bool stopped;
  {
    std::unique_lock<std::mutex> lock(mu_);
    draining_ = true;
    // The wait lasts at most drain_timeout; stop() ends it early through stopped_.
    cv_.wait_for(lock, options_.drain_timeout, [&] { return outstanding_ == 0 || stopped_; });
    stopped = stopped_;
  }
  // Once the writer is closed, tasks still queued skip their work, since dispatch's task checks
  // closed() first.
  writer_.close();
  return stopped ? StopReason::kStopped : StopReason::kInputClosed;
}

void Session::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // Interrupting the source ends a blocked next_line, so start or run returns.
  in_->interrupt();
  // Answers still owed are not sent; a write waiting on a client that no
  // longer reads must not hold up the end either.
  writer_.close();
}

}  // namespace internal

using internal::Session;

// result is written by the service thread and read by wait only after the join.
struct RunningService::State {
  std::shared_ptr<Session> session;
  std::thread thread;
  std::optional<tessary::Result<StopReason>> result;
};

RunningService::RunningService(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunningService::RunningService(RunningService&&) noexcept = default;
RunningService& RunningService::operator=(RunningService&& other) noexcept {
  if (this != &other) {
    // The running service is waited for first, so its reading thread is joined before its state is
    // replaced.
    if (state_) (void)wait();
    state_ = std::move(other.state_);
  }
  return *this;
}
RunningService::~RunningService() {
  if (state_) (void)wait();
}

tessary::Result<StopReason> RunningService::wait() {
  if (!state_) return tessary::Err{"the service was moved away"};
  if (state_->thread.joinable()) state_->thread.join();
  // After the join, the thread has set result on every path, a thrown exception included.
  return *state_->result;
}

tessary::Result<RunningService> serve(Runtime& runtime, std::shared_ptr<const ServerHandler> handler,
                                      Transport transport, ServeOptions options) {
  auto session = std::make_shared<Session>(runtime, std::move(handler), std::move(transport), options);
  // A weak pointer keeps the stop callback from holding the session alive; a stop already
  // requested runs at once and makes start return with the stopped error.
  if (options.stop) {
    options.stop->attach([weak = std::weak_ptr<Session>(session)] {
      if (auto s = weak.lock()) s->stop();
    });
  }
  // start runs on the caller's thread, so serve returns only after the first request is answered
  // or the connection fails.
  tessary::Result<bool> started = session->start();
  if (!started.ok()) return std::move(started).take_error();

  auto state = std::make_unique<RunningService::State>();
  state->session = session;
  // The thread keeps a raw pointer: State belongs to the returned RunningService, whose wait joins
  // the thread before State can be destroyed.
  RunningService::State* raw = state.get();
  try {
    state->thread = std::thread([raw] {
      try {
        raw->result.emplace(raw->session->run());
      } catch (const std::exception& e) {
        raw->result.emplace(tessary::Err{std::string("session task failed: ") + e.what()});
      } catch (...) {
        raw->result.emplace(tessary::Err{"session task failed"});
      }
    });
  } catch (const std::system_error& e) {
    // If the thread cannot start, state is destroyed here with no thread to join.
    return tessary::Err{std::string("cannot start the session thread: ") + e.what()};
  }
  return RunningService(std::move(state));
}

}  // namespace mcp
