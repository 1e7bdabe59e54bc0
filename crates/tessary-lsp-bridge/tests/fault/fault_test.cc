// The built bridge with one misbehaving language server among three fakes:
// the affected family answers with the documented error or deadline text
// within its bound, the other families keep answering meanwhile, and once
// the input closes the bridge exits and leaves no language server running.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "fake_lsp.h"
#include "mcp_client.h"
#include "session/session.h"

namespace fault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const struct IgnoreSigpipe {
  IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe;

const std::string kBinary = TESSARY_BRIDGE_BINARY;
const std::string kRelay = TESSARY_STDOUT_RELAY;
const std::string kMarker = "@@close-stdout@@";

// A healthy server: publishes one diagnostic naming the document shortly
// after every open and change, and answers hover with the document's URI.
const std::string kHealthy =
    fake_lsp::versioned_server(
        20,
        R"([{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"severity":1,"code":"E1","message":$URI}])") +
    "on textDocument/hover\n  reply {\"contents\":{\"kind\":\"markdown\",\"value\":$URI}}\n";

const char* const kFamilies[] = {"py", "rs", "ts"};

std::string backend_exited(const std::string& method) {
  return "server error on `" + method + "`: {\"code\":-32603,\"message\":\"backend exited\"}";
}

std::string dead_text(const std::string& display) {
  return "language server backend died (command: " + display +
         ") — restart the bridge to recover";
}

enum class Expect { kResult, kError };
// kDead: the dead-server text from then on; kServes: answers as before;
// kHung: still running, never answering.
enum class After { kDead, kServes, kHung };

struct FaultCase {
  const char* name;
  const char* family;          // the misbehaving one: "py", "rs" or "ts"
  std::string rules;           // scenario lines placed before the healthy ones
  bool relay = false;          // behind stdout_relay (output closed on the marker)
  bool warm = true;            // start it with a check_file before the fault
  const char* trigger;         // "hover" or "check_file"
  Expect expect;
  std::string text;            // error message, or result text prefix
  std::string text_suffix;     // result text suffix
  std::chrono::milliseconds min_elapsed, max_elapsed;
  After after;                 // how the family answers later
  std::chrono::milliseconds max_exit;  // input closed to process ended
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }

class Fault : public ::testing::TestWithParam<FaultCase> {
 protected:
  struct Family {
    std::unique_ptr<fake_lsp::FakeServer> server;
    fs::path program;   // what the bridge is given
    fs::path file;      // a.<ext> in the project
    std::string display;
    fs::path relay_pids;  // only behind the relay
  };

  void SetUp() override {
    fs::create_directories(home_.path() / "bin");
    const FaultCase& c = GetParam();
    for (const char* name : kFamilies) {
      const bool faulty = std::string(name) == c.family;
      Family f;
      f.server = std::make_unique<fake_lsp::FakeServer>(faulty ? c.rules + kHealthy : kHealthy);
      f.program = f.server->wrapper();
      if (faulty && c.relay) {
        f.relay_pids = f.server->dir().path() / "relay.pid";
        std::string body = "#!/bin/sh\nexec '" + kRelay + "' '" + kMarker + "' '" +
                           f.relay_pids.string() + "' '" + fake_lsp::executable() + "'";
        for (const auto& a : f.server->args()) body += " '" + a + "'";
        body += " \"$@\"\n";
        f.program = f.server->dir().write("relay-wrapper", body);
        fs::permissions(f.program, fs::perms::owner_all, fs::perm_options::add);
      }
      f.display = f.program.string() + (std::string(name) == "ts" ? " --stdio" : "");
      f.file = project_.write(std::string("a.") + name, std::string("// ") + name + "\n");
      families_[name] = std::move(f);
    }
    bridge_test::BridgeProcess::Options o;
    o.args = {"--lsp-command", families_["py"].program.string(), "--rust-backend",
              families_["rs"].program.string(), "--typescript-backend",
              families_["ts"].program.string()};
    o.env = {{"PATH", "/usr/bin:/bin"},
             {"HOME", home_.path().string()},
             {"CMAKE_INSTALL_PREFIX", (home_.path() / "prefix").string()}};
    o.cwd = project_.path();
    client_ = std::make_unique<McpClient>(kBinary, o);
    ASSERT_TRUE(client_->initialize(10s));
  }

  std::string uri(const char* family) { return session::file_uri(families_[family].file); }

