#include "watch/glob.h"

#include <cstdint>
#include <utility>

namespace watch {
namespace {

// The index just past the "]" that closes the class opened at `open`, or
// npos when it is not closed. A "]" right after "[" or "[!" is a member.
std::size_t class_end(std::string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') ++i;
  return i < p.size() ? i + 1 : std::string_view::npos;
}

tessary::Status too_many() {
  return tessary::Err{"glob pattern expands to more than " + std::to_string(Glob::kMaxAlternatives) +
                      " alternatives"};
}

// Brace expansion by descent over the pattern: one level of recursion per
// level of nesting, and every product checked against the bound before it
// is made, so no pattern a server sends can exhaust the stack or memory.
class Expander {
 public:
  explicit Expander(std::string_view p) : p_(p) {}

  tessary::Result<std::vector<std::string>> run() {
    std::vector<std::string> out;
    if (auto st = sequence(0, out); !st.ok()) return std::move(st).take_error();
    return out;
  }

 private:
  // The texts of the sequence at pos_, up to the end of the pattern or, in
  // braces, up to the "," or "}" that ends the option. Classes are copied
  // whole: "[{]" holds a brace, it does not open one.
  tessary::Status sequence(std::size_t depth, std::vector<std::string>& out) {
    out.assign(1, std::string());
    while (pos_ < p_.size()) {
      const char c = p_[pos_];
      if (depth > 0 && (c == ',' || c == '}')) return {};
      if (c == '{') {
        if (depth + 1 > Glob::kMaxBraceDepth)
          return tessary::Err{"glob pattern nests braces more than " +
                              std::to_string(Glob::kMaxBraceDepth) + " deep"};
        ++pos_;
        std::vector<std::string> options;
        for (;;) {
          std::vector<std::string> option;
          if (auto st = sequence(depth + 1, option); !st.ok()) return st;
          if (options.size() + option.size() > Glob::kMaxAlternatives) return too_many();
          for (auto& text : option) options.push_back(std::move(text));
          if (pos_ >= p_.size()) return tessary::Err{"glob pattern has an unclosed \"{\""};
          if (p_[pos_++] == '}') break;
        }
        if (out.size() * options.size() > Glob::kMaxAlternatives) return too_many();
        std::vector<std::string> product;
        product.reserve(out.size() * options.size());
        for (const auto& head : out)
          for (const auto& option : options) product.push_back(head + option);
        out = std::move(product);
        continue;
      }
      std::size_t end = pos_ + 1;
      if (c == '[') {
        const std::size_t closed = class_end(p_, pos_);
        if (closed != std::string_view::npos) end = closed;
      }
      for (auto& text : out) text.append(p_.substr(pos_, end - pos_));
      pos_ = end;
    }
    return {};
  }

  std::string_view p_;
  std::size_t pos_ = 0;
};

// The size of the expansion without making it: a pattern refused for the
// room left costs no more than a pass over its text.
class Measurer {
 public:
  explicit Measurer(std::string_view p) : p_(p) {}

  tessary::Result<Glob::Size> run() {
    Glob::Size size;
    if (auto st = sequence(0, size); !st.ok()) return std::move(st).take_error();
    return size;
  }

 private:
  // As Expander::sequence, with (count, bytes) for the texts: a sequence
  // multiplies, an alternation adds.
  tessary::Status sequence(std::size_t depth, Glob::Size& out) {
    out = Glob::Size{1, 0};
    while (pos_ < p_.size()) {
      const char c = p_[pos_];
      if (depth > 0 && (c == ',' || c == '}')) return {};
      if (c == '{') {
        if (depth + 1 > Glob::kMaxBraceDepth)
          return tessary::Err{"glob pattern nests braces more than " +
                              std::to_string(Glob::kMaxBraceDepth) + " deep"};
        ++pos_;
        Glob::Size options{0, 0};
        for (;;) {
          Glob::Size option;
          if (auto st = sequence(depth + 1, option); !st.ok()) return st;
          options.alternatives += option.alternatives;
          options.bytes += option.bytes;
          if (options.alternatives > Glob::kMaxAlternatives) return too_many();
          if (pos_ >= p_.size()) return tessary::Err{"glob pattern has an unclosed \"{\""};
          if (p_[pos_++] == '}') break;
        }
        if (out.alternatives * options.alternatives > Glob::kMaxAlternatives) return too_many();
        out = Glob::Size{out.alternatives * options.alternatives,
                         out.bytes * options.alternatives + options.bytes * out.alternatives};
        continue;
      }
      std::size_t end = pos_ + 1;
      if (c == '[') {
        const std::size_t closed = class_end(p_, pos_);
        if (closed != std::string_view::npos) end = closed;
      }
      out.bytes += (end - pos_) * out.alternatives;
      pos_ = end;
    }
    return {};
  }

  std::string_view p_;
  std::size_t pos_ = 0;
};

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

tessary::Result<Glob::Size> Glob::measure(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes)
    return tessary::Err{"glob pattern is longer than " + std::to_string(kMaxPatternBytes) + " bytes"};
  return Measurer(pattern).run();
}

tessary::Result<Glob> Glob::parse(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes)
    return tessary::Err{"glob pattern is longer than " + std::to_string(kMaxPatternBytes) + " bytes"};
  auto texts = Expander(pattern).run();
  if (!texts.ok()) return std::move(texts).take_error();
  Glob glob;
  for (const std::string& text : texts.value()) {
    glob.expanded_bytes_ += text.size();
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
