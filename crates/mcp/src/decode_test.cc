/*
 * Checks decode_record against three sample records. It covers exact error texts for wrong kinds,
 * out-of-range integers, missing fields and escaped strings, the values stored on success, and how
 * describe_unexpected spells floating-point numbers.
 */
#include "mcp/decode.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcp {
namespace {

struct PositionRecord {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t character = 0;
  // The order file, line, character decides which missing field is named when several are absent.
  void fields(Fields& f) {
    f.add("file", file);
    f.add("line", line);
    f.add("character", character);
  }
};

struct ContentRecord {
  std::string file;
  std::string content;
  void fields(Fields& f) {
    f.add("file", file);
    f.add("content", content);
  }
};

// Covers the widest integer types, a boolean, and two optional members that may be absent or null.
struct WideRecord {
  std::int64_t offset = 0;
  std::uint64_t size = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<std::uint32_t> limit;
  void fields(Fields& f) {
    f.add("offset", offset);
    f.add("size", size);
    f.add("flag", flag);
    f.add("note", note);
    f.add("limit", limit);
  }
};

// Returns the empty string on success. Json::parse throws on malformed text, so every case must be
// valid JSON.
template <typename P>
std::string error_of(const std::string& args) {
  tessary::Result<P> r = decode_record<P>(Json::parse(args));
  return r.ok() ? "" : r.error();
}

TEST(DecodeRecord, Messages) {
  struct Case {
    std::string args;
    std::string error;  // empty: decodes
  };
  // Unregistered members like "extra" are ignored. 1e0 is stored as a float, so it fails u32 as a
  // type and is printed as 1.0.
  const std::vector<Case> position = {
      {R"({"file":"/a.py","line":0,"character":4294967295})", ""},
      {R"({"file":"","line":1,"character":2,"extra":[1,{"x":null}]})", ""},
      {R"({})", "missing field `file`"},
      {R"({"file":"f"})", "missing field `line`"},
      {R"({"file":"f","line":1})", "missing field `character`"},
      {R"({"character":1,"line":2})", "missing field `file`"},
      {R"({"file":"f","line":-1,"character":0})", "invalid value: integer `-1`, expected u32"},
      {R"({"file":"f","line":4294967296,"character":0})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"file":"f","line":1.0,"character":0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"file":"f","line":1e0,"character":0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"file":"f","line":1.5,"character":0})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"file":"f","line":"3","character":0})", R"(invalid type: string "3", expected u32)"},
      {R"({"file":"f","line":null})", "invalid type: null, expected u32"},
      {R"({"file":"f","line":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"file":"f","line":[1]})", "invalid type: sequence, expected u32"},
      {R"({"file":{},"line":1})", "invalid type: map, expected a string"},
      {R"({"file":"f","line":"a\"b\\c\nd"})", R"(invalid type: string "a\"b\\c\nd", expected u32)"},
      {R"({"file":"f","line":"\u001b\u007f\u0085\u00a0"})",
       "invalid type: string \"\\u{1b}\\u{7f}\\u{85}\xC2\xA0\", expected u32"},
      // The first failing member in object order wins, before any missing field.
      {R"({"character":"x","line":-1})", R"(invalid type: string "x", expected u32)"},
      {R"({"line":-1,"character":"x"})", "invalid value: integer `-1`, expected u32"},
      {R"({"File":"f","line":1,"character":1})", "missing field `file`"},
  };
  // SCOPED_TRACE attaches the input text to any failed expectation in the loop.
  for (const Case& c : position) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(error_of<PositionRecord>(c.args), c.error);
  }
  // A wrong-kind member fails during the member walk, before the missing "file" would be reported.
  const std::vector<Case> content = {
      {R"({"content":5})", "invalid type: integer `5`, expected a string"},
      {R"({"file":"f"})", "missing field `content`"},
      {R"({"file":"f","content":""})", ""},
  };
  for (const Case& c : content) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(error_of<ContentRecord>(c.args), c.error);
  }
  // Accepts the i64 minimum and the u64 maximum. 9223372036854775808 is parsed as unsigned and
  // exceeds the i64 maximum, and a JSON 1 is no boolean.
  const std::vector<Case> wide = {
      {R"({"offset":-9223372036854775808,"size":18446744073709551615,"flag":false})", ""},
      {R"({"offset":9223372036854775808,"size":0,"flag":false})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"offset":0,"size":-1,"flag":false})", "invalid value: integer `-1`, expected u64"},
      {R"({"offset":0,"size":0,"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"offset":0,"size":0,"flag":true,"note":null,"limit":null})", ""},
      {R"({"offset":0,"size":0,"flag":true,"limit":-2})", "invalid value: integer `-2`, expected u32"},
      {R"({"offset":0,"size":0,"flag":true,"note":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : wide) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(error_of<WideRecord>(c.args), c.error);
  }
}

TEST(DecodeRecord, Values) {
  // Members arrive in a different order than they were registered, and line sits at the u32
  // maximum.
  tessary::Result<PositionRecord> p =
      decode_record<PositionRecord>(Json::parse(R"({"character":7,"file":"/x/y.rs","line":4294967295})"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->file, "/x/y.rs");
  EXPECT_EQ(p->line, 4294967295u);
  EXPECT_EQ(p->character, 7u);

  // Optional members receive the given values when they are not null.
  tessary::Result<WideRecord> w =
      decode_record<WideRecord>(Json::parse(R"({"offset":-5,"size":5,"flag":true,"note":"n","limit":3})"));
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->offset, -5);
  EXPECT_EQ(w->note, "n");
  EXPECT_EQ(w->limit, 3u);
}

// Traces through float_text: 2.5e-3 has digits "25" and point -2, giving 0.0025. 123456.789e3 has
// digits "123456789" and point 9, giving 123456789.0.
TEST(DescribeUnexpected, FloatsKeepTheirPoint) {
  struct Case {
    const char* json;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"1.0", "floating point `1.0`"},   {"-0.0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},   {"2.5e-3", "floating point `0.0025`"},
      {"-12.75", "floating point `-12.75`"},
      // Shortest digits, never an exponent.
      {"100000.0", "floating point `100000.0`"}, {"1e5", "floating point `100000.0`"},
      {"-1E7", "floating point `-10000000.0`"},  {"1e-7", "floating point `0.0000001`"},
      {"123456.789e3", "floating point `123456789.0`"},
      {"1e23", "floating point `100000000000000000000000.0`"},
      {"0.0", "floating point `0.0`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(describe_unexpected(Json::parse(c.json)), c.text);
  }
}

}  // namespace
}  // namespace mcp
