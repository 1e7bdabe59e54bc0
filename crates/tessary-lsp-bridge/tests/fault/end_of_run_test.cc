// How the built bridge ends when a language server will not: ended by a
// signal, and at the end of input with calls queued on a hung server. Each
// end is bounded, and no process of the bridge's tree is left: not the
// servers it started, nor what those started in turn.
#include <gtest/gtest.h>
#include <csignal>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "fake_lsp.h"
#include "mcp_client.h"
#include "process_tree.h"

namespace fault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBinary = TESSARY_BRIDGE_BINARY;

// Ignores the end of its input and the exit notification, answers shutdown
// without stopping: only a kill ends it. The first hover is answered at
// once, later ones 4 s late.
const std::string kStubborn =
    "on eof\n  hang\n"
    "on exit\n"
    "on shutdown\n  reply null\n"
    "on textDocument/hover x1\n  reply {\"contents\":{\"kind\":\"markdown\",\"value\":\"warm\"}}\n"
    "on textDocument/hover\n  after 4000 reply {\"contents\":{\"kind\":\"markdown\",\"value\":\"late\"}}\n";

class EndOfRun : public ::testing::Test {
 protected:
  // py runs `py_script` as the bridge's child; ts runs a well-behaved
  // server under a shell that does not exec it, so it is a grandchild.
  void start(const std::string& py_script) {
    py_ = std::make_unique<fake_lsp::FakeServer>(py_script);
    ts_ = std::make_unique<fake_lsp::FakeServer>(
        "on textDocument/hover\n  reply {\"contents\":{\"kind\":\"markdown\",\"value\":\"ts\"}}\n");
    std::string launcher = "#!/bin/sh\n'" + fake_lsp::executable() + "'";
    for (const auto& a : ts_->args()) launcher += " '" + a + "'";
    launcher += " \"$@\"\n";
    const fs::path ts_program = ts_->dir().write("launcher", launcher);
    fs::permissions(ts_program, fs::perms::owner_all, fs::perm_options::add);
    py_file_ = project_.write("a.py", "x = 1\n");
    ts_file_ = project_.write("a.ts", "let x = 1;\n");
    bridge_test::BridgeProcess::Options o;
    o.args = {"--lsp-command", py_->wrapper().string(), "--typescript-backend", ts_program.string()};
    o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()}};
    o.cwd = project_.path();
    client_ = std::make_unique<McpClient>(kBinary, o);
    ASSERT_TRUE(client_->initialize(10s));
  }

  Json hover_args(const fs::path& file) { return {{"file", file.string()}, {"line", 0}, {"character", 0}}; }

  // The bridge's whole tree now, with the fakes' own records of their
  // starts (which must be part of it).
  std::vector<ProcessRef> tree() {
    std::vector<ProcessRef> found = descendants(client_->pid());
    for (const auto* server : {py_.get(), ts_.get()}) {
      for (pid_t pid : server->pids()) {
        bool listed = false;
        for (const ProcessRef& p : found) listed = listed || p.pid == pid;
        EXPECT_TRUE(listed) << "server " << pid << " is not below the bridge";
      }
    }
    return found;
  }

  void expect_none_left(const std::vector<ProcessRef>& processes) {
    // Orphans are re-parented and collected by someone else: allow a moment.
    const auto deadline = Clock::now() + 3s;
    for (const ProcessRef& p : processes) {
      while (still_running(p) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(still_running(p)) << "process " << p.pid << " outlived the bridge";
    }
  }

  fake_lsp::TempDir home_;
  fake_lsp::TempDir project_;
  std::unique_ptr<fake_lsp::FakeServer> py_;
  std::unique_ptr<fake_lsp::FakeServer> ts_;
  fs::path py_file_;
  fs::path ts_file_;
  std::unique_ptr<McpClient> client_;
};

struct SignalCase {
  const char* name;
  int signal;
  bool during_call;  // a hover on the stubborn server is in flight
};

