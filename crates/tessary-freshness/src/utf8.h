// Byte-text helpers for git output and paths: lossy UTF-8 decoding, Unicode
// white-space trimming and cutting at character boundaries. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary_freshness::internal {

// Valid UTF-8 with every ill-formed sequence (each maximal subpart) replaced
// by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Drops leading and trailing Unicode White_Space; `text` must be valid UTF-8.
std::string_view trim_space(std::string_view text);

// The first `n` bytes of valid UTF-8 `text`, moved back to the start of a
// character when the cut would split one.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace tessary_freshness::internal
