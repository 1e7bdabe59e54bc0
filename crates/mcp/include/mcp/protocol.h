// MCP vocabulary shared by the layer and the servers built on it: protocol
// versions, reserved metadata keys, the server description, the context of
// one request and the outcome of a tool call.
//
// Plain values; a RequestContext is read-only once built and may be copied
// into jobs on other threads.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/message.h"
#include "support/json.h"

namespace mcp {

class Runtime;

// The layer's own identity, sent as "serverInfo".
inline constexpr std::string_view kLayerName = "tessary-mcp";
inline constexpr std::string_view kLayerVersion = "0.1.0";

// Known protocol versions, in negotiation order.
inline constexpr std::array<std::string_view, 5> kKnownProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
// Ours, answered when a client asks for an unknown version.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";
// From this version on results carry "resultType" and requests carry their
// own metadata.
inline constexpr std::string_view kMetadataProtocolVersion = "2026-07-28";

// Reserved "_meta" keys.
inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

bool is_known_protocol_version(std::string_view version);
// Byte order: the first differing byte decides, a prefix comes first.
bool at_or_after_metadata_version(std::string_view version);

struct Implementation {
  std::string name;
  std::string version;

  Json to_json() const;  // {"name":..,"version":..}
};

// What get_info returns; the initialize answer and "server/discover" are
// made from it.
struct ServerInfo {
  std::string protocol_version{kDefaultProtocolVersion};
  Json capabilities = Json{{"tools", Json::object()}};
  Implementation server_info{std::string(kLayerName), std::string(kLayerVersion)};
  std::optional<std::string> instructions;
};

// What the layer knows about one request while it is handled.
struct RequestContext {
  Json id;
  std::string method;
  Json meta = Json::object();  // the "_meta" of "params"; empty when none
  // "params" of the last initialize; null in a session begun without one.
  std::shared_ptr<const Json> client_params;
  // The request protocol version: the metadata's, else the stored
  // initialize's "protocolVersion", else none.
  std::optional<std::string> protocol_version;
  bool result_type_shown = false;
  bool current_lifecycle = false;
  // Set when the client cancels the request. Work is never interrupted by
  // the layer; a long job may look at it.
  std::shared_ptr<const std::atomic<bool>> cancel_mark;
  // The run time serving the session; tool handlers start their jobs here.
  Runtime* runtime = nullptr;

  bool cancelled() const { return cancel_mark && cancel_mark->load(); }
};

// "params" of tools/list and the other list methods.
struct ListParams {
  std::optional<std::string> cursor;  // accepted, never read
};

// "params" of tools/call.
struct CallToolParams {
  std::string name;
  Json arguments = Json::object();  // absent and null arrive as {}
};

// A tool result: "content", then "structuredContent" when present, then
// "isError".
struct CallToolResult {
  Json content = Json::array();
  std::optional<Json> structured_content;
  bool is_error = false;

  // One text item: {"type":"text","text":text}.
  static CallToolResult text(std::string text, bool is_error = false);
  // Without "resultType"; the layer adds it where the client expects it.
  Json to_json() const;
};

// A tool call ends in a result or an error answer. An error of code
// -32602 whose message starts with kDecodeErrorPrefix is answered as a
// result with "isError" true.
using CallOutcome = std::variant<CallToolResult, ErrorData>;

inline constexpr std::string_view kDecodeErrorPrefix = "failed to deserialize parameters:";

// -32602 "failed to deserialize parameters: {message}".
ErrorData decode_failure(std::string_view message);

}  // namespace mcp
