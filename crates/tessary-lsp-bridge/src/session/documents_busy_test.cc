// Document operations against a server that reads slowly, is busy, or
// whose documents are all held: what the calls answer, what the server
// ends up holding, and who gets room first.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "fake_lsp.h"
#include "session/session.h"

namespace session {
namespace {

using namespace std::chrono_literals;
using fake_lsp::FakeServer;

const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

LangSpec py_spec() {
  LangSpec spec;
  spec.install_hint = "install the fake";
  spec.family = BackendFamily::Py;
  spec.extensions = {"py"};
  return spec;
}

// The server answers a hover with the text it holds for the document.
constexpr const char* kHoverDocText =
    "keep-documents\n"
    "on textDocument/hover\n"
    "  reply {\"contents\":{\"kind\":\"plaintext\",\"value\":$DOCTEXT}}\n";

class BusyDocumentsTest : public ::testing::Test {
 protected:
  explicit BusyDocumentsTest(const std::string& script)
      : fake_(script),
        s_(std::make_shared<LspSession>(BackendCommand{fake_.program(), fake_.args()},
                                        fake_.dir().path(), 300, py_spec(),
                                        SessionTimings{2000ms, 500ms, 50ms})) {}
  ~BusyDocumentsTest() override { (void)s_->shutdown(); }

  std::filesystem::path file(const std::string& name, const std::string& text = "disk\n") {
    return fake_.dir().write(name, text);
  }

  // The session's copy of a document's text; none without one.
  std::optional<std::string> copy_of(const std::filesystem::path& p) {
    std::lock_guard<std::mutex> g(s_->overlays.mu);
    auto it = s_->overlays.value.find(normalise_path(p).native());
    if (it == s_->overlays.value.end()) return std::nullopt;
    return it->second.text;
  }

  // The text the server holds for the document, asked after opening it as
  // a hover would.
  std::optional<std::string> server_text(const std::filesystem::path& p) {
    if (!s_->sync_open(p).ok()) return std::nullopt;
    Json params = {{"textDocument", {{"uri", file_uri(p)}}},
                   {"position", {{"line", 0}, {"character", 0}}}};
    auto answer = s_->request("textDocument/hover", std::move(params));
    if (!answer.ok()) return std::nullopt;
    const Json& value = answer.value()["result"]["contents"]["value"];
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  }

  // Waits until the server has received the first didChange.
  void await_first_change() {
    fake_.wait_for([](const std::vector<Json>& m) {
      return std::any_of(m.begin(), m.end(), [](const Json& j) {
        return j.value("method", "") == "textDocument/didChange";
      });
    });
  }

  FakeServer fake_;
  std::shared_ptr<LspSession> s_;
};

// A server that, after the first change, reads about 200 KB a second.
class SlowReaderTest : public BusyDocumentsTest {
 protected:
  SlowReaderTest()
      : BusyDocumentsTest(std::string(kHoverDocText) +
                          "on textDocument/didChange x1\n  read-rate 200000\n") {}
};

// A call that stops waiting for a write says how far the server got with
// it, and the write goes on: the server ends up with every edit, in order.
TEST_F(SlowReaderTest, WriteTimeOutSaysWhatTheServerTook) {
  const auto a = file("a.py");
  const auto b = file("b.py");
  ASSERT_TRUE(s_->sync_open(a).ok());
  ASSERT_TRUE(s_->sync_open(b).ok());
  ASSERT_TRUE(s_->apply_edit(a, "start\n").ok());
  await_first_change();

  const std::string big(1u << 20, 'x');
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string text;
    std::regex answer;  // its first number: bytes taken, or bytes ahead
  };
  const std::vector<Case> cases = {
      {"a write under way", a, big,
       std::regex("timeout writing `textDocument/didChange`: the language server has taken "
                  "([0-9]+) of its ([0-9]+) bytes so far; the rest is written as it reads; the "
                  "edit is kept and reaches the language server as it reads on")},
      {"a write queued behind it", b, "small\n",
       std::regex("timeout writing `textDocument/didChange`: it waits behind ([0-9]+) bytes the "
                  "language server has not read yet, and is written after them as it reads; "
                  "the edit is kept and reaches the language server as it reads on")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = s_->apply_edit(c.path, c.text, Clock::now() + 400ms);
    ASSERT_FALSE(edited.ok());
    std::smatch m;
    const std::string error = edited.error();
    ASSERT_TRUE(std::regex_match(error, m, c.answer)) << error;
    const std::size_t first = std::stoul(m[1]);
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, big.size());
    if (m.size() > 2) EXPECT_GT(std::stoul(m[2]), big.size());
    EXPECT_TRUE(copy_of(c.path) == c.text) << "the session's copy is another text";
  }
  // Both edits reach the server as it reads on, in order.
  fake_.wait_for(
      [](const std::vector<Json>& m) {
        return std::any_of(m.begin(), m.end(), [](const Json& j) {
          return j.value("method", "") == "textDocument/didChange" &&
                 j["params"]["contentChanges"][0]["text"] == "small\n";
        });
      },
      20s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto held = server_text(c.path);
    EXPECT_TRUE(held == c.text) << "the server holds "
                                << (held ? std::to_string(held->size()) + " bytes" : "nothing");
  }
}

// Every document held by a call in flight: calls needing room wait for it.
class RoomTest : public BusyDocumentsTest {
 protected:
  RoomTest() : BusyDocumentsTest(kHoverDocText) {}

