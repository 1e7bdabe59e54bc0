/*
 * Builds the MCP tool server. The constructor registers four tools with tool_router_, each with a
 * description, a JSON input schema and a handler lambda bound to this object. A tools/call goes
 * through the router. For hover, check_file and edit_file the router first decodes the arguments
 * into a record, and the handler then asks the Bridge for the file's session. A routing failure is
 * answered at once as invalid-params; otherwise the body from bodies_ is handed to run_text_job.
 * lsp_status runs its body inline instead. ToolBodies::standard wires in the real implementations,
 * and tests substitute their own bodies.
 */
#include "server/lsp_bridge_server.h"

#include <exception>
#include <optional>
#include <utility>

#include "mcp/message.h"
#include "server/tools.h"

namespace server {

namespace {

using mcp::CallOutcome;
using mcp::Json;
using mcp::Pending;
using mcp::RequestContext;

// The descriptions are sent verbatim in tools/list. The listing test compares them byte for byte
// and checks each one's byte length, so any edit, including to a multi-byte arrow or dash, must be
// matched there.
constexpr std::string_view kLspStatusDescription =
    "Bridge/backend health: per-backend-family server info, backend command, open-file count, "
    "liveness (py = pyrefly for .py, rs = rust-analyzer for .rs, ts = typescript-language-server "
    "for .js/.jsx/.mjs/.cjs/.ts/.tsx), in that stable order. A backend whose executable cannot be "
    "resolved reports state=unavailable with install guidance — a missing TypeScript/Node "
    "toolchain is a family-level condition, never a server-wide failure";

constexpr std::string_view kHoverDescription =
    "Hover a symbol and return the upstream markdown type signature. Faces: .py → pyrefly, "
    ".rs → rust-analyzer, .js/.jsx/.mjs/.cjs → typescript-language-server (javascript faces), "
    ".ts/.tsx → typescript-language-server (typescript faces). file = absolute path (must exist "
    "on disk); line/character are zero-based, character counts UTF-16 code units (LSP "
    "convention). Files excluded by the repo's .gitignore may return no hover (upstream "
    "behavior)";

constexpr std::string_view kCheckFileDescription =
    "Type-check one supported file and return its latest diagnostics (severity, code, range, "
    "message). Faces: .py → pyrefly, .rs → rust-analyzer, .js/.jsx/.mjs/.cjs/.ts/.tsx → "
    "typescript-language-server. file = absolute path. Out-of-band disk edits are picked up "
    "automatically. Note (Rust): flycheck/cargo-check diagnostics run on the DISK content — "
    "in-memory edits see rust-analyzer's native diagnostics only";

constexpr std::string_view kEditFileDescription =
    "Replace a supported file's content in the language server's workspace (full-content "
    "didChange; the disk file is NOT written). Faces: .py → pyrefly, .rs → rust-analyzer, "
    ".js/.jsx/.mjs/.cjs/.ts/.tsx → typescript-language-server. Run check_file afterwards for "
    "updated diagnostics";

// The newline after ".py," is part of the published text, and the listing test expects it.
constexpr std::string_view kFileDescription =
    "Absolute path of a supported file (must exist on disk): .py,\n.rs, .js, .jsx, .mjs, .cjs, "
    ".ts, or .tsx.";

constexpr std::string_view kSchemaUri = "https://json-schema.org/draft/2020-12/schema";

// Keys appear in insertion order in the output, description before type, which is the order the
// exact-bytes listing test expects.
Json string_property(std::string_view description) {
  Json p = Json::object();
  p["description"] = description;
  p["type"] = "string";
  return p;
}

// The schema only advertises the range. The decoder enforces it: the decoding test rejects -1 and
// 4294967296 but accepts 4294967295.
Json uint32_property(std::string_view description) {
  Json p = Json::object();
  p["description"] = description;
  p["type"] = "integer";
  p["format"] = "uint32";
  p["minimum"] = 0;
  return p;
}

// A record's schema: root keys "$schema", "required", "type", "properties",
// fields in declaration order, all required.
std::shared_ptr<const Json> record_schema(std::initializer_list<std::pair<const char*, Json>> fields) {
  // One pass fills both required and properties, so both keep the caller's order; for hover that
  // is file, line, character.
  Json required = Json::array();
  Json properties = Json::object();
  for (const auto& [name, schema] : fields) {
    required.push_back(name);
    properties[name] = schema;
  }
  Json root = Json::object();
  root["$schema"] = kSchemaUri;
  root["required"] = std::move(required);
  root["type"] = "object";
  root["properties"] = std::move(properties);
  // The schema is shared and const, so listing a server's tools twice yields the same pointer, as
  // SchemasAreSharedAcrossListings checks.
  return std::make_shared<const Json>(std::move(root));
}

// The argument-less schema, one object for the whole process.
std::shared_ptr<const Json> empty_object_schema() {
  // A function-local static is initialised once, under the language's thread-safe rule for
  // statics; later calls only copy the pointer.
  static const std::shared_ptr<const Json> schema = [] {
    Json root = Json::object();
    root["type"] = "object";
    root["properties"] = Json::object();
    return std::make_shared<const Json>(std::move(root));
  }();
  return schema;
}

// The views are copied into owned strings, and the tool takes over the schema pointer.
mcp::Tool make_tool(std::string_view name, std::string_view description,
                    std::shared_ptr<const Json> schema) {
  mcp::Tool tool;
  tool.name = std::string(name);
  tool.description = std::string(description);
  tool.input_schema = std::move(schema);
  return tool;
}

// A routing failure becomes an already-resolved -32602 error with no data, so no job is queued and
// no body runs.
Pending<CallOutcome> routing_error(std::string text) {
  return Pending<CallOutcome>::ready(mcp::ErrorData{mcp::kInvalidParams, std::move(text), std::nullopt});
}

}  // namespace

// Each lambda forwards to its free function. Keeping them as std::function values lets a test
// replace any single body and keep the others.
ToolBodies ToolBodies::standard() {
  ToolBodies b;
  b.status_report = [](const Bridge& bridge) { return bridge.status_report(); };
  b.hover = [](session::LspSession& s, std::string_view file, std::uint32_t line,
               std::uint32_t character) { return hover_impl(s, file, line, character); };
  b.check_file = [](session::LspSession& s, std::string_view file) {
    return check_file_impl(s, file);
  };
  b.edit_file = [](session::LspSession& s, std::string_view file, std::string content) {
    return edit_file_impl(s, file, std::move(content));
  };
  return b;
}

LspBridgeServer::LspBridgeServer(std::shared_ptr<Bridge> bridge)
    : LspBridgeServer(std::move(bridge), ToolBodies::standard()) {}

// bridge_ and bodies_ are initialised before the handlers are registered. The registered lambdas
// capture this, but they are owned by tool_router_ and so never outlive the object.
LspBridgeServer::LspBridgeServer(std::shared_ptr<Bridge> bridge, ToolBodies bodies)
    : bridge_(std::move(bridge)), bodies_(std::move(bodies)) {
  // Registered untyped, so its arguments are never decoded: any arguments value, or none, reaches
  // lsp_status.
  tool_router_.add(make_tool("lsp_status", kLspStatusDescription, empty_object_schema()),
                   [this](const Json&, const RequestContext& ctx) { return lsp_status(ctx); });

  // add_typed decodes the arguments through HoverParams::fields before the lambda runs. A decode
  // failure is answered as an isError result, and hover is never called.
  tool_router_.add_typed<HoverParams>(
      make_tool("hover", kHoverDescription,
                record_schema({{"file", string_property(kFileDescription)},
                               {"line", uint32_property("Zero-based line (LSP convention).")},
                               {"character", uint32_property("Zero-based character offset in "
                                                             "UTF-16 code units (LSP convention).")}})),
      [this](HoverParams p, const RequestContext& ctx) { return hover(std::move(p), ctx); });

  tool_router_.add_typed<FileParams>(
      make_tool("check_file", kCheckFileDescription,
                record_schema({{"file", string_property(kFileDescription)}})),
      [this](FileParams p, const RequestContext& ctx) { return check_file(std::move(p), ctx); });

  tool_router_.add_typed<EditParams>(
      make_tool("edit_file", kEditFileDescription,
                record_schema({{"file", string_property(kFileDescription)},
                               {"content", string_property("Full replacement content of the file.")}})),
      [this](EditParams p, const RequestContext& ctx) { return edit_file(std::move(p), ctx); });
}

mcp::ServerInfo LspBridgeServer::get_info() const { return mcp::ServerInfo{}; }

Json LspBridgeServer::list_tools(const mcp::ListParams&, const RequestContext& ctx) const {
  return tool_router_.list_result(ctx);
}

Pending<CallOutcome> LspBridgeServer::call_tool(const mcp::CallToolParams& params,
                                                const RequestContext& ctx) const {
  return tool_router_.call(params, ctx);
}

// The jobs below capture what they use by value, never `this`: a job runs to
// its end even after the service and this object are gone.

// Answered on the calling thread, not as a blocking job: it reads state
// only, and the pool's threads may all be taken by calls waiting on a family
// that hangs.
Pending<CallOutcome> LspBridgeServer::lsp_status(const RequestContext&) const {
  // If the report throws, the request is still answered with -32603. The exception's text is
  // included only when it derives from std::exception; for example, throw 7 yields the bare
  // "lsp_status failed".
  try {
    return Pending<CallOutcome>::ready(mcp::CallToolResult::text(bodies_.status_report(*bridge_)));
  } catch (const std::exception& e) {
    return Pending<CallOutcome>::ready(
        mcp::ErrorData{mcp::kInternalError, std::string("lsp_status failed: ") + e.what(),
                       std::nullopt});
  } catch (...) {
    return Pending<CallOutcome>::ready(
        mcp::ErrorData{mcp::kInternalError, "lsp_status failed", std::nullopt});
  }
}

Pending<CallOutcome> LspBridgeServer::hover(HoverParams params, const RequestContext& ctx) const {
  // The session is chosen by file extension before anything is queued. For /w/notes.txt this
  // fails, and the caller gets -32602 "unsupported file type .txt: ...".
  tessary::Result<Routed> routed = bridge_->session_for(params.file);
  if (!routed.ok()) return routing_error(routed.error());
  // run_text_job turns the body's Result into a text result or a -32603 error with the error text.
  // A thrown exception, or a job cancelled before it ran, also becomes -32603.
  return mcp::run_text_job(ctx, [s = std::move(routed->session), p = std::move(params),
                                 body = bodies_.hover]() {
    // The release object lives inside the job, so its scope covers the whole body call on the
    // worker thread.
    session::MemoryRelease release;
    return body(*s, p.file, p.line, p.character);
  });
}

Pending<CallOutcome> LspBridgeServer::check_file(FileParams params, const RequestContext& ctx) const {
  tessary::Result<Routed> routed = bridge_->session_for(params.file);
  if (!routed.ok()) return routing_error(routed.error());
  return mcp::run_text_job(ctx, [s = std::move(routed->session), p = std::move(params),
                                 body = bodies_.check_file]() {
    session::MemoryRelease release;
    return body(*s, p.file);
  });
}

Pending<CallOutcome> LspBridgeServer::edit_file(EditParams params, const RequestContext& ctx) const {
  tessary::Result<Routed> routed = bridge_->session_for(params.file);
  if (!routed.ok()) return routing_error(routed.error());
  // The lambda is mutable so that the body can take the content by move instead of copying it.
  return mcp::run_text_job(ctx, [s = std::move(routed->session), p = std::move(params),
                                 body = bodies_.edit_file]() mutable {
    // The flag is true only when the content is at least kLargeMessage bytes. hover and check_file
    // use the default constructor.
    session::MemoryRelease release(p.content.size() >= session::kLargeMessage);
    return body(*s, p.file, std::move(p.content));
  });
}

}  // namespace server
