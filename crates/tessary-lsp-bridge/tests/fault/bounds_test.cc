// What one input may cost the built bridge: a file or edit whose message
// would pass the LSP cap, an endless MCP line, a server's huge answer and
// its file-watcher patterns. Each is refused or bounded, the bridge goes
// on (or ends cleanly), and its resident memory stays bounded. The memory
// figures (before, peak, after) are printed for the record.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bridge_process.h"
#include "fake_lsp.h"
#include "mcp_client.h"

namespace fault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBinary = TESSARY_BRIDGE_BINARY;

// Sanitizers keep shadow memory and quarantine: no bound on RSS holds there.
#ifdef TESSARY_SANITIZED
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

long mib(long kb) { return kb / 1024; }

// Resident memory of one process around one step: now, the peak since the
// last mark (VmHWM, reset through clear_refs) and what is left afterwards.
class Memory {
 public:
  explicit Memory(pid_t pid) : pid_(pid) {}
  // Resets the peak and notes the resident set before the step.
  void mark() {
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
    before_ = proc_status_kb(pid_, "VmRSS").value_or(0);
  }
  long before() const { return before_; }
  long peak() const { return proc_status_kb(pid_, "VmHWM").value_or(0); }
  long now() const { return proc_status_kb(pid_, "VmRSS").value_or(0); }
  std::string report(const std::string& step) const {
    return step + ": RSS before " + std::to_string(mib(before_)) + " MiB, peak " +
           std::to_string(mib(peak())) + " MiB, after " + std::to_string(mib(now())) + " MiB";
  }

 private:
  pid_t pid_;
  long before_ = 0;
};

// The bridge over a scripted Python server (no other family is used).
struct Bridge {
  explicit Bridge(const std::string& py_script) : py(py_script) {}

  bool start() {
    bridge_test::BridgeProcess::Options o;
    o.args = {"--lsp-command", py.wrapper().string(), "--rust-backend", "/nonexistent/rs",
              "--typescript-backend", "/nonexistent/ts"};
    o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
    o.cwd = project.path();
    client = std::make_unique<McpClient>(kBinary, o);
    return client->initialize(10s);
  }

  fake_lsp::TempDir home, project;
  fake_lsp::FakeServer py;
  std::unique_ptr<McpClient> client;
};

// A file within 48 MiB whose didOpen would pass the 64 MiB cap once its
// control characters are escaped (47 MiB of them once made a 282 MiB
// message and a peak of 662 MiB) is refused with its reason, as is an edit
// past the bounds; the family goes on serving the next call.
TEST(Bounds, DocumentsAndEditsPastTheCapAreRefused) {
  Bridge bridge(fake_lsp::versioned_server(20));
  ASSERT_TRUE(bridge.start());
  McpClient& client = *bridge.client;
  const fs::path small = bridge.project.write("small.py", "x = 1\n");
  ASSERT_EQ(client.call_sync("check_file", {{"file", small.string()}}, 30s).text, "count=0\n");
  const fs::path control = bridge.project.write("control.py", std::string(47u << 20, '\x01'));
  const fs::path sparse = bridge.project.write("sparse.py", "");
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{40} << 20), 0);
    ::close(fd);
  }
  Memory memory(client.pid());

  struct Case {
    const char* name;
    const char* tool;
    Json arguments;
    std::string error;
  };
  const Case cases[] = {
      {"47 MiB of control characters", "check_file", {{"file", control.string()}},
       "file takes " + std::to_string(6u * (47u << 20)) + " bytes escaped as JSON"},
      {"40 MiB of NUL bytes", "check_file", {{"file", sparse.string()}},
       "file takes " + std::to_string(6u * (40u << 20)) + " bytes escaped as JSON"},
      {"an edit of 60 MiB", "edit_file",
       {{"file", small.string()}, {"content", std::string(60u << 20, 'a')}},
       "content is larger than 48 MiB"},
      {"an edit of 12 MiB of control characters", "edit_file",
       {{"file", small.string()}, {"content", std::string(12u << 20, '\x02')}},
       "content takes " + std::to_string(6u * (12u << 20)) + " bytes escaped as JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory.mark();
    Outcome out = client.call_sync(c.tool, c.arguments, 60s);
    ASSERT_TRUE(out.answered);
    EXPECT_TRUE(out.mcp_error);
    EXPECT_NE(out.text.find(c.error), std::string::npos) << out.text;
    std::printf("  %s\n", memory.report(c.name).c_str());
    // The text itself, once or twice, and the request line it came in.
    if (kMeasureMemory) EXPECT_LT(mib(memory.peak()), 320) << memory.report(c.name);
  }
  EXPECT_EQ(client.call_sync("check_file", {{"file", small.string()}}, 30s).text, "count=0\n");
  bridge_test::Ended end = client.finish(30s);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0) << end.err;
}