  Json file_args(const char* family) { return {{"file", families_[family].file.string()}}; }
  Json hover_args(const char* family) {
    return {{"file", families_[family].file.string()}, {"line", 0}, {"character", 0}};
  }

  // hover and check_file on a healthy family answer as usual, quickly.
  void expect_healthy(const char* family) {
    SCOPED_TRACE(family);
    Outcome hover = client_->call_sync("hover", hover_args(family), 10s);
    ASSERT_TRUE(hover.answered);
    EXPECT_FALSE(hover.mcp_error) << hover.text;
    EXPECT_EQ(hover.text, uri(family));
    Outcome check = client_->call_sync("check_file", file_args(family), 10s);
    ASSERT_TRUE(check.answered);
    EXPECT_EQ(check.text, "count=1\nsev=1 code=E1 0:0 " + uri(family) + "\n");
    EXPECT_LT(check.elapsed, 5s);
  }

  std::string status_line(const char* family) {
    Outcome status = client_->call_sync("lsp_status", Json::object(), 10s);
    EXPECT_TRUE(status.answered);
    const std::string prefix = std::string(family) + ": ";
    std::size_t at = status.text.find(prefix);
    if (at == std::string::npos) return "";
    return status.text.substr(at, status.text.find('\n', at) - at);
  }

  // The family's status line once it shows `state` (a killed server's
  // reader notices the end of its output a moment after the kill), or the
  // last line seen after a few seconds.
  std::string status_showing(const char* family, const std::string& state) {
    const auto deadline = Clock::now() + 3s;
    std::string line = status_line(family);
    while (line.find(state) == std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      line = status_line(family);
    }
    return line;
  }

  std::vector<pid_t> server_pids() {
    std::vector<pid_t> pids;
    for (auto& [name, f] : families_) {
      for (pid_t p : f.server->pids()) pids.push_back(p);
      if (!f.relay_pids.empty()) {
        std::ifstream in(f.relay_pids);
        for (pid_t p; in >> p;) pids.push_back(p);
      }
    }
    return pids;
  }

