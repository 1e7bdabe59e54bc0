// How the built bridge ends when its language servers or its client will
// not help: ended by a signal (during calls hung on every family, twice,
// during the end of input, after the end), at the end of input with a call
// hung on every family, with a client that stopped reading, and with
// servers that end when their input ends. Each end is bounded, and no
// process of the bridge's tree is left: not the servers it started, nor
// what those started in turn.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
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
const fs::path kNodeBin = TESSARY_NODE_TOOLS_BIN;

// How soon after a signal the run has ended, whatever the servers and the
// client do.
constexpr std::chrono::seconds kSignalBound{5};

// Never answers a hover, ignores the exit notification and the end of its
// input: only a kill ends it.
const std::string kStubborn = "on eof\n  hang\non exit\non textDocument/hover\n";

const char* const kFamilies[] = {"py", "rs", "ts"};

int count_method(const std::vector<Json>& got, const std::string& method) {
  int n = 0;
  for (const Json& m : got) n += m.value("method", "") == method;
  return n;
}

class EndOfRun : public ::testing::Test {
 protected:
  // The three families served by fakes running `script`: py and rs as the
  // bridge's children, ts under a shell that does not exec it, so a
  // grandchild. `py_program` replaces the py fake.
  void start(const std::string& script, const std::string& py_program = "") {
    for (const char* name : kFamilies) {
      fakes_[name] = std::make_unique<fake_lsp::FakeServer>(script);
      files_[name] = project_.write(std::string("a.") + name, "x = 1;\n");
    }
    const fake_lsp::FakeServer& ts = *fakes_["ts"];
    std::string launcher = "#!/bin/sh\n'" + fake_lsp::executable() + "'";
    for (const auto& a : ts.args()) launcher += " '" + a + "'";
    launcher += " \"$@\"\n";
    const fs::path ts_program = ts.dir().write("launcher", launcher);
    fs::permissions(ts_program, fs::perms::owner_all, fs::perm_options::add);
    bridge_test::BridgeProcess::Options o;
    o.args = {"--lsp-command", py_program.empty() ? fakes_["py"]->wrapper().string() : py_program,
              "--rust-backend", fakes_["rs"]->wrapper().string(),
              "--typescript-backend", ts_program.string()};
    o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()}};
    o.cwd = project_.path();
    client_ = std::make_unique<McpClient>(kBinary, o);
    ASSERT_TRUE(client_->initialize(10s));
  }

  // An edit on the family's file: starts its server, answered at once.
  void open_on(const char* family) {
    Outcome edited = client_->call_sync(
        "edit_file", {{"file", files_[family].string()}, {"content", "y = 2;\n"}}, 20s);
    ASSERT_TRUE(edited.answered) << family;
    ASSERT_FALSE(edited.mcp_error) << family << ": " << edited.text;
  }

  // A hover on every family that its server has received and never
  // answers.
  std::vector<std::int64_t> hang_a_call_on_each() {
    std::vector<std::int64_t> ids;
    for (const char* name : kFamilies) {
      ids.push_back(client_->call(
          "hover", {{"file", files_[name].string()}, {"line", 0}, {"character", 0}}));
    }
    for (const char* name : kFamilies) {
      const std::vector<Json> got = fakes_[name]->wait_for(
          [](const std::vector<Json>& got) { return count_method(got, "textDocument/hover") > 0; });
      EXPECT_GT(count_method(got, "textDocument/hover"), 0) << name;
    }
    return ids;
  }

  // The bridge's whole tree now; every start of a fake must be part of it.
  std::vector<ProcessRef> tree() {
    std::vector<ProcessRef> found = descendants(client_->pid());
    for (const auto& [name, fake] : fakes_) {
      for (pid_t pid : fake->pids()) {
        bool listed = false;
        for (const ProcessRef& p : found) listed = listed || p.pid == pid;
        EXPECT_TRUE(listed) << name << " server " << pid << " is not below the bridge";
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

  // After a signal nothing is asked of a server: it is told to exit.
  void expect_told_to_exit(const char* family) {
    const std::vector<Json> got = fakes_[family]->messages();
    ASSERT_FALSE(got.empty()) << family;
    EXPECT_EQ(got.back().value("method", ""), "exit") << family;
    EXPECT_EQ(count_method(got, "shutdown"), 0) << family;
  }

  fake_lsp::TempDir home_;
  fake_lsp::TempDir project_;
  std::map<std::string, std::unique_ptr<fake_lsp::FakeServer>> fakes_;
  std::map<std::string, fs::path> files_;
  std::unique_ptr<McpClient> client_;
};

struct SignalCase {
  const char* name;
  int signal;
  bool during_calls;  // a hover hangs on every family
};

std::ostream& operator<<(std::ostream& out, const SignalCase& c) { return out << c.name; }

class EndedBySignal : public EndOfRun, public ::testing::WithParamInterface<SignalCase> {};

// The bridge stops serving at once (the hung hovers are never answered),
// tells every server to exit, kills those that do not within one common
// grace, and exits with 128 + the signal, all within the bound.
TEST_P(EndedBySignal, ServersToldToExitThenKilledWithinTheBound) {
  const SignalCase& c = GetParam();
  start(kStubborn);
  for (const char* name : kFamilies) open_on(name);
  std::vector<std::int64_t> hung;
  if (c.during_calls) hung = hang_a_call_on_each();

  const std::vector<ProcessRef> processes = tree();
  ASSERT_GE(processes.size(), 4u);  // py, rs, the ts launcher, ts
  ASSERT_EQ(::kill(client_->pid(), c.signal), 0);
  const auto signalled = Clock::now();
  bridge_test::Ended end = client_->finish(60s, /*close_input=*/false);
  const auto took = Clock::now() - signalled;

  EXPECT_TRUE(end.exited) << "ended by signal " << end.status;
  EXPECT_EQ(end.status, 128 + c.signal) << end.err;
  EXPECT_LT(took, kSignalBound);
  EXPECT_EQ(end.err.find("[FAIL]"), std::string::npos) << end.err;
  for (std::int64_t id : hung) {
    EXPECT_EQ(end.out.find("\"id\":" + std::to_string(id) + ","), std::string::npos) << end.out;
  }
  for (const char* name : kFamilies) expect_told_to_exit(name);
  expect_none_left(processes);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndedBySignal,
    ::testing::Values(SignalCase{"TermIdle", SIGTERM, false},
                      SignalCase{"TermDuringCalls", SIGTERM, true},
                      SignalCase{"IntIdle", SIGINT, false}, SignalCase{"IntDuringCalls", SIGINT, true},
                      SignalCase{"HupIdle", SIGHUP, false}, SignalCase{"HupDuringCalls", SIGHUP, true}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// A second signal does not wait for the grace: every server is killed at
// once and the run ends, with the status of the first signal.
TEST_F(EndOfRun, SecondSignalKillsEveryServerAtOnce) {
  start(kStubborn);
  for (const char* name : kFamilies) open_on(name);
  hang_a_call_on_each();
  const std::vector<ProcessRef> processes = tree();
  ASSERT_EQ(::kill(client_->pid(), SIGTERM), 0);
  const auto first = Clock::now();
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(client_->pid(), SIGINT), 0);
  bridge_test::Ended end = client_->finish(60s, /*close_input=*/false);
  const auto took = Clock::now() - first;
  EXPECT_TRUE(end.exited) << "ended by signal " << end.status;
  EXPECT_EQ(end.status, 128 + SIGTERM) << end.err;
  // Before the grace that the first signal gave the servers (2 s) is over.
  EXPECT_LT(took, 2s);
  expect_none_left(processes);
}

struct InputEndCase {
  const char* name;
  int then_signal;  // 0: none
  std::chrono::milliseconds signal_after;  // from the end of input
  std::chrono::seconds bound;  // from the end of input, or from the signal
};

std::ostream& operator<<(std::ostream& out, const InputEndCase& c) { return out << c.name; }

class InputEndsWithCallsHung : public EndOfRun, public ::testing::WithParamInterface<InputEndCase> {};

// The input ends with a call hung on every family. The families end
// together: the drain, one short bound on the shutdown request, the grace
// and the kill, rather than one request time-out and grace after another.
// A signal meanwhile cuts the orderly end short.
TEST_P(InputEndsWithCallsHung, FamiliesEndTogetherWithinTheBound) {
  const InputEndCase& c = GetParam();
  start(kStubborn);
  for (const char* name : kFamilies) open_on(name);
  hang_a_call_on_each();
  const std::vector<ProcessRef> processes = tree();
  client_->close_input();
  auto from = Clock::now();
  if (c.then_signal != 0) {
    std::this_thread::sleep_for(c.signal_after);
    ASSERT_EQ(::kill(client_->pid(), c.then_signal), 0);
    from = Clock::now();
  }
  bridge_test::Ended end = client_->finish(c.bound + 20s, /*close_input=*/false);
  const auto took = Clock::now() - from;
  EXPECT_TRUE(end.exited) << "ended by signal " << end.status;
  EXPECT_EQ(end.status, c.then_signal != 0 ? 128 + c.then_signal : 0) << end.err;
  EXPECT_LT(took, c.bound);
  expect_none_left(processes);
}

INSTANTIATE_TEST_SUITE_P(
    EndOfInput, InputEndsWithCallsHung,
    ::testing::Values(
        // The 5 s drain, 5 s for the shutdown request, the 10 s grace.
        InputEndCase{"NothingElse", 0, 0ms, 25s},
        // After the drain, while the shutdown waits for the hung calls.
        InputEndCase{"ThenSigterm", SIGTERM, 7000ms, kSignalBound}),
    [](const ::testing::TestParamInfo<InputEndCase>& info) { return std::string(info.param.name); });

// A signal after the run has ended by itself (input closed, servers shut
// down, a tool job still running out its grace) leaves the status at 0.
TEST_F(EndOfRun, SignalAfterTheEndKeepsStatusZero) {
  // The helper keeps the server's output open past its exit, so the check
  // never learns that the server has gone and runs on past the end.
  start("on start\n  hold-output 15000\n");
  const std::int64_t check = client_->call("check_file", {{"file", files_["py"].string()}});
  fakes_["py"]->wait_for([](const std::vector<Json>& got) {
    return count_method(got, "textDocument/didOpen") > 0;
  });
  const pid_t server = fakes_["py"]->pids().at(0);
  client_->close_input();
  // The drain (5 s), then the server shuts down and is collected.
  const auto deadline = Clock::now() + 20s;
  while (fake_lsp::process_state(server) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(fake_lsp::process_state(server)) << "the server was not shut down";
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(running(client_->pid())) << "no job kept the bridge running past its end";
  ASSERT_EQ(::kill(client_->pid(), SIGTERM), 0);
  bridge_test::Ended end = client_->finish(20s, /*close_input=*/false);
  EXPECT_TRUE(end.exited) << "ended by signal " << end.status;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out.find("\"id\":" + std::to_string(check) + ","), std::string::npos);
}

struct NotReadingCase {
  const char* name;
  int signal;  // 0: the input ends instead
  std::chrono::seconds bound;
};

std::ostream& operator<<(std::ostream& out, const NotReadingCase& c) { return out << c.name; }

class ClientStopsReading : public EndOfRun, public ::testing::WithParamInterface<NotReadingCase> {};

// The client sends thousands of calls and reads none of the answers: the
// bridge's output fills and its writes wait. Neither the end of input nor a
// signal waits on that output without bound.
TEST_P(ClientStopsReading, TheEndDoesNotWaitOnTheOutput) {
  const NotReadingCase& c = GetParam();
  start("");
  for (const char* name : kFamilies) open_on(name);
  const std::vector<ProcessRef> processes = tree();
  client_->stop_reading_output();
  for (int i = 0; i < 3000; ++i) client_->call("lsp_status", Json::object());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(running(client_->pid()));
  if (c.signal != 0) {
    ASSERT_EQ(::kill(client_->pid(), c.signal), 0);
  } else {
    client_->close_input();
  }
  const auto from = Clock::now();
  bridge_test::Ended end = client_->finish(c.bound + 30s, /*close_input=*/false);
  const auto took = Clock::now() - from;
  EXPECT_TRUE(end.exited) << "ended by signal " << end.status;
  EXPECT_EQ(end.status, c.signal != 0 ? 128 + c.signal : 0) << end.err;
  EXPECT_LT(took, c.bound);
  expect_none_left(processes);
}

INSTANTIATE_TEST_SUITE_P(
    Output, ClientStopsReading,
    ::testing::Values(NotReadingCase{"Sigterm", SIGTERM,
                                     kSignalBound},
                      // The 5 s drain, then healthy servers shut down.
                      NotReadingCase{"EndOfInput", 0, 10s}),
    [](const ::testing::TestParamInfo<NotReadingCase>& info) { return std::string(info.param.name); });

struct EndsWithInputCase {
  const char* name;
  std::string script;      // the fakes' script
  std::string py_program;  // empty: the py fake
};

std::ostream& operator<<(std::ostream& out, const EndsWithInputCase& c) { return out << c.name; }

class ServerEndsWithItsInput : public EndOfRun,
                               public ::testing::WithParamInterface<EndsWithInputCase> {};

// A server that does not act on the exit notification but ends when its
// input ends ends as soon as the bridge closes that input, not after the
// grace (10 s) and a kill.
TEST_P(ServerEndsWithItsInput, EndsRightAfterTheEndOfInput) {
  const EndsWithInputCase& c = GetParam();
  start(c.script, c.py_program);
  open_on("py");
  const std::vector<ProcessRef> processes = tree();
  ASSERT_FALSE(processes.empty());
  const auto closing = Clock::now();
  bridge_test::Ended end = client_->finish(30s);
  const auto took = Clock::now() - closing;
  EXPECT_TRUE(end.exited) << "ended by signal " << end.status;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_LT(took, 3s);
  expect_none_left(processes);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ServerEndsWithItsInput,
    ::testing::Values(
        // cat echoes each request; the bridge answers the echo as the
        // server's own request, and cat echoes that answer back to it.
        EndsWithInputCase{"Cat", "", "/bin/cat"},
        EndsWithInputCase{"FakeIgnoringExit", "on exit\n", ""}),
    [](const ::testing::TestParamInfo<EndsWithInputCase>& info) { return std::string(info.param.name); });

// Real servers stopped with SIGSTOP (they read nothing and answer nothing,
// whatever they are sent) while calls wait on them, then SIGTERM.
TEST(RealServers, StoppedDuringCallsThenSigterm) {
  const fs::path pyright = kNodeBin / "pyright-langserver";
  const fs::path tsls = kNodeBin / "typescript-language-server";
  for (const fs::path& server : {pyright, tsls}) {
    if (!fs::exists(server)) {
      const char* required = std::getenv("TESSARY_REQUIRE_REAL_LSP");
      if (required != nullptr && std::string(required) == "1")
        FAIL() << server << " is missing: run scripts/setup.sh";
      GTEST_SKIP() << server << " is missing (scripts/setup.sh installs it)";
    }
  }
  fake_lsp::TempDir home, project, tools;
  const fs::path wrapper =
      tools.write("pyright", "#!/bin/sh\nexec '" + pyright.string() + "' --stdio\n");
  fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::add);
  const fs::path a_py = project.write("a.py", "x: int = 1\n");
  const fs::path a_ts = project.write("a.ts", "let x = 1;\n");
  bridge_test::BridgeProcess::Options o;
  o.args = {"--lsp-command", wrapper.string(), "--typescript-backend", tsls.string()};
  o.env = {{"PATH", kNodeBin.string() + ":/usr/bin:/bin"}, {"HOME", home.path().string()}};
  o.cwd = project.path();
  McpClient client(kBinary, o);
  ASSERT_TRUE(client.initialize(10s));
  const Json py_hover = {{"file", a_py.string()}, {"line", 0}, {"character", 0}};
  const Json ts_hover = {{"file", a_ts.string()}, {"line", 0}, {"character", 4}};
  for (const Json& hover : {py_hover, ts_hover}) {
    Outcome warm = client.call_sync("hover", hover, 60s);
    ASSERT_TRUE(warm.answered) << hover.dump();
    ASSERT_FALSE(warm.mcp_error) << warm.text;
  }

  // pyright, typescript-language-server and its tsserver processes.
  const std::vector<ProcessRef> processes = descendants(client.pid());
  ASSERT_GE(processes.size(), 3u);
  for (const ProcessRef& p : processes) ::kill(p.pid, SIGSTOP);
  const std::int64_t py_call = client.call("hover", py_hover);
  const std::int64_t ts_call = client.call("hover", ts_hover);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(client.await(py_call, 0ms).answered);
  EXPECT_FALSE(client.await(ts_call, 0ms).answered);

  ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
  const auto signalled = Clock::now();
  bridge_test::Ended end = client.finish(90s, /*close_input=*/false);
  const auto took = Clock::now() - signalled;
  EXPECT_TRUE(end.exited) << "ended by signal " << end.status;
  EXPECT_EQ(end.status, 128 + SIGTERM) << end.err;
  EXPECT_LT(took, kSignalBound);
  const auto deadline = Clock::now() + 3s;
  for (const ProcessRef& p : processes) {
    while (still_running(p) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(still_running(p)) << "process " << p.pid << " outlived the bridge";
  }
}

}  // namespace
}  // namespace fault
