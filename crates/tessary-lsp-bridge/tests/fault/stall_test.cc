// The built bridge with a Python server that never answers: calls of that
// family end within their own bounds whatever else of the family waits,
// and however many calls pile up on it, lsp_status and the other families
// still answer at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "fake_lsp.h"
#include "mcp_client.h"

namespace fault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBinary = TESSARY_BRIDGE_BINARY;

// Reads everything, publishes nothing, answers no hover.
const char* const kSilentPy = "on textDocument/hover\n";
const char* const kTs = "on textDocument/hover\n  reply {\"contents\":{\"kind\":\"markdown\",\"value\":\"ts\"}}\n";

class Stall : public ::testing::Test {
 protected:
  void SetUp() override {
    py_ = std::make_unique<fake_lsp::FakeServer>(kSilentPy);
    rs_ = std::make_unique<fake_lsp::FakeServer>("");
    ts_ = std::make_unique<fake_lsp::FakeServer>(kTs);
    a_py_ = project_.write("a.py", "a = 1\n");
    b_py_ = project_.write("b.py", "b = 1\n");
    a_ts_ = project_.write("a.ts", "let a = 1;\n");
    const bridge_test::BridgeProcess::Options o =
        bridge_options(py_->wrapper().string(), rs_->wrapper().string(),
                       ts_->wrapper().string(), home_.path(), project_.path());
    client_ = std::make_unique<McpClient>(kBinary, o);
    ASSERT_TRUE(client_->initialize(10s));
  }

  Json hover_args(const fs::path& file) {
    return {{"file", file.string()}, {"line", 0}, {"character", 0}};
  }

  fake_lsp::TempDir home_, project_;
  std::unique_ptr<fake_lsp::FakeServer> py_, rs_, ts_;
  fs::path a_py_, b_py_, a_ts_;
  std::unique_ptr<McpClient> client_;
};

// The check's reopen at half its deadline must not wait for the request
// lock that an unanswered hover holds.
TEST_F(Stall, CheckFileAnswersByItsDeadlineWhateverTheFamilyWaitsOn) {
  const std::chrono::milliseconds hover_at[] = {0ms, 9000ms};
  for (const auto at : hover_at) {
    SCOPED_TRACE("hover sent at " + std::to_string(at.count()) + " ms");
    const auto start = Clock::now();
    const std::int64_t check = client_->call("check_file", {{"file", b_py_.string()}});
    std::this_thread::sleep_for(at);
    (void)client_->call("hover", hover_args(a_py_));
    // The Python deadline, one poll and room for a loaded machine.
    Outcome outcome = client_->await(
        check, std::chrono::duration_cast<std::chrono::milliseconds>(start + 21500ms - Clock::now()));
    ASSERT_TRUE(outcome.answered) << "no answer by the deadline";
    EXPECT_FALSE(outcome.mcp_error) << outcome.text;
    EXPECT_EQ(outcome.text, "no diagnostics received yet\n[WARN] not converged within the deadline");
    EXPECT_GE(outcome.elapsed, 19s);
  }
}

// Far more calls than the blocking pool has threads wait on one family: the
// surplus fails at once with the time-out text, the rest with the first
// request's time-out, and the other families and lsp_status answer at once
// meanwhile.
TEST_F(Stall, HungFamilyStarvesNoOtherCall) {
  constexpr int kCalls = 520;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kCalls; ++i) ids.push_back(client_->call("hover", hover_args(a_py_)));
  std::this_thread::sleep_for(1s);
  for (int probe = 0; probe < 3; ++probe) {
    Outcome status = client_->call_sync("lsp_status", Json::object(), 5s);
    ASSERT_TRUE(status.answered) << "lsp_status waited on the hung family";
    EXPECT_LT(status.elapsed, 1s);
    Outcome ts = client_->call_sync("hover", hover_args(a_ts_), 5s);
    ASSERT_TRUE(ts.answered) << "a TypeScript hover waited on the hung family";
    EXPECT_EQ(ts.text, "ts");
    EXPECT_LT(ts.elapsed, 1s);
  }
  const std::string timeout = "timeout waiting for response to `textDocument/hover`";
  int at_once = 0;
  for (std::int64_t id : ids) {
    Outcome o = client_->await(id, 40s);
    ASSERT_TRUE(o.answered) << "hover " << id << " unanswered after the time-out";
    EXPECT_TRUE(o.mcp_error);
    EXPECT_EQ(o.text, timeout);
    EXPECT_LT(o.elapsed, 35s);
    at_once += o.elapsed < 5s;
  }
  EXPECT_GT(at_once, kCalls / 2) << "the surplus did not fail at once";
}