// Polls a process's peak resident set until stopped, so that a peak is
// seen even when the process ends right after it.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            if (auto kb = proc_status_kb(pid, "VmHWM")) peak_.store(std::max(peak_.load(), *kb));
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~PeakSampler() { stop(); }
  long stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// One diagnostic report of about 37 MiB (a report like it once left the
// bridge at 997 MiB, held after the call); under a sanitizer, where nothing
// is measured and parsing is slow, one just past the large-message mark.
std::string huge_report(std::size_t* count) {
  const std::size_t size = kMeasureMemory ? 37u << 20 : 5u << 20;
  std::string items;
  const std::string padding(120, '.');
  *count = 0;
  while (items.size() < size) {
    if (!items.empty()) items += ',';
    items += R"({"range":{"start":{"line":)" + std::to_string(*count) +
             R"(,"character":0},"end":{"line":0,"character":5}},"severity":1,"code":"c","message":"m)" +
             std::to_string(*count) + padding + R"("})";
    ++*count;
  }
  return R"({"kind":"full","items":[)" + items + "]}";
}

// The memory one server answer may take is bounded, and given back once
// the call that asked for it has answered.
TEST(Bounds, AHugeServerAnswerIsGivenBackAfterTheCall) {
  std::size_t count = 0;
  Bridge bridge("on textDocument/diagnostic\n  reply " + huge_report(&count) + "\n");
  ASSERT_TRUE(bridge.start());
  McpClient& client = *bridge.client;
  const fs::path a = bridge.project.write("a.py", "x = 1\n");
  Memory memory(client.pid());
  memory.mark();
  PeakSampler sampler(client.pid());
  Outcome check = client.call_sync("check_file", {{"file", a.string()}}, 120s);
  ASSERT_TRUE(check.answered);
  EXPECT_EQ(check.text.rfind("count=" + std::to_string(count) + "\n", 0), 0u) << check.text.substr(0, 200);
  const long peak = sampler.stop();
  // Whatever threads were left holding is handed back within a moment.
  std::this_thread::sleep_for(500ms);
  const long after = memory.now();
  std::printf("  a report of %zu items: RSS before %ld MiB, peak %ld MiB, after %ld MiB\n", count,
              mib(memory.before()), mib(peak), mib(after));
  if (kMeasureMemory) {
    // The body, its tree (4.5 times the text) and the check's copy of the
    // items; what stays is the allocator's fragments.
    EXPECT_LT(mib(peak), 640);
    EXPECT_LT(mib(after), mib(memory.before()) + 64);
  }
  EXPECT_EQ(client.call_sync("lsp_status", Json::object(), 10s).answered, true);
  bridge_test::Ended end = client.finish(30s);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0) << end.err;
}

