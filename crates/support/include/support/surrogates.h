// Lone UTF-16 surrogate escapes ("\ud800" without its pair) are valid JSON
// text but have no UTF-8 form, so the JSON parser refuses them. JavaScript
// peers write them for a string cut inside a pair. Rewriting each to
// "\ufffd" (the same length, so in place) lets the text parse, with U+FFFD
// standing where the lone half was.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tessary {

namespace surrogates_detail {
inline bool hex4(const char* p, std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
    else return false;
    out = out * 16 + d;
  }
  return true;
}
}  // namespace surrogates_detail

// Offset of the backslash of the next lone surrogate escape at or after
// `from`, or npos. Backslashes outside strings make the text invalid anyway,
// so strings need not be tracked.
inline std::size_t next_lone_surrogate(std::string_view s, std::size_t from = 0) {
  using surrogates_detail::hex4;
  std::size_t i = from;
  while (i < s.size()) {
    i = s.find('\\', i);
    if (i == std::string_view::npos) return i;
    std::uint32_t unit;
    if (i + 6 > s.size() || s[i + 1] != 'u' || !hex4(s.data() + i + 2, unit)) {
      i += 2;  // any other escape, an escaped backslash included
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low;
      if (i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
          hex4(s.data() + i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;  // a proper pair
        continue;
      }
      return i;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return i;
    i += 6;
  }
  return std::string_view::npos;
}

// Rewrites every lone surrogate escape of data[0, len) to "\ufffd".
inline void mend_lone_surrogates(char* data, std::size_t len) {
  const std::string_view s(data, len);
  for (std::size_t i = next_lone_surrogate(s); i != std::string_view::npos;
       i = next_lone_surrogate(s, i + 6)) {
    std::memcpy(data + i + 2, "fffd", 4);
  }
}

}  // namespace tessary