// One family hung (its server stops reading and sits idle) and another busy
// (its server works on the processor and reads nothing), each while a 1 MiB
// edit is on its way to it: every call of either family still ends by its
// own deadline as the README states it (hover its retry window plus the
// 30 s request time-out, check_file 20 s on Python and 30 s otherwise, an
// edit the 30 s request time-out), and
// lsp_status answers at once. The longest call of each kind is printed
// beside its deadline.
TEST(HungAndBusy, EveryCallEndsByItsDeadline) {
  fake_lsp::TempDir home, project;
  // The first open reaches each server; after it one stops reading, the
  // other spins.
  fake_lsp::FakeServer py("lifetime 150\non textDocument/didOpen\n  hang\n");
  fake_lsp::FakeServer ts("lifetime 150\non textDocument/didOpen\n  busy 120000\n");
  fake_lsp::FakeServer rs("");
  struct Family {
    const char* name;
    std::chrono::milliseconds check_deadline;
    std::chrono::milliseconds hover_deadline;
    fs::path a, b, c;
  } families[] = {
      {"py", 20s, 30500ms, project.write("a.py", "a = 1\n"), project.write("b.py", "b = 1\n"),
       project.write("c.py", "c = 1\n")},
      {"ts", 30s, 60s, project.write("a.ts", "let a = 1;\n"), project.write("b.ts", "let b = 1;\n"),
       project.write("c.ts", "let c = 1;\n")},
  };
  const bridge_test::BridgeProcess::Options o =
      bridge_options(py.wrapper().string(), rs.wrapper().string(),
                     ts.wrapper().string(), home.path(), project.path());
  McpClient client(kBinary, o);
  ASSERT_TRUE(client.initialize(10s));

  constexpr auto kWriteDeadline = 30s;
  // A loaded machine's slack on top of each deadline.
  constexpr auto kSlack = 2500ms;
  struct Sent {
    std::string what;
    std::chrono::milliseconds deadline;
    std::int64_t id;
    Clock::time_point at;
  };
  std::vector<Sent> sent;
  auto send = [&](const std::string& family, const std::string& tool, const Json& args,
                  std::chrono::milliseconds deadline) {
    sent.push_back({tool + " (" + family + ")", deadline, client.call(tool, args), Clock::now()});
  };
  auto hover = [](const fs::path& f) { return Json{{"file", f.string()}, {"line", 0}, {"character", 0}}; };
  for (const auto& f : families) send(f.name, "check_file", {{"file", f.a.string()}}, f.check_deadline);
  std::this_thread::sleep_for(500ms);
  const std::string large(1 << 20, 'x');
  for (const auto& f : families)
    send(f.name, "edit_file", {{"file", f.a.string()}, {"content", large}}, kWriteDeadline);
  std::this_thread::sleep_for(1500ms);
  for (const auto& f : families) {
    send(f.name, "check_file", {{"file", f.b.string()}}, f.check_deadline);
    send(f.name, "hover", hover(f.a), f.hover_deadline);
    send(f.name, "check_file", {{"file", f.c.string()}}, f.check_deadline);
    send(f.name, "hover", hover(f.b), f.hover_deadline);
  }
  for (int probe = 0; probe < 3; ++probe) {
    Outcome status = client.call_sync("lsp_status", Json::object(), 5s);
    ASSERT_TRUE(status.answered) << "lsp_status waited on the families";
    EXPECT_LT(status.elapsed, 1s);
    std::this_thread::sleep_for(1s);
  }

  std::map<std::string, std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> longest;
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.what);
    const auto bound = s.at + s.deadline + kSlack;
    Outcome out = client.await(
        s.id, std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(bound - Clock::now())));
    const auto took = out.answered ? out.elapsed
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.at);
    EXPECT_TRUE(out.answered) << "no answer " << took.count() << " ms after it was sent, deadline "
                              << s.deadline.count() << " ms";
    EXPECT_LE(took, s.deadline + kSlack) << out.text;
    auto& [worst, deadline] = longest[s.what];
    worst = std::max(worst, took);
    deadline = s.deadline;
  }
  for (const auto& [what, row] : longest)
    std::printf("[ TIMING   ] one family hung, one busy: longest %s %lld ms, deadline %lld ms\n",
                what.c_str(), static_cast<long long>(row.first.count()),
                static_cast<long long>(row.second.count()));
}

