// Drives the built executable through its command line and its standard
// streams, as an MCP client's host does.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "build_commit.h"
#include "fake_lsp.h"
#include "mcp/protocol.h"
#include "support/json.h"

namespace {

using bridge_test::BridgeProcess;
using bridge_test::Ended;
using bridge_test::Env;
using tessary::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Ignoring SIGPIPE in the test process means a write to a bridge whose input has already closed
// fails with an error instead of killing the test runner. The static object's constructor does
// this before any test runs.
const struct IgnoreSigpipe {
  IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe;

// The executable that every test starts, as the TESSARY_BRIDGE_BINARY macro names it.
const std::string kBinary = TESSARY_BRIDGE_BINARY;

// The first line most tests send. Its id 0 pairs it with initialize_answer().
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// The exact line expected back for kInitialize. Tests compare whole lines, so the key order and
// the name and version taken from mcp::kLayerName and mcp::kLayerVersion must match the bridge's
// output byte for byte.
std::string initialize_answer() {
  return R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":")" +
         std::string(mcp::kLayerName) + R"(","version":")" + std::string(mcp::kLayerVersion) +
         R"("}}})";
}

// dump() without indentation writes compact JSON, so the request fits on one line, as the
// line-based standard streams need.
std::string call_line(int id, const std::string& tool, const Json& arguments) {
  Json req = {{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}};
  return req.dump();
}

// Splits on '\n' and drops the line feed. A trailing piece with no line feed still counts, but a
// final '\n' adds no empty line: "a\nb\n" and "a\nb" both give two lines, and "" gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A private home for each test: no language server on PATH, no install
// location the freshness check could recognise, nothing inherited.
class Entry : public ::testing::Test {
 protected:
  // Creates the empty bin directory that env() puts alone on PATH.
  Entry() { fs::create_directories(home_.path() / "bin"); }

  // Every path here is inside the per-test home, so the bridge finds no language server and no
  // prefix outside it.
  Env env() const {
    return {{"PATH", (home_.path() / "bin").string()},
            {"HOME", home_.path().string()},
            {"CMAKE_INSTALL_PREFIX", (home_.path() / "prefix").string()}};
  }

  // Tests change cwd or env on the returned copy as a case needs.
  BridgeProcess::Options options(std::vector<std::string> args = {}) const {
    BridgeProcess::Options o;
    o.args = std::move(args);
    o.env = env();
    o.cwd = home_.path();
    return o;
  }

  fake_lsp::TempDir home_;
};

// One command line that must end the run before serving, with the exact status and both streams
// expected.
struct EndCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Scanning left to right, the first decisive argument wins. "--version" before "--bogus" prints
// the version with status 0, while "--bogus" before "--version" fails with status 2. An option
// with no following value fails, and anything not exactly spelled as an option is unrecognized,
// including "--lsp-command=pyright" and "--VERSION".
TEST_F(Entry, CommandLineThatEndsTheRun) {
  const std::string version = "0.9.3+" + std::string(kBuildCommit) + "\n";
  auto unrecognized = [](const std::string& arg) {
    return "[FAIL] unrecognized argument " + arg + "\n";
  };
  const std::vector<EndCase> cases = {
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"--stdio", "--version", "--stdio"}, 0, version, ""},
      {{"--version", "--bogus"}, 0, version, ""},
      {{"--rust-backend", "x", "-V", "--lsp-command"}, 0, version, ""},
      {{"--bogus", "--version"}, 2, "", unrecognized("--bogus")},
      {{"--lsp-command"}, 2, "", "[FAIL] --lsp-command requires a value\n"},
      {{"--rust-backend"}, 2, "", "[FAIL] --rust-backend requires a value\n"},
      {{"--typescript-backend"}, 2, "", "[FAIL] --typescript-backend requires a value\n"},
      {{"--stdio", "--rust-backend", "a", "--typescript-backend"}, 2, "",
       "[FAIL] --typescript-backend requires a value\n"},
      // A value is taken whole, even when it looks like an option.
      {{"--lsp-command", "--version", "--bogus"}, 2, "", unrecognized("--bogus")},
      {{"--lsp-command=pyright"}, 2, "", unrecognized("--lsp-command=pyright")},
      {{"-v"}, 2, "", unrecognized("-v")},
      {{"--VERSION"}, 2, "", unrecognized("--VERSION")},
      {{"--help"}, 2, "", unrecognized("--help")},
      {{"-h"}, 2, "", unrecognized("-h")},
      {{"--"}, 2, "", unrecognized("--")},
      {{"-"}, 2, "", unrecognized("-")},
      {{""}, 2, "", "[FAIL] unrecognized argument \n"},
      {{"two words"}, 2, "", unrecognized("two words")},
      {{"\xff--stdio"}, 2, "", "[FAIL] argument is not valid UTF-8: \xEF\xBF\xBD--stdio\n"},
      {{"--lsp-command", "/opt/\xc3"}, 2, "", "[FAIL] argument is not valid UTF-8: /opt/\xEF\xBF\xBD\n"},
  };
  for (const EndCase& c : cases) {
    std::string name;
    // Brackets around each argument keep empty or blank arguments visible in the trace: {""} is
    // shown as "[]".
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    // Input that would start a session: none of these may read it.
    Ended e = bridge_test::run_to_end(kBinary, options(c.args), kInitialize + "\n", 60s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.out, c.out);
    EXPECT_EQ(e.err, c.err);
  }
}

