/*
 * Tests the server end to end. Served runs a handler over in-memory streams on its own runtime
 * after a scripted initialize, then sends requests and scans the output for the answer with each
 * id. EchoBodies swaps in bodies that echo their inputs and count their calls. With them the tests
 * check the exact tools/list bytes, the decoder's messages, and how routing errors, body errors
 * and exceptions map to results or MCP errors. Other tests call call_tool directly to see a
 * cancelled job and a job outliving its server. They also drive the standard bodies against a
 * scripted fake language server, and check that lsp_status answers while the blocking pool is
 * saturated.
 */
#include "server/lsp_bridge_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_lsp.h"
#include "mcp/runtime.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace server {
namespace {

using mcp::Json;
using namespace std::chrono_literals;

// Ignoring SIGPIPE during static initialisation makes a write to a pipe whose reader is gone
// return an error instead of ending the whole test process.
const struct IgnoreSigpipe {
  IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe;

// A command with no arguments. The tests pass paths that do not exist, so that family's backend
// cannot start.
session::BackendCommand missing_command(const char* name) { return {name, {}}; }

// All three backends point at programs that do not exist, under workspace /w. Routing by extension
// still works, so echo bodies see the right session without any real server.
std::shared_ptr<Bridge> idle_bridge() {
  return std::make_shared<Bridge>(missing_command("/nonexistent/py-server"),
                                  missing_command("/nonexistent/rs-server"),
                                  session::BackendCommand::typescript("/nonexistent/ts-server"),
                                  std::filesystem::path("/w"));
}

// Serves one handler over in-memory streams, as the executable does over
// stdio, after an initialize at protocol "2025-11-25".
class Served {
 public:
  // The initialize line is queued before serve starts, so it is the first request read, and its
  // answer is the first output line that first_line returns.
  explicit Served(std::shared_ptr<const mcp::ServerHandler> handler) {
    auto in = std::make_unique<mcp::MemoryInput>();
    auto out = std::make_unique<mcp::MemoryOutput>();
    feeder_.emplace(in->feeder());
    watcher_.emplace(out->watcher());
    feeder_->push_line(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})");
    auto started = mcp::serve(runtime_, std::move(handler),
                              mcp::Transport{std::move(in), std::move(out)});
    // On failure service_ stays empty, and the destructor then skips waiting on it.
    if (!started.ok()) {
      ADD_FAILURE() << "serve failed: " << started.error();
      return;
    }
    service_.emplace(std::move(started).value());
  }

  // The input is closed before waiting on the service, and the runtime is shut down only after
  // that wait.
  ~Served() {
    feeder_->close();
    if (service_) (void)service_->wait();
    runtime_.shutdown();
  }

  // The answer line to `id`, waiting up to 60 s.
  std::string line_for(int id) {
    // Every output line is rescanned on each 10 ms poll, because answers to concurrent calls may
    // arrive in any order. Parsing with exceptions off makes a non-JSON line a discarded value,
    // which the is_object check skips.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : watcher_->lines()) {
        Json j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("id") && j["id"] == id) return line;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Returning "{}" makes the caller's later checks fail instead of hanging.
    ADD_FAILURE() << "no answer to request " << id;
    return "{}";
  }

  Json request(const std::string& method, const Json& params) {
    // Ids start at 1 because the constructor's initialize request uses id 0.
    const int id = next_id_++;
    Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    feeder_->push_line(req.dump());
    return Json::parse(line_for(id));
  }

  Json call(const std::string& tool, std::optional<Json> arguments) {
    Json params = {{"name", tool}};
    // With no arguments the params object has no "arguments" member at all, which the decoding
    // cases use to test a missing member.
    if (arguments) params["arguments"] = *arguments;
    return request("tools/call", params);
  }

  // Waits up to 10 s for at least one line and returns an empty string if none came.
  std::string first_line() {
    watcher_->wait_for_lines(1, 10s);
    auto lines = watcher_->lines();
    return lines.empty() ? "" : lines.front();
  }

