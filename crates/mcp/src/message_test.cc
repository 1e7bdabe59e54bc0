/*
 * Checks the line classifier and the message helpers against literal wire lines. classify_line
 * sorts each line into a message, a line to drop silently, or a line answered with the
 * invalid-message error. The table test runs every case under a trace, so a failure names its
 * line. The other tests check the parts taken from a valid line, the exact JSON of answers and
 * errors, that id keys keep a string id apart from the same integer, and that a long message's
 * description is cut short without splitting UTF-8.
 */
#include "mcp/message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcp {
namespace {

// Each case pairs one raw input line with its expected verdict; the one-letter aliases keep every
// row on a single line.
TEST(ClassifyLine, VerdictsAndDropRule) {
  const auto M = LineVerdict::kMessage;
  const auto D = LineVerdict::kDrop;
  const auto I = LineVerdict::kInvalid;
  struct Case {
    std::string line;
    LineVerdict verdict;
  };
  // The table fixes these rules: ids must be strings or integers within signed 64 bits (one past
  // the maximum, 1.5, or a null id on a request is invalid); a line holds exactly one JSON value
  // with nothing after it; and among lines that are JSON but no valid message, an unrecognised
  // notifications/ method is dropped whatever its id, an unknown method without an id is dropped,
  // and known names such as ping, tools/list or notifications/cancelled get the error.
  const std::vector<Case> cases = {
      // Valid messages.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", M},
      {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":1,"method":"ping"})", M},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":1,"method":"ping"})", D},  // one is dropped
      {R"({"jsonrpc":"2.0","id":"a","method":"x/y","params":{"a":[1]}})", M},
      {R"({"jsonrpc":"2.0","id":"a","method":"x/y","params":null})", M},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})", M},
      {R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"ping"})", M},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", M},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", M},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"m"}})", M},
      {R"({"jsonrpc":"2.0","error":{"code":-1,"message":"m","data":3}})", M},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-1,"message":"m"}})", M},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r", M},  // a kept CR is a JSON blank
      // Not JSON: dropped.
      {"garbage", D},
      {"   ", D},
      {"\xEF\xBB\xBF", D},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", D},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", D},
      {std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + '\0' + "x", D},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"}{"jsonrpc":"2.0","id":2,"method":"ping"})", D},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"s\":\"\xc3\x28\"}}", D},
      {std::string(100000, '{'), D},
      // JSON but no message: the invalid-message error.
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", I},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", I},
      {R"({"id":7,"method":"ping"})", I},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", I},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", I},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"ping"})", I},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", I},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":[1]})", I},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":"x"})", I},
      {R"({"jsonrpc":"2.0","method":"notifications/foo","params":"x"})", D},
      {R"({"jsonrpc":"2.0","result":{}})", I},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})", I},
      {R"({"jsonrpc":"2.0"})", I},
      {"42", I},
      {"\"text\"", I},
      // The drop rule, on lines that are no valid message.
      {R"({"jsonrpc":"1.0","method":"notifications/foo"})", D},
      {R"({"jsonrpc":"1.0","method":"notifications/initialized"})", I},
      {R"({"jsonrpc":"1.0","method":"foo/bar"})", D},
      {R"({"jsonrpc":"1.0","method":"ping"})", I},
      {R"({"jsonrpc":"1.0","id":3,"method":"notifications/foo"})", D},
      {R"({"jsonrpc":"1.0","id":3,"method":"tools/list"})", I},
      {R"({"jsonrpc":"1.0","id":3,"method":"foo/bar"})", I},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/foo"})", D},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"notifications/cancelled"})", I},
  };
  // Only the first 80 bytes go into the trace, so the 100000-byte nesting case does not flood the
  // failure output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    EXPECT_EQ(classify_line(c.line).verdict, c.verdict);
  }
}

TEST(ClassifyLine, MessageParts) {
  // A string id stays a string: "7" must not come back as the integer 7.
  ClassifiedLine r = classify_line(R"({"jsonrpc":"2.0","id":"7","method":"tools/call","params":{"name":"x"}})");
  ASSERT_EQ(r.verdict, LineVerdict::kMessage);
  EXPECT_EQ(r.message.kind, MessageKind::kRequest);
  EXPECT_EQ(r.message.id, Json("7"));
  EXPECT_EQ(r.message.method, "tools/call");
  EXPECT_EQ(r.message.params, (Json{{"name", "x"}}));

  // A notification without params leaves params null, not an empty object.
  r = classify_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_EQ(r.verdict, LineVerdict::kMessage);
  EXPECT_EQ(r.message.kind, MessageKind::kNotification);
  EXPECT_TRUE(r.message.params.is_null());
}

TEST(Messages, WrittenForms) {
  // The invalid-message error has no id member at all.
  EXPECT_EQ(invalid_message_error().dump(), R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}})");
  EXPECT_EQ(answer_message(Json(3), Json::object()).dump(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(error_answer_message(Json("a"), ErrorData{-32601, "x/y", std::nullopt}).dump(),
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"x/y"}})");
  // data is written only when set; the answer above, built with std::nullopt, has no data key.
  EXPECT_EQ((ErrorData{-32022, "v", Json{{"k", 1}}}.to_json().dump()), R"({"code":-32022,"message":"v","data":{"k":1}})");
}

// id_key must tell 7 from "7" yet give one key for an integer built in code and the same integer
// parsed from text, negatives included, because the server finds in-flight requests by this key.
TEST(Messages, IdKeysKeepStringsAndIntegersApart) {
  EXPECT_NE(id_key(Json(7)), id_key(Json("7")));
  EXPECT_EQ(id_key(Json(7)), id_key(Json::parse("7")));
  EXPECT_EQ(id_key(Json(-7)), id_key(Json::parse("-7")));
}

// 1000 repetitions of a three-byte sequence give a 3000-byte string, so the description has to be
// cut, and the cut must fall between whole sequences.
TEST(Messages, DescriptionIsShortAndWholeUtf8) {
  std::string arrows;
  for (int i = 0; i < 1000; ++i) arrows += "\xE2\x86\x92";
  ClassifiedLine r = classify_line(R"({"jsonrpc":"2.0","method":"notifications/x","params":{"s":")" + arrows + "\"}}");
  ASSERT_EQ(r.verdict, LineVerdict::kMessage);
  std::string d = describe_message(r.message);
  // rfind at position 0 tests a prefix: the description starts with the kind, then the message's
  // JSON.
  EXPECT_EQ(d.rfind("notification {\"jsonrpc\":\"2.0\"", 0), 0u) << d;
  EXPECT_LT(d.size(), 600u);
  EXPECT_TRUE(Json(d).dump().size() > 0);  // valid UTF-8, or dump would throw
}

}  // namespace
}  // namespace mcp
