/*
 * Tests the watch::Glob parser and matcher. A table of pattern–path pairs checks matches(), and
 * every case also checks that measure() predicts parse()'s alternative count and expanded bytes.
 * Further tests cover malformed patterns, each bound refused just past its limit with the same
 * reason from both entry points, and absolute() over brace alternatives.
 */
#include "watch/glob.h"

#include <gtest/gtest.h>

namespace watch {
namespace {

// One row of the table: whether `pattern` should match `path`.
struct Case {
  const char* pattern;
  const char* path;
  bool want;
};

TEST(GlobTest, PatternTable) {
  const Case cases[] = {
      // What pyright registers.
      {"**", "/w/a.py", true},
      {"**", "a.py", true},
      {"**", "/w/.git/HEAD", true},
      {"**/pyrightconfig.json", "/w/pyrightconfig.json", true},
      {"**/pyrightconfig.json", "pyrightconfig.json", true},
      {"**/pyrightconfig.json", "/w/sub/deep/pyrightconfig.json", true},
      {"**/pyrightconfig.json", "/w/pyrightconfig.json.bak", false},
      {"**/pyrightconfig.json", "/w/xpyrightconfig.json", false},
      // "**" at the start, in the middle and at the end.
      {"**/*.py", "/w/a.py", true},
      {"**/*.py", "/w/a.pyi", false},
      {"src/**/x.rs", "src/x.rs", true},
      {"src/**/x.rs", "src/a/b/x.rs", true},
      {"src/**/x.rs", "lib/a/x.rs", false},
      {"src/**/x.rs", "src/a/b/y.rs", false},
      {"a/**/b/**/c", "a/b/c", true},
      {"a/**/b/**/c", "a/x/b/y/z/c", true},
      {"a/**/b/**/c", "a/x/c", false},
      {"src/**", "src", true},
      {"src/**", "src/a", true},
      {"src/**", "src/a/b.py", true},
      {"src/**", "srcs/a", false},
      {"**/**/a", "a", true},
      // "*" and "?" stay inside one segment.
      {"*.py", "a.py", true},
      {"*.py", "d/a.py", false},
      {"*.py", ".py", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", false},
      {"a*c", "a/c", false},
      {"a*b*c", "axxbyybzc", true},
      {"a*b*c", "axxbyyb", false},
      {"?", "é", true},
      // Dot files are matched like any other name.
      {"*", ".env", true},
      {"**/*", "/w/.config/x", true},
      {"**/.*", "/w/.gitignore", true},
      {"**/.*", "/w/gitignore", false},
      // Braces, nested, holding "/", next to classes.
      {"**/*.{ts,js}", "/w/a.ts", true},
      {"**/*.{ts,js}", "/w/a.js", true},
      {"**/*.{ts,js}", "/w/a.tsx", false},
      {"**/Cargo.{toml,lock}", "/w/Cargo.lock", true},
      {"{src,lib/{a,b}}/*.c", "lib/b/x.c", true},
      {"{src,lib/{a,b}}/*.c", "lib/c/x.c", false},
      {"{**/node_modules/**,out}", "/w/node_modules/p/i.js", true},
      {"x.{}", "x.", true},
      {"[{]x", "{x", true},
      // Character classes.
      {"example.[0-9]", "example.7", true},
      {"example.[0-9]", "example.a", false},
      {"example.[!0-9]", "example.a", true},
      {"example.[!0-9]", "example.0", false},
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[é]", "é", true},
      {"a[/]b", "a/b", false},
      {"[ab", "[ab", true},
      // Absolute patterns want absolute paths.
      {"/w/**/*.rs", "/w/src/main.rs", true},
      {"/w/**/*.rs", "/v/src/main.rs", false},
      {"/w/**/*.rs", "w/src/main.rs", false},
      {"/w/*.rs", "/w//a.rs", true},
      {"", "a", false},
  };
  // Every pattern in the table must parse; a parse failure stops that case, since the match check
  // needs the Glob.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.path);
    auto glob = Glob::parse(c.pattern);
    ASSERT_TRUE(glob.ok()) << glob.error();
    EXPECT_EQ(glob->matches(c.path), c.want);
    // measure() must agree with what parse() built, on both count and bytes, for every pattern
    // that parses.
    EXPECT_EQ(Glob::measure(c.pattern).value(), (Glob::Size{glob->alternatives(), glob->expanded_bytes()}));
  }
}

// An unclosed "{" fails, and so does an expansion past Glob::kMaxAlternatives: nine "{a,b}" give
// 2^9 = 512, while eight give exactly 256, which is still allowed.
TEST(GlobTest, BadPatternsFail) {
  EXPECT_FALSE(Glob::parse("**/*.{ts,js").ok());
  EXPECT_FALSE(Glob::parse("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}").ok());
  EXPECT_TRUE(Glob::parse("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}").ok());
}

// A server may send any pattern: each bound is refused with a reason, just
// past it, without exhausting the stack or memory on the way.
TEST(GlobTest, PatternsBeyondTheBoundsAreRefused) {
  // `depth` opening braces, "a", then `depth` closing ones: 2 * depth + 1 bytes, nested `depth`
  // levels and expanding to one alternative.
  auto nested = [](std::size_t depth) {
    return std::string(depth, '{') + "a" + std::string(depth, '}');
  };
  auto repeated = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Bound {
    std::string pattern;
    const char* reason;  // empty when the pattern is within every bound
  };
  // The length check runs before expansion. nested(40000) is 80001 bytes, so it is refused for its
  // length before any descent. nested(4095) + "x" is 8192 bytes, within the length bound, so it
  // fails on depth instead. repeated("{a}", 2730) is 8190 bytes of single-level braces and passes
  // every bound. The two wide cases each reach 257 alternatives: 256 "a" options plus "b", and 128
  // two-way groups plus "c".
  const Bound cases[] = {
      {nested(Glob::kMaxBraceDepth), ""},
      {nested(Glob::kMaxBraceDepth + 1), "nests braces more than 8 deep"},
      {"{a,{b,{c,{d,{e,{f,{g,{h,{i}}}}}}}}}", "nests braces more than 8 deep"},
      // The registration that used to overflow the stack: 40,000 levels.
      {nested(40000), "longer than 8192 bytes"},
      {nested(Glob::kMaxPatternBytes / 2 - 1) + "x", "nests braces"},
      {repeated("{a}", 2730), ""},
      {repeated("a", Glob::kMaxPatternBytes), ""},
      {repeated("a", Glob::kMaxPatternBytes + 1), "longer than 8192 bytes"},
      {repeated("{a,b}", 8), ""},
      {repeated("{a,b}", 9), "more than 256 alternatives"},
      {"{" + repeated("a,", 256) + "b}", "more than 256 alternatives"},
      {"{" + repeated("{a,b},", 128) + "c}", "more than 256 alternatives"},
      {"{a,b", "unclosed"},
  };
  for (const Bound& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 40) + " (" + std::to_string(c.pattern.size()) + " bytes)");
    auto glob = Glob::parse(c.pattern);
    auto size = Glob::measure(c.pattern);
    // An empty reason marks a pattern that must pass. For the others, the error must contain the
    // reason, and measure() must fail with the identical message.
    if (std::string_view(c.reason).empty()) {
      ASSERT_TRUE(glob.ok()) << glob.error();
      ASSERT_TRUE(size.ok()) << size.error();
      EXPECT_EQ(size.value(), (Glob::Size{glob->alternatives(), glob->expanded_bytes()}));
    } else {
      ASSERT_FALSE(glob.ok());
      EXPECT_NE(glob.error().find(c.reason), std::string::npos) << glob.error();
      ASSERT_FALSE(size.ok());
      EXPECT_EQ(size.error(), glob.error());
    }
  }
  auto deepest = Glob::parse(nested(Glob::kMaxBraceDepth));
  ASSERT_TRUE(deepest.ok());
  EXPECT_TRUE(deepest->matches("a"));
  EXPECT_EQ(deepest->alternatives(), 1u);
  // Eight "{a,b}" followed by "/x" expand to 256 texts, each eight letters plus "/x", so 10 bytes
  // each. The second path fails because "c" is no option of the last brace.
  auto wide = Glob::parse(repeated("{a,b}", 8) + "/x");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->alternatives(), 256u);
  EXPECT_EQ(wide->expanded_bytes(), 256u * 10);
  EXPECT_TRUE(wide->matches("abbaabab/x"));
  EXPECT_FALSE(wide->matches("abbaabac/x"));
}

TEST(GlobTest, AbsoluteOnlyWhenEveryAlternativeIs) {
  EXPECT_TRUE(Glob::parse("/w/**").value().absolute());
  EXPECT_TRUE(Glob::parse("{/w,/v}/**").value().absolute());
  EXPECT_FALSE(Glob::parse("{/w,v}/**").value().absolute());
  EXPECT_FALSE(Glob::parse("**").value().absolute());
}

}  // namespace
}  // namespace watch