  int next_request_id() { return next_id_++; }
  void push_line(const std::string& line) { feeder_->push_line(line); }

 private:
  mcp::Runtime runtime_;
  std::optional<mcp::MemoryInput::Feeder> feeder_;
  std::optional<mcp::MemoryOutput::Watcher> watcher_;
  std::optional<mcp::RunningService> service_;
  int next_id_ = 1;
};

// Bodies that echo what they were given, and count their calls.
struct EchoBodies {
  // The counter is held by shared pointer, so every copy of the bodies, including those captured
  // by running jobs, bumps the one count the test reads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  ToolBodies bodies() const {
    ToolBodies b;
    auto n = calls;
    b.status_report = [n](const Bridge&) {
      ++*n;
      return std::string("status");
    };
    b.hover = [n](session::LspSession& s, std::string_view file, std::uint32_t line,
                  std::uint32_t character) -> tessary::Result<std::string> {
      ++*n;
      // The family's language id shows which session the file was routed to; for example, /w/a.ts
      // echoes "hover typescript /w/a.ts 2:3".
      return "hover " + std::string(session::default_language_id(s.lang.family)) + " " +
             std::string(file) + " " + std::to_string(line) + ":" + std::to_string(character);
    };
    b.check_file = [n](session::LspSession& s, std::string_view file) -> tessary::Result<std::string> {
      ++*n;
      return "check " + std::string(session::default_language_id(s.lang.family)) + " " +
             std::string(file);
    };
    b.edit_file = [n](session::LspSession& s, std::string_view file,
                      std::string content) -> tessary::Result<std::string> {
      ++*n;
      return "edit " + std::string(file) + " [" + content + "]";
    };
    return b;
  }
};

