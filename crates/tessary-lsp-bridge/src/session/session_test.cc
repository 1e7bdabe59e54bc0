#include "session/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <fstream>
#include <thread>

#include "fake_lsp.h"
#include "framing/framing.h"

namespace session {
namespace {

using namespace std::chrono_literals;
using fake_lsp::FakeServer;

const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr std::string_view kHint = "pip install fake-server";

LangSpec py_spec() {
  LangSpec spec;
  spec.extensions = {"py"};
  spec.install_hint = kHint;
  spec.hover_warmup_ms = 500;
  spec.diag_deadline_ms = 20000;
  spec.family = BackendFamily::Py;
  spec.versioned_diagnostics = true;
  return spec;
}

// Short enough for tests that wait for a time-out or a grace period.
const SessionTimings kShort{500ms, 500ms, 50ms};

std::shared_ptr<LspSession> session_for(const FakeServer& fake, SessionTimings timings = kShort,
                                        std::filesystem::path root = "/work/space") {
  return std::make_shared<LspSession>(BackendCommand{fake.program(), fake.args()}, std::move(root),
                                      300, py_spec(), timings);
}

std::string framed(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string dead_text_for(const FakeServer& fake) {
  return "language server backend died (command: " +
         BackendCommand{fake.program(), fake.args()}.display() +
         ") — restart the bridge to recover";
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Data model

TEST(BackendCommandTest, DisplayForm) {
  struct Case {
    BackendCommand command;
    std::string shown;
  } cases[] = {
      {{"serpentry-lsp", {}}, "serpentry-lsp"},
      {BackendCommand::typescript("typescript-language-server"), "typescript-language-server --stdio"},
      {{"/opt/my server", {"--a b", "c"}}, "/opt/my server --a b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(c.command.display(), c.shown);
    std::ostringstream out;
    out << c.command;
    EXPECT_EQ(out.str(), c.shown);
  }
}

TEST(LangSpecTest, LanguageId) {
  LangSpec ts;
  ts.extensions = {"js", "jsx", "mjs", "cjs", "ts", "tsx"};
  ts.family = BackendFamily::Ts;
  struct Case {
    const LangSpec& spec;
    std::string ext;
    std::optional<std::string_view> id;
  };
  const LangSpec py = py_spec();
  const Case cases[] = {
      {ts, "tsx", "typescriptreact"}, {ts, "jsx", "javascriptreact"}, {ts, "cjs", "javascript"},
      {ts, "ts", "typescript"},       {py, "py", "python"},          {py, "PY", std::nullopt},
      {py, "rs", std::nullopt},       {ts, "py", std::nullopt},      {py, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(c.spec.language_id(c.ext), c.id);
  }
  EXPECT_EQ(default_language_id(BackendFamily::Rs), "rust");
}

TEST(FileUriTest, Encoding) {
  struct Case {
    std::string path;
    std::string uri;
  } cases[] = {
      {"/tmp/a b/\xC3\xBC.py", "file:///tmp/a%20b/%C3%BC.py"},
      {"/x/@:;=,()!$&'*+-._~", "file:///x/@:;=,()!$&'*+-._~"},
      {"/x/%#?[]\\", "file:///x/%25%23%3F%5B%5D%5C"},
      {"/x/\x01\x7f", "file:///x/%01%7F"},
      {"src/x.py", "file://src/x.py"},
      {"", "file://"},
      {"/a//./../b/", "file:///a//./../b/"},
      {"/x/\xFF.py", "file:///x/%EF%BF%BD.py"},
      {"/x/\xFE.py", "file:///x/%EF%BF%BD.py"},
      // A truncated sequence becomes one replacement character.
      {"/x/\xE2\x82", "file:///x/%EF%BF%BD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_uri(c.path), c.uri);
  }
}

TEST(ErrStrTest, OsErrorForm) {
  EXPECT_EQ(err_str(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(err_str(std::error_code(EPIPE, std::system_category())), "Broken pipe (os error 32)");
}

TEST(ReplyChannelTest, OneValueTimedWait) {
  {
    auto [tx, rx] = reply_channel();
    EXPECT_TRUE(tx.send(Json(1)));
    EXPECT_EQ(rx.recv_for(10ms), Json(1));
  }
  {
    auto [tx, rx] = reply_channel();
    const auto start = Clock::now();
    EXPECT_EQ(rx.recv_for(50ms), std::nullopt);
    EXPECT_GE(Clock::now() - start, 50ms);
  }
  {
    // A dropped sender ends the wait at once.
    auto [tx, rx] = reply_channel();
    { ReplySender gone = std::move(tx); }
    EXPECT_EQ(rx.recv_for(10s), std::nullopt);
  }
  {
    auto [tx, rx] = reply_channel();
    { ReplyReceiver gone = std::move(rx); }
    EXPECT_FALSE(tx.send(Json(2)));
  }
}

TEST(LspSessionTest, NewSessionStartsNothing) {
  FakeServer fake("");
  auto s = session_for(fake);
  EXPECT_EQ(s->server_info(), "not-spawned-yet");
  EXPECT_FALSE(s->is_dead());
  EXPECT_EQ(s->open_count(), 0u);
  EXPECT_TRUE(s->overlays.value.empty());
  EXPECT_TRUE(s->diags->value.empty());
  EXPECT_EQ(s->next_id.load(), 1);
  EXPECT_EQ(s->settle, 300ms);
  EXPECT_TRUE(fake.pids().empty());
}

// ---------------------------------------------------------------------------
// Handshake, requests, notifications

TEST(LspSessionTest, FirstMessagesAreInitializeThenInitialized) {
  // The Python family declares file watching and names its workspace
  // folder, with a second one on no disk; the others do neither.
  constexpr const char* kWatching = R"(,"workspace":{"didChangeWatchedFiles":{"dynamicRegistration":true}})";
  struct Case {
    std::filesystem::path root;
    BackendFamily family;
    std::string root_uri;
    std::string folders;
    std::string workspace;
    std::string options;
  } cases[] = {
      {"/work/a space", BackendFamily::Py, "file:///work/a%20space",
       R"("workspaceFolders":[{"uri":"file:///work/a%20space","name":"a space"},)"
       R"({"uri":"tessary:/no-files","name":"no files"}],)",
       kWatching, ""},
      {"", BackendFamily::Py, "file://", "", kWatching, ""},
      // One tsserver, so no syntax-only one answers hovers during the load.
      {"/work/a space", BackendFamily::Ts, "file:///work/a%20space", "", "",
       R"(,"initializationOptions":{"tsserver":{"useSyntaxServer":"never"}})"},
      {"/work/a space", BackendFamily::Rs, "file:///work/a%20space", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.string() + " " + std::string(default_language_id(c.family)));
    FakeServer fake("");
    LangSpec lang = py_spec();
    lang.family = c.family;
    auto s = std::make_shared<LspSession>(BackendCommand{fake.program(), fake.args()}, c.root, 300,
                                          lang, kShort);
    ASSERT_TRUE(s->notify("custom/note", Json{{"k", "v"}}).ok());
    const std::string expected =
        framed(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":)" +
               std::to_string(::getpid()) + R"(,"rootUri":")" + c.root_uri + "\"," + c.folders +
               R"("capabilities":{"textDocument":{"hover":{"contentFormat":["markdown","plaintext"]},)"
               R"("publishDiagnostics":{"relatedInformation":true,"versionSupport":true}})" +
               c.workspace + "}" + c.options + "}}") +
        framed(R"({"jsonrpc":"2.0","method":"initialized","params":{}})") +
        framed(R"({"jsonrpc":"2.0","method":"custom/note","params":{"k":"v"}})");
    fake.wait_for([](const auto& m) { return m.size() >= 3; });
    EXPECT_EQ(fake.raw_log(), expected);
    EXPECT_EQ(s->server_info(), "fake-lsp 1.0");
    ASSERT_TRUE(s->shutdown().ok());
  }
}

TEST(LspSessionTest, ServerLabelVariants) {
  struct Case {
    std::string init_action;
    std::string label;
  } cases[] = {
      {R"(reply {"capabilities":{}})", "unknown ?"},
      {R"(reply {"serverInfo":{"name":"pyls"}})", "pyls ?"},
      {R"(reply {"serverInfo":{"name":"pyls","version":2}})", "pyls ?"},
      {R"(reply {"serverInfo":{"name":"pyls","version":"0.4 beta"}})", "pyls 0.4 beta"},
      {R"(reply null)", "unknown ?"},
      {R"(send {"jsonrpc":"2.0","id":$ID})", "unknown ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.init_action);
    FakeServer fake("on initialize\n  " + c.init_action + "\n");
    auto s = session_for(fake);
    ASSERT_TRUE(s->ensure_spawned().ok());
    EXPECT_EQ(s->server_info(), c.label);
    ASSERT_TRUE(s->shutdown().ok());
    EXPECT_EQ(s->server_info(), c.label) << "the label outlives the server";
  }
}

// Registrations are answered with null, as LSP defines their result; every
// other request of the server with an empty list.
TEST(LspSessionTest, ServerRequestsAnsweredWithEmptyResult) {
  FakeServer fake(R"(on initialized
  send {"jsonrpc":"2.0","id":7,"method":"workspace/configuration","params":{"items":[]}}
  send {"jsonrpc":"2.0","id":-2,"method":"client/registerCapability"}
  send {"jsonrpc":"2.0","id":"s","method":"window/workDoneProgress/create"}
  send {"jsonrpc":"2.0","id":8,"method":"textDocument/publishDiagnostics","params":{"uri":"u8","diagnostics":[]}}
  send {"jsonrpc":"2.0","id":"cfg-1","method":"workspace/configuration"}
  send {"jsonrpc":"2.0","id":1.5,"method":"odd/float"}
  send {"jsonrpc":"2.0","id":null,"method":"odd/null"}
)");
  auto s = session_for(fake);
  ASSERT_TRUE(s->ensure_spawned().ok());
  auto got = fake.wait_for([](const auto& m) { return m.size() >= 7; });
  // A round trip after the replies shows that nothing else was answered.
  ASSERT_TRUE(s->request("custom/sync", nullptr).ok());
  got = fake.messages();
  ASSERT_EQ(got.size(), 8u);
  // The id goes back exactly as sent, string or integer.
  EXPECT_EQ(got[2], Json::parse(R"({"jsonrpc":"2.0","id":7,"result":[]})"));
  EXPECT_EQ(got[3], Json::parse(R"({"jsonrpc":"2.0","id":-2,"result":null})"));
  EXPECT_EQ(got[4], Json::parse(R"({"jsonrpc":"2.0","id":"s","result":[]})"));
  EXPECT_EQ(got[5], Json::parse(R"({"jsonrpc":"2.0","id":8,"result":[]})"));
  EXPECT_EQ(got[6], Json::parse(R"({"jsonrpc":"2.0","id":"cfg-1","result":[]})"));
  EXPECT_EQ(got[7]["method"], "custom/sync");
  EXPECT_NE(fake.raw_log().find(R"({"jsonrpc":"2.0","id":7,"result":[]})"), std::string::npos);
  EXPECT_EQ(s->diag_entry("u8"), std::nullopt) << "a request, not a publication";
  ASSERT_TRUE(s->shutdown().ok());
}

// What the session hands the bridge's watcher.
class RecordingHook : public WatchHook {
 public:
  void server_request(std::string_view method, const Json& params) override {
    std::lock_guard<std::mutex> g(mu);
    requests.push_back(Json{{"method", std::string(method)}, {"params", params}});
  }
  void flush(std::optional<Instant>) override { ++flushes; }
  std::vector<Json> seen() {
    std::lock_guard<std::mutex> g(mu);
    return requests;
  }
  std::mutex mu;
  std::vector<Json> requests;
  std::atomic<int> flushes{0};
};

TEST(LspSessionTest, RegistrationsReachTheWatchHookAndAreAnsweredWithNull) {
  FakeServer fake(R"(on initialized
  send {"jsonrpc":"2.0","id":"r1","method":"client/registerCapability","params":{"registrations":[{"id":"w","method":"workspace/didChangeWatchedFiles","registerOptions":{"watchers":[{"globPattern":"**"}]}}]}}
  send {"jsonrpc":"2.0","id":"u1","method":"client/unregisterCapability","params":{"unregisterations":[{"id":"w","method":"workspace/didChangeWatchedFiles"}]}}
  send {"jsonrpc":"2.0","id":3,"method":"workspace/configuration","params":{"items":[]}}
)");
  auto s = session_for(fake);
  auto hook = std::make_shared<RecordingHook>();
  s->set_watch_hook(hook);
  ASSERT_TRUE(s->ensure_spawned().ok());
  fake.wait_for([](const auto& m) { return m.size() >= 5; });
  ASSERT_TRUE(s->request("custom/sync", nullptr).ok());
  const auto got = fake.messages();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[2], Json::parse(R"({"jsonrpc":"2.0","id":"r1","result":null})"));
  EXPECT_EQ(got[3], Json::parse(R"({"jsonrpc":"2.0","id":"u1","result":null})"));
  EXPECT_EQ(got[4], Json::parse(R"({"jsonrpc":"2.0","id":3,"result":[]})"));
  const auto seen = hook->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "client/registerCapability");
  EXPECT_EQ(seen[0]["params"]["registrations"][0]["id"], "w");
  EXPECT_EQ(seen[1]["method"], "client/unregisterCapability");
  EXPECT_EQ(seen[1]["params"]["unregisterations"][0]["id"], "w");
  s->flush_watched_files();
  EXPECT_EQ(hook->flushes.load(), 1);
  ASSERT_TRUE(s->shutdown().ok());
}

// After a didChangeWatchedFiles, an open document that did not change is
// sent again as a new version, once; a document sent after it is not.
TEST(LspSessionTest, ResendAfterWatchedFilesOnlyWhenTheyCameAfterTheDocument) {
  FakeServer fake("");
  auto s = session_for(fake);
  const auto a = fake.dir().write("a.py", "import b\n");
  const auto c = fake.dir().write("c.py", "x = 1\n");
  const auto closed = fake.dir().write("closed.py", "y = 1\n");
  ASSERT_TRUE(s->sync_open(a).ok());
  auto before = s->resend_after_watched_files(a);
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_FALSE(before.value()) << "nothing was watched yet";

  ASSERT_TRUE(s->notify("workspace/didChangeWatchedFiles",
                        Json::parse(R"({"changes":[{"uri":"file:///b.py","type":2}]})"))
                  .ok());
  ASSERT_TRUE(s->sync_open(c).ok());
  auto resent = s->resend_after_watched_files(a);
  ASSERT_TRUE(resent.ok()) << resent.error();
  EXPECT_TRUE(resent.value());
  EXPECT_EQ(s->overlay_state(a)->version, 2);
  auto again = s->resend_after_watched_files(a);
  ASSERT_TRUE(again.ok() && !again.value());
  auto opened_later = s->resend_after_watched_files(c);
  ASSERT_TRUE(opened_later.ok() && !opened_later.value());
  auto never_opened = s->resend_after_watched_files(closed);
  ASSERT_TRUE(never_opened.ok() && !never_opened.value());

  const auto changes = fake.wait_for([](const auto& m) {
    std::size_t n = 0;
    for (const auto& x : m) n += x.value("method", "") == "textDocument/didChange";
    return n >= 1;
  });
  std::vector<Json> did_change;
  for (const auto& m : fake.messages())
    if (m.value("method", "") == "textDocument/didChange") did_change.push_back(m);
  ASSERT_EQ(did_change.size(), 1u);
  EXPECT_EQ(did_change[0]["params"], full_change(file_uri(a), 2, "import b\n"));
  ASSERT_TRUE(s->shutdown().ok());
}

// Where the bridge's watching reports nothing: outside the root, by path
// components, for the families that rely on it.
TEST(LspSessionTest, BeyondWatchingIsOutsideTheRootOfAWatchedFamily) {
  LangSpec rs = py_spec();
  rs.family = BackendFamily::Rs;
  struct Case {
    const char* root;
    const char* path;
    bool py, rs;
  } cases[] = {
      {"/work/space", "/work/space/a.py", false, false},
      {"/work/space", "/work/space/sub/.venv/a.py", true, false},
      {"/work/space", "/work/space/node_modules/pkg/a.py", true, false},
      {"/work/space", "/work/space/sub/__pycache__/a.py", true, false},
      {"/work/space", "/work/space/.a.py", true, false},
      {"/work/.space", "/work/.space/sub/a.py", false, false},
      {"/work/space", "/work/space/sub.d/x.y/a.py", false, false},
      {"/work/space/", "/work/space/a.py", false, false},
      {"/work/space", "/work/spaces/a.py", true, false},
      {"/work/space", "/work/a.py", true, false},
      {"/work/space", "/work/space/./a.py", false, false},
      {"/", "/tmp/a.py", false, false},
      {"", "/work/space/a.py", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    const LspSession py_session(BackendCommand{"/nonexistent", {}}, c.root, 300, py_spec());
    const LspSession rs_session(BackendCommand{"/nonexistent", {}}, c.root, 300, rs);
    EXPECT_EQ(py_session.beyond_watching(c.path), c.py);
    EXPECT_EQ(rs_session.beyond_watching(c.path), c.rs);
  }
}

// Every open document outside the root is closed before any is opened
// again: a module stays as the server read it while any of them imports it.
TEST(LspSessionTest, ReopenBeyondWatchingTakesEveryOpenDocumentOutsideTheRoot) {
  FakeServer fake("");
  fake_lsp::TempDir elsewhere;
  auto s = session_for(fake, kShort, fake.dir().path());
  const auto inside = fake.dir().write("in.py", "x = 1\n");
  const auto a = elsewhere.write("a.py", "import dep\n");
  const auto b = elsewhere.write("b.py", "import dep\n");
  for (const auto& p : std::vector<std::filesystem::path>{inside, a, b}) ASSERT_TRUE(s->sync_open(p).ok());
  ASSERT_TRUE(s->apply_edit(b, "import dep  # edited\n").ok());
  auto kept = s->reopen_beyond_watching(inside);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_FALSE(kept.value()) << "a document inside the root";

  // Everything sent so far, the edit last, has reached the server.
  const std::size_t before =
      fake.wait_for([](const auto& m) {
            return !m.empty() && m.back().value("method", "") == "textDocument/didChange";
          }).size();
  auto reopened = s->reopen_beyond_watching(a);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  ASSERT_TRUE(reopened.value());
  const auto messages = fake.wait_for([&](const auto& m) { return m.size() >= before + 4; });
  std::vector<std::string> seen;
  for (std::size_t i = before; i < messages.size(); ++i) {
    const Json& m = messages[i];
    std::string line = m.value("method", "") + " " +
                       std::filesystem::path(m["params"]["textDocument"]["uri"].get<std::string>().substr(7))
                           .filename()
                           .string();
    if (m["params"]["textDocument"].contains("text"))
      line += " v" + m["params"]["textDocument"]["version"].dump() + " " +
              m["params"]["textDocument"]["text"].get<std::string>();
    seen.push_back(line);
  }
  const std::vector<std::string> want = {"textDocument/didClose a.py", "textDocument/didClose b.py",
                                         "textDocument/didOpen a.py v2 import dep\n",
                                         "textDocument/didOpen b.py v3 import dep  # edited\n"};
  EXPECT_EQ(seen, want);
  // Each at the version after its last, so late publications for the text
  // before the close are told apart.
  EXPECT_EQ(s->overlay_state(a)->version, 2);
  EXPECT_EQ(s->overlay_state(b)->version, 3);
  for (const auto& p : std::vector<std::filesystem::path>{a, b})
    EXPECT_EQ(s->overlay_state(p)->synced_at, *reopened.value());
  EXPECT_EQ(s->overlay_state(inside)->version, 1);
  EXPECT_EQ(s->open_count(), 3u);
  ASSERT_TRUE(s->shutdown().ok());
}

TEST(LspSessionTest, ResponsesMatchedById) {
  struct Case {
    std::string actions;
    std::optional<Json> response;  // else the error text
    std::string error;
  } cases[] = {
      {R"(send {"jsonrpc":"2.0","id":99,"result":"other id"}
  send {"jsonrpc":"2.0","id":"2","result":"string id"}
  send {"jsonrpc":"2.0","id":2.0,"result":"float id"}
  send {"jsonrpc":"2.0","id":null,"result":"null id"}
  reply "mine")",
       Json::parse(R"({"jsonrpc":"2.0","id":2,"result":"mine"})"), ""},
      {R"(send {"jsonrpc":"2.0","id":2,"result":null,"extra":[1]})",
       Json::parse(R"({"jsonrpc":"2.0","id":2,"result":null,"extra":[1]})"), ""},
      {"error null", std::nullopt, "server error on `custom/ask`: null"},
      {R"(error {"message":"content modified","code":-32801})", std::nullopt,
       R"(server error on `custom/ask`: {"message":"content modified","code":-32801})"},
      {R"(send {"jsonrpc":"2.0","id":2,"result":1,"error":{"code":1}})", std::nullopt,
       R"(server error on `custom/ask`: {"code":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions);
    FakeServer fake("on custom/ask\n  " + c.actions + "\n");
    auto s = session_for(fake);
    auto r = s->request("custom/ask", Json{{"q", 1}});
    if (c.response) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), *c.response);
      EXPECT_EQ(r.value().dump(), c.response->dump()) << "members in the order sent";
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    ASSERT_TRUE(s->shutdown().ok());
  }
}

TEST(LspSessionTest, TimeoutThenLateResponseIsDropped) {
  FakeServer fake(R"(on custom/slow
  after 2600 reply "late"
on custom/second
  after 1200 reply "second"
)");
  auto s = session_for(fake, SessionTimings{2000ms, 500ms, 50ms});
  auto first = s->request("custom/slow", nullptr);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "timeout waiting for response to `custom/slow`");
  // The late answer to id 2 arrives while id 3 waits and must not end it.
  auto second = s->request("custom/second", nullptr);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), Json::parse(R"({"jsonrpc":"2.0","id":3,"result":"second"})"));
  ASSERT_TRUE(s->shutdown().ok());
}

TEST(LspSessionTest, ServerExitWhileRequestWaits) {
  FakeServer fake("on custom/die\n  exit 0\n");
  auto s = session_for(fake, SessionTimings{});  // the exit, not a time-out, ends the wait
  const auto start = Clock::now();
  auto r = s->request("custom/die", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R"(server error on `custom/die`: {"code":-32603,"message":"backend exited"})");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(s->is_dead());
  EXPECT_EQ(s->request("custom/again", nullptr).error(), dead_text_for(fake));
  EXPECT_EQ(s->notify("custom/note", nullptr).error(), dead_text_for(fake));
  EXPECT_EQ(fake.pids().size(), 1u) << "a dead session never starts another server";
  {
    std::lock_guard<std::mutex> g(s->backend->mu);
    EXPECT_TRUE(s->backend->value.has_value()) << "a server that ended by itself stays in the cell";
  }
  // Shutdown of a dead session: no shutdown request, the ended process is collected.
  const pid_t pid = fake.pids()[0];
  ASSERT_TRUE(s->shutdown().ok());
  EXPECT_TRUE(fake.messages_with_method("shutdown").empty());
  EXPECT_EQ(fake_lsp::process_state(pid), std::nullopt) << "reaped, not killed";
}

TEST(LspSessionTest, ServerExitWithNothingWaitingMarksDead) {
  FakeServer fake("on initialized\n  exit 3\n");
  auto s = session_for(fake);
  ASSERT_TRUE(s->ensure_spawned().ok());
  EXPECT_TRUE(wait_until([&] { return s->is_dead(); }));
  {
    std::lock_guard<std::mutex> g(s->pending->mu);
    EXPECT_FALSE(s->pending->value.has_value());
  }
  // Collected when it died, not left a zombie until shutdown.
  EXPECT_TRUE(wait_until([&] { return !fake_lsp::process_state(fake.pids().at(0)); }));
}

TEST(LspSessionTest, SpawnFailureNamesCommandAndHint) {
  struct Case {
    BackendCommand command;
    std::string shown;
  } cases[] = {
      {{"/nonexistent/tessary-no-server", {"--stdio"}}, "/nonexistent/tessary-no-server --stdio"},
      {{"tessary-no-such-server-on-path", {}}, "tessary-no-such-server-on-path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto s = std::make_shared<LspSession>(c.command, "/w", 300, py_spec(), kShort);
    const std::string expected = "failed to spawn language server backend `" + c.shown +
                                 "`: No such file or directory (os error 2)\ninstall it (" +
                                 std::string(kHint) + ") or override the backend command";
    EXPECT_EQ(s->request("custom/x", nullptr).error(), expected);
    EXPECT_FALSE(s->is_dead());
    EXPECT_EQ(s->notify("custom/x", nullptr).error(), expected) << "the next call tries again";
    EXPECT_TRUE(s->shutdown().ok());
  }
}

TEST(LspSessionTest, HandshakeFailureKillsAndTearsDown) {
  struct Case {
    std::string init_actions;
    bool hold_output;  // keep the output open after the kill
    std::string error;
  } cases[] = {
      {R"(error {"code":-32000,"message":"no root"})", true,
       R"(initialize handshake failed: server error on `initialize`: {"code":-32000,"message":"no root"})"},
      {"sleep 0", true, "initialize handshake failed: timeout waiting for response to `initialize`"},
      {"exit 1", false,
       R"(initialize handshake failed: server error on `initialize`: {"code":-32603,"message":"backend exited"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.init_actions);
    FakeServer fake(std::string(c.hold_output ? "on start\n  hold-output 2500\n" : "") +
                    "on initialize\n  " + c.init_actions + "\non eof\n  hang\n");
    auto s = session_for(fake);
    auto r = s->notify("custom/x", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(s->server_info(), "not-spawned-yet");
    {
      std::lock_guard<std::mutex> g(s->backend->mu);
      EXPECT_FALSE(s->backend->value.has_value());
    }
    // Killed (the fake would otherwise live on) and collected in the
    // background, so no zombie is left behind.
    ASSERT_EQ(fake.pids().size(), 1u);
    EXPECT_TRUE(wait_until([&] { return !fake_lsp::process_state(fake.pids()[0]); }));
    // While the old reader still runs, and after it has ended: no second
    // server, the dead-server text.
    if (c.hold_output) {
      EXPECT_FALSE(s->is_dead());
    }
    EXPECT_EQ(s->request("custom/y", nullptr).error(), dead_text_for(fake));
    EXPECT_TRUE(wait_until([&] { return s->is_dead(); }));
    EXPECT_EQ(s->notify("custom/z", nullptr).error(), dead_text_for(fake));
    EXPECT_EQ(fake.pids().size(), 1u);
    EXPECT_TRUE(fake.messages_with_method("initialized").empty());
    EXPECT_TRUE(s->shutdown().ok());
  }
}

// The time-out text of a call whose deadline came while the server's
// handshake was under way.
const std::string kHandshakeText =
    "timeout waiting for response to `initialize`: the language server is still starting, "
    "and later calls wait for it";

// A call with a deadline that starts the server, or finds its handshake
// under way, ends by its deadline with the handshake's time-out text; the
// handshake goes on, and the next call is served by the server it started.
TEST(LspSessionTest, HandshakeGoesOnPastTheDeadlineOfTheCallsWaitingForIt) {
  struct Case {
    const char* name;
    std::function<std::string(LspSession&, const std::filesystem::path&, Instant)> call;
  };
  const Case cases[] = {
      {"start", [](LspSession& s, const std::filesystem::path&, Instant until) {
         return s.ensure_spawned(until).error();
       }},
      {"request", [](LspSession& s, const std::filesystem::path&, Instant until) {
         return s.request("custom/x", nullptr, until).error();
       }},
      {"document open", [](LspSession& s, const std::filesystem::path& file, Instant until) {
         return s.sync_open(file, until).error();
       }},
  };
  for (const auto& c : cases) {
    for (const bool started_by_another : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (started_by_another ? ", started by another call" : ""));
      FakeServer fake("on initialize\n  after 1500 default\n");
      const auto file = fake.dir().write("a.py", "a = 1\n");
      auto s = session_for(fake, SessionTimings{5000ms, 500ms, 50ms});
      std::thread starter;
      if (started_by_another) {
        starter = std::thread([&] { EXPECT_TRUE(s->ensure_spawned().ok()); });
        ASSERT_FALSE(fake.wait_for([](const auto& m) { return !m.empty(); }).empty());
      }
      EXPECT_EQ(c.call(*s, file, Clock::now() + 200ms), kHandshakeText);
      EXPECT_TRUE(fake.messages_with_method("initialized").empty())
          << "the call waited for the handshake's end";
      // Served once the handshake is over, by the one server it started.
      auto later = s->request("custom/later", nullptr);
      EXPECT_TRUE(later.ok()) << later.error();
      if (starter.joinable()) starter.join();
      EXPECT_EQ(s->server_info(), "fake-lsp 1.0");
      auto got = fake.wait_for([](const auto& m) { return m.size() >= 3; });
      ASSERT_GE(got.size(), 3u);
      EXPECT_EQ(got[0]["method"], "initialize");
      EXPECT_EQ(got[1]["method"], "initialized");
      EXPECT_EQ(fake.messages_with_method("initialize").size(), 1u);
      EXPECT_EQ(fake.pids().size(), 1u);
      EXPECT_TRUE(s->shutdown().ok());
    }
  }
}

// A handshake left by the call that started it ends as it would have with
// the call still there: a failure kills and collects the server, and the
// calls waiting for it then, as all later ones, get the dead-server text;
// the end of the run does not wait for the handshake.
TEST(LspSessionTest, HandshakeLeftByItsCallerEndsAsItWould) {
  struct Case {
    const char* name;
    std::string init_actions;
    bool shut_down;  // the end of the run comes while the handshake is under way
  };
  const Case cases[] = {
      {"never answered", "", false},
      {"the server exits", "after 600 exit 1", false},
      {"the end of the run", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake("on initialize\n  " + c.init_actions + "\n");
    auto s = session_for(fake, SessionTimings{1500ms, 500ms, 50ms});
    EXPECT_EQ(s->ensure_spawned(Clock::now() + 200ms).error(), kHandshakeText);
    ASSERT_EQ(fake.pids().size(), 1u);
    if (c.shut_down) {
      const auto begin = Clock::now();
      EXPECT_TRUE(s->shutdown().ok());
      EXPECT_LT(Clock::now() - begin, 1000ms) << "the end waited for the handshake";
      EXPECT_TRUE(fake.messages_with_method("shutdown").empty());
    } else {
      // Waits for the handshake's end.
      EXPECT_EQ(s->request("custom/x", nullptr).error(), dead_text_for(fake));
      EXPECT_TRUE(fake.messages_with_method("custom/x").empty());
    }
    EXPECT_TRUE(wait_until([&] { return !fake_lsp::process_state(fake.pids()[0]); }));
    EXPECT_EQ(s->request("custom/y", nullptr).error(), dead_text_for(fake));
    EXPECT_EQ(s->notify("custom/z", nullptr).error(), dead_text_for(fake));
    EXPECT_EQ(fake.pids().size(), 1u) << "no second server";
    EXPECT_TRUE(fake.messages_with_method("initialized").empty());
    EXPECT_TRUE(s->shutdown().ok());
  }
}

// The session goes at the end of the run while its handshake is still under
// way and a process the server left behind keeps the server's output open,
// so the answer's wait would last the whole request time-out: the handshake
// is ended at once instead.
TEST(LspSessionTest, SessionGoneDuringItsHandshakeEndsIt) {
  FakeServer fake("on start\n  hold-output 20000\non initialize\n");
  auto s = session_for(fake, SessionTimings{});  // a 30 s request time-out
  EXPECT_EQ(s->ensure_spawned(Clock::now() + 200ms).error(), kHandshakeText);
  EXPECT_TRUE(s->shutdown().ok());
  const auto begin = Clock::now();
  s.reset();
  EXPECT_LT(Clock::now() - begin, 5s) << "waited for the handshake's answer";
}

TEST(LspSessionTest, TwoThreadsStartOneServer) {
  FakeServer fake("on initialize\n  sleep 300\n  default\n");
  auto s = session_for(fake, SessionTimings{});
  tessary::Status a, b;
  std::thread ta([&] { a = s->notify("custom/a", nullptr); });
  std::thread tb([&] { b = s->notify("custom/b", nullptr); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(fake.pids().size(), 1u);
  auto got = fake.wait_for([](const auto& m) { return m.size() >= 4; });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["method"], "initialize");
  EXPECT_EQ(got[1]["method"], "initialized");
  ASSERT_TRUE(s->shutdown().ok());
}

TEST(LspSessionTest, PublishedDiagnosticsStored) {
  // Sent in this order before the reply to custom/sync, so all are stored
  // once the request has returned.
  const char* script = R"(on custom/sync
  publish "file:///a.py" 3 [{"message":"one"}]
  publish "file:///b.py" 1 [{"message":"old"}]
  publish "file:///b.py" 2 [{"message":"new"},{"z":1,"a":2}]
  publish "file:///frac.py" 3.5 [1]
  publish "file:///str.py" "3" [1]
  publish "file:///none.py" null [1]
  publish "file:///big.py" 9223372036854775808 []
  publish "file:///neg.py" -4 []
  publish "file:///nodiags.py" 1 null
  publish "file:///objdiags.py" 1 {"a":1}
  publish "file:///p%281%29%2Bq%40r%2C%3B%3D%27%21.py" 1 [4]
  publish "file:///l%c3%bc%20x.py" 1 [5]
  publish "file:///pct%zz%4" 1 [6]
  publish 17 5 [2]
  send {"jsonrpc":"2.0","method":"textDocument/publishDiagnostics"}
  send {"jsonrpc":"2.0","method":"textDocument/publishdiagnostics","params":{"uri":"case","diagnostics":[]}}
  send {"jsonrpc":"2.0","id":"x","method":"textDocument/publishDiagnostics","params":{"uri":"strid","diagnostics":[3]}}
  send {"jsonrpc":"2.0","id":null,"method":"textDocument/publishDiagnostics","params":{"uri":"nullid","diagnostics":[7]}}
  send {"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":[1]}
  reply null
)";
  FakeServer fake(script);
  auto s = session_for(fake);
  const auto before = Clock::now();
  ASSERT_TRUE(s->request("custom/sync", nullptr).ok());
  const auto after = Clock::now();

  struct Expect {
    std::string uri;
    std::optional<std::int64_t> version;
    std::string diagnostics;
  } expected[] = {
      {"file:///a.py", 3, R"([{"message":"one"}])"},
      {"file:///b.py", 2, R"([{"message":"new"},{"z":1,"a":2}])"},
      {"file:///frac.py", std::nullopt, "[1]"},
      {"file:///str.py", std::nullopt, "[1]"},
      {"file:///none.py", std::nullopt, "[1]"},
      {"file:///big.py", std::nullopt, "[]"},
      {"file:///neg.py", -4, "[]"},
      {"file:///nodiags.py", 1, "[]"},
      {"file:///objdiags.py", 1, "[]"},
      // A server's own escapes are stored in the spelling of file_uri.
      {"file:///p(1)+q@r,;='!.py", 1, "[4]"},
      {"file:///l%C3%BC%20x.py", 1, "[5]"},
      {"file:///pct%25zz%254", 1, "[6]"},
      {"nullid", std::nullopt, "[7]"},
      // The uri 17 was stored under "", then replaced by params [1].
      {"", std::nullopt, "[]"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.uri);
    auto entry = s->diag_entry(e.uri);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->version, e.version);
    EXPECT_EQ(Json(entry->diagnostics).dump(), e.diagnostics);
    EXPECT_GE(entry->received_at, before);
    EXPECT_LE(entry->received_at, after);
  }
  EXPECT_EQ(s->diag_entry("case"), std::nullopt);
  EXPECT_EQ(s->diag_entry("strid"), std::nullopt) << "a request (string id), answered instead";
  EXPECT_EQ(s->diags->value.size(), std::size(expected));
  ASSERT_TRUE(s->shutdown().ok());
}

// A framing error ends the reader just like the end of the output, and the
// server, which would otherwise run on unread, is killed and collected.
TEST(LspSessionTest, GarbageOutputMarksDeadAndKills) {
  FakeServer fake(R"(on custom/bad
  raw "Content-Length: 5\r\n\r\n{oops"
on eof
  hang
)");
  auto s = session_for(fake, SessionTimings{});
  auto r = s->request("custom/bad", nullptr);
  EXPECT_EQ(r.error(), R"(server error on `custom/bad`: {"code":-32603,"message":"backend exited"})");
  EXPECT_TRUE(s->is_dead());
  EXPECT_TRUE(wait_until([&] { return !fake_lsp::process_state(fake.pids().at(0)); }));
  EXPECT_EQ(s->request("custom/again", nullptr).error(), dead_text_for(fake));
  const auto start = Clock::now();
  ASSERT_TRUE(s->shutdown().ok());
  EXPECT_LT(Clock::now() - start, 5s) << "the process is already collected";
}

// One bad byte in a log line or an answer is read as U+FFFD; the session
// goes on.
TEST(LspSessionTest, InvalidUtf8ReadAsReplacement) {
  // {"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":"a<C3 28>"}}
  // then {"jsonrpc":"2.0","id":2,"result":{"contents":"x<FF>y"}}
  FakeServer fake(R"(on custom/hover
  rawhex 436f6e74656e742d4c656e6774683a2038320d0a0d0a7b226a736f6e727063223a22322e30222c226d6574686f64223a2277696e646f772f6c6f674d657373616765222c22706172616d73223a7b2274797065223a332c226d657373616765223a2261c328227d7d
  rawhex 436f6e74656e742d4c656e6774683a2035320d0a0d0a7b226a736f6e727063223a22322e30222c226964223a322c22726573756c74223a7b22636f6e74656e7473223a2278ff79227d7d
)");
  auto s = session_for(fake);
  auto r = s->request("custom/hover", nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["result"]["contents"], "x\xEF\xBF\xBDy");
  EXPECT_FALSE(s->is_dead());
  EXPECT_TRUE(s->request("custom/next", nullptr).ok());
  ASSERT_TRUE(s->shutdown().ok());
}

// A server that stops reading its input: a message larger than the pipe
// holds cannot be written. The write gives up after the request time-out
// and the server is treated as crashed: killed, collected, the session dead
// at once (here a helper keeps the output open, so the reader would not
// see it end), every call after that gets the dead-server text.
TEST(LspSessionTest, ServerThatStopsReadingIsKilledAfterTheTimeout) {
  const std::string big(1 << 20, 'b');
  struct Case {
    const char* name;
    std::function<tessary::Status(LspSession&)> call;
  } cases[] = {
      {"notification", [&](LspSession& s) { return s.notify("custom/big", Json{{"text", big}}); }},
      {"request",
       [&](LspSession& s) {
         auto r = s.request("custom/big", Json{{"text", big}});
         return r.ok() ? tessary::Status{} : tessary::Status{tessary::Err{r.error()}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lifetime ends a write that never gives up (the test then fails on
    // the elapsed time instead of hanging).
    FakeServer fake(R"(lifetime 20
on start
  hold-output 3000
on custom/stop
  hang
)");
    auto s = session_for(fake);
    ASSERT_TRUE(s->notify("custom/stop", nullptr).ok());
    const auto start = Clock::now();
    auto st = c.call(*s);
    EXPECT_LT(Clock::now() - start, 8s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), dead_text_for(fake));
    EXPECT_TRUE(s->is_dead());
    EXPECT_TRUE(wait_until([&] { return !fake_lsp::process_state(fake.pids().at(0)); }))
        << "killed and collected";
    EXPECT_EQ(s->request("custom/after", nullptr).error(), dead_text_for(fake));
    EXPECT_EQ(s->notify("custom/after", nullptr).error(), dead_text_for(fake));
    const auto closing = Clock::now();
    EXPECT_TRUE(s->shutdown().ok());
    EXPECT_LT(Clock::now() - closing, 1s);
    EXPECT_EQ(fake.pids().size(), 1u);
  }
}

// A single-threaded server that, while we write a large message to it,
// sends a request of its own and then more output than a pipe holds, and
// only reads again once that is written. The reader must go on reading
// rather than wait to answer: the answers (ids as sent) follow our message.
TEST(LspSessionTest, ServerRequestDuringALargeWriteDoesNotDeadlock) {
  FakeServer fake(R"(lifetime 20
on custom/first
  sleep 500
  send {"jsonrpc":"2.0","id":7,"method":"workspace/configuration","params":{}}
  send {"jsonrpc":"2.0","id":"cfg-1","method":"workspace/configuration","params":{}}
  flood 1048576
)");
  auto s = session_for(fake, SessionTimings{});
  ASSERT_TRUE(s->notify("custom/first", nullptr).ok());
  const auto start = Clock::now();
  auto st = s->notify("custom/big", Json{{"text", std::string(1 << 20, 'b')}});
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_LT(Clock::now() - start, 10s);
  auto got = fake.wait_for([](const auto& m) { return m.size() >= 6; });
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[3]["method"], "custom/big");
  EXPECT_EQ(got[4], Json::parse(R"({"jsonrpc":"2.0","id":7,"result":[]})"));
  EXPECT_EQ(got[5], Json::parse(R"({"jsonrpc":"2.0","id":"cfg-1","result":[]})"));
  EXPECT_FALSE(s->is_dead());
  ASSERT_TRUE(s->shutdown().ok());
}

// Calls queued behind a request that times out fail at once with the
// time-out text instead of each waiting out its own; a call made after
// that is sent as usual.
TEST(LspSessionTest, CallsQueuedOnATimedOutRequestFailFast) {
  FakeServer fake(R"(on custom/hang
on custom/queued
)");
  auto s = session_for(fake, SessionTimings{2000ms, 500ms, 50ms});
  ASSERT_TRUE(s->ensure_spawned().ok());
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  threads.emplace_back([&] { errors[0] = s->request("custom/hang", nullptr).error(); });
  std::this_thread::sleep_for(200ms);
  for (int i = 1; i < 4; ++i)
    threads.emplace_back([&, i] { errors[i] = s->request("custom/queued", nullptr).error(); });
  for (auto& t : threads) t.join();
  const auto took = Clock::now() - start;
  EXPECT_EQ(errors[0], "timeout waiting for response to `custom/hang`");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(errors[i], "timeout waiting for response to `custom/queued`");
  EXPECT_LT(took, 5s) << "one time-out, not four";
  EXPECT_TRUE(fake.messages_with_method("custom/queued").empty());
  auto later = s->request("custom/later", nullptr);
  EXPECT_TRUE(later.ok()) << later.error();
  ASSERT_TRUE(s->shutdown().ok());
}

// A request that ends at its caller's own deadline says nothing about the
// server: the call queued behind it is still sent and answered, and the
// orderly end still asks the server to shut down.
TEST(LspSessionTest, ACallersDeadlineIsNotAServerTimeout) {
  FakeServer fake(R"(on custom/slow
  after 1500 reply "slow"
on custom/queued
  reply "queued"
)");
  auto s = session_for(fake, SessionTimings{5000ms, 500ms, 50ms});
  ASSERT_TRUE(s->ensure_spawned().ok());
  RequestOutcome first;
  RequestOutcome second;
  std::thread a([&] { first = s->call("custom/slow", nullptr, Clock::now() + 500ms); });
  std::this_thread::sleep_for(100ms);
  std::thread b([&] { second = s->call("custom/queued", nullptr); });
  a.join();
  b.join();
  EXPECT_EQ(first.end, RequestEnd::kCallerDeadline);
  EXPECT_EQ(first.text, "timeout waiting for response to `custom/slow`");
  ASSERT_EQ(second.end, RequestEnd::kAnswered) << second.text;
  EXPECT_EQ(second.response["result"], "queued");
  EXPECT_EQ(fake.messages_with_method("custom/queued").size(), 1u);
  ASSERT_TRUE(s->shutdown().ok());
  EXPECT_EQ(fake.messages_with_method("shutdown").size(), 1u);
}

// Each way a request can end is told apart by its outcome, never by its text.
TEST(LspSessionTest, RequestOutcomeSaysHowItEnded) {
  FakeServer fake(R"(on custom/answer
  reply 7
on custom/modified
  error {"code":-32801,"message":"content modified"}
on custom/hang
on custom/die
  exit 0
)");
  auto s = session_for(fake, SessionTimings{500ms, 500ms, 50ms});
  struct Case {
    const char* method;
    RequestEnd end;
    std::optional<std::int64_t> code;
  } cases[] = {
      {"custom/answer", RequestEnd::kAnswered, std::nullopt},
      {"custom/modified", RequestEnd::kServerError, kContentModified},
      {"custom/hang", RequestEnd::kServerTimeout, std::nullopt},
      {"custom/die", RequestEnd::kDead, std::nullopt},
      {"custom/after", RequestEnd::kDead, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const RequestOutcome out = s->call(c.method, nullptr);
    EXPECT_EQ(out.end, c.end) << out.text;
    EXPECT_EQ(out.code, c.code);
  }
  ASSERT_TRUE(s->shutdown().ok());
}

// A notification framed to exactly `size` bytes.
Json padded_to(std::size_t size) {
  Json params = Json{{"text", ""}};
  const std::size_t empty =
      framing::frame_message(Json{{"jsonrpc", "2.0"}, {"method", "custom/fill"}, {"params", params}})
          .value()
          .size();
  params["text"] = std::string(size - empty, 'f');
  // The length's own digits may have grown.
  const std::size_t got =
      framing::frame_message(Json{{"jsonrpc", "2.0"}, {"method", "custom/fill"}, {"params", params}})
          .value()
          .size();
  params["text"] = std::string(size - empty - (got - size), 'f');
  return params;
}

// A single-threaded server blocks on its own output while the bridge has
// something to write to it. The reader must go on reading (its replies only
// queue), and the replies still go out once the server reads again: the
// family stays alive, answers the next request, and every request of the
// server is answered with its id.
TEST(LspSessionTest, ReaderNeverWaitsForTheServersInput) {
  struct Case {
    const char* name;
    std::string script;
    std::function<void(LspSession&, const FakeServer&)> provoke;
    std::vector<Json> ids;  // the server's requests
  } cases[] = {
      {"a full pipe, then a request and a large message",
       R"(on custom/pause
  sleep 1000
  send {"jsonrpc":"2.0","id":"cfg-pause","method":"workspace/configuration","params":{}}
  flood 300000
)",
       [](LspSession& s, const FakeServer& fake) {
         ASSERT_TRUE(s.notify("custom/pause", nullptr).ok());
         // Read by the server (which now pauses), so the next message fills
         // the empty pipe exactly.
         ASSERT_FALSE(fake.wait_for([](const auto& m) { return m.size() >= 3; }).empty());
         ASSERT_TRUE(s.notify("custom/fill", padded_to(65536)).ok());
         // Past the pause: the server's request arrives while nothing else
         // is being written, so its reply is the one write that must wait.
         std::this_thread::sleep_for(1500ms);
       },
       {"cfg-pause"}},
      {"2,000 requests back to back",
       "on custom/ask\n  flood-requests 2000\n",
       [](LspSession& s, const FakeServer&) { ASSERT_TRUE(s.notify("custom/ask", nullptr).ok()); },
       {}},
  };
  for (int k = 1; k <= 2000; ++k) cases[1].ids.push_back("cfg-" + std::to_string(k));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake("lifetime 60\n" + c.script);
    auto s = session_for(fake, SessionTimings{});
    ASSERT_TRUE(s->ensure_spawned().ok());
    c.provoke(*s, fake);
    const auto start = Clock::now();
    auto next = s->request("custom/next", nullptr);
    EXPECT_TRUE(next.ok()) << next.error();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(s->is_dead());
    auto got = fake.wait_for([&](const std::vector<Json>& m) {
      std::size_t replies = 0;
      for (const auto& x : m) replies += x.contains("result") && x["id"].is_string();
      return replies >= c.ids.size();
    });
    std::vector<Json> replied;
    for (const auto& x : got)
      if (x.contains("result") && x["id"].is_string()) replied.push_back(x["id"]);
    EXPECT_EQ(replied, c.ids);
    ASSERT_TRUE(s->shutdown().ok());
  }
}

// A server that asks far more than it reads is given up, rather than have
// its answers pile up in the bridge's memory.
TEST(LspSessionTest, RepliesWaitingForAServerThatDoesNotReadAreBounded) {
  FakeServer fake("lifetime 60\non custom/ask\n  flood-requests 40000\n  hang\n");
  auto s = session_for(fake, SessionTimings{});
  ASSERT_TRUE(s->notify("custom/ask", nullptr).ok());
  EXPECT_TRUE(wait_until([&] { return s->is_dead(); }, 10s)) << "still waiting on its input";
  EXPECT_TRUE(wait_until([&] { return !fake_lsp::process_state(fake.pids().at(0)); }))
      << "killed and collected";
  EXPECT_EQ(s->request("custom/after", nullptr).error(), dead_text_for(fake));
  ASSERT_TRUE(s->shutdown().ok());
}

// A server that takes no input while it works on the processor is busy, not
// stuck: the write goes on past the time-out (up to a bound), and the
// caller, which stops waiting at the time-out, finds the family alive. One
// that is stopped, or works on past that bound, is given up.
TEST(LspSessionTest, BusyServerIsWaitedForAStoppedOneKilled) {
  struct Case {
    const char* name;
    const char* work;  // the server's rule for custom/work
    bool stop;         // SIGSTOP once it has read custom/work
    bool alive;
    std::chrono::milliseconds min, max;  // until written, or until dead
  } cases[] = {
      {"busy for 2.5 s", "  busy 2500\n", false, true, 2s, 5s},
      {"stopped", "", true, false, 400ms, 3s},
      {"busy past the bound", "  busy 30000\n", false, false, 5s, 9s},
  };
  const std::string big(1 << 20, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(std::string("lifetime 40\non custom/work\n") + c.work);
    auto s = session_for(fake);  // a 500 ms time-out, 5 s of grace for a busy server
    ASSERT_TRUE(s->notify("custom/work", nullptr).ok());
    ASSERT_FALSE(fake.wait_for([](const auto& m) { return m.size() >= 3; }).empty());
    const pid_t pid = fake.pids().at(0);
    if (c.stop) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto start = Clock::now();
    auto st = s->notify("custom/big", Json{{"text", big}});
    EXPECT_LT(Clock::now() - start, 2s) << "the caller waits no longer than the time-out";
    auto delivered = [&] { return !fake.messages_with_method("custom/big").empty(); };
    EXPECT_TRUE(wait_until([&] { return s->is_dead() || delivered(); }, 15s));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.min);
    EXPECT_LT(took, c.max);
    if (c.alive) {
      EXPECT_TRUE(st.ok()) << st.error();
      EXPECT_TRUE(delivered());
      EXPECT_FALSE(s->is_dead());
      auto next = s->request("custom/next", nullptr);
      EXPECT_TRUE(next.ok()) << next.error();
      ASSERT_TRUE(s->shutdown().ok());
    } else {
      EXPECT_TRUE(s->is_dead());
      EXPECT_FALSE(delivered());
      EXPECT_TRUE(wait_until([&] { return !fake_lsp::process_state(pid); })) << "killed and collected";
      EXPECT_EQ(s->notify("custom/after", nullptr).error(), dead_text_for(fake));
    }
  }
}

// A server that closes its input while it goes on running (its output held
// open, a helper in its process group) can never be told anything again:
// the first call that writes to it finds it dead, and so does every call
// after that; the server and its group are ended.
TEST(LspSessionTest, ServerThatClosesItsInputIsDead) {
  struct Case {
    const char* name;
    std::function<std::string(LspSession&)> call;
  } cases[] = {
      {"notification", [](LspSession& s) { return s.notify("custom/after", nullptr).error(); }},
      {"request", [](LspSession& s) { return s.request("custom/after", nullptr).error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(R"(lifetime 20
on start
  hold-output 20000
  child 20000
on custom/close
  close-input
)");
    auto s = session_for(fake, SessionTimings{});
    ASSERT_TRUE(s->notify("custom/close", nullptr).ok());
    pid_t helper = 0;
    ASSERT_TRUE(wait_until([&] {
      std::ifstream in(fake.log_path().string() + ".child");
      return static_cast<bool>(in >> helper);
    }));
    ASSERT_FALSE(fake.wait_for([](const auto& m) { return m.size() >= 3; }).empty());
    // The server has read custom/close once the log holds it; give it a
    // moment to act on it.
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    EXPECT_EQ(c.call(*s), dead_text_for(fake));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(s->is_dead());
    EXPECT_EQ(s->request("custom/later", nullptr).error(), dead_text_for(fake));
    EXPECT_EQ(s->notify("custom/later", nullptr).error(), dead_text_for(fake));
    const pid_t server = fake.pids().at(0);
    EXPECT_TRUE(wait_until([&] { return !fake_lsp::process_state(server); }))
        << "killed and collected";
    EXPECT_TRUE(wait_until([&] {
      auto state = fake_lsp::process_state(helper);
      return !state || *state == 'Z';
    })) << "the server's group outlived it";
    EXPECT_TRUE(s->shutdown().ok());
  }
}

// Behind a request that is never answered, a call with a time of its own
// ends by then, and a notification does not wait at all.
TEST(LspSessionTest, CallsEndByTheirOwnTimeBehindAHungRequest) {
  FakeServer fake("on custom/hang\n");
  auto s = session_for(fake, SessionTimings{});
  ASSERT_TRUE(s->ensure_spawned().ok());
  std::thread hung([&] { (void)s->request("custom/hang", nullptr); });
  ASSERT_FALSE(fake.wait_for([](const auto& m) { return m.size() >= 3; }).empty());
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string error;
    std::chrono::milliseconds max;
  } cases[] = {
      {"request with a time",
       [&] { return s->request("custom/late", nullptr, Clock::now() + 1s).error(); },
       "timeout waiting for response to `custom/late`", 2s},
      {"notification", [&] { return s->notify("custom/note", nullptr).error(); }, "", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    EXPECT_EQ(c.call(), c.error);
    EXPECT_LT(Clock::now() - start, c.max);
  }
  EXPECT_EQ(fake.wait_for([](const auto& m) { return m.size() >= 4; }).back()["method"],
            "custom/note");
  EXPECT_TRUE(fake.messages_with_method("custom/late").empty());
  ::kill(fake.pids().at(0), SIGKILL);
  hung.join();
}

// ---------------------------------------------------------------------------
// Shutdown

TEST(LspSessionShutdownTest, NeverStarted) {
  FakeServer fake("");
  auto s = session_for(fake);
  const auto start = Clock::now();
  EXPECT_TRUE(s->shutdown().ok());
  EXPECT_TRUE(s->shutdown().ok());
  EXPECT_LT(Clock::now() - start, 100ms);
  // A call that arrives after the end (a job still running) starts nothing.
  EXPECT_EQ(s->notify("custom/late", nullptr).error(), dead_text_for(fake));
  EXPECT_EQ(s->request("custom/late", nullptr).error(), dead_text_for(fake));
  EXPECT_TRUE(fake.pids().empty());
}

// A request hangs, more calls queue behind it, then the end of the run: the
// queued calls fail at once, the server, having timed out, is not asked to
// shut down, and the whole end stays within one request time-out plus the
// grace period.
TEST(LspSessionShutdownTest, BoundedBehindAHungRequest) {
  FakeServer fake(R"(on custom/hang
on custom/queued
on exit
on eof
  hang
)");
  auto s = session_for(fake, SessionTimings{2000ms, 500ms, 50ms});
  ASSERT_TRUE(s->ensure_spawned().ok());
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  threads.emplace_back([&] { errors[0] = s->request("custom/hang", nullptr).error(); });
  std::this_thread::sleep_for(200ms);
  for (int i = 1; i < 4; ++i)
    threads.emplace_back([&, i] { errors[i] = s->request("custom/queued", nullptr).error(); });
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  ASSERT_TRUE(s->shutdown().ok());
  const auto took = Clock::now() - start;
  for (auto& t : threads) t.join();
  EXPECT_LT(took, 2000ms + 500ms + 2s);
  EXPECT_EQ(errors[0], "timeout waiting for response to `custom/hang`");
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(errors[i].empty());
  EXPECT_TRUE(fake.messages_with_method("custom/queued").empty());
  EXPECT_TRUE(fake.messages_with_method("shutdown").empty());
  EXPECT_TRUE(wait_until([&] { return !fake_lsp::process_state(fake.pids().at(0)); }));
}

TEST(LspSessionShutdownTest, CooperativeServerIsCollected) {
  FakeServer fake("on start\n  hold-output 2500\n");
  auto s = session_for(fake, SessionTimings{});
  ASSERT_TRUE(s->ensure_spawned().ok());
  const pid_t pid = fake.pids().at(0);
  const auto start = Clock::now();
  ASSERT_TRUE(s->shutdown().ok());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(fake_lsp::process_state(pid), std::nullopt) << "reaped by a poll, not killed";
  const std::string log = fake.raw_log();
  EXPECT_NE(log.find(framed(R"({"jsonrpc":"2.0","id":2,"method":"shutdown","params":null})") +
                     framed(R"({"jsonrpc":"2.0","method":"exit"})")),
            std::string::npos);
  {
    std::lock_guard<std::mutex> g(s->backend->mu);
    EXPECT_FALSE(s->backend->value.has_value());
  }
  EXPECT_TRUE(s->shutdown().ok());
  // The output is still open: the reader has not marked the session dead,
  // yet no new server may start.
  EXPECT_FALSE(s->is_dead());
  EXPECT_EQ(s->request("custom/after", nullptr).error(), dead_text_for(fake));
  EXPECT_EQ(s->notify("custom/after", nullptr).error(), dead_text_for(fake));
  EXPECT_EQ(fake.pids().size(), 1u);
  EXPECT_TRUE(wait_until([&] { return s->is_dead(); }));
}

// When the server's end cannot be learnt (its status was taken elsewhere:
// here children are reaped by the system as they end), shutdown still
// leaves nothing behind: the cell is emptied and the server's process
// group killed.
TEST(LspSessionShutdownTest, ServerWhoseEndCannotBeLearntIsKilledAndTakenOut) {
  FakeServer fake("on start\n  hold-output 20000\n  child 20000\n");
  auto s = session_for(fake, SessionTimings{});
  ASSERT_TRUE(s->ensure_spawned().ok());
  pid_t helper = 0;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(fake.log_path().string() + ".child");
    return static_cast<bool>(in >> helper);
  }));
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  auto st = s->shutdown();
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_FALSE(st.ok());
  {
    std::lock_guard<std::mutex> g(s->backend->mu);
    EXPECT_FALSE(s->backend->value.has_value());
  }
  EXPECT_TRUE(wait_until([&] {
    auto state = fake_lsp::process_state(helper);
    return !state || *state == 'Z';
  })) << "the server's group outlived the shutdown";
}

TEST(LspSessionShutdownTest, StubbornServerIsKilled) {
  struct Case {
    std::string name;
    std::string script;
    SessionTimings timings;
    std::chrono::milliseconds at_least;
  } cases[] = {
      // The production durations: shutdown answered, exit ignored.
      {"real grace", "on exit\non eof\n  hang\n", SessionTimings{}, 10s},
      {"ignores both", "on shutdown\non exit\non eof\n  hang\n", kShort, 1000ms},
      // The shutdown request is not given a whole request time-out.
      {"shutdown unanswered", "on shutdown\non exit\non eof\n  hang\n",
       SessionTimings{30000ms, 500ms, 50ms, 1000ms}, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.script);
    auto s = session_for(fake, c.timings);
    ASSERT_TRUE(s->ensure_spawned().ok());
    const pid_t pid = fake.pids().at(0);
    const auto start = Clock::now();
    ASSERT_TRUE(s->shutdown().ok());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + 3s);
    EXPECT_TRUE(wait_until([&] { return !fake_lsp::process_state(pid); }))
        << "killed, then collected in the background";
    std::lock_guard<std::mutex> g(s->backend->mu);
    EXPECT_FALSE(s->backend->value.has_value());
  }
}

// A server that does not act on the exit notification but ends when its
// input ends: the input closes right after the exit, so it ends at once
// instead of being killed after the grace.
TEST(LspSessionShutdownTest, ServerThatEndsWithItsInputEndsAtOnce) {
  FakeServer fake("on exit\n");
  auto s = session_for(fake, SessionTimings{});
  ASSERT_TRUE(s->ensure_spawned().ok());
  const pid_t pid = fake.pids().at(0);
  const auto start = Clock::now();
  ASSERT_TRUE(s->shutdown().ok());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(fake_lsp::process_state(pid), std::nullopt);
  EXPECT_EQ(fake.messages().back().value("method", ""), "exit");
}

// The end cut short (a signal) before or while a shutdown runs: nothing
// more is asked or waited for, and a server that will not end is killed
// when the cut's grace ends, whatever the session's own bounds.
TEST(LspSessionShutdownTest, CutShortEndsByTheCutsGrace) {
  enum class When { kBefore, kDuringTheRequest, kBehindAHungRequest, kDuringTheGrace };
  struct Case {
    const char* name;
    const char* script;
    When when;
    bool asked;  // the shutdown request was written
  } cases[] = {
      {"before", "on shutdown\non exit\non eof\n  hang\n", When::kBefore, false},
      {"during the shutdown request", "on shutdown\non exit\non eof\n  hang\n",
       When::kDuringTheRequest, true},
      {"behind a hung request", "on custom/hang\non exit\non eof\n  hang\n",
       When::kBehindAHungRequest, false},
      {"during the grace", "on exit\non eof\n  hang\n", When::kDuringTheGrace, true},
  };
  constexpr auto kCutAfter = 300ms;
  constexpr auto kGrace = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.script);
    auto s = session_for(fake, SessionTimings{});  // every own bound far beyond the cut
    ASSERT_TRUE(s->ensure_spawned().ok());
    const pid_t pid = fake.pids().at(0);
    std::thread hung;
    if (c.when == When::kBehindAHungRequest) {
      hung = std::thread([&] { (void)s->request("custom/hang", nullptr); });
      fake.wait_for([](const std::vector<Json>& got) {
        for (const Json& m : got)
          if (m.value("method", "") == "custom/hang") return true;
        return false;
      });
    }
    EndOfRun end;
    const auto start = Clock::now();
    if (c.when == When::kBefore) end.cut_short(start + kGrace);
    std::thread cutter([&] {
      if (c.when == When::kBefore) return;
      std::this_thread::sleep_for(kCutAfter);
      end.cut_short(Clock::now() + kGrace);
    });
    ASSERT_TRUE(s->shutdown(end).ok());
    const auto took = Clock::now() - start;
    cutter.join();
    const auto cut_at = c.when == When::kBefore ? 0ms : kCutAfter;
    EXPECT_GE(took, cut_at + kGrace - 50ms);
    EXPECT_LT(took, cut_at + kGrace + 1s);
    EXPECT_EQ(fake.messages_with_method("shutdown").size(), c.asked ? 1u : 0u);
    EXPECT_EQ(fake.messages().back().value("method", ""), "exit");
    EXPECT_TRUE(wait_until([&] { return !fake_lsp::process_state(pid); })) << "killed and collected";
    if (hung.joinable()) hung.join();
  }
}

}  // namespace
}  // namespace session

namespace session {
namespace {

// What a server leaves behind in its process group (a wrapper's server that
// was not exec'd, a helper) ends with it, whether it is killed or ends.
TEST(ProcessGroupTest, WhatAServerStartedEndsWithIt) {
  enum class End { kKilled, kAllKilled, kByItself };
  struct Case {
    const char* name;
    const char* script;  // prints the pid of the process it leaves behind
    End end;
  };
  const Case cases[] = {
      {"killed", "sleep 300 & echo $!; wait", End::kKilled},
      {"killed with every spawned process", "sleep 300 & echo $!; wait", End::kAllKilled},
      {"ended by itself", "sleep 300 & echo $!; exec sleep 1", End::kByItself},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = spawn_piped("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    SpawnedProcess p = std::move(spawned).value();
    std::string line;
    char ch;
    while (::read(p.stdout_pipe.get(), &ch, 1) == 1 && ch != '\n') line += ch;
    const pid_t left = static_cast<pid_t>(std::stol(line));
    ASSERT_TRUE(fake_lsp::process_state(left).has_value());
    if (c.end == End::kKilled) {
      ASSERT_TRUE(p.child.kill().ok());
    } else if (c.end == End::kAllKilled) {
      kill_all_spawned();
    }
    ASSERT_TRUE(wait_until([&] {
      auto ended = p.child.try_wait();
      return ended.ok() && ended.value();
    }));
    // Orphaned, it is collected by init, or stays a zombie where there is
    // no init that collects: either way it no longer runs.
    EXPECT_TRUE(wait_until([&] {
      auto state = fake_lsp::process_state(left);
      return !state || *state == 'Z';
    })) << "process " << left << " outlived the server";
  }
}

}  // namespace
}  // namespace session
