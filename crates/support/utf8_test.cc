/*
 * Table-driven tests of three UTF-8 helpers. lossy_utf8 replaces ill-formed bytes with U+FFFD,
 * trim_white_space drops Unicode white space from both ends, and utf8_prefix cuts a byte-length
 * prefix back to a character start. Each test loops over input and expected pairs, and
 * SCOPED_TRACE tags any failure with the printed input.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary {
namespace {

// U+FFFD encoded as three UTF-8 bytes; expected outputs join one copy for each replaced subpart.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {"\x80", kFFFD},
      {"a\xFF" "b", "a" + kFFFD + "b"},
      // A truncated sequence is one replacement, whatever its length.
      {"\xE2\x82", kFFFD},
      {"\xE2\x82" "A", kFFFD + "A"},
      {"\xF0\x9F\x98", kFFFD},
      // Overlong forms, surrogates and values past U+10FFFF: every byte.
      {"\xC0\xAF", kFFFD + kFFFD},
      {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(lossy_utf8(c.in), c.want);
  }
}

TEST(TrimSpace, DropsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  abc\n", "abc"},
      {"\t\r\n\v\f", ""},
      {"\xC2\xA0x y\xE3\x80\x80", "x y"},      // U+00A0, U+3000
      {"\xE2\x80\xA8x\xC2\x85", "x"},          // U+2028, U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // U+200B is not white space
      {"\x1Cx", "\x1Cx"},                      // nor is U+001C
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim_white_space(c.in), c.want);
  }
}

TEST(Utf8Prefix, CutsAtCharacterStart) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  // With n = 7, a three-byte sequence starting at byte 6 or 5 would end past byte 7, so the prefix
  // stops before it. Starting at byte 4 it ends exactly at 7 and is kept. Input shorter than n
  // comes back whole.
  const std::vector<Case> cases = {
      {"0123456789abcdef", 7, "0123456"},
      {"abc", 7, "abc"},
      {"abcdefg\xE2\x82\xAC", 7, "abcdefg"},
      {"abcdef\xE2\x82\xAC", 7, "abcdef"},
      {"abcde\xE2\x82\xAC", 7, "abcde"},
      {"abcd\xE2\x82\xAC", 7, "abcd\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(utf8_prefix(c.in, c.n), c.want);
  }
}

}  // namespace
}  // namespace tessary