// This is the JSON a successful or isError tool result must equal: one text content item plus the
// isError flag.
Json text_result(const std::string& text, bool is_error) {
  return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

TEST(LspBridgeServer, InitializeAnswersTheLayerIdentityAndToolsOnly) {
  Served served(std::make_shared<LspBridgeServer>(idle_bridge()));
  Json answer = Json::parse(served.first_line());
  Json want = {{"protocolVersion", "2025-11-25"},
               {"capabilities", {{"tools", Json::object()}}},
               {"serverInfo", {{"name", mcp::kLayerName}, {"version", mcp::kLayerVersion}}}};
  EXPECT_EQ(answer["result"].dump(), want.dump());
}

TEST(LspBridgeServer, ToolsListIsExactBytes) {
  Served served(std::make_shared<LspBridgeServer>(idle_bridge()));
  // The request is written raw with no params member, unlike request(), which always sends one.
  const int id = served.next_request_id();
  served.push_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                   R"(,"method":"tools/list"})");
  const std::string line = served.line_for(id);

  const std::string file_schema =
      R"j("file":{"description":"Absolute path of a supported file (must exist on disk): .py,\n.rs, .js, .jsx, .mjs, .cjs, .ts, or .tsx.","type":"string"})j";
  const std::string meta = R"j("$schema":"https://json-schema.org/draft/2020-12/schema",)j";
  // The tools come out sorted by name, not in registration order: check_file, edit_file, hover,
  // lsp_status.
  const std::string want =
      R"j({"jsonrpc":"2.0","id":)j" + std::to_string(id) + R"j(,"result":{"tools":[)j"
      R"j({"name":"check_file","description":"Type-check one supported file and return its latest diagnostics (severity, code, range, message). Faces: .py → pyrefly, .rs → rust-analyzer, .js/.jsx/.mjs/.cjs/.ts/.tsx → typescript-language-server. file = absolute path. Out-of-band disk edits are picked up automatically. Note (Rust): flycheck/cargo-check diagnostics run on the DISK content — in-memory edits see rust-analyzer's native diagnostics only",)j"
      R"j("inputSchema":{)j" + meta + R"j("required":["file"],"type":"object","properties":{)j" +
      file_schema + R"j(}}},)j"
      R"j({"name":"edit_file","description":"Replace a supported file's content in the language server's workspace (full-content didChange; the disk file is NOT written). Faces: .py → pyrefly, .rs → rust-analyzer, .js/.jsx/.mjs/.cjs/.ts/.tsx → typescript-language-server. Run check_file afterwards for updated diagnostics",)j"
      R"j("inputSchema":{)j" + meta + R"j("required":["file","content"],"type":"object","properties":{)j" +
      file_schema +
      R"j(,"content":{"description":"Full replacement content of the file.","type":"string"}}}},)j"
      R"j({"name":"hover","description":"Hover a symbol and return the upstream markdown type signature. Faces: .py → pyrefly, .rs → rust-analyzer, .js/.jsx/.mjs/.cjs → typescript-language-server (javascript faces), .ts/.tsx → typescript-language-server (typescript faces). file = absolute path (must exist on disk); line/character are zero-based, character counts UTF-16 code units (LSP convention). Files excluded by the repo's .gitignore may return no hover (upstream behavior)",)j"
      R"j("inputSchema":{)j" + meta + R"j("required":["file","line","character"],"type":"object","properties":{)j" +
      file_schema +
      R"j(,"line":{"description":"Zero-based line (LSP convention).","type":"integer","format":"uint32","minimum":0})j"
      R"j(,"character":{"description":"Zero-based character offset in UTF-16 code units (LSP convention).","type":"integer","format":"uint32","minimum":0}}}},)j"
      R"j({"name":"lsp_status","description":"Bridge/backend health: per-backend-family server info, backend command, open-file count, liveness (py = pyrefly for .py, rs = rust-analyzer for .rs, ts = typescript-language-server for .js/.jsx/.mjs/.cjs/.ts/.tsx), in that stable order. A backend whose executable cannot be resolved reports state=unavailable with install guidance — a missing TypeScript/Node toolchain is a family-level condition, never a server-wide failure",)j"
      R"j("inputSchema":{"type":"object","properties":{}}}]}})j";
  EXPECT_EQ(line, want);

  // The byte sizes guard against a lost or changed multi-byte character.
  Json tools = Json::parse(line)["result"]["tools"];
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"check_file", 412}, {"edit_file", 282}, {"hover", 447}, {"lsp_status", 427}};
  ASSERT_EQ(tools.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i].first);
    EXPECT_EQ(tools[i]["name"], sizes[i].first);
    EXPECT_EQ(tools[i]["description"].get<std::string>().size(), sizes[i].second);
  }
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["file"]["description"].get<std::string>().size(),
            102u);
}

// Pointer identity, not equal contents, is checked.
TEST(LspBridgeServer, SchemasAreSharedAcrossListings) {
  auto a = std::make_shared<LspBridgeServer>(idle_bridge());
  auto b = std::make_shared<LspBridgeServer>(idle_bridge());
  // Two listings of the same server must share each schema object, because record_schema is called
  // only in the constructor.
  std::vector<mcp::Tool> ta = a->tool_router().list();
  std::vector<mcp::Tool> ta2 = a->tool_router().list();
  std::vector<mcp::Tool> tb = b->tool_router().list();
  ASSERT_EQ(ta.size(), 4u);
  for (std::size_t i = 0; i < ta.size(); ++i) {
    SCOPED_TRACE(ta[i].name);
    EXPECT_EQ(ta[i].input_schema.get(), ta2[i].input_schema.get());  // built once per server
  }
  // The argument-less schema is one object for the whole process.
  EXPECT_EQ(ta[3].name, "lsp_status");
  EXPECT_EQ(ta[3].input_schema.get(), tb[3].input_schema.get());
}

struct DecodeCase {
  std::string tool;
  std::optional<std::string> arguments;  // JSON text; none: no "arguments" member
  std::string text;                      // decoder message, or the echo of an accepted call
  bool accepted = false;
};

