// Byte text and UTF-8: validation, lossy decoding, Unicode White_Space
// trimming and cutting at character boundaries. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes);

// Valid UTF-8 with every ill-formed sequence (each maximal subpart) replaced
// by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Unicode White_Space.
bool is_white_space(char32_t c);

// Drops leading and trailing Unicode White_Space; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The first `n` bytes of valid UTF-8 `text`, moved back to the start of a
// character when the cut would split one.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace tessary