// An MCP line that never ends: the bridge reads no more of it than the
// line bound, says why, and ends as at the end of its input (a 500 MiB
// line once took 516 MiB of memory and was read to its end).
TEST(Bounds, AnEndlessMcpLineEndsTheConnection) {
  fake_lsp::TempDir home;
  bridge_test::BridgeProcess::Options o;
  o.args = {"--lsp-command", "/nonexistent/py"};
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
  o.cwd = home.path();
  bridge_test::BridgeProcess bridge(kBinary, o);
  ASSERT_TRUE(bridge.send_line(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bounds","version":"1"}}})"));
  ASSERT_TRUE(bridge.next_line(10s).has_value());
  Memory memory(bridge.pid());
  memory.mark();
  PeakSampler sampler(bridge.pid());
  // Up to 200 MiB, in pieces; the bridge stops taking them past its bound.
  const std::string piece(1u << 20, ' ');
  std::size_t sent = 0;
  while (sent < 200 && bridge.send(piece)) ++sent;
  const std::optional<std::string> answer = bridge.next_line(30s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message line longer than 134217728 bytes; the connection is closed"}})");
  bridge_test::Ended end = bridge.wait(30s, /*close_input=*/false);
  const long peak = sampler.stop();
  std::printf("  a line of 200 MiB: RSS before %ld MiB, peak %ld MiB\n", mib(memory.before()),
              mib(peak));
  if (kMeasureMemory) EXPECT_LT(mib(peak), 320);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_LT(sent, 200u) << "the bridge read the whole line";
}

// A registration whose pattern nests 40,000 braces once crashed the
// bridge (recursion), and 20,000 watchers of 256 alternatives each held
// the next check for 36.7 s after 200 file creations. Both are refused
// with a warning, and the watchers within the bounds still work.
TEST(Bounds, ServerPatternsPastTheBoundsAreRefused) {
  std::string watchers = R"({"globPattern":")" + std::string(40000, '{') + std::string(40000, '}') +
                         R"("},{"globPattern":"**/*.py","kind":7})";
  for (int i = 0; i < 20000; ++i)
    watchers += R"(,{"globPattern":"**/w)" + std::to_string(i) +
                R"({a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}.txt"})";
  Bridge bridge(
      "on initialized\n"
      "  send {\"jsonrpc\":\"2.0\",\"id\":\"reg-1\",\"method\":\"client/registerCapability\","
      "\"params\":{\"registrations\":[{\"id\":\"w1\",\"method\":\"workspace/didChangeWatchedFiles\","
      "\"registerOptions\":{\"watchers\":[" +
      watchers +
      "]}}]}}\n"
      "on textDocument/didOpen\n"
      "  after 20 publish $URI $VERSION []\n"
      "on textDocument/didChange\n"
      "  after 20 publish $URI $VERSION []\n");
  ASSERT_TRUE(bridge.start());
  McpClient& client = *bridge.client;
  const fs::path a = bridge.project.write("a.py", "x = 1\n");
  Outcome first = client.call_sync("check_file", {{"file", a.string()}}, 30s);
  ASSERT_TRUE(first.answered);
  EXPECT_EQ(first.text, "count=0\n");
  // The registration is answered once the bridge has taken it.
  ASSERT_FALSE(bridge.py
                   .wait_for([](const std::vector<Json>& all) {
                     for (const Json& m : all)
                       if (m.value("id", Json()) == "reg-1" && m.contains("result")) return true;
                     return false;
                   })
                   .empty());

  for (int i = 0; i < 200; ++i) bridge.project.write("n" + std::to_string(i) + ".txt", "x\n");
  bridge.project.write("b.py", "y = 2\n");
  Outcome second = client.call_sync("check_file", {{"file", a.string()}}, 60s);
  ASSERT_TRUE(second.answered);
  EXPECT_EQ(second.text, "count=0\n");
  // Generous: the check itself takes well under a second.
  EXPECT_LT(second.elapsed, 15s);
  // The watcher within the bounds still reports its file.
  const auto changes = bridge.py.wait_for([&](const std::vector<Json>& all) {
    for (const Json& m : all)
      if (m.value("method", "") == "workspace/didChangeWatchedFiles" &&
          m.dump().find("b.py") != std::string::npos)
        return true;
    return false;
  });
  bool reported = false;
  for (const Json& m : changes)
    reported = reported || (m.value("method", "") == "workspace/didChangeWatchedFiles" &&
                            m.dump().find("b.py") != std::string::npos);
  EXPECT_TRUE(reported);

  bridge_test::Ended end = client.finish(30s);
  EXPECT_TRUE(end.exited) << "signal " << end.status;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.err.find("[WARN] file watching: 19986 watcher pattern(s) of a server refused "
                         "(glob pattern is longer than 8192 bytes)"),
            std::string::npos)
      << end.err.substr(0, 2000);
}

}  // namespace
}  // namespace fault
