// Glob patterns as language servers send them in file-watcher
// registrations: "*" and "?" within one path segment, "**" for any number
// of segments (none included), "{a,b}" alternatives (nestable, may hold
// "/"), "[...]" and "[!...]" character classes. A leading dot is not
// special: "*" matches ".env". There is no escape character. Braces are
// expanded when parsed, within the bounds below, so that matching a path
// costs time in proportion to the expanded text.
//
// Threads: a Glob never changes after parse; use it from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace watch {

class Glob {
 public:
  // Bounds on one pattern, as a server may send anything: its length, how
  // deep its braces nest and how many alternatives they expand to.
  static constexpr std::size_t kMaxPatternBytes = 8192;
  static constexpr std::size_t kMaxBraceDepth = 8;
  static constexpr std::size_t kMaxAlternatives = 256;

  // Fails on an unclosed "{" or a pattern beyond one of the bounds.
  static tessary::Result<Glob> parse(std::string_view pattern);

  // What parse would make of `pattern`, in the terms of alternatives() and
  // expanded_bytes(), found in one pass over its text; fails as parse does.
  struct Size {
    std::size_t alternatives = 0;
    std::size_t bytes = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };
  static tessary::Result<Size> measure(std::string_view pattern);

  // `path` is split at "/"; empty segments do not count. A pattern that
  // begins with "/" matches only an absolute path; any other pattern is
  // matched against the segments as given, so "**/x" matches "/w/x",
  // "w/x" and "x" alike.
  bool matches(std::string_view path) const;
  // Every alternative begins with "/".
  bool absolute() const;

  // What matching a path costs is in proportion to these: the number of
  // brace-free alternatives and their bytes.
  std::size_t alternatives() const { return alternatives_.size(); }
  std::size_t expanded_bytes() const { return expanded_bytes_; }

 private:
  struct Segment {
    bool globstar = false;
    std::string text;  // the segment's pattern, when not "**"
  };
  struct Alternative {
    bool absolute = false;
    std::vector<Segment> segments;
  };

  std::vector<Alternative> alternatives_;
  std::size_t expanded_bytes_ = 0;
};

}  // namespace watch
