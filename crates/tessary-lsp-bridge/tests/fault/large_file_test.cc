// A real pyright busy with a Python file of several megabytes, through the
// built bridge: while the server is busy (and reads nothing), lsp_status and
// the other families answer at once, calls on .py files end within their
// bounds, and the end of the run is bounded with no process left. A busy
// pyright is never taken for a stuck one: check_file's reopen, which sends
// the whole file again to a server still working on it, does not kill it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge_process.h"
#include "fake_lsp.h"
#include "mcp_client.h"
#include "process_tree.h"

namespace fault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBinary = TESSARY_BRIDGE_BINARY;
const fs::path kNodeBin = TESSARY_NODE_TOOLS_BIN;

// Top-level annotated assignments, `lines` of them.
std::string python_lines(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "v" + std::to_string(i) + ": int = " + std::to_string(i) + "\n";
  return text;
}

// The bridge over pyright (and a fake TypeScript server), in a project.
struct PyrightBridge {
  fake_lsp::TempDir home, project, tools;
  std::unique_ptr<fake_lsp::FakeServer> ts;
  std::unique_ptr<McpClient> client;

  bool start(const fs::path& pyright) {
    const fs::path wrapper =
        tools.write("pyright", "#!/bin/sh\nexec '" + pyright.string() + "' --stdio\n");
    fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::add);
    ts = std::make_unique<fake_lsp::FakeServer>(
        "on textDocument/hover\n  reply {\"contents\":{\"kind\":\"markdown\",\"value\":\"ts\"}}\n");
    bridge_test::BridgeProcess::Options o;
    o.args = {"--lsp-command", wrapper.string(), "--typescript-backend", ts->wrapper().string()};
    o.env = {{"PATH", kNodeBin.string() + ":/usr/bin:/bin"}, {"HOME", home.path().string()}};
    o.cwd = project.path();
    client = std::make_unique<McpClient>(kBinary, o);
    return client->initialize(10s);
  }

  std::string status_line(const std::string& family) {
    Outcome status = client->call_sync("lsp_status", Json::object(), 10s);
    const std::size_t at = status.text.find(family + ": ");
    if (at == std::string::npos) return status.text;
    return status.text.substr(at, status.text.find('\n', at) - at);
  }
};

// The pyright executable, or none when the test is to be skipped.
std::optional<fs::path> pyright_or_skip() {
  const fs::path pyright = kNodeBin / "pyright-langserver";
  if (fs::exists(pyright)) return pyright;
  const char* required = std::getenv("TESSARY_REQUIRE_REAL_LSP");
  if (required != nullptr && std::string(required) == "1")
    ADD_FAILURE() << pyright << " is missing: run scripts/setup.sh";
  return std::nullopt;
}

TEST(LargeFile, BusyPyrightNeverHoldsUpTheBridge) {
  const auto pyright = pyright_or_skip();
  if (!pyright) GTEST_SKIP() << "pyright is missing (scripts/setup.sh installs it)";
  PyrightBridge bridge;
  // About 5 MB: pyright needs far longer to check it than any of our bounds.
  const fs::path big_py = bridge.project.write("big.py", python_lines(250000));
  const fs::path small_py = bridge.project.write("small.py", "x: int = 1\n");
  const fs::path a_ts = bridge.project.write("a.ts", "let x = 1;\n");
  ASSERT_TRUE(bridge.start(*pyright));
  McpClient& client = *bridge.client;

  const auto started = Clock::now();
  const std::int64_t big_check = client.call("check_file", {{"file", big_py.string()}});
  std::this_thread::sleep_for(2s);
  const std::int64_t small_check = client.call("check_file", {{"file", small_py.string()}});

  // A .py call ends within the diagnostics deadline (20 s) plus one bound
  // on a write to a server that does not read (30 s), whatever it answers.
  constexpr auto kPyBound = 20s + 30s + 15s;
  Outcome big_outcome, small_outcome;
  while ((!big_outcome.answered || !small_outcome.answered) && Clock::now() - started < kPyBound) {
    Outcome status = client.call_sync("lsp_status", Json::object(), 10s);
    EXPECT_TRUE(status.answered);
    EXPECT_LT(status.elapsed, 1s) << "lsp_status waited on the busy server";
    Outcome hover = client.call_sync(
        "hover", {{"file", a_ts.string()}, {"line", 0}, {"character", 4}}, 10s);
    EXPECT_EQ(hover.text, "ts");
    EXPECT_LT(hover.elapsed, 1s) << "another family waited on the busy server";
    if (!big_outcome.answered) big_outcome = client.await(big_check, 1s);
    if (!small_outcome.answered) small_outcome = client.await(small_check, 1s);
  }
  EXPECT_TRUE(big_outcome.answered) << "check_file of the large file still unanswered";
  EXPECT_TRUE(small_outcome.answered) << "check_file of another .py file still unanswered";

  const std::vector<ProcessRef> before_end = descendants(client.pid());
  EXPECT_FALSE(before_end.empty());
  const auto closing = Clock::now();
  bridge_test::Ended end = client.finish(120s);
  const auto exit_time = Clock::now() - closing;
  EXPECT_TRUE(end.exited) << end.err;
  EXPECT_EQ(end.status, 0) << end.err;
  // The 5 s drain, then at most the shutdown request (5 s) and the grace
  // (10 s) before the kill, then the jobs' grace (3 s).
  EXPECT_LT(exit_time, 28s);
  const auto deadline = Clock::now() + 5s;
  for (const ProcessRef& p : before_end) {
    while (still_running(p) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(still_running(p)) << "process " << p.pid << " outlived the bridge";
  }
}

// About 2 MB: pyright works on it for about a minute (50 s of processor
// time alone on an idle machine), reading nothing meanwhile. At half the
// deadline the check closes and reopens the document, so the whole text
// goes out again to a server that has not finished the first copy; that
// write must wait for it rather than count it as stuck. The check answers
// by its deadline, and the family is alive after the write's time-out.
TEST(LargeFile, BusyPyrightIsNotTakenForAStuckOne) {
  const auto pyright = pyright_or_skip();
  if (!pyright) GTEST_SKIP() << "pyright is missing (scripts/setup.sh installs it)";
  PyrightBridge bridge;
  ASSERT_TRUE(bridge.start(*pyright));
  const fs::path big_py = bridge.project.write("big.py", python_lines(100000));

  const auto started = Clock::now();
  Outcome check = bridge.client->call_sync("check_file", {{"file", big_py.string()}}, 30s);
  ASSERT_TRUE(check.answered) << "check_file unanswered";
  EXPECT_FALSE(check.mcp_error) << check.text;
  EXPECT_LE(check.elapsed, 22s) << "the deadline (20 s) with room for a loaded machine";
  EXPECT_EQ(check.text.find("backend died"), std::string::npos) << check.text;
  // Past the reopen (10 s) plus one write time-out (30 s): a write that
  // counted the busy server as stuck would have killed it by now.
  while (Clock::now() - started < 45s) {
    const std::string line = bridge.status_line("py");
    ASSERT_NE(line.find("state=alive"), std::string::npos) << line;
    std::this_thread::sleep_for(1s);
  }

  const std::vector<ProcessRef> before_end = descendants(bridge.client->pid());
  bridge_test::Ended end = bridge.client->finish(120s);
  EXPECT_TRUE(end.exited) << end.err;
  EXPECT_EQ(end.status, 0) << end.err;
  const auto deadline = Clock::now() + 5s;
  for (const ProcessRef& p : before_end) {
    while (still_running(p) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(still_running(p)) << "process " << p.pid << " outlived the bridge";
  }
}

}  // namespace
}  // namespace fault
