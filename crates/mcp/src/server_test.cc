/*
 * Drives the MCP server end to end over in-memory streams and OS pipes, and checks every line it
 * writes back. TestHandler registers a few tools with a ToolRouter. Some answer at once. Others
 * run jobs on the runtime that block on a shared Gate, so a test can hold a call open, release it,
 * and count how many jobs entered or finished. ServiceTest serves either a complete byte stream
 * (run_bytes, run_lines), where wait returns after the input ends and the drain finishes, or a
 * Live session that is fed line by line while its output is watched. Table-driven cases cover the
 * start phase, the method table for each negotiated version, cancellation, drain, stop, and
 * transport failures.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../testing/test_support.h"
#include "mcp/tool_router.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;

// Ignores SIGPIPE once, during static initialization. Writing to a pipe whose read end is closed
// then returns an error, which the broken-pipe and stop-reading tests rely on, instead of killing
// the test process. The lambda runs only for this side effect.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A latch that tool jobs wait on, with a deadline so a broken test cannot
// hang a job forever.
struct Gate {
  // Guards open, waiting and finished. The gate and barrier jobs lock it directly, and so do the
  // tests that read finished.
  std::mutex mu;
  // Notified after each change to open, waiting or finished, so one condition variable serves
  // waiters on any of the three.
  std::condition_variable cv;
  // Set by release and cleared nowhere, so a gate job that starts after release passes straight
  // through.
  bool open = false;
  // Raised by every gate or barrier job as it enters, and never lowered. wait_for_waiting(1, ...)
  // is therefore true if such a job ran at any point, not only while one is blocked.
  int waiting = 0;
  // Raised only by the gate tool, once its wait ends, whether by release or by its 30 s limit.
  int finished = 0;

  // Sets open under the lock but notifies after the lock is dropped, so woken jobs do not
  // immediately block on mu again.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Returns true once at least n jobs have entered, or false at the timeout. With a zero timeout
  // it only checks the current count.
  bool wait_for_waiting(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return waiting >= n; });
  }
  // Reads finished under the lock, because jobs update it from runtime threads.
  int finished_count() {
    std::lock_guard<std::mutex> lock(mu);
    return finished;
  }
};

// Arguments of the echo tool. The method table expects null arguments to fail to decode with
// "missing field `text`", and a number to fail with "expected a string".
struct EchoParams {
  std::string text;
  void fields(Fields& f) { f.add("text", text); }
};

// Arguments of the sleep tool: milliseconds to sleep inside the job, zero unless given.
struct SleepParams {
  std::uint32_t ms = 0;
  void fields(Fields& f) { f.add("ms", ms); }
};

// Number of barrier jobs that must have entered before any of them returns.
struct BarrierParams {
  std::uint32_t parties = 0;
  void fields(Fields& f) { f.add("parties", parties); }
};

// Builds a one-property object schema. For example, schema_with("ms", "integer") gives
// {"type":"object","properties":{"ms":{"type":"integer"}}}, which is exactly the inputSchema
// tools/list must echo for sleep in kToolsLegacy.
std::shared_ptr<const Json> schema_with(const char* field, const char* type) {
  Json props = Json::object();
  props[field] = Json{{"type", type}};
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = props;
  return std::make_shared<const Json>(s);
}

// A server of a few small tools, registered out of name order.
class TestHandler : public ServerHandler {
 public:
  // Registers eight tools in the order sleep, echo, gate, barrier, fail, throw, route, internal.
  // The tools/list expectations list them alphabetically, so the sorting must come from the
  // router, not from this order.
  TestHandler() {
    // Schema shared by the tools that take no arguments.
    auto empty = std::make_shared<const Json>(Json{{"type", "object"}, {"properties", Json::object()}});
    router_.add_typed<SleepParams>(
        Tool{"sleep", "Sleeps", schema_with("ms", "integer")},
        [](SleepParams p, const RequestContext& ctx) {
          // Sleeps inside a runtime job rather than in the handler, so a long sleep occupies the
          // runtime and the drain tests can outwait it or be outwaited by it.
          return run_text_job(ctx, [ms = p.ms]() -> tessary::Result<std::string> {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return "slept " + std::to_string(ms);
          });
        });
    // Answers without a job: the Pending is ready at once and holds the tool result.
    router_.add_typed<EchoParams>(Tool{"echo", "Echoes", schema_with("text", "string")},
                                  [](EchoParams p, const RequestContext&) {
                                    return Pending<CallOutcome>::ready(CallToolResult::text(p.text));
                                  });
    // Captures the shared Gate by value, so each job keeps it alive through the copied shared_ptr.
    router_.add(Tool{"gate", "Waits for the test", empty},
                [gate = gate_](const Json&, const RequestContext& ctx) {
                  return run_text_job(ctx, [gate]() -> tessary::Result<std::string> {
                    std::unique_lock<std::mutex> lock(gate->mu);
                    // Entering counts as waiting and wakes wait_for_waiting. The job then holds
                    // until release or 30 s, so a test that never opens the gate cannot hang the
                    // job forever.
                    ++gate->waiting;
                    gate->cv.notify_all();
                    gate->cv.wait_for(lock, 30s, [&] { return gate->open; });
                    // Counted even when the 30 s wait timed out. The notify lets the cancellation
                    // test see the job end.
                    ++gate->finished;
                    gate->cv.notify_all();
                    return std::string("gate passed");
                  });
                });
    // Each job blocks until parties jobs have entered. With parties above the worker count, every
    // call can succeed only if that many jobs block at the same time.
    router_.add_typed<BarrierParams>(
        Tool{"barrier", "Waits until parties jobs run at once", schema_with("parties", "integer")},
        [gate = gate_](BarrierParams p, const RequestContext& ctx) {
          // parties is converted to int to compare with waiting. waiting also counts gate jobs,
          // since both tools share the Gate.
          return run_text_job(ctx, [gate, n = static_cast<int>(p.parties)]() -> tessary::Result<std::string> {
            std::unique_lock<std::mutex> lock(gate->mu);
            ++gate->waiting;
            gate->cv.notify_all();
            // The predicate is checked before waiting, so the last job to arrive passes at once,
            // and its notify frees the others. A 30 s timeout becomes a job error instead of a
            // hang.
            if (!gate->cv.wait_for(lock, 30s, [&] { return gate->waiting >= n; })) {
              return tessary::Err{"barrier timed out"};
            }
            return std::string("all here");
          });
        });
    // The job returns an error value. The method table expects it as a JSON-RPC -32603 whose
    // message is the error text, "it broke".
    router_.add(Tool{"fail", "Fails", empty}, [](const Json&, const RequestContext& ctx) {
      return run_text_job(ctx, []() -> tessary::Result<std::string> { return tessary::Err{"it broke"}; });
    });
    // The job throws instead of returning. JobFailureBecomesInternalError expects a -32603 whose
    // message starts with "job " and quotes "kaput".
    router_.add(Tool{"throw", "Throws in its job", empty}, [](const Json&, const RequestContext& ctx) {
      return run_text_job(ctx, []() -> tessary::Result<std::string> {
        throw std::runtime_error("kaput");
      });
    });
    // Hands back error data instead of a tool result, so the answer is a JSON-RPC -32602 error,
    // not an isError result.
    router_.add(Tool{"route", "Routing error", empty}, [](const Json&, const RequestContext&) {
      return Pending<CallOutcome>::ready(ErrorData{kInvalidParams, "unsupported extension .txt", std::nullopt});
    });
    // Its message starts like an argument-decoding failure. The method table checks that this
    // -32603 still comes back as a JSON-RPC error, while real decoding failures of typed arguments
    // come back as isError tool results.
    router_.add(Tool{"internal", "Internal error with the decoding prefix", empty},
                [](const Json&, const RequestContext&) {
                  return Pending<CallOutcome>::ready(
                      ErrorData{kInternalError, "failed to deserialize parameters: no", std::nullopt});
                });
  }

  // Forwards to the router, which yields the sorted listing and, under the current version, the
  // extra resultType and cacheScope members.
  Json list_tools(const ListParams&, const RequestContext& ctx) const override {
    return router_.list_result(ctx);
  }
  // Forwards every call to the router. An unknown or differently cased tool name gives -32602
  // "tool not found".
  Pending<CallOutcome> call_tool(const CallToolParams& params, const RequestContext& ctx) const override {
    return router_.call(params, ctx);
  }

  // Gives tests the same Gate that the gate and barrier jobs use.
  std::shared_ptr<Gate> gate() const { return gate_; }

 private:
  // One Gate per handler, so each TestHandler starts with open false and both counts at zero.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  ToolRouter router_;
};

// Per-request metadata naming version 2026-07-28 with empty client capabilities. It is a bare
// member, meant to be spliced inside a params object.
const std::string kMetaNew =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
// Server identity as the initialize answer must carry it.
const std::string kServerInfo = R"("serverInfo":{"name":"tessary-mcp","version":"0.1.0"})";

// Builds an initialize request. init_line("2025-06-18") gives id 1, that protocolVersion, empty
// capabilities and a clientInfo. Without clientInfo, StartPhase shows initialize being treated
// like any other request.
std::string init_line(const std::string& version, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + version +
         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}

// The exact initialize answer expected. negotiated may differ from the requested version, e.g.
// "2099-01-01" is answered with "2025-11-25".
std::string init_answer(const std::string& negotiated, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"protocolVersion":")" +
         negotiated + R"(","capabilities":{"tools":{}},)" + kServerInfo + "}}";
}

// params is spliced in as raw JSON, and an empty string leaves the member out entirely. request(2,
// "ping") gives {"jsonrpc":"2.0","id":2,"method":"ping"}.
std::string request(int id, const std::string& method, const std::string& params = "") {
  std::string s = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
  if (!params.empty()) s += ",\"params\":" + params;
  return s + "}";
}

// args is raw JSON too, so tests can pass null, [] or wrongly typed values straight through.
std::string call_line(int id, const std::string& tool, const std::string& args = "{}") {
  return request(id, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + args + "}");
}

// result is raw JSON placed after the id, in the same member order the server is expected to
// write.
std::string result_line(int id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}

// message is pasted in unescaped, so this helper fits only messages without quotes or backslashes.
std::string error_line(int id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + "\"}}";
}

// Answer to a line that is not a valid request: code -32600 and no id member at all.
const std::string kInvalidLine = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}})";

class ServiceTest : public ::testing::Test {
 protected:
  // The runtime starts with two workers, which the barrier and stop-reading tests count on.
  ServiceTest() : rt_(Runtime::Options{2, 512, 10000ms}) {}

  // Serves a whole transcript: every byte is there before the start, the
  // input ends after it.
  struct Transcript {
    std::string start_error;  // empty when the session started
    // Each line written to the output, in write order.
    std::vector<std::string> lines;
  };
  // Takes the watcher before the output moves into the transport, because the service owns the
  // MemoryOutput from then on. After a failed start, lines still holds whatever was written before
  // the failure.
  Transcript run_bytes(std::string bytes) {
    MemoryOutput out;
    MemoryOutput::Watcher watch = out.watcher();
    Transcript t;
    auto service = serve(rt_, handler_, Transport{bytes_source(std::move(bytes)), std::make_unique<MemoryOutput>(std::move(out))});
    if (!service.ok()) {
      t.start_error = service.error();
    } else {
      // On a started session this returns only after the input is used up and the drain has ended.
      tessary::Result<StopReason> r = service.value().wait();
      EXPECT_TRUE(r.ok());
    }
    t.lines = watch.lines();
    return t;
  }
  // Ends every line, including the last, with a line feed. An empty list gives an empty stream.
  Transcript run_lines(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& l : lines) bytes += l + "\n";
    return run_bytes(std::move(bytes));
  }

  // A live session over in-memory streams, initialized with version.
  struct Live {
    // Pushes lines into, or closes, the MemoryInput that the service reads.
    MemoryInput::Feeder in;
    // Watches the service's MemoryOutput, which the service owns.
    MemoryOutput::Watcher out;
    // Left empty when serve failed. Tests assert on it before calling wait.
    std::optional<RunningService> service;
    // A failed assertion must not leave the service waiting for input.
    ~Live() { in.close(); }
  };
  // Starts a session whose first line is an initialize for version.
  std::unique_ptr<Live> start_live(const std::string& version) { return start_with(init_line(version)); }
  // Pushes the first line before serve, so the start phase finds it waiting. The feeder and
  // watcher are taken before both streams move into the transport. On a failed start, the Live
  // comes back without a service and the test stops at its ASSERT_TRUE.
  std::unique_ptr<Live> start_with(const std::string& first_line) {
    auto input = std::make_unique<MemoryInput>();
    auto output = std::make_unique<MemoryOutput>();
    auto live = std::unique_ptr<Live>(new Live{input->feeder(), output->watcher(), std::nullopt});
    live->in.push_line(first_line);
    auto service = serve(rt_, handler_, Transport{std::move(input), std::move(output)});
    EXPECT_TRUE(service.ok()) << (service.ok() ? "" : service.error());
    if (service.ok()) live->service.emplace(std::move(service).value());
    return live;
  }

  // Bounds the whole test at 90 s, which covers the 10 s and 30 s waits below.
  mcp_testing::Watchdog watchdog_{std::chrono::seconds(90)};
  // Shared so tests can reach handler_->gate() while the service holds the same handler.
  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  // Declared last, so it is destroyed before the handler and watchdog.
  Runtime rt_;
};

// Each case runs a fresh transcript. A nonempty prefix means serve must fail with an error
// starting with that prefix, and output lists what was written before the failure.
TEST_F(ServiceTest, StartPhase) {
  const std::string kExpectPrefix = "expect initialized request, but received: ";
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::string start_error_prefix;  // empty: the session starts
    std::vector<std::string> output;
  };
  // Before a session exists, only ping, initialize, or a request carrying its own metadata is
  // served. Other requests get -32602 naming the missing metadata keys, and the start then fails.
  // Unknown or padded versions negotiate to 2025-11-25.
  const std::vector<Case> cases = {
      {"input closed before any message", {}, "connection closed: initialize request", {}},
      {"only blank and garbage lines", {"   ", "garbage", "\r"}, "connection closed: initialize request", {}},
      {"initialized notification first",
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
       kExpectPrefix,
       {}},
      {"cancelled notification first",
       {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"},
       kExpectPrefix,
       {}},
      {"a response first", {R"({"jsonrpc":"2.0","id":1,"result":{}})"}, kExpectPrefix, {}},
      {"an error first",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"x"}})"},
       kExpectPrefix,
       {}},
      {"tools/list without metadata",
       {request(4, "tools/list")},
       kExpectPrefix,
       {error_line(4, -32602,
                   "request _meta is missing or has malformed required fields: "
                   "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities")}},
      {"initialize without clientInfo is any other request",
       {request(1, "initialize", R"({"protocolVersion":"2025-06-18","capabilities":{}})")},
       kExpectPrefix,
       {error_line(1, -32602,
                   "request _meta is missing or has malformed required fields: "
                   "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities")}},
      {"capabilities key malformed",
       {request(5, "tools/list",
                R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"roots":5}}})")},
       kExpectPrefix,
       {error_line(5, -32602,
                   "request _meta is missing or has malformed required fields: "
                   "io.modelcontextprotocol/clientCapabilities")}},
      {"ping before initialize",
       {request(7, "ping"), init_line("2025-06-18")},
       "",
       {result_line(7, "{}"), init_answer("2025-06-18")}},
      {"invalid message before initialize",
       {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", init_line("2025-03-26")},
       "",
       {kInvalidLine, init_answer("2025-03-26")}},
      {"known version 2026-07-28", {init_line("2026-07-28")}, "", {init_answer("2026-07-28")}},
      {"unknown version", {init_line("2099-01-01")}, "", {init_answer("2025-11-25")}},
      {"known version with a trailing blank", {init_line("2025-06-18 ")}, "", {init_answer("2025-11-25")}},
      {"first request carries its own metadata",
       {request(3, "tools/call", R"({"name":"echo","arguments":{"text":"hi"},)" + kMetaNew + "}")},
       "",
       {result_line(3, R"({"resultType":"complete","content":[{"type":"text","text":"hi"}],"isError":false})")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript t = run_lines(c.input);
    if (c.start_error_prefix.empty()) {
      EXPECT_EQ(t.start_error, "");
    } else {
      // rfind with position 0 can match only at the start, so this is a starts-with test.
      EXPECT_EQ(t.start_error.rfind(c.start_error_prefix, 0), 0u) << t.start_error;
    }
    // Compared even when the start fails, since a pre-start error answer may still have been
    // written.
    EXPECT_EQ(t.lines, c.output);
  }
}

// The start error names the method of the message that came first, here the initialized
// notification.
TEST_F(ServiceTest, StartFailureNamesTheMessage) {
  Transcript t = run_lines({R"({"jsonrpc":"2.0","method":"notifications/initialized"})"});
  EXPECT_NE(t.start_error.find("notifications/initialized"), std::string::npos) << t.start_error;
}

TEST_F(ServiceTest, LineFramingEndToEnd) {
  const std::string bom = "\xEF\xBB\xBF";
  // Blank lines before any message are skipped. A BOM is dropped at the start of any line. CRLF
  // ends a line. The last line counts without a final line feed.
  std::string bytes = "\n\r\n" + bom + request(1, "ping") + "\r\n" +  // BOM on the first line, CRLF
                      "   \n" + init_line("2025-11-25") + "\r\r\n" +     // one CR stays: JSON blank
                      bom + request(2, "ping") + "\n" +               // BOM on a later line
                      request(3, "ping");                             // no final line feed
  Transcript t = run_bytes(bytes);
  EXPECT_EQ(t.start_error, "");
  ASSERT_EQ(t.lines.size(), 4u);
  EXPECT_EQ(t.lines[0], result_line(1, "{}"));
  EXPECT_EQ(t.lines[1], init_answer("2025-11-25"));
  // The pings with ids 2 and 3 may be answered in either order, so they are compared sorted. The
  // first two lines are fixed, because the start phase answers ping 1 and then initialize, in that
  // order.
  std::vector<std::string> rest(t.lines.begin() + 2, t.lines.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{result_line(2, "{}"), result_line(3, "{}")}));
}

// One request after initialize, answered alone.
TEST_F(ServiceTest, MethodTable) {
  // The -32602 message for a request that has neither metadata key.
  const std::string kBothKeys =
      "request _meta is missing or has malformed required fields: "
      "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities";
  const std::string kToolsLegacy =
      R"({"tools":[{"name":"barrier","description":"Waits until parties jobs run at once","inputSchema":{"type":"object","properties":{"parties":{"type":"integer"}}}},)"
      R"({"name":"echo","description":"Echoes","inputSchema":{"type":"object","properties":{"text":{"type":"string"}}}},)"
      R"({"name":"fail","description":"Fails","inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"gate","description":"Waits for the test","inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"internal","description":"Internal error with the decoding prefix","inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"route","description":"Routing error","inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"sleep","description":"Sleeps","inputSchema":{"type":"object","properties":{"ms":{"type":"integer"}}}},)"
      R"({"name":"throw","description":"Throws in its job","inputSchema":{"type":"object","properties":{}}}]})";
  // The current listing is the legacy one with resultType and cacheScope put in front. substr(1)
  // drops the opening brace of kToolsLegacy, so its members follow the comma.
  const std::string kToolsCurrent = R"({"resultType":"complete","cacheScope":"public",)" + kToolsLegacy.substr(1);
  // Expected server/discover result: every supported version, tools capability, and server
  // identity inside _meta.
  const std::string kDiscover =
      R"({"resultType":"complete","supportedVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"],)"
      R"("capabilities":{"tools":{}},"ttlMs":0,"cacheScope":"private","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tessary-mcp","version":"0.1.0"}}})";
  // Metadata naming 2025-11-25 with empty capabilities.
  const std::string kMetaOld =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}})";

  struct Case {
    const char* name;
    std::string version;  // of the initialize
    std::string request;  // id 2
    std::string answer;
  };
  // Under 2026-07-28 and under an unknown later version, ping is method-not-found. Malformed
  // params of a known method give -32601 naming the method, not -32602. Only the current version
  // adds resultType.
  const std::vector<Case> cases = {
      {"ping, legacy", "2025-11-25", request(2, "ping"), result_line(2, "{}")},
      {"ping, current", "2026-07-28", request(2, "ping"), error_line(2, -32601, "ping")},
      {"ping after an unknown later version", "2027-01-01", request(2, "ping"), error_line(2, -32601, "ping")},
      {"ping with metadata of the new version", "2025-11-25", request(2, "ping", "{" + kMetaNew + "}"),
       error_line(2, -32601, "ping")},
      {"tools/list, legacy, sorted", "2025-11-25", request(2, "tools/list"), result_line(2, kToolsLegacy)},
      {"tools/list, current", "2026-07-28", request(2, "tools/list"), result_line(2, kToolsCurrent)},
      {"tools/list with a cursor", "2025-06-18", request(2, "tools/list", R"({"cursor":"abc"})"),
       result_line(2, kToolsLegacy)},
      {"tools/list with a numeric cursor", "2025-06-18", request(2, "tools/list", R"({"cursor":5})"),
       error_line(2, -32601, "tools/list")},
      {"tools/call, legacy", "2025-11-25", call_line(2, "echo", R"({"text":"a\"b"})"),
       result_line(2, R"({"content":[{"type":"text","text":"a\"b"}],"isError":false})")},
      {"tools/call, current", "2026-07-28", call_line(2, "echo", R"({"text":"x"})"),
       result_line(2, R"({"resultType":"complete","content":[{"type":"text","text":"x"}],"isError":false})")},
      {"tools/call, name differs in case", "2025-11-25", call_line(2, "Echo", R"({"text":"x"})"),
       error_line(2, -32602, "tool not found")},
      {"tools/call without name", "2025-11-25", request(2, "tools/call", R"({"arguments":{}})"),
       error_line(2, -32601, "tools/call")},
      {"tools/call with a numeric name", "2025-11-25", request(2, "tools/call", R"({"name":3})"),
       error_line(2, -32601, "tools/call")},
      {"tools/call with array arguments", "2025-11-25", call_line(2, "echo", "[]"),
       error_line(2, -32601, "tools/call")},
      {"tools/call without params", "2025-11-25", request(2, "tools/call"), error_line(2, -32601, "tools/call")},
      {"tools/call with null arguments", "2025-11-25", call_line(2, "echo", "null"),
       result_line(2,
                   R"({"content":[{"type":"text","text":"failed to deserialize parameters: missing field `text`"}],"isError":true})")},
      {"tools/call, undecodable arguments", "2025-11-25", call_line(2, "echo", R"({"text":5})"),
       result_line(
           2,
           R"({"content":[{"type":"text","text":"failed to deserialize parameters: invalid type: integer `5`, expected a string"}],"isError":true})")},
      {"tools/call, routing error", "2025-11-25", call_line(2, "route"),
       error_line(2, -32602, "unsupported extension .txt")},
      {"tools/call, -32603 keeps the decoding prefix as an error", "2025-11-25", call_line(2, "internal"),
       error_line(2, -32603, "failed to deserialize parameters: no")},
      {"tools/call, job text", "2025-11-25", call_line(2, "sleep", R"({"ms":1})"),
       result_line(2, R"({"content":[{"type":"text","text":"slept 1"}],"isError":false})")},
      {"tools/call, job error text", "2025-11-25", call_line(2, "fail"), error_line(2, -32603, "it broke")},
      {"prompts/list", "2025-11-25", request(2, "prompts/list"), result_line(2, R"({"prompts":[]})")},
      {"prompts/list, current", "2026-07-28", request(2, "prompts/list"),
       result_line(2, R"({"resultType":"complete","prompts":[]})")},
      {"resources/list", "2025-11-25", request(2, "resources/list"), result_line(2, R"({"resources":[]})")},
      {"resources/templates/list", "2025-11-25", request(2, "resources/templates/list", "{}"),
       result_line(2, R"({"resourceTemplates":[]})")},
      {"completion/complete", "2025-11-25",
       request(2, "completion/complete",
               R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"a","value":"v"}})"),
       result_line(2, R"({"completion":{"values":[]}})")},
      {"completion/complete, current", "2026-07-28",
       request(2, "completion/complete", R"({"ref":{"type":"ref/prompt"},"argument":{"name":"a","value":"v"}})"),
       result_line(2, R"({"resultType":"complete","completion":{"values":[]}})")},
      {"completion/complete without argument", "2025-11-25",
       request(2, "completion/complete", R"({"ref":{"type":"ref/prompt"}})"),
       error_line(2, -32601, "completion/complete")},
      {"resources/read", "2025-11-25", request(2, "resources/read", R"({"uri":"file:///x"})"),
       error_line(2, -32601, "resources/read")},
      {"prompts/get", "2025-11-25", request(2, "prompts/get", R"({"name":"x"})"),
       error_line(2, -32601, "prompts/get")},
      {"logging/setLevel", "2025-11-25", request(2, "logging/setLevel", R"({"level":"info"})"),
       error_line(2, -32601, "logging/setLevel")},
      {"resources/subscribe", "2025-11-25", request(2, "resources/subscribe", R"({"uri":"a"})"),
       error_line(2, -32601, "resources/subscribe")},
      {"resources/unsubscribe", "2025-11-25", request(2, "resources/unsubscribe", R"({"uri":"a"})"),
       error_line(2, -32601, "resources/unsubscribe")},
      {"subscriptions/listen", "2025-11-25", request(2, "subscriptions/listen", "{}"),
       error_line(2, -32601, "subscriptions/listen")},
      {"tasks/get", "2025-11-25", request(2, "tasks/get", "{}"), error_line(2, -32601, "tasks/get")},
      {"tasks/update", "2025-11-25", request(2, "tasks/update", "{}"), error_line(2, -32601, "tasks/update")},
      {"tasks/cancel", "2025-11-25", request(2, "tasks/cancel", "{}"), error_line(2, -32601, "tasks/cancel")},
      {"unknown method", "2025-11-25", request(2, "foo/bar"), error_line(2, -32601, "foo/bar")},
      {"a client-side method", "2025-11-25", request(2, "sampling/createMessage", "{}"),
       error_line(2, -32601, "sampling/createMessage")},
      {"server/discover without params", "2025-11-25", request(2, "server/discover"),
       error_line(2, -32601, "server/discover")},
      {"server/discover without metadata", "2025-11-25", request(2, "server/discover", "{}"),
       error_line(2, -32602, kBothKeys)},
      {"server/discover, legacy client", "2025-11-25", request(2, "server/discover", "{" + kMetaOld + "}"),
       result_line(2, kDiscover)},
      {"unsupported version in metadata", "2025-11-25",
       request(2, "ping", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"1999-01-01"}})"),
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"1999-01-01","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}}})"},
      {"numeric version in metadata falls back on initialize", "2025-11-25",
       request(2, "ping", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":20260728}})"),
       result_line(2, "{}")},
      {"numeric version in metadata fails the check where it applies", "2025-11-25",
       request(2, "server/discover",
               R"({"_meta":{"io.modelcontextprotocol/protocolVersion":1,"io.modelcontextprotocol/clientCapabilities":{}}})"),
       error_line(2, -32602,
                  "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion")},
      {"new version without capabilities", "2025-11-25",
       request(2, "tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})"),
       error_line(2, -32602,
                  "request _meta is missing or has malformed required fields: "
                  "io.modelcontextprotocol/clientCapabilities")},
      {"_meta that is not an object", "2025-11-25", request(2, "ping", R"({"_meta":3})"),
       error_line(2, -32601, "ping")},
      {"string id echoed as a string", "2025-11-25", R"({"jsonrpc":"2.0","id":"2","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"2","result":{}})"},
      {"second initialize", "2025-06-18", init_line("2026-07-28", 2), init_answer("2026-07-28", 2)},
      {"initialize with bad params is a method not found", "2025-06-18",
       request(2, "initialize", R"({"protocolVersion":1})"), error_line(2, -32601, "initialize")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case initializes afresh at c.version, so its request is always the second line read.
    Transcript t = run_lines({init_line(c.version), c.request});
    EXPECT_EQ(t.start_error, "");
    // Exactly two lines: the initialize answer and this request's answer. A third line would mean
    // something else was written.
    ASSERT_EQ(t.lines.size(), 2u);
    EXPECT_EQ(t.lines[1], c.answer);
  }
}

// None of these get a line back: the initialized notification, a cancel for an id never sent, an
// unknown notification, an incoming result, or an incoming error.
TEST_F(ServiceTest, NothingAnswersNotificationsAndResponses) {
  Transcript t = run_lines({
      init_line("2025-11-25"),
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
      R"({"jsonrpc":"2.0","method":"notifications/whatever"})",
      R"({"jsonrpc":"2.0","id":5,"result":{}})",
      R"({"jsonrpc":"2.0","id":6,"error":{"code":-1,"message":"no"}})",
  });
  EXPECT_EQ(t.lines, std::vector<std::string>{init_answer("2025-11-25")});
}

// A second initialize switches the version for later requests. Ping works under 2025-06-18 and
// becomes method-not-found after 2026-07-28.
TEST_F(ServiceTest, LaterRequestsFollowTheLatestInitialize) {
  auto live = start_live("2025-06-18");
  ASSERT_TRUE(live->service);
  // Waiting for each answer before pushing the next line keeps the output in request order.
  ASSERT_TRUE(live->out.wait_for_lines(1, 10s));
  live->in.push_line(request(2, "ping"));
  ASSERT_TRUE(live->out.wait_for_lines(2, 10s));
  live->in.push_line(init_line("2026-07-28", 3));
  ASSERT_TRUE(live->out.wait_for_lines(3, 10s));
  live->in.push_line(request(4, "ping"));
  ASSERT_TRUE(live->out.wait_for_lines(4, 10s));
  live->in.close();
  EXPECT_TRUE(live->service->wait().ok());
  EXPECT_EQ(live->out.lines(), (std::vector<std::string>{init_answer("2025-06-18"), result_line(2, "{}"),
                                                         init_answer("2026-07-28", 3),
                                                         error_line(4, -32601, "ping")}));
}

// A session started by a request with its own metadata requires metadata on every later request.
// With 2025-11-25 metadata, resources/list is answered in legacy form, yet ping still gets -32601.
TEST_F(ServiceTest, SessionStartedByMetadataRequiresItOnEveryRequest) {
  const std::string meta_old =
      R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}})";
  auto live = start_with(request(1, "prompts/list", meta_old));
  ASSERT_TRUE(live->service);
  struct Step {
    std::string request;
    std::string answer;
  };
  const std::vector<Step> steps = {
      {request(2, "tools/list"),
       error_line(2, -32602,
                  "request _meta is missing or has malformed required fields: "
                  "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities")},
      {request(3, "resources/list", meta_old), result_line(3, R"({"resources":[]})")},
      {request(4, "ping", meta_old), error_line(4, -32601, "ping")},
  };
  std::vector<std::string> expected = {result_line(1, R"({"prompts":[]})")};
  // Waits after each step, so each answer must arrive before the next request is read.
  for (const Step& s : steps) {
    live->in.push_line(s.request);
    expected.push_back(s.answer);
    ASSERT_TRUE(live->out.wait_for_lines(expected.size(), 10s));
  }
  live->in.close();
  EXPECT_TRUE(live->service->wait().ok());
  EXPECT_EQ(live->out.lines(), expected);
}

// The gate call holds its job while ping and tools/list are answered, so the call's answer must
// come fourth.
TEST_F(ServiceTest, FastRequestOvertakesSlowCall) {
  auto live = start_live("2025-11-25");
  ASSERT_TRUE(live->service);
  live->in.push_line(call_line(2, "gate"));
  // Ensures the job has started before the fast requests arrive, so they cannot have been answered
  // ahead of an unstarted call.
  ASSERT_TRUE(handler_->gate()->wait_for_waiting(1, 10s));
  live->in.push_line(request(3, "ping"));
  live->in.push_line(request(4, "tools/list"));
  // Three lines: the initialize answer plus the two fast answers. None of them can be the call's,
  // since the gate is still closed.
  ASSERT_TRUE(live->out.wait_for_lines(3, 10s));
  handler_->gate()->release();
  ASSERT_TRUE(live->out.wait_for_lines(4, 10s));
  live->in.close();
  EXPECT_TRUE(live->service->wait().ok());
  std::vector<std::string> lines = live->out.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], result_line(2, R"({"content":[{"type":"text","text":"gate passed"}],"isError":false})"));
}

TEST_F(ServiceTest, CancelledCallIsNeverAnsweredWhileInputIsOpen) {
  auto live = start_live("2025-11-25");
  ASSERT_TRUE(live->service);
  live->in.push_line(call_line(2, "gate"));
  ASSERT_TRUE(handler_->gate()->wait_for_waiting(1, 10s));
  // The extra reason member is accepted. The second cancel names an id that was never sent and
  // must be ignored silently.
  live->in.push_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"x"}})");
  live->in.push_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":77}})");
  // Lines are read in order, so once the ping is answered the cancellation
  // has been taken.
  live->in.push_line(request(3, "ping"));
  ASSERT_TRUE(live->out.wait_for_lines(2, 10s));
  handler_->gate()->release();
  // The job still runs to its end.
  {
    std::unique_lock<std::mutex> lock(handler_->gate()->mu);
    // Waits on the Gate's own condition variable, which the job notifies after raising finished.
    ASSERT_TRUE(handler_->gate()->cv.wait_for(lock, 10s, [&] { return handler_->gate()->finished == 1; }));
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 5 ms for up to 10 s until the runtime has no running job, so a late answer would
  // have had its chance to be written.
  while (rt_.running_job_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Give a wrongly kept answer the time to show up. Checked before the end
  // of input, after which a late answer would rightly be written.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(live->out.lines(), (std::vector<std::string>{init_answer("2025-11-25"), result_line(3, "{}")}));
  live->in.close();
  EXPECT_TRUE(live->service->wait().ok());
}

// A cancel read just before the input ends does not drop the answer. After the input closes, the
// drain still writes the call's result once the gate opens.
TEST_F(ServiceTest, CallCancelledJustBeforeEndOfInputIsAnsweredWhileDraining) {
  auto live = start_live("2025-11-25");
  ASSERT_TRUE(live->service);
  live->in.push_line(call_line(2, "gate"));
  ASSERT_TRUE(handler_->gate()->wait_for_waiting(1, 10s));
  live->in.push_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  live->in.close();
  // Gives the service 300 ms to take both the cancel and the end of input while the job is still
  // held.
  std::this_thread::sleep_for(300ms);
  handler_->gate()->release();
  EXPECT_TRUE(live->service->wait().ok());
  EXPECT_EQ(live->out.lines(),
            (std::vector<std::string>{
                init_answer("2025-11-25"),
                result_line(2, R"({"content":[{"type":"text","text":"gate passed"}],"isError":false})")}));
}

// The drain under default options outlasts a 2000 ms job, so its answer is written after the input
// closes.
TEST_F(ServiceTest, DrainWritesAnswersThatCompleteInTime) {
  auto live = start_live("2025-11-25");
  ASSERT_TRUE(live->service);
  live->in.push_line(call_line(2, "sleep", R"({"ms":2000})"));
  live->in.close();
  EXPECT_TRUE(live->service->wait().ok());
  EXPECT_EQ(live->out.lines(),
            (std::vector<std::string>{init_answer("2025-11-25"),
                                      result_line(2, R"({"content":[{"type":"text","text":"slept 2000"}],"isError":false})")}));
}

// A 10000 ms sleep outlasts the drain under default options. wait returns kInputClosed with the
// job still running, and nothing is written for it.
TEST_F(ServiceTest, DrainGivesUpAfterItsTimeAndLeavesTheJobRunning) {
  auto live = start_live("2025-11-25");
  ASSERT_TRUE(live->service);
  live->in.push_line(call_line(2, "sleep", R"({"ms":10000})"));
  live->in.close();
  tessary::Result<StopReason> r = live->service->wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), StopReason::kInputClosed);
  EXPECT_EQ(rt_.running_job_count(), 1u);  // the service ended before the job
  rt_.shutdown();                          // waits for the job
  EXPECT_EQ(rt_.running_job_count(), 0u);
  EXPECT_EQ(live->out.lines(), std::vector<std::string>{init_answer("2025-11-25")});
}

// Each barrier job waits for all 24 to enter, so all 24 calls can succeed only if 24 jobs block at
// once on a runtime with two workers.
TEST_F(ServiceTest, BlockingPoolGrowsBeyondTheWorkers) {
  constexpr int kCalls = 24;  // far more than the two workers
  auto live = start_live("2025-11-25");
  ASSERT_TRUE(live->service);
  for (int i = 0; i < kCalls; ++i) {
    live->in.push_line(call_line(100 + i, "barrier", R"({"parties":)" + std::to_string(kCalls) + "}"));
  }
  // Allows 30 s, matching the barrier's own limit, for the initialize answer plus 24 call answers.
  ASSERT_TRUE(live->out.wait_for_lines(1 + kCalls, 30s));
  live->in.close();
  EXPECT_TRUE(live->service->wait().ok());
  std::vector<std::string> lines = live->out.lines();
  // Starts at 1 to skip the initialize answer. A barrier that timed out would carry "barrier timed
  // out" instead.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("all here"), std::string::npos) << lines[i];
  }
}

TEST_F(ServiceTest, JobFailureBecomesInternalError) {
  Transcript t = run_lines({init_line("2025-11-25"), call_line(2, "throw")});
  ASSERT_EQ(t.lines.size(), 2u);
  Json answer = Json::parse(t.lines[1]);
  EXPECT_EQ(answer["error"]["code"], -32603);
  const std::string message = answer["error"]["message"];
  // The message has the form job … failed with message "kaput". Only its start and its end are
  // checked.
  EXPECT_EQ(message.rfind("job ", 0), 0u) << message;
  EXPECT_NE(message.find(" failed with message \"kaput\""), std::string::npos) << message;
}

TEST_F(ServiceTest, BadInputNeverStopsTheServer) {
  // 100 nested arrays inside params, expected to be answered.
  std::string deep_ok = request(2, "ping", R"({"x":)" + std::string(100, '[') + std::string(100, ']') + "}");
  // 200 nested arrays, expected to get no answer while the session goes on.
  std::string deep_bad = request(3, "ping", R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}");
  // 5 << 20 is 5,242,880 bytes of text, echoed back whole in the expected answer.
  std::string huge_valid = call_line(4, "echo", R"({"text":")" + std::string(5 << 20, 'a') + "\"}");
  // A million members in one object: building it must not cost n^2.
  std::string many_keys = R"({"jsonrpc":"2.0","id":6,"method":"ping","params":{)";
  for (int i = 0; i < 1000000; ++i) many_keys += "\"k" + std::to_string(i) + "\":0,";
  // Replaces the trailing comma after the last key with the brace closing params. The next line
  // closes the request.
  many_keys.back() = '}';
  many_keys += "}";
  Transcript t = run_lines({
      init_line("2025-11-25"),
      "garbage {{{",
      std::string(50u << 20, 'x'),                                    // 50 MB of nothing
      R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"s":")" "\xff\xfe" R"("}})",  // invalid UTF-8
      std::string(1u << 20, '['),                                      // deep nesting
      "[" + request(8, "ping") + "]",                                  // a batch
      deep_ok,
      deep_bad,
      huge_valid,
      many_keys,
      request(5, "ping"),
  });
  // Six lines: initialize, one kInvalidLine among all the malformed lines, and answers for ids 2,
  // 5, 6 and 4. Ids 3, 8 and 9 get no answer.
  ASSERT_EQ(t.lines.size(), 6u);
  std::vector<std::string> rest(t.lines.begin() + 1, t.lines.end());
  std::vector<std::string> expected = {
      kInvalidLine, result_line(2, "{}"), result_line(5, "{}"), result_line(6, "{}"),
      result_line(4, R"({"content":[{"type":"text","text":")" + std::string(5 << 20, 'a') +
                         R"("}],"isError":false})")};
  // The echo runs as its own call, so answers may come in any order. Both lists are sorted before
  // comparing.
  std::sort(rest.begin(), rest.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(rest == expected);  // not EXPECT_EQ: a failure would print 10 MB
}

// A handler that throws or hands back nothing: each request still gets an
// answer and the session goes on.
class FaultyHandler : public ServerHandler {
 public:
  // Throws from the handler. The test expects -32603 "request failed: listing broke", with the
  // session still running.
  Json list_tools(const ListParams&, const RequestContext&) const override {
    throw std::runtime_error("listing broke");
  }
  // A default-constructed Pending holds no outcome. The test expects it answered with -32603
  // "request ended without an answer".
  Pending<CallOutcome> call_tool(const CallToolParams&, const RequestContext&) const override {
    return Pending<CallOutcome>();
  }
};

// Two separate sessions with their own outputs, one for each fault. serve's result is reassigned
// for the second.
TEST_F(ServiceTest, HandlerFaultsBecomeInternalErrors) {
  std::string bytes = init_line("2025-11-25") + "\n" + request(2, "tools/list") + "\n";
  MemoryOutput out;
  MemoryOutput::Watcher watch = out.watcher();
  auto service = serve(rt_, std::make_shared<FaultyHandler>(),
                       Transport{bytes_source(bytes), std::make_unique<MemoryOutput>(std::move(out))});
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(service.value().wait().ok());
  EXPECT_EQ(watch.lines(), (std::vector<std::string>{init_answer("2025-11-25"),
                                                     error_line(2, -32603, "request failed: listing broke")}));

  bytes = init_line("2025-11-25") + "\n" + call_line(3, "x") + "\n";
  MemoryOutput out2;
  MemoryOutput::Watcher watch2 = out2.watcher();
  service = serve(rt_, std::make_shared<FaultyHandler>(),
                  Transport{bytes_source(bytes), std::make_unique<MemoryOutput>(std::move(out2))});
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(service.value().wait().ok());
  EXPECT_EQ(watch2.lines(), (std::vector<std::string>{init_answer("2025-11-25"),
                                                      error_line(3, -32603, "request ended without an answer")}));
}

// Every write fails from the start, so the first answer the start phase owes ends serve with an
// error naming the write error and which answer it was.
TEST_F(ServiceTest, WriteFailuresDuringTheStart) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ping", {request(1, "ping")}, "Send message error pipe gone, when sending pre-init ping response"},
      {"initialize", {init_line("2025-11-25")}, "Send message error pipe gone, when sending initialize response"},
      {"metadata error", {request(1, "tools/list")},
       "Send message error pipe gone, when sending pre-init metadata error response"},
      {"metadata request", {request(1, "tools/list", "{" + kMetaNew + "}")},
       "Send message error pipe gone, when sending negotiated request response"},
      {"invalid message error ends the input", {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", init_line("2025-11-25")},
       "connection closed: initialize request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    for (const std::string& l : c.input) bytes += l + "\n";
    auto output = std::make_unique<MemoryOutput>();
    // The failure is set on a watcher taken before the output moves into the transport, and it
    // applies to that same output.
    output->watcher().fail_writes("pipe gone");
    auto service = serve(rt_, handler_, Transport{bytes_source(bytes), std::move(output)});
    ASSERT_FALSE(service.ok());
    EXPECT_EQ(service.error(), c.error);
  }
}

// A stop from another thread ends the service while its input stays open,
// without waiting for the request in flight: its answer is never written,
// and its job is left to run.
TEST_F(ServiceTest, StopEndsTheRunningServiceWithoutTheDrain) {
  auto stop = std::make_shared<ServiceStop>();
  auto input = std::make_unique<MemoryInput>();
  auto output = std::make_unique<MemoryOutput>();
  MemoryInput::Feeder in = input->feeder();
  MemoryOutput::Watcher out = output->watcher();
  in.push_line(init_line("2025-11-25"));
  ServeOptions options;
  options.drain_timeout = 60s;  // far beyond the watchdog: only the stop can end it in time
  options.stop = stop;
  auto service = serve(rt_, handler_, Transport{std::move(input), std::move(output)}, options);
  ASSERT_TRUE(service.ok());
  in.push_line(call_line(2, "gate"));
  ASSERT_TRUE(handler_->gate()->wait_for_waiting(1, 10s));
  stop->request();
  const auto stopping = std::chrono::steady_clock::now();
  tessary::Result<StopReason> r = service.value().wait();
  // 20 s is far under the 60 s drain, so passing shows the stop skipped the drain.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), StopReason::kStopped);
  EXPECT_TRUE(stop->requested());
  handler_->gate()->release();
  rt_.shutdown();  // the job ran on to its end
  // finished reads 1 after shutdown, so the abandoned job ran to its end.
  EXPECT_EQ(handler_->gate()->finished_count(), 1);
  in.push_line(request(3, "ping"));  // nobody reads any more
  EXPECT_EQ(out.lines(), std::vector<std::string>{init_answer("2025-11-25")});
  in.close();
}

// A stop requested before the session exists, or while the start phase waits
// for its first message, fails the start with its own text; nothing is written.
TEST_F(ServiceTest, StopBeforeTheSessionStarted) {
  // Stops once before serve is called, and once from another thread while serve waits with nothing
  // to read.
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "before serve" : "during the start phase");
    auto stop = std::make_shared<ServiceStop>();
    auto input = std::make_unique<MemoryInput>();
    auto output = std::make_unique<MemoryOutput>();
    MemoryInput::Feeder in = input->feeder();
    MemoryOutput::Watcher out = output->watcher();
    ServeOptions options;
    options.stop = stop;
    if (early) {
      in.push_line(init_line("2025-11-25"));  // never read
      stop->request();
    }
    std::thread stopper;
    if (!early) {
      stopper = std::thread([stop] {
        // 100 ms gives serve time to be waiting in the start phase before the stop arrives.
        std::this_thread::sleep_for(100ms);
        stop->request();
      });
    }
    auto service = serve(rt_, handler_, Transport{std::move(input), std::move(output)}, options);
    // Joined before the assertions, so the thread never outlives this round.
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(service.ok());
    // The start fails with kStoppedText in both rounds, and nothing reaches the output.
    EXPECT_EQ(service.error(), kStoppedText);
    EXPECT_EQ(out.text(), "");
    in.close();
  }
}

// A stop after the input ended cuts the drain short.
TEST_F(ServiceTest, StopDuringTheDrain) {
  auto stop = std::make_shared<ServiceStop>();
  auto input = std::make_unique<MemoryInput>();
  MemoryInput::Feeder in = input->feeder();
  in.push_line(init_line("2025-11-25"));
  ServeOptions options;
  options.drain_timeout = 60s;
  options.stop = stop;
  auto service = serve(rt_, handler_, Transport{std::move(input), std::make_unique<MemoryOutput>()}, options);
  ASSERT_TRUE(service.ok());
  in.push_line(call_line(2, "gate"));
  ASSERT_TRUE(handler_->gate()->wait_for_waiting(1, 10s));
  // Closes the input while the gate job is held, so only the 60 s drain, or the stop 200 ms later,
  // can end the service.
  in.close();
  std::thread stopper([stop] {
    std::this_thread::sleep_for(200ms);
    stop->request();
  });
  tessary::Result<StopReason> r = service.value().wait();
  stopper.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), StopReason::kStopped);
  // Opens the gate so the held job can finish after the test is done with it.
  handler_->gate()->release();
}

// A client that stops reading: the answers fill the output pipe and both
// workers wait on it. The end of the service, by the end of input or by a
// stop, gives those writes up, so the run time can be shut down; requests
// still queued then are not handled.
TEST_F(ServiceTest, ClientThatStopsReadingNeverHoldsTheEnd) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "input closed");
    // A fresh runtime and handler per round, so blocked workers and gate counts do not carry from
    // one round into the next.
    Runtime rt(Runtime::Options{2, 512, 10000ms});
    auto handler = std::make_shared<TestHandler>();
    int out[2];
    // Nothing reads out[0] until shutdown has been tried, so the answers fill the pipe and the
    // writes block.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    auto input = std::make_unique<MemoryInput>();
    MemoryInput::Feeder in = input->feeder();
    in.push_line(init_line("2025-11-25"));
    auto stop = std::make_shared<ServiceStop>();
    ServeOptions options;
    options.drain_timeout = 300ms;
    options.stop = stop;
    auto service = serve(rt, handler, Transport{std::move(input), fd_sink(out[1], true)}, options);
    ASSERT_TRUE(service.ok());
    // Sixteen answers of 16384 bytes each, far beyond what a pipe usually buffers, so both workers
    // end up blocked writing.
    const std::string text(16384, 'e');
    for (int i = 0; i < 16; ++i) in.push_line(call_line(10 + i, "echo", R"({"text":")" + text + "\"}"));
    // Four gate calls queued behind the echoes. The check after shutdown requires that none of
    // them ever ran.
    for (int i = 0; i < 4; ++i) in.push_line(call_line(100 + i, "gate"));
    // 500 ms for the workers to block on the full pipe before the end is triggered.
    std::this_thread::sleep_for(500ms);
    if (stopped) {
      stop->request();
    } else {
      in.close();
    }
    ASSERT_TRUE(service.value().wait().ok());
    // Shuts down on another thread, so a hang is reported after 10 s instead of stalling the test.
    std::future<void> shut = std::async(std::launch::async, [&] { rt.shutdown(); });
    const bool ended = shut.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "a worker still waits on the output";
    // Otherwise read and open the gate, so that the test can end.
    while (shut.wait_for(0ms) != std::future_status::ready) {
      handler->gate()->release();
      pollfd pfd{out[0], POLLIN, 0};
      char buf[65536];
      // Reads at most 64 KiB per turn to empty the pipe. The (void)! form discards read's result.
      if (::poll(&pfd, 1, 100) > 0) (void)!::read(out[0], buf, sizeof buf);
    }
    // A zero timeout only checks the count. Because waiting never drops, any gate job that ever
    // ran would show here.
    EXPECT_FALSE(handler->gate()->wait_for_waiting(1, 0ms)) << "a request was handled after the end";
    ::close(out[0]);
    in.close();
  }
}

TEST_F(ServiceTest, StdioOverPipesReportsTheOsError) {
  int in_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  ::close(out_pipe[0]);  // nobody reads the answers
  std::string line = init_line("2025-11-25") + "\n";
  // Writes the initialize line, then closes the write end, so the input ends right after it.
  ASSERT_EQ(::write(in_pipe[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(in_pipe[1]);
  auto service = serve(rt_, handler_, Transport{fd_source(in_pipe[0], true), fd_sink(out_pipe[1], true)});
  ASSERT_FALSE(service.ok());
  // SIGPIPE is ignored, so the failed write reports the OS error text, which the start error
  // passes on whole.
  EXPECT_EQ(service.error(), "Send message error Broken pipe (os error 32), when sending initialize response");
}

TEST_F(ServiceTest, ReadErrorEndsTheInput) {
  auto input = std::make_unique<MemoryInput>();
  MemoryInput::Feeder in = input->feeder();
  in.push_line(init_line("2025-11-25"));
  auto service = serve(rt_, handler_, Transport{std::move(input), std::make_unique<MemoryOutput>()});
  ASSERT_TRUE(service.ok());
  // A read error ends the input the way end of file does: wait reports kInputClosed, not a
  // failure.
  in.fail("Input/output error (os error 5)");
  tessary::Result<StopReason> r = service.value().wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), StopReason::kInputClosed);
}

// A message line past the bound is answered with an error naming the
// bound, and ends the input as the end of input does: answers owed are
// still written, and nothing after the line is read.
TEST_F(ServiceTest, AnOverlongLineIsAnsweredAndEndsTheInput) {
  // The line bound for this test. The expected messages spell out the same 4096.
  const std::size_t kMax = 4096;
  const std::string kError =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message line longer than 4096 bytes; the connection is closed"}})";
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "after the start" : "as the first line");
    auto input = std::make_unique<MemoryInput>();
    auto output = std::make_unique<MemoryOutput>();
    MemoryInput::Feeder in = input->feeder();
    MemoryOutput::Watcher out = output->watcher();
    if (started) in.push_line(init_line("2025-11-25"));
    // 4097 spaces with no line feed after them. The bound is crossed before any line end, and the
    // ping pushed next is never read.
    in.push(std::string(kMax + 1, ' '));  // never closed: the line alone ends the input
    in.push_line(request(9, "ping"));
    ServeOptions options;
    options.max_line = kMax;
    auto service = serve(rt_, handler_, Transport{std::move(input), std::move(output)}, options);
    // As the first line, the overlong input fails the start, yet its error answer is still
    // written.
    if (!started) {
      ASSERT_FALSE(service.ok());
      EXPECT_EQ(service.error(), "connection closed: a message line longer than 4096 bytes");
      EXPECT_EQ(out.lines(), std::vector<std::string>{kError});
      continue;
    }
    ASSERT_TRUE(service.ok()) << service.error();
    tessary::Result<StopReason> r = service.value().wait();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), StopReason::kInputClosed);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{init_answer("2025-11-25"), kError}));
  }
}

TEST_F(ServiceTest, FailedInvalidMessageWriteEndsTheRunningSession) {
  auto input = std::make_unique<MemoryInput>();
  auto output = std::make_unique<MemoryOutput>();
  MemoryInput::Feeder in = input->feeder();
  MemoryOutput::Watcher out = output->watcher();
  in.push_line(init_line("2025-11-25"));
  auto service = serve(rt_, handler_, Transport{std::move(input), std::move(output)});
  ASSERT_TRUE(service.ok());
  out.fail_writes("gone");
  // [1] is not a valid request, so the server owes kInvalidLine. That write fails, the session
  // ends, and wait still returns ok.
  in.push_line("[1]");  // never closed: the failed write alone ends the session
  EXPECT_TRUE(service.value().wait().ok());
}

}  // namespace
}  // namespace mcp