// The three backend commands as lsp_status shows them.
struct Backends {
  // Each field holds the text after "backend=" for its language, or stays empty if no such line
  // was seen.
  std::string py, rs, ts;
};

// The greedy (.*) runs up to the last " server=", so a backend command that contains blanks is
// taken whole. Lines that do not match are skipped.
Backends status_backends(const std::string& status_text) {
  Backends b;
  const std::regex line_re("^(py|rs|ts): backend=(.*) server=.*$");
  for (const std::string& line : lines_of(status_text)) {
    std::smatch m;
    if (!std::regex_match(line, m, line_re)) continue;
    (m[1] == "py" ? b.py : m[1] == "rs" ? b.rs : b.ts) = m[2];
  }
  return b;
}

// One case that must be served to completion: arguments, extra environment, starting directory and
// the three backend commands lsp_status must report.
struct ServeCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  enum class Cwd { kHome, kWithNodeModules, kRemoved } cwd = Cwd::kHome;
  Backends want;
};

TEST_F(Entry, CommandLineSettingsReachTheBackends) {
  const fs::path local_tls = home_.path() / "node_modules/.bin/typescript-language-server";
  const fs::path other_bin = home_.path() / "other-bin";
  for (const fs::path& p : {local_tls, other_bin / "typescript-language-server"}) {
    home_.write(fs::relative(p, home_.path()).string(), "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  // A missing directory comes first, then other-bin. The TESSARY_NODE_BIN_DIR case expects the
  // other-bin copy, so the missing entry must be passed over.
  const std::string node_bin_dir = "/nonexistent:" + other_bin.string();
  const std::string bare_ts = "typescript-language-server --stdio";

  // A worked case: in "options as values", "--lsp-command" takes "-V", "--stdio" stands alone, and
  // "--rust-backend" takes "--lsp-command" as its value. The result is {"-V", "--lsp-command",
  // bare_ts}. The rows also fix the precedence: an explicit --typescript-backend beats
  // node_modules, and node_modules in the starting directory beats TESSARY_NODE_BIN_DIR.
  const std::vector<ServeCase> cases = {
      {"defaults", {}, {}, ServeCase::Cwd::kHome, {"serpentry-lsp", "rust-analyzer", bare_ts}},
      {"stdio anywhere", {"--stdio", "--stdio"}, {}, ServeCase::Cwd::kHome,
       {"serpentry-lsp", "rust-analyzer", bare_ts}},
      {"value that names an option", {"--lsp-command", "--version"}, {}, ServeCase::Cwd::kHome,
       {"--version", "rust-analyzer", bare_ts}},
      {"options as values", {"--lsp-command", "-V", "--stdio", "--rust-backend", "--lsp-command"}, {},
       ServeCase::Cwd::kHome, {"-V", "--lsp-command", bare_ts}},
      {"last occurrence wins", {"--rust-backend", "ra-one", "--rust-backend", "ra-two"}, {},
       ServeCase::Cwd::kHome, {"serpentry-lsp", "ra-two", bare_ts}},
      {"value with blanks is one program", {"--lsp-command", "my server --flag"}, {},
       ServeCase::Cwd::kHome, {"my server --flag", "rust-analyzer", bare_ts}},
      {"empty value", {"--lsp-command", ""}, {}, ServeCase::Cwd::kHome,
       {"", "rust-analyzer", bare_ts}},
      {"explicit typescript backend, nothing resolved", {"--typescript-backend", "/opt/tls"},
       {{"TESSARY_NODE_BIN_DIR", node_bin_dir}}, ServeCase::Cwd::kWithNodeModules,
       {"serpentry-lsp", "rust-analyzer", "/opt/tls --stdio"}},
      {"workspace node_modules", {}, {{"TESSARY_NODE_BIN_DIR", node_bin_dir}},
       ServeCase::Cwd::kWithNodeModules,
       {"serpentry-lsp", "rust-analyzer", local_tls.string() + " --stdio"}},
      {"TESSARY_NODE_BIN_DIR", {}, {{"TESSARY_NODE_BIN_DIR", node_bin_dir}}, ServeCase::Cwd::kHome,
       {"serpentry-lsp", "rust-analyzer",
        (other_bin / "typescript-language-server").string() + " --stdio"}},
      {"current directory removed", {}, {}, ServeCase::Cwd::kRemoved,
       {"serpentry-lsp", "rust-analyzer", bare_ts}},
  };
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh work directory per case, so no case sees another's files.
    fake_lsp::TempDir work;
    BridgeProcess::Options o = options(c.args);
    // Case variables are laid over the base environment and replace same-named entries.
    for (const auto& [k, v] : c.env) o.env[k] = v;
    std::string program = kBinary;
    // Despite its name, kHome starts the bridge in the empty work directory; only kWithNodeModules
    // starts it in home_, where node_modules lives.
    switch (c.cwd) {
      case ServeCase::Cwd::kHome:
        o.cwd = work.path();
        break;
      case ServeCase::Cwd::kWithNodeModules:
        o.cwd = home_.path();
        break;
      case ServeCase::Cwd::kRemoved: {
        // The directory goes after the bridge's parent entered it.
        const fs::path gone = work.path() / "gone";
        fs::create_directory(gone);
        program = "/bin/sh";
        // Under sh -c, the script's $0 is the doomed directory and kBinary becomes $1. So after cd
        // and rmdir, exec "$@" runs the bridge with the case's own arguments from a directory that
        // no longer exists.
        o.args.insert(o.args.begin(), {"-c", "cd \"$0\" && /bin/rmdir \"$0\" && exec \"$@\"",
                                       gone.string(), kBinary});
        break;
      }
    }
    // Two requests, then the input ends. A normal run therefore answers both and exits with status
    // 0.
    const std::string input = kInitialize + "\n" + call_line(1, "lsp_status", Json::object()) + "\n";
    Ended e = bridge_test::run_to_end(program, o, input, 60s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    std::vector<std::string> lines = lines_of(e.out);
    // Exactly two output lines, the initialize answer and the status answer, so nothing else may
    // reach standard output.
    ASSERT_EQ(lines.size(), 2u) << e.out;
    EXPECT_EQ(lines[0], initialize_answer());
    Json answer = Json::parse(lines[1]);
    ASSERT_EQ(answer["result"]["isError"], false) << lines[1];
    Backends got = status_backends(answer["result"]["content"][0]["text"]);
    EXPECT_EQ(got.py, c.want.py);
    EXPECT_EQ(got.rs, c.want.rs);
    EXPECT_EQ(got.ts, c.want.ts);
  }
}

// Empty input, only blank lines, or a line that is not JSON all end the same way: status 2,
// nothing on standard output, and one fixed error line saying no initialize request came.
TEST_F(Entry, InputClosedBeforeAnyMessage) {
  for (const std::string& input : {std::string(), std::string("\n\r\n"), std::string("not json\n")}) {
    SCOPED_TRACE(input);
    Ended e = bridge_test::run_to_end(kBinary, options(), input, 60s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, "[FAIL] stdio serve failed: connection closed: initialize request\n");
  }
}

TEST_F(Entry, NotificationInsteadOfInitialize) {
  Ended e = bridge_test::run_to_end(
      kBinary, options(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", 60s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.out, "");
  // rfind at position 0 tests for a prefix. The rest of the message depends on the received
  // notification, so only the prefix and the final line feed are checked.
  EXPECT_EQ(e.err.rfind("[FAIL] stdio serve failed: expect initialized request, but received: ", 0),
            0u)
      << e.err;
  EXPECT_EQ(e.err.back(), '\n');
}

// The client stopped reading: the answer cannot be written, and the bridge
// reports it instead of dying of SIGPIPE.
TEST_F(Entry, OutputReaderGone) {
  BridgeProcess::Options o = options();
  // The bridge must see a broken pipe when it writes its first answer. It reports that with status
  // 2, and the message names the OS error.
  o.close_stdout_at_start = true;
  Ended e = bridge_test::run_to_end(kBinary, o, kInitialize + "\n", 60s);
  // When the process died of a signal, exited is false and status holds the signal number, which
  // this message prints.
  EXPECT_TRUE(e.exited) << "signal " << e.status;
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.err,
            "[FAIL] stdio serve failed: Send message error Broken pipe (os error 32), when sending "
            "initialize response\n");
}

// Garbage before and after initialize, invalid UTF-8, a wrong jsonrpc version and a 50 MiB line
// must all leave the session serving. Of the bad lines, exactly one draws an Invalid request error
// without an id; the ping with id 1 never gets a result.
TEST_F(Entry, BadInputNeverStopsTheServer) {
  // A 50 MB line: a ping with a large parameter.
  std::string huge = R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":")";
  // 50u << 20 is 52,428,800 bytes of padding.
  huge.append(50u << 20, 'x');
  huge += R"("}})";
  const std::vector<std::string> input = {
      "garbage before the start",
      kInitialize,
      "}{ garbage",
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"s":")") + "\xff\xfe" + R"("}})",
      R"({"jsonrpc":"1.0","id":2,"method":"ping"})",
      huge,
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})",
  };
  BridgeProcess p(kBinary, options());
  for (const std::string& line : input) ASSERT_TRUE(p.send_line(line));
  std::vector<std::string> want = {initialize_answer(),
                                   R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}})",
                                   R"({"jsonrpc":"2.0","id":3,"result":{}})",
                                   R"({"jsonrpc":"2.0","id":4,"result":{}})"};
  std::vector<std::string> got;
  // Stops early if a line fails to arrive within 60 s, so the comparison below shows what did
  // arrive.
  while (got.size() < want.size()) {
    std::optional<std::string> line = p.next_line(60s);
    if (!line) break;
    got.push_back(*line);
  }
  // The pings may be answered in either order; everything else is in order.
  if (got.size() == want.size() && got[2] == want[3]) std::swap(got[2], got[3]);
  EXPECT_EQ(got, want);
  Ended e = p.wait(60s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  // Counts every line in the final captured output, so none of the bad lines may have drawn a
  // further write.
  EXPECT_EQ(lines_of(e.out).size(), want.size());
}

