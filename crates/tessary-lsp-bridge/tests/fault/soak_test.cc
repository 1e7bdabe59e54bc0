// A soak of the built bridge: thousands of mixed calls over twenty files per
// family (so each server's open list keeps evicting), some cancelled while
// in flight. Every call that was not cancelled is answered exactly once and
// correctly, a cancelled one at most once, the bridge's resident memory
// stays flat after warm-up, and the end of input ends everything.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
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

constexpr int kFilesPerFamily = 20;
// TESSARY_SOAK_CALLS runs a longer soak by hand.
int soak_calls() {
  const char* v = std::getenv("TESSARY_SOAK_CALLS");
  return v != nullptr && std::atoi(v) >= 400 ? std::atoi(v) : 3000;
}
constexpr std::size_t kInFlight = 24;
const char* const kFamilies[] = {"py", "rs", "ts"};

// Lives long enough for a long soak run by hand.
const std::string kServer =
    "lifetime 900\n" +
    fake_lsp::versioned_server(
        10,
        R"([{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"severity":1,"code":"E1","message":$URI}])") +
    "on textDocument/hover\n  reply {\"contents\":{\"kind\":\"markdown\",\"value\":$URI}}\n";

struct Sent {
  std::string tool;
  fs::path file;  // empty for lsp_status
  std::size_t content_bytes = 0;
  bool cancelled = false;
};

