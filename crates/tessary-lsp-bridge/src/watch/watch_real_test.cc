// File watching against real pyright, as installed into tools/node by the
// setup script: after changes the watcher could only find again by itself
// (events the kernel dropped, a root taken away and made again), the check
// of an importer answers for the disk as it is. Without pyright these tests
// are skipped, unless TESSARY_REQUIRE_REAL_LSP=1 asks for them.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_lsp.h"
#include "mcp_client.h"
#include "server/bridge.h"
#include "server/server_test_support.h"
#include "server/tools.h"

namespace server {
namespace {

using fake_lsp::TempDir;
using session::BackendCommand;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kNodeBin = TESSARY_NODE_TOOLS_BIN;
const std::string kBinary = TESSARY_BRIDGE_BINARY;

bool pyright_missing() {
  return !backend_available((kNodeBin / "pyright-langserver").string());
}

bool real_servers_required() {
  const char* v = std::getenv("TESSARY_REQUIRE_REAL_LSP");
  return v != nullptr && std::string(v) == "1";
}

#define SKIP_WITHOUT_PYRIGHT()                                                        \
  if (pyright_missing()) {                                                            \
    if (real_servers_required()) FAIL() << "pyright is missing: run scripts/setup.sh"; \
    GTEST_SKIP() << "pyright is missing (scripts/setup.sh installs it)";              \
  }

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// pyright's command takes no arguments; the wrapper also leaves its
// process id behind, so a test can stop the server.
fs::path pyright_wrapper(const TempDir& tools) {
  const fs::path p = tools.write("pyright", "#!/bin/sh\necho $$ > '" + (tools.path() / "pid").string() +
                                                "'\nexec '" + (kNodeBin / "pyright-langserver").string() +
                                                "' --stdio\n");
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
  return p;
}

pid_t server_pid(const TempDir& tools) {
  std::ifstream in(tools.path() / "pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

struct Warnings {
  std::mutex mu;
  std::vector<std::string> lines;
  bool any_with(const std::string& part) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

watch::Options options_with(const std::shared_ptr<Warnings>& warnings) {
  watch::Options o;
  o.warn = [warnings](const std::string& line) {
    std::lock_guard<std::mutex> g(warnings->mu);
    warnings->lines.push_back(line);
  };
  return o;
}

std::size_t max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  std::size_t n = 0;
  in >> n;
  return n > 0 ? n : 16384;
}

const std::string kReturnsInt = "def f() -> int:\n    return 1\n";
const std::string kReturnsStr = "def f() -> str:\n    return \"s\"\n";
const std::string kTypeError = "sev=1 code=reportAssignmentType";

TEST(WatchRealTest, AfterAnOverflowTheImportersCheckFollowsTheDisk) {
  SKIP_WITHOUT_PYRIGHT();
  TempDir tools, top;
  // Three levels below the file system's root at least.
  const fs::path ws = top.path() / "proj" / "ws";
  fs::create_directories(ws / "gen");
  write_file(ws / "a.py",
             "from b import f\nfrom newpkg.mod import g\n\nx: int = f()\ny: int = g()\n");
  write_file(ws / "b.py", kReturnsInt);
  auto warnings = std::make_shared<Warnings>();
  watch::Options o = options_with(warnings);
  // The watcher's thread stays in a delivery to a server that reads
  // nothing for this long.
  o.delivery_slice = 4000ms;
  Bridge bridge(BackendCommand{pyright_wrapper(tools).string(), {}}, BackendCommand{"/nonexistent/rs", {}},
                BackendCommand::typescript("/nonexistent/ts"), ws, o);
  const std::string a = (ws / "a.py").string();
  auto first = check_file_impl(*bridge.py, a);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first.value().rfind("count=1\nsev=1 code=reportMissingImports 1:5", 0), 0u) << first.value();
  ASSERT_TRUE(testing::wait_until([&] { return bridge.watcher->watched_directories() == 2; }, 10s));

  const pid_t pid = server_pid(tools);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // More than the pipe to the server holds, so the delivery waits; then
  // more events than the kernel's queue holds.
  for (int i = 0; i < 1500; ++i) write_file(ws / "gen" / ("p" + std::to_string(i) + std::string(80, 'x') + ".txt"), "");
  std::this_thread::sleep_for(300ms);
  const std::size_t many = max_queued_events() + 100;
  for (std::size_t i = 0; i < many; ++i) write_file(ws / "gen" / ("m" + std::to_string(i) + ".txt"), "");
  // Lost with the queue: a changed file, and a package made meanwhile.
  write_file(ws / "b.py", kReturnsStr);
  fs::create_directories(ws / "newpkg");
  write_file(ws / "newpkg" / "__init__.py", "");
  write_file(ws / "newpkg" / "mod.py", "def g() -> int:\n    return 1\n");
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_TRUE(testing::wait_until([&] { return warnings->any_with("overflowed"); }, 20s));

  auto after = check_file_impl(*bridge.py, a);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.value().rfind("count=1\n" + kTypeError + " 3:9 ", 0), 0u) << after.value();

  // The package made during the overflow is watched from then on.
  write_file(ws / "newpkg" / "mod.py", "def g() -> str:\n    return \"s\"\n");
  auto later = check_file_impl(*bridge.py, a);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later.value().rfind("count=2\n" + kTypeError + " 3:9 ", 0), 0u) << later.value();
  EXPECT_NE(later.value().find(kTypeError + " 4:9 "), std::string::npos) << later.value();
  bridge.shutdown_all();
}

struct RootCase {
  const char* name;
  std::function<void(const fs::path& ws)> take_away;
};

TEST(WatchRealTest, ARootMadeAgainIsWatchedAndTheImportersCheckFollowsIt) {
  SKIP_WITHOUT_PYRIGHT();
  const RootCase cases[] = {
      {"removed", [](const fs::path& ws) { fs::remove_all(ws); }},
      {"moved away", [](const fs::path& ws) { fs::rename(ws, ws.parent_path() / "ws.old"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tools, top;
    const fs::path ws = top.path() / "proj" / "ws";
    fs::create_directories(ws);
    const std::string importer = "from b import f\n\nx: int = f()\n";
    write_file(ws / "a.py", importer);
    write_file(ws / "b.py", kReturnsInt);
    Bridge bridge(BackendCommand{pyright_wrapper(tools).string(), {}}, BackendCommand{"/nonexistent/rs", {}},
                  BackendCommand::typescript("/nonexistent/ts"), ws);
    const std::string a = (ws / "a.py").string();
    auto first = check_file_impl(*bridge.py, a);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first.value(), "count=0\n");
    ASSERT_TRUE(testing::wait_until([&] { return bridge.watcher->watched_directories() == 1; }, 10s));

    c.take_away(ws);
    fs::create_directories(ws);
    write_file(ws / "a.py", importer);
    write_file(ws / "b.py", kReturnsStr);
    auto after = check_file_impl(*bridge.py, a);
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after.value().rfind("count=1\n" + kTypeError + " 2:9 ", 0), 0u) << after.value();

    // Watched again: a later change is seen as well.
    write_file(ws / "b.py", kReturnsInt);
    auto again = check_file_impl(*bridge.py, a);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), "count=0\n");
    bridge.shutdown_all();
  }
}