// The end of input shuts the three servers down together: each takes a
// while over its shutdown, and the run ends after about one such while,
// not after the sum of them.
TEST_F(Entry, EndOfInputShutsTheServersDownTogether) {
  // Each fake sleeps 1500 ms over shutdown. Ending in under 3000 ms shows the three shutdowns
  // overlapped; one after another they would take at least 4500 ms.
  constexpr auto kShutdownTakes = 1500ms;
  const std::string script = fake_lsp::versioned_server(20) + "on shutdown\n  sleep " +
                             std::to_string(kShutdownTakes.count()) + "\n  default\n";
  // Three separate fakes, so each server's messages and process ids can be checked apart.
  fake_lsp::FakeServer py(script), rs(script), ts(script);
  fake_lsp::TempDir work;
  const std::string a_py = work.write("a.py", "x = 1\n").string();
  const std::string a_rs = work.write("a.rs", "fn main() {}\n").string();
  const std::string a_ts = work.write("a.ts", "let x = 1;\n").string();

  BridgeProcess p(kBinary, options({"--lsp-command", py.wrapper().string(), "--rust-backend",
                                    rs.wrapper().string(), "--typescript-backend",
                                    ts.wrapper().string()}));
  ASSERT_TRUE(p.send_line(kInitialize));
  ASSERT_EQ(p.next_line(30s).value_or(""), initialize_answer());
  int id = 1;
  // One check_file per language starts all three servers before the input ends. Each file is
  // clean, so every answer is "count=0\n".
  for (const std::string& file : {a_ts, a_rs, a_py}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(p.send_line(call_line(id, "check_file", Json{{"file", file}})));
    Json answer = Json::parse(p.next_line(60s).value_or("{}"));
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["result"]["content"][0]["text"], "count=0\n") << answer.dump();
    ++id;
  }
  const auto closing = std::chrono::steady_clock::now();
  Ended e = p.wait(90s);
  const auto took = std::chrono::steady_clock::now() - closing;
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_GE(took, kShutdownTakes);
  EXPECT_LT(took, 2 * kShutdownTakes) << "one shutdown after another";
  // Each server's last two messages must be shutdown and then exit, and every process it started
  // must be gone.
  for (const fake_lsp::FakeServer* fake : {&py, &rs, &ts}) {
    std::vector<Json> got = fake->messages();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2]["method"], "shutdown");
    EXPECT_EQ(got.back()["method"], "exit");
    for (pid_t pid : fake->pids()) EXPECT_FALSE(fake_lsp::process_state(pid).has_value()) << pid;
  }
}

