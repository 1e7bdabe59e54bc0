// JSON text as the MCP wire carries it: one compact value per line.
//
// Stateless free functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace mcp {

using tessary::Json;

// Deepest nesting of arrays and objects a line may hold. Deeper text is
// refused as not JSON, so neither parsing nor writing a hostile line can
// exhaust the stack.
inline constexpr int kMaxNestingDepth = 127;

// Compact text: no blanks, keys in insertion order, UTF-8 written as is;
// only '"', '\\' and control characters are escaped (\b \t \n \f \r, else
// \u00xx in lower case). Invalid UTF-8 inside a string becomes U+FFFD rather
// than failing. Never throws.
std::string compact_json(const Json& value);

// One strict JSON value filling the whole text (blanks around it allowed):
// valid UTF-8, no comments, no trailing text, nesting at most
// kMaxNestingDepth. std::nullopt when the text is anything else. A lone
// UTF-16 surrogate escape is read as U+FFFD.
std::optional<Json> parse_json_text(std::string_view text);

}  // namespace mcp