  fake_lsp::TempDir home_;
  fake_lsp::TempDir project_;
  std::map<std::string, Family> families_;
  std::unique_ptr<McpClient> client_;
};

TEST_P(Fault, AffectedFamilyReportsOthersAnswerNothingLeftRunning) {
  const FaultCase& c = GetParam();
  const char* bad = c.family;
  std::vector<const char*> good;
  for (const char* name : kFamilies)
    if (std::string(name) != bad) good.push_back(name);

  for (const char* name : good) expect_healthy(name);
  if (c.warm) {
    Outcome warm = client_->call_sync("check_file", file_args(bad), 10s);
    ASSERT_EQ(warm.text, "count=1\nsev=1 code=E1 0:0 " + uri(bad) + "\n");
  }

  // The fault, with the other families probed while it lasts.
  const std::int64_t id =
      client_->call(c.trigger, std::string(c.trigger) == "hover" ? hover_args(bad) : file_args(bad));
  const auto started = Clock::now();
  Outcome outcome;
  do {
    for (const char* name : good) expect_healthy(name);
    outcome = client_->await(id, 1s);
  } while (!outcome.answered && Clock::now() - started < c.max_elapsed + 5s);
  ASSERT_TRUE(outcome.answered) << "no answer within " << c.max_elapsed.count() << " ms";
  EXPECT_GE(outcome.elapsed, c.min_elapsed);
  EXPECT_LE(outcome.elapsed, c.max_elapsed);
  if (c.expect == Expect::kError) {
    EXPECT_TRUE(outcome.mcp_error);
    EXPECT_EQ(outcome.code, -32603);
    EXPECT_EQ(outcome.text, c.text);
  } else {
    EXPECT_FALSE(outcome.mcp_error) << outcome.text;
    EXPECT_EQ(outcome.text.substr(0, c.text.size()), c.text) << outcome.text;
    ASSERT_GE(outcome.text.size(), c.text_suffix.size());
    EXPECT_EQ(outcome.text.substr(outcome.text.size() - c.text_suffix.size()), c.text_suffix)
        << outcome.text;
  }

  // Afterwards: the family is dead for good, still serves, or still hangs
  // (then an open, unchanged document is checked without the server).
  if (c.after == After::kHung) {
    Outcome check = client_->call_sync("check_file", file_args(bad), 10s);
    EXPECT_EQ(check.text, "count=1\nsev=1 code=E1 0:0 " + uri(bad) + "\n");
    EXPECT_LT(check.elapsed, 5s);
    const std::string line = status_line(bad);
    EXPECT_NE(line.find("state=alive"), std::string::npos) << line;
  } else {
    Outcome again = client_->call_sync("hover", hover_args(bad), 10s);
    ASSERT_TRUE(again.answered);
    EXPECT_LT(again.elapsed, 5s);
    if (c.after == After::kDead) {
      EXPECT_EQ(again.text, dead_text(families_[bad].display));
      const std::string line = status_showing(bad, "state=dead");
      EXPECT_NE(line.find("state=dead"), std::string::npos) << line;
    } else {
      EXPECT_EQ(again.text, uri(bad));
      const std::string line = status_line(bad);
      EXPECT_NE(line.find("state=alive"), std::string::npos) << line;
    }
  }
  for (const char* name : good) expect_healthy(name);

  const std::vector<pid_t> pids = server_pids();
  EXPECT_FALSE(pids.empty());
  if (c.relay) {
    // The server closed its output yet is still there.
    for (pid_t p : families_[bad].server->pids()) EXPECT_TRUE(running(p)) << p;
  }

  const auto closing = Clock::now();
  bridge_test::Ended end = client_->finish(c.max_exit + 10s);
  const auto exit_time = Clock::now() - closing;
  EXPECT_TRUE(end.exited) << end.err;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_LE(exit_time, c.max_exit);
  for (const auto& [answered, n] : client_->answer_counts()) EXPECT_EQ(n, 1) << "id " << answered;
  EXPECT_TRUE(client_->stray_lines().empty());

  // A killed server's pipes close with the bridge; give it a moment to see it.
  const auto deadline = Clock::now() + 3s;
  for (pid_t p : pids) {
    while (running(p) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(p)) << "language server " << p << " still running";
  }
}

const std::string kFlood =
    "on textDocument/didOpen\n"
    "  every 5 6000 publish $URI $VERSION [{\"severity\":2,\"code\":$N,\"message\":\"flood\"}]\n";

INSTANTIATE_TEST_SUITE_P(
    Servers, Fault,
    ::testing::Values(
        FaultCase{"CrashMidRequest", "ts", "on textDocument/hover\n  exit 3\n", false, true,
                  "hover", Expect::kError, backend_exited("textDocument/hover"), "", 0ms, 5s,
                  After::kDead, 15s},
        FaultCase{"GarbageWithoutHeader", "rs",
                  "on textDocument/hover\n  raw \"garbage\\r\\n\\r\\n\"\n", false, true, "hover",
                  Expect::kError, backend_exited("textDocument/hover"), "", 0ms, 5s, After::kDead, 15s},
        FaultCase{"GarbageBody", "py",
                  "on textDocument/hover\n  raw \"Content-Length: 7\\r\\n\\r\\n{oops!}\"\n", false,
                  true, "hover", Expect::kError, backend_exited("textDocument/hover"), "", 0ms, 5s,
                  After::kDead, 15s},
        FaultCase{"GarbageOverCap", "ts",
                  "on textDocument/hover\n  raw \"Content-Length: 99999999999\\r\\n\\r\\n\"\n",
                  false, true, "hover", Expect::kError, backend_exited("textDocument/hover"), "",
                  0ms, 5s, After::kDead, 15s},
        // Ignores exit, so the bridge has to kill it after its grace period.
        FaultCase{"StdoutClosedStillRunning", "py",
                  "on textDocument/hover\n  raw \"" + kMarker + "\"\non exit\n", true, true,
                  "hover", Expect::kError, backend_exited("textDocument/hover"), "", 0ms, 5s, After::kDead,
                  25s},
        FaultCase{"FloodEvery5ms", "py", kFlood, false, false, "check_file", Expect::kResult,
                  "count=1\nsev=2 code=", " 0:0 flood\n\n[WARN] not converged within the deadline",
                  19500ms, 26s, After::kServes, 15s},
        // Hung in the handshake: killed at once, so the end is quick.
        FaultCase{"HangInHandshake", "rs", "on initialize\n  hang\n", false, false, "check_file",
                  Expect::kError,
                  "initialize handshake failed: timeout waiting for response to `initialize`", "",
                  29s, 40s, After::kDead, 15s},
        // Hung mid-request: the shutdown request times out too, then the kill.
        FaultCase{"HangMidRequest", "ts", "on textDocument/hover\n  hang\n", false, true, "hover",
                  Expect::kError, "timeout waiting for response to `textDocument/hover`", "", 29s,
                  40s, After::kHung, 60s}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fault
