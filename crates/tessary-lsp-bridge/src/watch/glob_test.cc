#include "watch/glob.h"

#include <gtest/gtest.h>

namespace watch {
namespace {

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
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.path);
    auto glob = Glob::parse(c.pattern);
    ASSERT_TRUE(glob.ok()) << glob.error();
    EXPECT_EQ(glob->matches(c.path), c.want);
  }
}

TEST(GlobTest, BadPatternsFail) {
  EXPECT_FALSE(Glob::parse("**/*.{ts,js").ok());
  EXPECT_FALSE(Glob::parse("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}").ok());
  EXPECT_TRUE(Glob::parse("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}").ok());
}

TEST(GlobTest, AbsoluteOnlyWhenEveryAlternativeIs) {
  EXPECT_TRUE(Glob::parse("/w/**").value().absolute());
  EXPECT_TRUE(Glob::parse("{/w,/v}/**").value().absolute());
  EXPECT_FALSE(Glob::parse("{/w,v}/**").value().absolute());
  EXPECT_FALSE(Glob::parse("**").value().absolute());
}

}  // namespace
}  // namespace watch