// A tool still running when the input ends: the service stops after its
// drain, the answer is never written, and the process waits for the job.
TEST_F(Entry, ToolRunningPastTheEndOfInput) {
  // The hover reply comes only after a 6500 ms sleep, so the tool is still running when the input
  // ends.
  fake_lsp::FakeServer py(
      "on textDocument/hover\n"
      "  sleep 6500\n"
      "  reply {\"contents\":{\"kind\":\"markdown\",\"value\":\"late\"}}\n");
  fake_lsp::TempDir work;
  const std::string a_py = work.write("a.py", "x = 1\n").string();
  BridgeProcess p(kBinary, options({"--lsp-command", py.wrapper().string()}));
  ASSERT_TRUE(p.send_line(kInitialize));
  ASSERT_EQ(p.next_line(30s).value_or(""), initialize_answer());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.send_line(call_line(1, "hover", Json{{"file", a_py}, {"line", 0}, {"character", 0}})));
  // Blocks until the hover request has reached the fake, so the job is surely running before
  // wait() is called.
  py.wait_for([](const std::vector<Json>& got) {
    for (const Json& m : got) {
      if (m.value("method", "") == "textDocument/hover") return true;
    }
    return false;
  });
  Ended e = p.wait(60s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.out, initialize_answer() + "\n");  // no answer to the hover
  // The output holds only the initialize answer. Yet at least 6 s passed since the hover was sent,
  // so the process did not exit until the hover job had been waited for.
  EXPECT_GE(took, 6s);                            // the job was waited for
  std::vector<Json> got = py.messages();
  ASSERT_GE(got.size(), 2u);
  // The shutdown and exit still reach the server, even though its hover reply was never forwarded.
  EXPECT_EQ(got[got.size() - 2]["method"], "shutdown");
  EXPECT_EQ(got.back()["method"], "exit");
}

}  // namespace