TEST(LspBridgeServer, ArgumentDecoding) {
  // The limits are u32. 4294967295 is accepted, while 4294967296 and -1 are refused as invalid
  // values. A number written as a float, even 1.0 or 1e0, is refused as a type, and 1e0 is
  // reported as 1.0.
  const std::vector<DecodeCase> cases = {
      {"hover", R"({"file":"/w/a.py","line":-1,"character":0})",
       "invalid value: integer `-1`, expected u32"},
      {"hover", R"({"file":"/w/a.py","line":4294967296,"character":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {"hover", R"({"file":"/w/a.py","line":4294967295,"character":7})",
       "hover python /w/a.py 4294967295:7", true},
      {"hover", R"({"file":"/w/a.py","line":1.0,"character":0})",
       "invalid type: floating point `1.0`, expected u32"},
      {"hover", R"({"file":"/w/a.py","line":1e0,"character":0})",
       "invalid type: floating point `1.0`, expected u32"},
      {"hover", R"({"file":"/w/a.py","line":0,"character":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"hover", R"({"file":"/w/a.py","line":"3","character":0})",
       R"(invalid type: string "3", expected u32)"},
      {"hover", R"({"file":"/w/a.py","line":"a\"b\\c\n","character":0})",
       R"(invalid type: string "a\"b\\c\n", expected u32)"},
      {"hover", R"({"file":"/w/a.py","line":null,"character":0})", "invalid type: null, expected u32"},
      {"hover", R"({"file":"/w/a.py","line":true,"character":0})",
       "invalid type: boolean `true`, expected u32"},
      {"hover", R"({"file":"/w/a.py","line":[0],"character":0})",
       "invalid type: sequence, expected u32"},
      {"hover", R"({"file":{},"line":0,"character":0})", "invalid type: map, expected a string"},
      {"hover", R"({"file":"/w/a.ts","line":2,"character":3,"extra":[1,{"x":null}]})",
       "hover typescript /w/a.ts 2:3", true},
      {"hover", R"({})", "missing field `file`"},
      {"hover", R"({"character":1,"file":"/w/a.py"})", "missing field `line`"},
      {"hover", R"({"file":"/w/a.py","line":0})", "missing field `character`"},
      // The first failing member decides, in the order of the object.
      {"hover", R"({"character":-5,"line":"x"})", "invalid value: integer `-5`, expected u32"},
      {"check_file", std::nullopt, "missing field `file`"},
      {"check_file", R"({})", "missing field `file`"},
      {"check_file", R"(null)", "missing field `file`"},
      {"check_file", R"({"File":"/w/a.py"})", "missing field `file`"},
      {"check_file", R"({"file":"/w/lib.rs"})", "check rust /w/lib.rs", true},
      {"edit_file", R"({"content":5})", "invalid type: integer `5`, expected a string"},
      {"edit_file", R"({"file":"/w/a.py"})", "missing field `content`"},
      {"edit_file", R"({"file":"/w/a.py","content":""})", "edit /w/a.py []", true},
      {"edit_file", R"({"content":"x\ny","file":"/w/x.cjs"})", "edit /w/x.cjs [x\ny]", true},
      // lsp_status decodes nothing.
      {"lsp_status", R"({"file":5,"line":-1,"x":[null,true,{"y":1.5}]})", "status", true},
      {"lsp_status", std::nullopt, "status", true},
  };

  EchoBodies echo;
  Served served(std::make_shared<LspBridgeServer>(idle_bridge(), echo.bodies()));
  // One server serves every case, so the counter is compared to its value before each call, not to
  // an absolute number.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.value_or("(no arguments)"));
    const int before = echo.calls->load();
    std::optional<Json> args;
    if (c.arguments) args = Json::parse(*c.arguments);
    Json answer = served.call(c.tool, args);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    if (c.accepted) {
      EXPECT_EQ(answer["result"], text_result(c.text, false));
      EXPECT_EQ(echo.calls->load(), before + 1);
    } else {
      // A decoding failure is a tool result with isError true, not a JSON-RPC error.
      EXPECT_EQ(answer["result"], text_result("failed to deserialize parameters: " + c.text, true));
      EXPECT_EQ(echo.calls->load(), before);  // the operation is never reached
    }
  }
}

