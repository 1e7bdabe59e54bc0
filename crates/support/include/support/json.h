// The JSON value type of every protocol this program speaks: objects keep
// their keys in insertion order, which both LSP and MCP peers see.
#pragma once

#include <nlohmann/json.hpp>

namespace tessary {
using Json = nlohmann::ordered_json;
}  // namespace tessary
