// A real pyright busy with a Python file of several megabytes, through the
// built bridge: while the server is busy (and reads nothing), lsp_status and
// the other families answer at once, calls on .py files end within their
// bounds, and the end of the run is bounded with no process left.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

TEST(LargeFile, BusyPyrightNeverHoldsUpTheBridge) {
  const fs::path pyright = kNodeBin / "pyright-langserver";
  if (!fs::exists(pyright)) {
    const char* required = std::getenv("TESSARY_REQUIRE_REAL_LSP");
    if (required != nullptr && std::string(required) == "1")
      FAIL() << pyright << " is missing: run scripts/setup.sh";
    GTEST_SKIP() << pyright << " is missing (scripts/setup.sh installs it)";
  }
  fake_lsp::TempDir home, project, tools;
  const fs::path wrapper =
      tools.write("pyright", "#!/bin/sh\nexec '" + pyright.string() + "' --stdio\n");
  fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::add);
  fake_lsp::FakeServer ts(
      "on textDocument/hover\n  reply {\"contents\":{\"kind\":\"markdown\",\"value\":\"ts\"}}\n");

  // About 5 MB: pyright needs far longer to check it than any of our bounds.
  std::string big;
  for (int i = 0; i < 250000; ++i) big += "v" + std::to_string(i) + ": int = " + std::to_string(i) + "\n";
  const fs::path big_py = project.write("big.py", big);
  const fs::path small_py = project.write("small.py", "x: int = 1\n");
  const fs::path a_ts = project.write("a.ts", "let x = 1;\n");

  bridge_test::BridgeProcess::Options o;
  o.args = {"--lsp-command", wrapper.string(), "--typescript-backend", ts.wrapper().string()};
  o.env = {{"PATH", kNodeBin.string() + ":/usr/bin:/bin"}, {"HOME", home.path().string()}};
  o.cwd = project.path();
  McpClient client(kBinary, o);
  ASSERT_TRUE(client.initialize(10s));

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

}  // namespace
}  // namespace fault
