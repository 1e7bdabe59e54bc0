// Feeds arbitrary bytes through the line reader and the message classifier.
// Beyond not crashing: a line read as a message reads back as the same
// message once written out compactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mcp/json_text.h"
#include "mcp/message.h"
#include "mcp/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto source = mcp::bytes_source(std::string(reinterpret_cast<const char*>(data), size));
  mcp::LineReader reader(*source);
  while (std::optional<std::string> line = reader.next_line()) {
    if (line->empty() || line->back() == '\n') std::abort();
    mcp::ClassifiedLine c = mcp::classify_line(*line);
    if (c.verdict != mcp::LineVerdict::kMessage) continue;
    std::string text = mcp::compact_json(c.message.body);
    mcp::ClassifiedLine again = mcp::classify_line(text);
    if (again.verdict != mcp::LineVerdict::kMessage || again.message.kind != c.message.kind ||
        again.message.body != c.message.body) {
      std::abort();
    }
  }
  return 0;
}