// A Python server busy on the processor after a large edit reads nothing
// while the next large edit is being written: far more calls than the pool
// has threads then wait on that family's documents. Beyond the bound they
// fail at once with the time-out text; lsp_status and the other families
// answer at once meanwhile.
TEST(StallOnDocuments, BusyFamilyStarvesNoOtherCall) {
  fake_lsp::TempDir home, project;
  fake_lsp::FakeServer py("on textDocument/didChange x1\n  busy 40000\n");
  fake_lsp::FakeServer rs("");
  fake_lsp::FakeServer ts(kTs);
  const fs::path a_py = project.write("a.py", "a = 1\n");
  const fs::path b_py = project.write("b.py", "b = 1\n");
  const fs::path a_ts = project.write("a.ts", "let a = 1;\n");
  const bridge_test::BridgeProcess::Options o =
      bridge_options(py.wrapper().string(), rs.wrapper().string(),
                     ts.wrapper().string(), home.path(), project.path());
  McpClient client(kBinary, o);
  ASSERT_TRUE(client.initialize(10s));
  // Opens b.py.
  ASSERT_TRUE(
      client.call_sync("hover", {{"file", b_py.string()}, {"line", 0}, {"character", 0}}, 10s)
          .answered);
  const std::string big(1 << 20, '#');
  Outcome first = client.call_sync("edit_file", {{"file", a_py.string()}, {"content", big}}, 10s);
  ASSERT_TRUE(first.answered);
  ASSERT_FALSE(first.mcp_error) << first.text;
  (void)client.call("edit_file", {{"file", a_py.string()}, {"content", big + "#"}});
  std::this_thread::sleep_for(500ms);

  constexpr int kCalls = 600;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kCalls; ++i)
    ids.push_back(client.call("edit_file", {{"file", b_py.string()}, {"content", "b = 3\n"}}));
  std::this_thread::sleep_for(1s);
  for (int probe = 0; probe < 3; ++probe) {
    Outcome status = client.call_sync("lsp_status", Json::object(), 5s);
    ASSERT_TRUE(status.answered) << "lsp_status waited on the busy family";
    // Generous: 600 calls were just taken in (slow under a sanitizer).
    EXPECT_LT(status.elapsed, 3s);
    Outcome other = client.call_sync("hover", {{"file", a_ts.string()}, {"line", 0}, {"character", 0}}, 5s);
    ASSERT_TRUE(other.answered) << "a TypeScript hover waited on the busy family";
    EXPECT_EQ(other.text, "ts");
    EXPECT_LT(other.elapsed, 3s);
  }
  int at_once = 0;
  for (std::int64_t id : ids) {
    Outcome outcome = client.await(id, 100ms);
    if (!outcome.answered) continue;
    EXPECT_TRUE(outcome.mcp_error);
    EXPECT_EQ(outcome.text.rfind("timeout", 0), 0u) << outcome.text;
    ++at_once;
  }
  EXPECT_GE(at_once, kCalls - 128 - 16) << "the surplus did not fail at once";
}

