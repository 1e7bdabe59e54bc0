/*
 * Tests ToolRouter through a fixture with four tools: a plain one, a typed one that decodes a
 * name, one whose handler throws, and one that runs run_text_job on the fixture's runtime. The
 * checks cover listing order, the tools-list shape with and without result_type_shown, the
 * rendered JSON of each call outcome, the message for a job whose body throws, and replacement on
 * re-registration. outcome_of waits at most ten seconds, so a Pending that never settles fails the
 * test rather than hanging it.
 */
#include "mcp/tool_router.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcp {
namespace {

using namespace std::chrono_literals;

struct NameParams {
  std::string name;
  // add_typed decodes the call arguments through fields(), so a missing or non-string name
  // produces the -32602 messages expected in CallOutcomes.
  void fields(Fields& f) { f.add("name", name); }
};

CallOutcome outcome_of(Pending<CallOutcome> p) {
  EXPECT_TRUE(p.wait_for(10s));
  std::optional<CallOutcome> o = p.wait();
  EXPECT_TRUE(o.has_value());
  // Code 0 marks a Pending that was abandoned without a value.
  return o ? *o : CallOutcome(ErrorData{0, "abandoned", std::nullopt});
}

std::string render(const CallOutcome& o) {
  if (auto* e = std::get_if<ErrorData>(&o)) return e->to_json().dump();
  return std::get<CallToolResult>(o).to_json().dump();
}

class ToolRouterTest : public ::testing::Test {
 protected:
  ToolRouterTest() {
    auto schema = std::make_shared<const Json>(Json{{"type", "object"}});
    router_.add(Tool{"zeta", "last", schema}, [](const Json&, const RequestContext&) {
      return Pending<CallOutcome>::ready(CallToolResult::text("z"));
    });
    router_.add_typed<NameParams>(Tool{"greet", "greets", schema}, [](NameParams p, const RequestContext&) {
      return Pending<CallOutcome>::ready(CallToolResult::text("hello " + p.name));
    });
    // Alpha has no description, so its listing omits that key.
    router_.add(Tool{"Alpha", std::nullopt, schema}, [](const Json&, const RequestContext&) -> Pending<CallOutcome> {
      throw std::runtime_error("oops");
    });
    router_.add(Tool{"job", "runs a job", schema}, [](const Json& args, const RequestContext& ctx) {
      // mode defaults to empty, which takes the success path and yields "done".
      std::string mode = args.value("mode", "");
      return run_text_job(ctx, [mode]() -> tessary::Result<std::string> {
        if (mode == "error") return tessary::Err{"no such file (os error 2)"};
        if (mode == "throw") throw std::logic_error("bug");
        return std::string("done");
      });
    });
    // Handlers read ctx at call time, so setting the runtime after registration is enough.
    ctx_.runtime = &rt_;
  }

  Runtime rt_{Runtime::Options{1, 64, 10000ms}};
  ToolRouter router_;
  RequestContext ctx_;
};

TEST_F(ToolRouterTest, ListsByNameInByteOrder) {
  std::vector<std::string> names;
  for (const Tool& t : router_.list()) names.push_back(t.name);
  // Alpha is registered third but comes first, because byte order puts 'A' before lowercase
  // letters.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "greet", "job", "zeta"}));
  EXPECT_TRUE(router_.has("job"));
  // has is case-sensitive, just like call.
  EXPECT_FALSE(router_.has("Job"));
}

TEST_F(ToolRouterTest, ListResultFollowsTheResultType) {
  Json legacy = router_.list_result(ctx_);
  // One key only: "tools", since result_type_shown starts out false.
  EXPECT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy["tools"][0].dump(), R"({"name":"Alpha","inputSchema":{"type":"object"}})");
  EXPECT_EQ(legacy["tools"][1].dump(), R"({"name":"greet","description":"greets","inputSchema":{"type":"object"}})");
  ctx_.result_type_shown = true;
  Json current = router_.list_result(ctx_);
  std::vector<std::string> keys;
  for (auto it = current.begin(); it != current.end(); ++it) keys.push_back(it.key());
  // Keys are expected in insertion order, so the Json type must preserve insertion order rather
  // than sort keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"resultType", "cacheScope", "tools"}));
  EXPECT_EQ(current["resultType"], "complete");
  EXPECT_EQ(current["cacheScope"], "public");
}

TEST_F(ToolRouterTest, CallOutcomes) {
  struct Case {
    std::string name;
    Json args;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {"greet", Json{{"name", "ann"}}, R"({"content":[{"type":"text","text":"hello ann"}],"isError":false})"},
      {"greet", Json::object(),
       R"({"code":-32602,"message":"failed to deserialize parameters: missing field `name`"})"},
      {"greet", Json{{"name", 1.0}},
       R"({"code":-32602,"message":"failed to deserialize parameters: invalid type: floating point `1.0`, expected a string"})"},
      {"Greet", Json::object(), R"({"code":-32602,"message":"tool not found"})"},
      {"Alpha", Json::object(), R"({"code":-32603,"message":"tool `Alpha` failed: oops"})"},
      {"job", Json::object(), R"({"content":[{"type":"text","text":"done"}],"isError":false})"},
      {"job", Json{{"mode", "error"}}, R"j({"code":-32603,"message":"no such file (os error 2)"})j"},
  };
  // SCOPED_TRACE labels each failure with the tool name and arguments, because several cases share
  // a name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(render(outcome_of(router_.call(CallToolParams{c.name, c.args}, ctx_))), c.rendered);
  }
}

TEST_F(ToolRouterTest, FailedJobGivesTheJobFailureText) {
  CallOutcome o = outcome_of(router_.call(CallToolParams{"job", Json{{"mode", "throw"}}}, ctx_));
  auto* e = std::get_if<ErrorData>(&o);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, -32603);
  // rfind with position 0 checks that the message starts with "job ".
  EXPECT_EQ(e->message.rfind("job ", 0), 0u);
  // The throw happens on the worker inside the job, so the text comes from the job failure and not
  // from call's "tool `job` failed" catch.
  EXPECT_NE(e->message.find(" failed with message \"bug\""), std::string::npos) << e->message;
}

TEST_F(ToolRouterTest, ALaterRegistrationReplacesTheEarlier) {
  // This replacement has a null schema, which still lists as an empty object.
  router_.add(Tool{"zeta", "new", nullptr}, [](const Json&, const RequestContext&) {
    return Pending<CallOutcome>::ready(CallToolResult::text("z2"));
  });
  // Still four entries, because zeta's entry was replaced in place rather than appended.
  EXPECT_EQ(router_.list().size(), 4u);
  EXPECT_EQ(render(outcome_of(router_.call(CallToolParams{"zeta", Json::object()}, ctx_))),
            R"({"content":[{"type":"text","text":"z2"}],"isError":false})");
}

}  // namespace
}  // namespace mcp