// This suffix follows every unsupported-file-type routing message.
constexpr const char* kServes =
    " — this bridge serves .py (pyrefly backend), .rs (rust-analyzer backend), and "
    ".js/.jsx/.mjs/.cjs/.ts/.tsx (typescript-language-server backend)";

struct OutcomeCase {
  std::string name;
  std::string tool;
  std::string arguments;
  ToolBodies bodies;
  int code = 0;          // 0: a text result
  std::string message;   // exact text, or a pattern when `pattern`
  bool pattern = false;
};

TEST(LspBridgeServer, OutcomeMapping) {
  EchoBodies echo;
  // with starts from fresh echo bodies and applies one edit, so each case changes only the body
  // under test.
  auto with = [&](auto edit) {
    ToolBodies b = echo.bodies();
    edit(b);
    return b;
  };
  // failing_check makes check_file return a fixed Result, which may be an error or plain text.
  auto failing_check = [&](tessary::Result<std::string> r) {
    return with([r](ToolBodies& b) {
      b.check_file = [r](session::LspSession&, std::string_view) { return r; };
    });
  };

  // Extensions are matched case-sensitively: .MJS is refused though .mjs is served, and a name
  // with no extension reports ".".
  const std::vector<OutcomeCase> cases = {
      {"unsupported extension", "check_file", R"({"file":"/w/notes.txt"})", echo.bodies(), -32602,
       std::string("unsupported file type .txt: /w/notes.txt") + kServes},
      {"extension case differs", "hover", R"({"file":"/w/a.MJS","line":0,"character":0})",
       echo.bodies(), -32602, std::string("unsupported file type .MJS: /w/a.MJS") + kServes},
      {"no extension", "edit_file", R"({"file":"/w/Makefile","content":"x"})", echo.bodies(),
       -32602, std::string("unsupported file type .: /w/Makefile") + kServes},
      {"body error text", "check_file", R"({"file":"/w/a.py"})",
       failing_check(tessary::Err{"backend exited"}), -32603, "backend exited"},
      {"a -32603 keeps the decoding prefix as an error", "check_file", R"({"file":"/w/a.py"})",
       failing_check(tessary::Err{"failed to deserialize parameters: not mine"}), -32603,
       "failed to deserialize parameters: not mine"},
      {"body text", "check_file", R"({"file":"/w/a.py"})", failing_check(std::string("count=0\n")),
       0, "count=0\n"},
      {"body throws", "hover", R"({"file":"/w/a.py","line":0,"character":0})",
       with([](ToolBodies& b) {
         b.hover = [](session::LspSession&, std::string_view, std::uint32_t,
                      std::uint32_t) -> tessary::Result<std::string> {
           throw std::runtime_error("lock poisoned");
         };
       }),
       -32603, R"(job [0-9]+ failed with message "lock poisoned")", true},
      {"status body throws", "lsp_status", "{}",
       with([](ToolBodies& b) {
         b.status_report = [](const Bridge&) -> std::string { throw 7; };
       }),
       -32603, "lsp_status failed", true},
  };

  // Each case builds its own server, because bodies are fixed at construction.
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = echo.calls->load();
    Served served(std::make_shared<LspBridgeServer>(idle_bridge(), c.bodies));
    Json answer = served.call(c.tool, Json::parse(c.arguments));
    if (c.code == 0) {
      EXPECT_EQ(answer["result"], text_result(c.message, false));
      continue;
    }
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code);
    const std::string message = answer["error"]["message"];
    if (c.pattern) {
      EXPECT_TRUE(std::regex_match(message, std::regex(c.message))) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // None of these errors carries a data member.
    EXPECT_FALSE(answer["error"].contains("data"));
    if (c.code == -32602) {
      EXPECT_EQ(echo.calls->load(), before);  // no job for a routing error
    }
  }
}

