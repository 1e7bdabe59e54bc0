// The built bridge with one misbehaving language server among three fakes:
// the affected family answers with the documented error or deadline text
// within its bound, the other families keep answering meanwhile, and once
// the input closes the bridge exits and leaves no language server running.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
  int queued = 0;              // more calls of the trigger, queued behind it;
                               // each must be answered by max_elapsed
  std::string queued_text;     // their answer (an error), if any
  bool answers_ids = false;    // the server's requests 7 and "cfg-1" answered
};

// The text of an error answer: "{dead}" stands for the family's dead-server
// text.
std::string expected_text(const std::string& text, const std::string& display) {
  return text == "{dead}" ? dead_text(display) : text;
}

// One mebibyte of Python-ish text: more than a pipe holds.
const std::string kLargeContent = [] {
  std::string s;
  while (s.size() < (1u << 20)) s += "v1: int = 1\n";
  return s;
}();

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
    const bridge_test::BridgeProcess::Options o =
        bridge_options(families_["py"].program.string(), families_["rs"].program.string(),
                       families_["ts"].program.string(), home_.path(), project_.path());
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

  // The fault, with lsp_status and the other families probed while it lasts.
  auto trigger_args = [&] {
    const std::string t = c.trigger;
    if (t == "hover") return hover_args(bad);
    if (t == "edit_file") return Json{{"file", families_[bad].file.string()}, {"content", kLargeContent}};
    return file_args(bad);
  };
  const std::int64_t id = client_->call(c.trigger, trigger_args());
  const auto started = Clock::now();
  std::vector<std::int64_t> queued;
  for (int i = 0; i < c.queued; ++i) {
    std::this_thread::sleep_for(100ms);
    queued.push_back(client_->call(c.trigger, trigger_args()));
  }
  Outcome outcome;
  do {
    Outcome status = client_->call_sync("lsp_status", Json::object(), 10s);
    EXPECT_TRUE(status.answered);
    EXPECT_LT(status.elapsed, 1s) << "lsp_status waited on the faulty family";
    for (const char* name : good) expect_healthy(name);
    outcome = client_->await(id, 1s);
  } while (!outcome.answered && Clock::now() - started < c.max_elapsed + 5s);
  ASSERT_TRUE(outcome.answered) << "no answer within " << c.max_elapsed.count() << " ms";
  EXPECT_GE(outcome.elapsed, c.min_elapsed);
  EXPECT_LE(outcome.elapsed, c.max_elapsed);
  if (c.expect == Expect::kError) {
    EXPECT_TRUE(outcome.mcp_error);
    EXPECT_EQ(outcome.code, -32603);
    EXPECT_EQ(outcome.text, expected_text(c.text, families_[bad].display));
  } else {
    EXPECT_FALSE(outcome.mcp_error) << outcome.text;
    EXPECT_EQ(outcome.text.substr(0, c.text.size()), c.text) << outcome.text;
    ASSERT_GE(outcome.text.size(), c.text_suffix.size());
    EXPECT_EQ(outcome.text.substr(outcome.text.size() - c.text_suffix.size()), c.text_suffix)
        << outcome.text;
  }

  for (std::int64_t q : queued) {
    Outcome late = client_->await(q, std::chrono::milliseconds(
                                         std::max<std::int64_t>(0, (c.max_elapsed - (Clock::now() - started)) / 1ms)) + 2s);
    ASSERT_TRUE(late.answered) << "a queued call waited out a time-out of its own";
    EXPECT_TRUE(late.mcp_error);
    EXPECT_EQ(late.text, expected_text(c.queued_text, families_[bad].display));
  }
  if (c.answers_ids) {
    auto replies = families_[bad].server->wait_for([](const std::vector<Json>& m) {
      int n = 0;
      for (const auto& x : m) n += x.contains("result") && (x["id"] == 7 || x["id"] == "cfg-1");
      return n == 2;
    });
    EXPECT_NE(std::find(replies.begin(), replies.end(),
                        Json::parse(R"({"jsonrpc":"2.0","id":7,"result":[]})")),
              replies.end());
    EXPECT_NE(std::find(replies.begin(), replies.end(),
                        Json::parse(R"({"jsonrpc":"2.0","id":"cfg-1","result":[]})")),
              replies.end());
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
    // The server closed its output and would have stayed: it is killed with
    // what it started, before the end of the run.
    const auto gone = Clock::now() + 5s;
    for (pid_t p : families_[bad].server->pids()) {
      while (running(p) && Clock::now() < gone) std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(running(p)) << "server " << p << " outlived its output";
    }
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
        // Hung in the handshake: the check ends by its own deadline, just
        // before the handshake's time-out kills the server, so the end is
        // quick.
        FaultCase{"HangInHandshake", "rs", "on initialize\n  hang\n", false, false, "check_file",
                  Expect::kError,
                  "timeout waiting for response to `initialize`: the language server is still "
                  "starting, and later calls wait for it",
                  "", 29s, 40s, After::kDead, 15s},
        // Hung mid-request, three more hovers queued: they fail with the
        // first one's time-out; at the end the server, having timed out, is
        // not asked to shut down: exit, the grace period, the kill.
        FaultCase{"HangMidRequest", "ts", "on textDocument/hover\n  hang\n", false, true, "hover",
                  Expect::kError, "timeout waiting for response to `textDocument/hover`", "", 29s,
                  40s, After::kHung, 20s, 3, "timeout waiting for response to `textDocument/hover`"},
        // Stops reading after the open: the 1 MiB didChange cannot be
        // written, and after the request time-out the server counts as
        // crashed (killed, although a grandchild keeps its output open).
        FaultCase{"StopsReadingLargeEdit", "py",
                  "on start\n  hold-output 40000\non textDocument/didOpen\n  hang\n", false,
                  false, "edit_file", Expect::kError, "{dead}", "", 29s, 40s, After::kDead, 15s},
        // While the 1 MiB didChange is being written, the server stops
        // reading, sends two requests of its own and more output than a pipe
        // holds, and reads again only once that is read.
        FaultCase{"ServerRequestsDuringLargeWrite", "ts",
                  "on textDocument/didOpen x1\n  sleep 1500\n"
                  "  send {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"workspace/configuration\",\"params\":{}}\n"
                  "  send {\"jsonrpc\":\"2.0\",\"id\":\"cfg-1\",\"method\":\"window/workDoneProgress/create\",\"params\":{}}\n"
                  "  flood 1048576\n"
                  "  publish $URI $VERSION [{\"range\":{\"start\":{\"line\":0,\"character\":0},\"end\":{\"line\":0,\"character\":1}},\"severity\":1,\"code\":\"E1\",\"message\":$URI}]\n",
                  false, false, "edit_file", Expect::kResult, "edited, ", "updated diagnostics",
                  0ms, 10s, After::kServes, 15s, 0, "", true},
        // A bad byte in a log message is read as U+FFFD: the family goes on.
        FaultCase{"InvalidUtf8InLogMessage", "rs",
                  "on textDocument/hover x1\n"
                  "  rawhex 436f6e74656e742d4c656e6774683a2038320d0a0d0a7b226a736f6e727063223a22322e30222c226d6574686f64223a2277696e646f772f6c6f674d657373616765222c22706172616d73223a7b2274797065223a332c226d657373616765223a2261c328227d7d\n"
                  "  reply {\"contents\":{\"kind\":\"markdown\",\"value\":$URI}}\n",
                  false, true, "hover", Expect::kResult, "file://", "a.rs", 0ms, 5s, After::kServes,
                  15s}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fault