std::ostream& operator<<(std::ostream& out, const SignalCase& c) { return out << c.name; }

class EndedBySignal : public EndOfRun, public ::testing::WithParamInterface<SignalCase> {};

// The bridge stops serving at once (the late hover is never answered: no
// drain), shuts its servers down, kills the one that does not end, and
// exits with 128 + the signal.
TEST_P(EndedBySignal, ServersShutDownOrKilledAndStatusTellsTheSignal) {
  const SignalCase& c = GetParam();
  start(kStubborn);
  Outcome warm = client_->call_sync("hover", hover_args(py_file_), 10s);
  ASSERT_TRUE(warm.answered);
  EXPECT_EQ(warm.text, "warm");
  ASSERT_TRUE(client_->call_sync("hover", hover_args(ts_file_), 10s).answered);

  std::int64_t late = -1;
  if (c.during_call) {
    late = client_->call("hover", hover_args(py_file_));
    py_->wait_for([](const std::vector<Json>& got) {
      int n = 0;
      for (const Json& m : got) n += m.value("method", "") == "textDocument/hover";
      return n >= 2;
    });
    ASSERT_FALSE(client_->await(late, 0ms).answered);
  }

  const std::vector<ProcessRef> processes = tree();
  ASSERT_GE(processes.size(), 3u);  // py, the ts launcher, ts
  ASSERT_EQ(::kill(client_->pid(), c.signal), 0);
  const auto signalled = Clock::now();
  bridge_test::Ended end = client_->finish(120s, /*close_input=*/false);
  const auto took = Clock::now() - signalled;

  EXPECT_TRUE(end.exited) << "ended by signal " << end.status;
  EXPECT_EQ(end.status, 128 + c.signal) << end.err;
  EXPECT_LT(took, 60s);  // a hang guard: the kill comes after the shutdown grace
  EXPECT_EQ(end.err.find("[FAIL]"), std::string::npos) << end.err;
  if (c.during_call) {
    EXPECT_EQ(end.out.find("\"id\":" + std::to_string(late) + ","), std::string::npos) << end.out;
  }
  std::vector<Json> to_py = py_->messages();
  ASSERT_GE(to_py.size(), 2u);
  EXPECT_EQ(to_py[to_py.size() - 2].value("method", ""), "shutdown");
  EXPECT_EQ(to_py.back().value("method", ""), "exit");
  expect_none_left(processes);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndedBySignal,
    ::testing::Values(SignalCase{"TermIdle", SIGTERM, false}, SignalCase{"TermDuringCall", SIGTERM, true},
                      SignalCase{"IntIdle", SIGINT, false}, SignalCase{"IntDuringCall", SIGINT, true},
                      SignalCase{"HupIdle", SIGHUP, false}, SignalCase{"HupDuringCall", SIGHUP, true}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// Three hovers on a server that never answers hover, then the input
// closes: the run ends within the drain and the shutdown bounds, not after
// one hover time-out per queued call.
TEST_F(EndOfRun, InputClosedWithCallsQueuedOnAHungServer) {
  start("on textDocument/hover\n");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(client_->call("hover", hover_args(py_file_)));
  py_->wait_for([](const std::vector<Json>& got) {
    for (const Json& m : got)
      if (m.value("method", "") == "textDocument/hover") return true;
    return false;
  });
  const std::vector<ProcessRef> processes = descendants(client_->pid());
  ASSERT_FALSE(processes.empty());
  const auto closing = Clock::now();
  bridge_test::Ended end = client_->finish(150s);
  const auto took = Clock::now() - closing;
  EXPECT_TRUE(end.exited) << "ended by signal " << end.status;
  EXPECT_EQ(end.status, 0) << end.err;
  // One hover time-out after another took 89 s here.
  EXPECT_LT(took, 50s);
  expect_none_left(processes);
}

}  // namespace
}  // namespace fault
