/*
 * Checks compact_json's escaping and member order. It also checks what parse_json_text accepts: a
 * single strict value, a bounded nesting depth, member order with repeated keys on both sides of
 * the index threshold, lone-surrogate mending, and the split between integers and floats.
 */
#include "mcp/json_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcp {
namespace {

// Only quotes, backslashes and C0 controls are escaped. DEL and slashes stay, and an invalid UTF-8
// byte becomes the replacement character through the replace handler.
TEST(CompactJson, EscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"\xE2\x86\x92 \xE2\x80\x94", "\"\xE2\x86\x92 \xE2\x80\x94\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(compact_json(Json(c.in)), c.out);
  }
  Json obj = Json::object();
  obj["z"] = 1;
  obj["a"] = Json::array({true, nullptr, -3});
  // The expected text needs Json to keep insertion order, with z before a.
  EXPECT_EQ(compact_json(obj), R"({"z":1,"a":[true,null,-3]})");
}

TEST(ParseJsonText, AcceptsOneStrictValue) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Rejects trailing text, comments, an embedded NUL, a leading byte-order mark and invalid UTF-8.
  // Nesting exactly kMaxNestingDepth passes and one level deeper fails. A megabyte of open
  // brackets is refused by the depth check.
  const std::vector<Case> cases = {
      {R"( {"a":[1,2.5,"x"]} )", true},
      {"{} {}", false},
      {R"({"a":1} trailing)", false},
      {R"({"a":1)", false},
      {"", false},
      {"   ", false},
      {"/* c */ {}", false},
      {std::string("{\"a\":1}\0", 8), false},
      {std::string("{\"a\":1}\0 trailing", 17), false},
      {std::string("{\"a\":\"\0\"}", 9), false},
      {"\xEF\xBB\xBF{}", false},
      {"{\"s\":\"\xff\"}", false},
      {"{\"s\":\"\xE2\x86\x92\"}", true},
      {std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']'), true},
      {std::string(kMaxNestingDepth + 1, '[') + std::string(kMaxNestingDepth + 1, ']'), false},
      // Brackets inside strings are no nesting.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
      {std::string(1 << 20, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(parse_json_text(c.text).has_value(), c.ok);
  }
}

TEST(ParseJsonText, KeepsMemberOrderAndTheLastOfRepeatedKeys) {
  // Small objects and large ones (which the parser indexes) alike.
  for (int n : {3, 31, 32, 33, 1000}) {
    SCOPED_TRACE(n);
    std::string text = "{";
    for (int i = n - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Keys run from k(n-1) down to k0, then k0 and k(n-1) repeat. Each keeps its first place but
    // takes its last value, and the inner repeated y does the same.
    text += R"("k0":"again","k)" + std::to_string(n - 1) + R"(":{"z":1,"a":[{"y":2,"y":3}]}})";
    std::optional<Json> v = parse_json_text(text);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), static_cast<std::size_t>(n));
    auto it = v->begin();
    EXPECT_EQ(it.key(), "k" + std::to_string(n - 1));
    EXPECT_EQ(compact_json(it.value()), R"({"z":1,"a":[{"y":3}]})");
    std::string last;
    for (auto m = v->begin(); m != v->end(); ++m) last = m.key();
    EXPECT_EQ(last, "k0");
    EXPECT_EQ((*v)["k0"], "again");
    EXPECT_EQ((*v)["k1"], 1);
  }
}

TEST(ParseJsonText, ReadsALoneSurrogateEscapeAsReplacementCharacter) {
  struct Case {
    std::string text;
    std::string want;  // compact form of the parsed value
  };
  // Lone surrogate escapes become the replacement character, and a valid pair after a lone one
  // survives. An escaped backslash before ud800 stays as plain text.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {R"({"content":"a\ud800b"})", "{\"content\":\"a" + fffd + "b\"}"},
      {R"(["\uDC00","x\ud83d"])", "[\"" + fffd + "\",\"x" + fffd + "\"]"},
      {R"(["\ud83d\ud83d\ude00"])", "[\"" + fffd + "\xF0\x9F\x98\x80\"]"},
      {R"(["\\ud800"])", R"(["\\ud800"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Json> v = parse_json_text(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(compact_json(*v), c.want);
  }
}

TEST(ParseJsonText, KeepsIntegersApartFromFloats) {
  // 1.0 and 1e0 stay floats, and the u64 maximum parses as unsigned.
  std::optional<Json> v = parse_json_text(R"([1,-1,1.0,1e0,18446744073709551615])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_integer());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_unsigned());
}

}  // namespace
}  // namespace mcp