// The built bridge over a Python server given as `py` (the other families
// never answer anything).
std::unique_ptr<McpClient> bridge_over(const fake_lsp::FakeServer& py, const fake_lsp::FakeServer& other,
                                       const fake_lsp::TempDir& home, const fake_lsp::TempDir& project) {
  const bridge_test::BridgeProcess::Options o =
      bridge_options(py.wrapper().string(), other.wrapper().string(),
                     other.wrapper().string(), home.path(), project.path());
  return std::make_unique<McpClient>(kBinary, o);
}

// A Python server that answers `initialize` after 25 s: the first check
// answers by its own 20 s deadline, with the time-out text naming the
// handshake, which goes on meanwhile; the check after it waits for the
// handshake within its own deadline and gets the server's report.
TEST(SlowHandshake, FirstCheckEndsByItsDeadlineTheNextIsAnswered) {
  fake_lsp::TempDir home, project;
  fake_lsp::FakeServer py(
      "lifetime 150\n"
      "on initialize\n  after 25000 default\n"
      "on textDocument/diagnostic\n"
      "  reply {\"kind\":\"full\",\"items\":[{\"severity\":1,\"code\":\"E1\",\"message\":\"boom\"}]}\n");
  fake_lsp::FakeServer other("");
  const fs::path a_py = project.write("a.py", "a = (\n");
  auto client = bridge_over(py, other, home, project);
  ASSERT_TRUE(client->initialize(10s));

  Outcome first = client->call_sync("check_file", {{"file", a_py.string()}}, 30s);
  ASSERT_TRUE(first.answered);
  EXPECT_TRUE(py.messages_with_method("initialized").empty())
      << "answered only once the handshake was over, after " << first.elapsed.count() << " ms";
  EXPECT_TRUE(first.mcp_error);
  EXPECT_EQ(first.text,
            "timeout waiting for response to `initialize`: the language server is still starting, "
            "and later calls wait for it");

  Outcome second = client->call_sync("check_file", {{"file", a_py.string()}}, 30s);
  ASSERT_TRUE(second.answered);
  EXPECT_FALSE(second.mcp_error) << second.text;
  EXPECT_EQ(second.text, "count=1\nsev=1 code=E1 0:0 boom\n");
  EXPECT_EQ(py.messages_with_method("initialize").size(), 1u);
  std::printf("[ TIMING   ] handshake answered after 25 s: first check %lld ms, second %lld ms\n",
              static_cast<long long>(first.elapsed.count()),
              static_cast<long long>(second.elapsed.count()));
  EXPECT_EQ(py.pids().size(), 1u);
}

// A Python check whose report goes unanswered reopens its document at half
// its deadline. The server then publishes, late, for the text it was sent
// first, and answers the close with an empty publication; it publishes
// nothing for the text reopened. Neither publication is the answer: the
// check ends at its deadline having heard nothing about that text.
TEST(LateReopenAnswers, NeitherIsTheAnswer) {
  fake_lsp::TempDir home, project;
  fake_lsp::FakeServer py(
      "lifetime 150\n"
      "on textDocument/diagnostic\n"
      "on textDocument/didClose\n"
      "  publish $URI 1 [{\"severity\":1,\"code\":\"E1\",\"message\":\"before the reopen\"}]\n"
      "  after 100 publish $URI null []\n");
  fake_lsp::FakeServer other("");
  const fs::path a_py = project.write("a.py", "a = (\n");
  auto client = bridge_over(py, other, home, project);
  ASSERT_TRUE(client->initialize(10s));

  Outcome check = client->call_sync("check_file", {{"file", a_py.string()}}, 30s);
  ASSERT_TRUE(check.answered);
  EXPECT_FALSE(check.mcp_error) << check.text;
  EXPECT_EQ(check.text, "no diagnostics received yet\n[WARN] not converged within the deadline");
  EXPECT_EQ(py.messages_with_method("textDocument/didClose").size(), 1u);
}

}  // namespace
}  // namespace fault
