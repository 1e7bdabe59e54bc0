/*
 * Turns one line of input into a JSON-RPC 2.0 message verdict and builds the replies.
 * classify_line strips a leading byte-order mark, parses the line with parse_json_text and works
 * out a drop verdict from the method name. It then lets to_message check the version and id and
 * sort the object into request, notification, response or error by which member it has. A parsed
 * line that fails those checks becomes kDrop when the drop rule matches and kInvalid otherwise.
 * Unparsable text is always kDrop. describe_message gives a length-bounded log text.
 */
#include "mcp/message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "mcp/json_text.h"

namespace mcp {

namespace {

// Request methods and notifications of the MCP standard, known to the drop
// rule for lines that are not valid messages.
constexpr std::array<std::string_view, 18> kKnownRequestMethods = {
    "ping",
    "initialize",
    "tools/call",
    "tools/list",
    "roots/list",
    "prompts/get",
    "prompts/list",
    "resources/list",
    "resources/read",
    "resources/subscribe",
    "resources/unsubscribe",
    "resources/templates/list",
    "server/discover",
    "logging/setLevel",
    "elicitation/create",
    "completion/complete",
    "subscriptions/listen",
    "sampling/createMessage",
};

constexpr std::array<std::string_view, 10> kStandardNotifications = {
    "notifications/message",
    "notifications/progress",
    "notifications/cancelled",
    "notifications/initialized",
    "notifications/resources/updated",
    "notifications/roots/list_changed",
    "notifications/tools/list_changed",
    "notifications/prompts/list_changed",
    "notifications/resources/list_changed",
    "notifications/subscriptions/acknowledged",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Lines that look like a message the peer meant for somebody else (an
// unknown notification, a request under a notification's name) are dropped
// without an answer instead of drawing an invalid-message error.
bool drop_rule(const Json& object, const std::string& method) {
  // With an id, a method under notifications/ that is not standard is dropped. Without an id, any
  // method that is neither a known request nor a standard notification is dropped, e.g.
  // {"method":"x/y"}.
  const bool standard_notification = contains(kStandardNotifications, method);
  if (object.contains("id")) {
    return method.rfind("notifications/", 0) == 0 && !standard_notification;
  }
  return !contains(kKnownRequestMethods, method) && !standard_notification;
}

// Other members, such as data, are not checked.
bool is_error_object(const Json& e) {
  if (!e.is_object()) return false;
  auto code = e.find("code");
  auto message = e.find("message");
  return code != e.end() && code->is_number_integer() && message != e.end() &&
         message->is_string();
}

}  // namespace

Json ErrorData::to_json() const {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  if (data) e["data"] = *data;
  return e;
}

// Accepts strings and integers that fit int64. An unsigned value above the int64 maximum is
// refused, as are floats, booleans and null.
bool is_valid_id(const Json& id) {
  if (id.is_string()) return true;
  if (id.is_number_unsigned()) {
    return id.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return id.is_number_integer();
}

// The prefix keeps string "1" and number 1 apart (s:1 versus i:1). One number stored as signed or
// as unsigned maps to the same key.
std::string id_key(const Json& id) {
  if (id.is_string()) return "s:" + id.get<std::string>();
  if (id.is_number_unsigned()) return "i:" + std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer()) return "i:" + std::to_string(id.get<std::int64_t>());
  return "?";
}

std::optional<Message> to_message(Json value) {
  if (!value.is_object()) return std::nullopt;
  auto jsonrpc = value.find("jsonrpc");
  if (jsonrpc == value.end() || !jsonrpc->is_string() || jsonrpc->get_ref<const std::string&>() != "2.0") {
    return std::nullopt;
  }
  Message m;
  auto id = value.find("id");
  const bool has_id = id != value.end();
  // A null id is allowed only on an error reply that has neither method nor result.
  if (has_id && !is_valid_id(*id) && !(id->is_null() && !value.contains("method") &&
                                       !value.contains("result") && value.contains("error"))) {
    return std::nullopt;
  }
  if (has_id) m.id = *id;

  auto method = value.find("method");
  // A method decides request versus notification, even when result or error is also present.
  if (method != value.end()) {
    if (!method->is_string()) return std::nullopt;
    m.method = method->get<std::string>();
    m.kind = has_id ? MessageKind::kRequest : MessageKind::kNotification;
    // "params" is an object or nothing; null counts as nothing.
    auto params = value.find("params");
    if (params != value.end()) {
      // Null params are kept as null. Anything else that is not an object rejects the message.
      if (!params->is_null() && !params->is_object()) return std::nullopt;
      m.params = *params;
    }
  } else if (value.contains("result")) {
    // A result needs an id, while an error may carry a null or absent id.
    if (!has_id) return std::nullopt;
    m.kind = MessageKind::kResponse;
  } else if (value.contains("error")) {
    if (!is_error_object(value["error"])) return std::nullopt;
    m.kind = MessageKind::kError;
  } else {
    return std::nullopt;
  }
  m.body = std::move(value);
  return m;
}

ClassifiedLine classify_line(std::string_view line) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // parse_json_text refuses a leading byte-order mark, so one is removed here first.
  if (line.size() >= kBom.size() && line.substr(0, kBom.size()) == kBom) {
    line.remove_prefix(kBom.size());
  }
  ClassifiedLine out;
  std::optional<Json> parsed = parse_json_text(line);
  if (!parsed) {
    out.verdict = LineVerdict::kDrop;
    return out;
  }
  // The drop verdict is taken before the value is moved into to_message. It only chooses between
  // kDrop and kInvalid for lines that to_message rejects.
  bool dropped = false;
  if (parsed->is_object()) {
    auto method = parsed->find("method");
    if (method != parsed->end() && method->is_string()) {
      dropped = drop_rule(*parsed, method->get<std::string>());
    }
  }
  std::optional<Message> m = to_message(std::move(*parsed));
  if (m) {
    out.verdict = LineVerdict::kMessage;
    out.message = std::move(*m);
  } else {
    out.verdict = dropped ? LineVerdict::kDrop : LineVerdict::kInvalid;
  }
  return out;
}

Json answer_message(const Json& id, Json result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

Json error_answer_message(const Json& id, const ErrorData& error) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = error.to_json();
  return m;
}

// The reply has no id member.
Json invalid_message_error() {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["error"] = ErrorData{kInvalidRequest, "Invalid request", std::nullopt}.to_json();
  return m;
}

std::string describe_message(const Message& message) {
  static constexpr std::size_t kMaxShown = 512;
  const char* kind = "";
  switch (message.kind) {
    case MessageKind::kRequest:
      kind = "request ";
      break;
    case MessageKind::kNotification:
      kind = "notification ";
      break;
    case MessageKind::kResponse:
      kind = "response ";
      break;
    case MessageKind::kError:
      kind = "error ";
      break;
  }
  std::string text = compact_json(message.body);
  if (text.size() > kMaxShown) {
    // Backs up over continuation bytes so the cut lands on a lead byte. If byte 512 continues a
    // character begun at 511, the text keeps 511 bytes.
    std::size_t cut = kMaxShown;
    // Never cut inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return kind + text;
}

}  // namespace mcp
