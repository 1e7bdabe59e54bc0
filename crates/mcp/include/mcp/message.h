// JSON-RPC 2.0 messages as MCP carries them: what one input line is (a
// message, a line to drop silently, or an invalid message to report), and
// the messages this layer writes.
//
// Stateless free functions and plain values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace mcp {

using tessary::Json;

// JSON-RPC error codes this layer and its tools answer with.
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// An error object: "code", "message", then "data" only when present.
struct ErrorData {
  int code = kInternalError;
  std::string message;
  std::optional<Json> data;

  Json to_json() const;
};

enum class MessageKind { kRequest, kNotification, kResponse, kError };

struct Message {
  MessageKind kind = MessageKind::kNotification;
  Json id;             // requests, responses, errors with one; null otherwise
  std::string method;  // requests and notifications
  Json params;         // an object, or null when absent
  Json body;           // the whole message as read
};

// An "id" this layer accepts: a string, or an integer that fits in int64.
bool is_valid_id(const Json& id);

// A map key for an id: strings and integers never collide.
std::string id_key(const Json& id);

// A parsed JSON value read as one message; std::nullopt when it is not one
// ("jsonrpc" other than "2.0", not an object, a bad "id", ...).
std::optional<Message> to_message(Json value);

enum class LineVerdict {
  kMessage,  // a message to handle
  kDrop,     // drop silently
  kInvalid,  // answer with invalid_message_error()
};

struct ClassifiedLine {
  LineVerdict verdict = LineVerdict::kDrop;
  Message message;  // only for kMessage
};

// One input line (already without its line feed and carriage return): a
// leading byte-order mark is dropped, then the line is parsed as a message.
// A line that is not one is dropped when it is not JSON at all, or when it
// is a JSON object whose "method" is a string that the drop rule names;
// every other JSON line is an invalid message.
ClassifiedLine classify_line(std::string_view line);

// {"jsonrpc":"2.0","id":id,"result":result}
Json answer_message(const Json& id, Json result);
// {"jsonrpc":"2.0","id":id,"error":{...}}
Json error_answer_message(const Json& id, const ErrorData& error);
// {"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}}
Json invalid_message_error();

// A short one-line rendering of a message for failure texts.
std::string describe_message(const Message& message);

}  // namespace mcp
