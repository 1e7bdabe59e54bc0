/*
 * Small protocol helpers: lookup in the known-version list, comparison against the metadata
 * version, the JSON forms of the implementation record and of a tool-call result, and the
 * invalid-params error used when decoding fails.
 */
#include "mcp/protocol.h"

#include <algorithm>

namespace mcp {

bool is_known_protocol_version(std::string_view version) {
  return std::find(kKnownProtocolVersions.begin(), kKnownProtocolVersions.end(), version) !=
         kKnownProtocolVersions.end();
}

// Versions are ordered lexicographically, byte by byte; a version equal to
// kMetadataProtocolVersion compares as 0 and so counts as at or after it.
bool at_or_after_metadata_version(std::string_view version) {
  // char_traits<char> compares as unsigned bytes.
  return version.compare(kMetadataProtocolVersion) >= 0;
}

Json Implementation::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["version"] = version;
  return j;
}

CallToolResult CallToolResult::text(std::string text, bool is_error) {
  CallToolResult r;
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  r.content.push_back(std::move(item));
  r.is_error = is_error;
  return r;
}

Json CallToolResult::to_json() const {
  Json j = Json::object();
  j["content"] = content;
  if (structured_content) j["structuredContent"] = *structured_content;
  j["isError"] = is_error;
  return j;
}

// The message starts with kDecodeErrorPrefix and a space; the server's tools/call path looks for
// that prefix to turn the error into an error tool result.
ErrorData decode_failure(std::string_view message) {
  return ErrorData{kInvalidParams, std::string(kDecodeErrorPrefix) + " " + std::string(message),
                   std::nullopt};
}

}  // namespace mcp
