#include "watch/glob.h"

#include <cstdint>
#include <utility>

namespace watch {
namespace {

// A pattern with many nested braces could otherwise expand without bound.
constexpr std::size_t kMaxAlternatives = 256;

// The index just past the "]" that closes the class opened at `open`, or
// npos when it is not closed. A "]" right after "[" or "[!" is a member.
std::size_t class_end(std::string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') ++i;
  return i < p.size() ? i + 1 : std::string_view::npos;
}

// Expands the first top-level "{...}" of `p` (classes are skipped) and
// recurses on each result; appends the brace-free texts to `out`.
tessary::Status expand(std::string_view p, std::vector<std::string>& out) {
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '[') {
      const std::size_t end = class_end(p, i);
      if (end != std::string_view::npos) i = end - 1;
    } else if (p[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) {
    if (out.size() >= kMaxAlternatives) return tessary::Err{"glob pattern has too many alternatives"};
    out.emplace_back(p);
    return {};
  }
  std::vector<std::string_view> options;
  int depth = 0;
  std::size_t start = open + 1;
  std::size_t close = std::string_view::npos;
  for (std::size_t i = open + 1; i < p.size() && close == std::string_view::npos; ++i) {
    if (p[i] == '[') {
      const std::size_t end = class_end(p, i);
      if (end != std::string_view::npos) i = end - 1;
    } else if (p[i] == '{') {
      ++depth;
    } else if (p[i] == '}') {
      if (depth == 0) {
        options.push_back(p.substr(start, i - start));
        close = i;
      } else {
        --depth;
      }
    } else if (p[i] == ',' && depth == 0) {
      options.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  if (close == std::string_view::npos) return tessary::Err{"glob pattern has an unclosed \"{\""};
  const std::string_view head = p.substr(0, open);
  const std::string_view tail = p.substr(close + 1);
  for (std::string_view option : options) {
    std::string joined;
    joined.reserve(head.size() + option.size() + tail.size());
    joined.append(head).append(option).append(tail);
    if (auto st = expand(joined, out); !st.ok()) return st;
  }
  return {};
}

// One code point of UTF-8 text at `i` (a stray byte counts as itself) and
// its length, so that "?" and classes step over whole characters.
std::pair<std::uint32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return {b, 1};
  std::uint32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// Whether the class p[open, end) holds `cp`.
bool class_holds(std::string_view p, std::size_t open, std::size_t end, std::uint32_t cp) {
  std::size_t i = open + 1;
  bool negated = false;
  if (p[i] == '!' || p[i] == '^') {
    negated = true;
    ++i;
  }
  bool found = false;
  while (i < end - 1) {
    auto [lo, lo_len] = code_point(p, i);
    i += lo_len;
    std::uint32_t hi = lo;
    if (i + 1 < end - 1 && p[i] == '-') {
      auto [h, h_len] = code_point(p, i + 1);
      hi = h;
      i += 1 + h_len;
    }
    if (lo <= cp && cp <= hi) found = true;
  }
  return found != negated;
}

// One pattern segment against one path segment: "*" any run of
// characters, "?" one character, "[...]" one character of the class.
bool segment_matches(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      star_p = pi;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      auto [cp, len] = code_point(s, si);
      bool step = false;
      std::size_t next_p = pi + 1;
      if (p[pi] == '?') {
        step = true;
      } else if (p[pi] == '[' && class_end(p, pi) != std::string_view::npos) {
        next_p = class_end(p, pi);
        step = class_holds(p, pi, next_p, cp);
      } else {
        step = p[pi] == s[si];
        len = 1;
      }
      if (step) {
        pi = next_p;
        si += len;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    // Let the last "*" take one more character and try again.
    star_s += code_point(s, star_s).second;
    si = star_s;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) parts.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

tessary::Result<Glob> Glob::parse(std::string_view pattern) {
  std::vector<std::string> texts;
  if (auto st = expand(pattern, texts); !st.ok()) return std::move(st).take_error();
  Glob glob;
  for (const std::string& text : texts) {
    Alternative alt;
    alt.absolute = !text.empty() && text[0] == '/';
    for (std::string_view part : split(text)) {
      const bool globstar = part == "**";
      // Consecutive "**" mean no more than one.
      if (globstar && !alt.segments.empty() && alt.segments.back().globstar) continue;
      alt.segments.push_back(Segment{globstar, globstar ? std::string() : std::string(part)});
    }
    glob.alternatives_.push_back(std::move(alt));
  }
  return glob;
}

bool Glob::absolute() const {
  for (const auto& alt : alternatives_)
    if (!alt.absolute) return false;
  return !alternatives_.empty();
}

bool Glob::matches(std::string_view path) const {
  const bool path_absolute = !path.empty() && path[0] == '/';
  const std::vector<std::string_view> parts = split(path);
  for (const Alternative& alt : alternatives_) {
    if (alt.absolute && !path_absolute) continue;
    const auto& segs = alt.segments;
    // Segment-level wildcard matching: "**" is the star, every other
    // segment takes exactly one path segment.
    std::size_t gi = 0, pi = 0;
    std::size_t star_g = std::string_view::npos, star_p = 0;
    bool ok = true;
    while (pi < parts.size()) {
      if (gi < segs.size() && segs[gi].globstar) {
        star_g = ++gi;
        star_p = pi;
        continue;
      }
      if (gi < segs.size() && segment_matches(segs[gi].text, parts[pi])) {
        ++gi;
        ++pi;
        continue;
      }
      if (star_g == std::string_view::npos) {
        ok = false;
        break;
      }
      gi = star_g;
      pi = ++star_p;
    }
    if (!ok) continue;
    while (gi < segs.size() && segs[gi].globstar) ++gi;
    if (gi == segs.size()) return true;
  }
  return false;
}

}  // namespace watch