TEST(LspBridgeServer, JobThatNeverRanIsAnInternalError) {
  // The runtime is shut down before the call, so the queued job never runs. The pending outcome
  // must still resolve, to a -32603 error.
  mcp::Runtime runtime;
  runtime.shutdown();
  LspBridgeServer server(idle_bridge(), EchoBodies().bodies());
  mcp::RequestContext ctx;
  ctx.runtime = &runtime;
  std::optional<mcp::CallOutcome> outcome =
      server.call_tool(mcp::CallToolParams{"check_file", Json{{"file", "/w/a.py"}}}, ctx).wait();
  ASSERT_TRUE(outcome.has_value());
  const auto* err = std::get_if<mcp::ErrorData>(&*outcome);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, -32603);
  EXPECT_TRUE(std::regex_match(err->message, std::regex("job [0-9]+ was cancelled before it ran")))
      << err->message;
}

// A running job keeps its session; the server object and the Bridge may go.
TEST(LspBridgeServer, JobOutlivesTheServerObject) {
  // The body blocks on the shared future, so the job is still running when the server object is
  // destroyed.
  mcp::Runtime runtime;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  ToolBodies bodies = EchoBodies().bodies();
  bodies.edit_file = [released](session::LspSession& s, std::string_view file,
                                std::string content) -> tessary::Result<std::string> {
    released.wait();
    // Echoing the command's program proves the job ran on the py session.
    return s.command.program + " " + std::string(file) + " " + content;
  };
  auto bridge = idle_bridge();
  std::weak_ptr<session::LspSession> py = bridge->py;
  auto server = std::make_unique<LspBridgeServer>(std::move(bridge), std::move(bodies));
  mcp::RequestContext ctx;
  ctx.runtime = &runtime;
  mcp::Pending<mcp::CallOutcome> pending = server->call_tool(
      mcp::CallToolParams{"edit_file", Json{{"file", "/w/a.py"}, {"content", "new"}}}, ctx);
  // The server held the only Bridge pointer. After it is gone, the py session stays alive only
  // through the job's reference.
  server.reset();
  EXPECT_FALSE(py.expired());
  release->set_value();
  ASSERT_TRUE(pending.wait_for(30s));
  std::optional<mcp::CallOutcome> outcome = pending.wait();
  ASSERT_TRUE(outcome.has_value());
  const auto* result = std::get_if<mcp::CallToolResult>(&*outcome);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->to_json(), text_result("/nonexistent/py-server /w/a.py new", false));
  runtime.shutdown();  // the job has released its session reference
  EXPECT_TRUE(py.expired());
}

// The standard bodies, through a scripted language server.
TEST(LspBridgeServer, StandardBodiesReachTheSessions) {
  // The scripted server publishes one diagnostic after a delay following didOpen, and answers any
  // hover with a fixed markdown block.
  fake_lsp::FakeServer fake(
      "on textDocument/didOpen\n"
      "  after 50 publish $URI $VERSION [{\"severity\":1,\"code\":\"E1\",\"range\":{\"start\":"
      "{\"line\":2,\"character\":3},\"end\":{\"line\":2,\"character\":4}},\"message\":\"bad\"}]\n"
      "on textDocument/hover\n"
      "  reply {\"contents\":{\"kind\":\"markdown\",\"value\":\"```python\\nx: int\\n```\"}}\n");
  fake_lsp::TempDir dir;
  const std::string file = dir.write("a.py", "x = 1\n").string();
  // Only the py family runs the fake server; rs and ts point at programs that do not exist.
  auto bridge = std::make_shared<Bridge>(session::BackendCommand{fake.program(), fake.args()},
                                         missing_command("/nonexistent/rs-server"),
                                         session::BackendCommand::typescript("/nonexistent/ts"),
                                         dir.path());
  {
    Served served(std::make_shared<LspBridgeServer>(bridge));
    EXPECT_EQ(served.call("check_file", Json{{"file", file}})["result"],
              text_result("count=1\nsev=1 code=E1 2:3 bad\n", false));
    // "ééé" is 6 bytes in UTF-8, as the reply's byte count shows, and the same text is checked in
    // the recorded didChange below.
    EXPECT_EQ(served.call("edit_file", Json{{"file", file}, {"content", "ééé"}})["result"],
              text_result("edited, 6 bytes — run check_file for updated diagnostics", false));
    EXPECT_EQ(served.call("hover", Json{{"file", file}, {"line", 0}, {"character", 0}})["result"],
              text_result("```python\nx: int\n```", false));

    // A file that cannot be read is a body error, so it becomes -32603 with the OS message and a
    // hint, not a routing error.
    const std::string missing = (dir.path() / "missing.py").string();
    Json err = served.call("check_file", Json{{"file", missing}});
    EXPECT_EQ(err["error"],
              (Json{{"code", -32603},
                    {"message", "cannot read " + missing +
                                    ": No such file or directory (os error 2) — the file must "
                                    "exist on disk (absolute path)"}}));

    Json status = served.call("lsp_status", Json::object())["result"];
    ASSERT_EQ(status["isError"], false);
    const std::string text = status["content"][0]["text"];
    // The text must equal a direct report from the same Bridge. It must start with the py line for
    // the fake program and show one open file for the file used above.
    EXPECT_EQ(text, bridge->status_report());
    EXPECT_EQ(text.rfind("py: backend=" + fake.program(), 0), 0u) << text;
    EXPECT_NE(text.find("open_files=1 state=alive\nrs: "), std::string::npos) << text;
  }
  // After the served scope ends, every family is shut down, then the fake server's recorded
  // messages are read; exactly one didChange was sent.
  bridge->shutdown_all();
  auto didchange = fake.messages_with_method("textDocument/didChange");
  ASSERT_EQ(didchange.size(), 1u);
  EXPECT_EQ(didchange[0]["params"]["contentChanges"][0]["text"], "ééé");
}

}  // namespace
}  // namespace server