// As an MCP client starts it: the bridge's working directory is the root,
// which keeps a removed root's inode alive, so only the root's parent
// tells that it went.
TEST(WatchRealTest, ARootRemovedWhileItIsTheBridgesWorkingDirectoryIsWatchedAgain) {
  SKIP_WITHOUT_PYRIGHT();
  TempDir tools, top, home;
  const fs::path ws = top.path() / "proj" / "ws";
  fs::create_directories(ws);
  const std::string importer = "from b import f\n\nx: int = f()\n";
  write_file(ws / "a.py", importer);
  write_file(ws / "b.py", kReturnsInt);
  bridge_test::BridgeProcess::Options o;
  o.args = {"--lsp-command", pyright_wrapper(tools).string(), "--rust-backend", "/nonexistent/rs",
            "--typescript-backend", "/nonexistent/ts"};
  o.env = {{"PATH", kNodeBin.string() + ":/usr/bin:/bin"}, {"HOME", home.path().string()}};
  o.cwd = ws;
  fault::McpClient client(kBinary, o);
  ASSERT_TRUE(client.initialize(30s));
  const std::string a = (ws / "a.py").string();
  const auto check = [&] {
    fault::Outcome out = client.call_sync("check_file", {{"file", a}}, 60s);
    EXPECT_TRUE(out.answered) << "check_file was not answered";
    EXPECT_FALSE(out.mcp_error) << out.text;
    return out.text;
  };
  ASSERT_EQ(check(), "count=0\n");
  // The imported module is watched: its change reaches the importer's check.
  write_file(ws / "b.py", kReturnsStr);
  const std::string changed = check();
  ASSERT_EQ(changed.rfind("count=1\n" + kTypeError + " 2:9 ", 0), 0u) << changed;
  write_file(ws / "b.py", kReturnsInt);
  ASSERT_EQ(check(), "count=0\n");

  fs::remove_all(ws);
  fs::create_directories(ws);
  write_file(ws / "a.py", importer);
  write_file(ws / "b.py", kReturnsStr);
  const std::string after = check();
  EXPECT_EQ(after.rfind("count=1\n" + kTypeError + " 2:9 ", 0), 0u) << after;

  // Watched again: a later change is seen as well.
  write_file(ws / "b.py", kReturnsInt);
  EXPECT_EQ(check(), "count=0\n");
  bridge_test::Ended end = client.finish(30s);
  EXPECT_TRUE(end.exited) << "signal " << end.status;
  EXPECT_EQ(end.status, 0) << end.err;
}

}  // namespace
}  // namespace server