  // Waits until `n` calls wait for room.
  bool await_waiters(std::size_t n) {
    const Instant end = Clock::now() + 10s;
    while (s_->room_waiters() != n) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// Room goes to the calls waiting for it in the order they came, and a
// document whose holders all came after a waiting call is room for it: a
// later call that holds the same document does not keep it from the call
// that waited first.
TEST_F(RoomTest, RoomGoesToWaitingCallsInTheOrderTheyCame) {
  std::vector<std::filesystem::path> held;
  // Held by the first calls, then by later ones.
  std::vector<std::optional<LspSession::Hold>> first_holds(8), later_holds(8);
  for (int i = 0; i < 8; ++i) {
    held.push_back(file("h" + std::to_string(i) + ".py"));
    first_holds[i].emplace(*s_, held.back());
    ASSERT_TRUE(s_->sync_open(held.back()).ok());
  }
  const auto first = file("first.py");
  const auto second = file("second.py");
  // Each waiting call holds its own document, as a hover or check does,
  // for as long as the test runs.
  std::vector<std::unique_ptr<LspSession::Hold>> own_holds;
  auto open_held = [&](const std::filesystem::path& p) {
    own_holds.push_back(std::make_unique<LspSession::Hold>(*s_, p));
    return std::async(std::launch::async, [&, p] { return s_->sync_open(p, Clock::now() + 10s); });
  };
  auto first_open = open_held(first);
  ASSERT_TRUE(await_waiters(1));
  auto second_open = open_held(second);
  ASSERT_TRUE(await_waiters(2));

  // One document freed: the call that came first takes it.
  first_holds[0].reset();
  auto opened = first_open.get();
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(s_->is_open(first));
  EXPECT_FALSE(s_->is_open(held[0]));
  EXPECT_FALSE(s_->is_open(second));
  EXPECT_EQ(s_->room_waiters(), 1u);

  // The others held again by later calls before their first holders let
  // go: still room for the call waiting since before.
  for (int i = 1; i < 8; ++i) later_holds[i].emplace(*s_, held[i]);
  for (int i = 1; i < 8; ++i) first_holds[i].reset();
  opened = second_open.get();
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(s_->is_open(second));
  EXPECT_EQ(s_->open_count(), 8u);
}

// A file read holds no lock that calls looking at the documents need.
class ReadWithoutLocksTest : public BusyDocumentsTest {
 protected:
  ReadWithoutLocksTest() : BusyDocumentsTest(kHoverDocText) {}
  ~ReadWithoutLocksTest() override { set_before_read_hook(nullptr); }
};

TEST_F(ReadWithoutLocksTest, LookingCallsAnswerWhileAFileIsRead) {
  const auto looked_at = file("looked_at.py");
  ASSERT_TRUE(s_->sync_open(looked_at).ok());
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> prepare;  // the file the operation reads
    std::function<tessary::Status(const std::filesystem::path&)> run;
  };
  auto status_of = [](auto result) -> tessary::Status {
    if (result.ok()) return {};
    return tessary::Err{result.error()};
  };
  int n = 0;
  auto fresh = [&] { return file("r" + std::to_string(n++) + ".py", "new\n"); };
  // Opened, then rewritten with another size.
  auto changed = [&] {
    auto p = fresh();
    EXPECT_TRUE(s_->sync_open(p).ok());
    fake_.dir().write(p.filename().string(), "changed\n");
    return p;
  };
  const std::vector<Case> cases = {
      {"sync_open of a new file", fresh, [&](const auto& p) { return status_of(s_->sync_open(p)); }},
      {"sync_open of a changed file", changed,
       [&](const auto& p) { return status_of(s_->sync_open(p)); }},
      {"refresh_open", changed, [&](const auto&) { return s_->refresh_open(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = c.prepare();
    std::mutex mu;
    std::condition_variable cv;
    bool reading = false, go_on = false;
    set_before_read_hook([&](const std::filesystem::path& p) {
      if (p != target) return;
      std::unique_lock<std::mutex> lock(mu);
      reading = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go_on; });
    });
    auto op = std::async(std::launch::async, [&] { return c.run(target); });
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return reading; }));
    }
    auto looks = std::async(std::launch::async, [&] {
      return s_->is_open(looked_at) && s_->overlay_state(looked_at).has_value() &&
             !s_->disk_changed(looked_at);
    });
    const bool answered = looks.wait_for(5s) == std::future_status::ready;
    {
      std::lock_guard<std::mutex> lock(mu);
      go_on = true;
      cv.notify_all();
    }
    EXPECT_TRUE(answered) << "a look at another document waited for the read";
    EXPECT_TRUE(looks.get());
    const tessary::Status st = op.get();
    EXPECT_TRUE(st.ok()) << st.error();
    set_before_read_hook(nullptr);
  }
}

}  // namespace
}  // namespace session