namespace server {
namespace {

// lsp_status answers at once while calls waiting on a family hold every
// thread of the run time's blocking pool and more wait in its queue.
TEST(LspStatusTest, AnswersWhileThePoolIsFull) {
  // Gate counts the hover bodies that have entered and holds them until open is set. The 60 s cap
  // on the wait lets a failing test still end.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  ToolBodies bodies = EchoBodies().bodies();
  bodies.hover = [gate](session::LspSession&, std::string_view, std::uint32_t,
                        std::uint32_t) -> tessary::Result<std::string> {
    std::unique_lock<std::mutex> lock(gate->mu);
    ++gate->running;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, 60s, [&] { return gate->open; });
    return std::string("hover");
  };
  auto open_gate = [gate] {
    std::lock_guard<std::mutex> g(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  };
  Served served(std::make_shared<LspBridgeServer>(idle_bridge(), bodies));
  // The test sends more calls than the 512 it waits to see running, so the rest stay queued behind
  // the blocked bodies.
  constexpr int kCalls = 600;
  std::vector<int> ids;
  for (int i = 0; i < kCalls; ++i) {
    const int id = served.next_request_id();
    ids.push_back(id);
    Json req = {{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params",
                 {{"name", "hover"},
                  {"arguments", {{"file", "/w/a.py"}, {"line", 0}, {"character", 0}}}}}};
    served.push_line(req.dump());
  }
  {
    std::unique_lock<std::mutex> lock(gate->mu);
    // If fewer than 512 bodies are running after 30 s, the gate is opened before failing, so the
    // blocked jobs can finish and Served can shut down.
    const bool full = gate->cv.wait_for(lock, 30s, [&] { return gate->running >= 512; });
    if (!full) {
      lock.unlock();
      open_gate();
      FAIL() << "the pool never filled";
    }
  }
  // lsp_status is timed while every running hover is still held at the gate, and it must answer
  // within 5 s.
  const auto begin = std::chrono::steady_clock::now();
  Json status = served.call("lsp_status", Json::object());
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  // The gate opens only after timing, so the measurement covers the full pool.
  open_gate();
  EXPECT_EQ(status["result"], text_result("status", false));
  EXPECT_LT(elapsed, 5s);
  // Waiting for every hover answer leaves no job blocked when Served is destroyed.
  for (int id : ids) (void)served.line_for(id);
}

}  // namespace
}  // namespace server