TEST(Soak, MixedCallsWithCancellationsOverEvictingFamilies) {
  fake_lsp::TempDir home;
  fake_lsp::TempDir project;
  std::map<std::string, std::unique_ptr<fake_lsp::FakeServer>> servers;
  std::map<std::string, std::vector<fs::path>> files;
  for (const char* family : kFamilies) {
    servers[family] = std::make_unique<fake_lsp::FakeServer>(kServer);
    for (int i = 0; i < kFilesPerFamily; ++i) {
      files[family].push_back(project.write("f" + std::to_string(i) + "." + family,
                                            "// file " + std::to_string(i) + "\n"));
    }
  }
  const bridge_test::BridgeProcess::Options o =
      bridge_options(servers["py"]->wrapper().string(), servers["rs"]->wrapper().string(),
                     servers["ts"]->wrapper().string(), home.path(), project.path());
  McpClient client(kBinary, o);
  ASSERT_TRUE(client.initialize(10s));

  std::mt19937 rng(20261214);
  std::map<std::int64_t, Sent> sent;
  std::vector<std::int64_t> cancelled;
  std::vector<long> rss_kb;  // after each quarter
  const std::string padding(2048, 'x');
  const int calls = soak_calls();

  for (int i = 0; i < calls; ++i) {
    ASSERT_TRUE(client.wait_below(kInFlight, cancelled, 60s))
        << "no progress for 60 s at call " << i;
    const int pick = static_cast<int>(rng() % 100);
    const char* family = kFamilies[rng() % 3];
    const fs::path file = files[family][rng() % kFilesPerFamily];
    Sent s;
    std::int64_t id;
    if (pick < 40) {
      s.tool = "hover";
      id = client.call(s.tool, {{"file", file.string()}, {"line", 0}, {"character", 3}});
    } else if (pick < 75) {
      s.tool = "check_file";
      id = client.call(s.tool, {{"file", file.string()}});
    } else if (pick < 90) {
      s.tool = "edit_file";
      const std::string content = "// edit " + std::to_string(i) + "\n// " + padding + "\n";
      s.content_bytes = content.size();
      id = client.call(s.tool, {{"file", file.string()}, {"content", content}});
    } else {
      s.tool = "lsp_status";
      id = client.call(s.tool, Json::object());
    }
    if (s.tool != "lsp_status") s.file = file;
    sent[id] = s;

    // Cancel one call in ten: the one just sent, or one sent a little earlier.
    if (rng() % 10 == 0) {
      const std::int64_t victim = rng() % 2 == 0 ? id : std::max<std::int64_t>(1, id - 5);
      if (!sent[victim].cancelled) {
        client.cancel(victim);
        sent[victim].cancelled = true;
        cancelled.push_back(victim);
      }
    }
    if ((i + 1) % (calls / 4) == 0) {
      auto rss = proc_status_kb(client.pid(), "VmRSS");
      ASSERT_TRUE(rss.has_value());
      rss_kb.push_back(*rss);
    }
  }
  ASSERT_TRUE(client.wait_below(1, cancelled, 60s)) << client.unanswered() << " calls unanswered";
  // Late answers to cancelled calls would show up here.
  std::this_thread::sleep_for(1s);

  const auto counts = client.answer_counts();
  int cancelled_unanswered = 0;
  int deadline_checks = 0;
  std::map<std::string, int> per_tool;
  for (const auto& [id, s] : sent) {
    SCOPED_TRACE("call " + std::to_string(id) + " " + s.tool + " " + s.file.string());
    const auto it = counts.find(id);
    const int n = it == counts.end() ? 0 : it->second;
    if (s.cancelled) {
      EXPECT_LE(n, 1);
      cancelled_unanswered += n == 0;
      if (n == 0) continue;
    } else {
      ASSERT_EQ(n, 1);
    }
    const Outcome out = client.await(id, 0ms);
    ASSERT_FALSE(out.mcp_error) << out.code << " " << out.text;
    // Nothing waits past the longest deadline (30 s) by much.
    EXPECT_LE(out.elapsed, 35s);
    ++per_tool[s.tool];
    const std::string uri = s.file.empty() ? "" : session::file_uri(s.file);
    if (s.tool == "hover") {
      EXPECT_EQ(out.text, uri);
    } else if (s.tool == "check_file") {
      // A check whose document other calls keep closing and reopening may
      // end at the family's deadline with the warning line.
      const std::string diags = "count=1\nsev=1 code=E1 0:0 " + uri + "\n";
      if (out.text == diags + "\n[WARN] not converged within the deadline") {
        ++deadline_checks;
      } else {
        EXPECT_EQ(out.text, diags);
      }
    } else if (s.tool == "edit_file") {
      EXPECT_EQ(out.text, "edited, " + std::to_string(s.content_bytes) +
                              " bytes — run check_file for updated diagnostics");
    } else {
      for (const char* family : kFamilies) {
        EXPECT_NE(out.text.find(std::string(family) + ": backend="), std::string::npos) << out.text;
      }
      EXPECT_EQ(out.text.find("state=dead"), std::string::npos) << out.text;
    }
  }
  EXPECT_TRUE(client.stray_lines().empty());
  // The cancellations did reach calls still in flight.
  EXPECT_GT(cancelled_unanswered, 0);
  for (const char* tool : {"hover", "check_file", "edit_file", "lsp_status"}) {
    EXPECT_GT(per_tool[tool], 0) << tool;
  }

  ASSERT_EQ(rss_kb.size(), 4u);
  std::string trend;
  for (long kb : rss_kb) trend += std::to_string(kb) + " KiB ";
  RecordProperty("rss_after_each_quarter", trend);
  std::cout << "calls: " << sent.size() << ", cancelled unanswered: " << cancelled_unanswered
            << ", checks at the deadline: " << deadline_checks << ", resident memory after each quarter: "
            << trend << "\n";
#ifndef TESSARY_SANITIZED
  // After the first quarter every document has been opened and every pool
  // thread exists; what follows must not keep growing.
  EXPECT_LE(rss_kb.back(), rss_kb.front() + 2048) << trend;
#else
  // Sanitizer shadow memory and quarantine hide the program's own; the
  // leak check at exit (AddressSanitizer) stands in for this.
#endif

  std::vector<pid_t> pids;
  for (auto& [family, server] : servers) {
    for (pid_t p : server->pids()) pids.push_back(p);
    EXPECT_EQ(server->pids().size(), 1u) << family << " restarted";
  }
  const auto closing = Clock::now();
  bridge_test::Ended end = client.finish(30s);
  EXPECT_TRUE(end.exited) << end.err;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_LE(Clock::now() - closing, 20s);
  const auto deadline = Clock::now() + 3s;
  for (pid_t p : pids) {
    while (running(p) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(p)) << "language server " << p << " still running";
  }
}

}  // namespace
}  // namespace fault
