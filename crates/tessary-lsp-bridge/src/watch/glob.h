// Glob patterns as language servers send them in file-watcher
// registrations: "*" and "?" within one path segment, "**" for any number
// of segments (none included), "{a,b}" alternatives (nestable, may hold
// "/"), "[...]" and "[!...]" character classes. A leading dot is not
// special: "*" matches ".env". There is no escape character.
//
// Threads: a Glob never changes after parse; use it from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace watch {

class Glob {
 public:
  // Fails on an unclosed "{" or a pattern that expands to too many
  // alternatives.
  static tessary::Result<Glob> parse(std::string_view pattern);

  // `path` is split at "/"; empty segments do not count. A pattern that
  // begins with "/" matches only an absolute path; any other pattern is
  // matched against the segments as given, so "**/x" matches "/w/x",
  // "w/x" and "x" alike.
  bool matches(std::string_view path) const;
  // Every alternative begins with "/".
  bool absolute() const;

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
};

}  // namespace watch
