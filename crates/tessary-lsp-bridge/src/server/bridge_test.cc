/*
 * Tests the bridge's family constants, routing by extension, status lines, backend lookup,
 * TypeScript command resolution, shutdown and watched-file forwarding. Fake language servers
 * driven by small scripts stand in for real backends, and temporary directories hold executables
 * with chosen permission bits. ScopedEnv and ScopedCwd set PATH, TESSARY_NODE_BIN_DIR and the
 * working directory for a block and restore them afterwards. Most tests check both a returned
 * value and that no server process was started or that the right messages reached the fake.
 */
#include "server/bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "fake_lsp.h"
#include "server/server_test_support.h"
#include "server/tools.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using fake_lsp::FakeServer;
using fake_lsp::TempDir;
using session::BackendCommand;
using testing::ScopedCwd;
using testing::ScopedEnv;
namespace fs = std::filesystem;

// This must match the tail of session_for's error text exactly; each unsupported case appends it
// to its own prefix.
constexpr std::string_view kServes =
    " — this bridge serves .py (pyrefly backend), .rs (rust-analyzer backend), and "
    ".js/.jsx/.mjs/.cjs/.ts/.tsx (typescript-language-server backend)";

// Writes a tiny shell script, then replaces its permission bits outright so the umask cannot add
// or drop execute bits.
fs::path make_file(const TempDir& dir, const std::string& name, fs::perms mode) {
  fs::path p = dir.write(name, "#!/bin/sh\nexit 0\n");
  fs::permissions(p, mode, fs::perm_options::replace);
  return p;
}

// 0755 against 0600: executable by anyone versus no execute bit at all.
constexpr fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms kNoExec = fs::perms::owner_read | fs::perms::owner_write;

// Every program lives under /nonexistent, so no session can start; the ts command goes through
// typescript(), which the checks below show adds --stdio.
Bridge missing_bridge() {
  return Bridge(BackendCommand{"/nonexistent/py-server", {}},
                BackendCommand{"/nonexistent/rs-server", {}},
                BackendCommand::typescript("/nonexistent/ts-server"), "/w");
}

// ---------------------------------------------------------------------------
// Families

TEST(BridgeTest, SessionsCarryTheFamilyConstants) {
  Bridge bridge = missing_bridge();
  struct Want {
    const session::LspSession* s;
    std::vector<std::string_view> extensions;
    std::string_view hint;
    std::uint64_t hover, deadline;
    session::BackendFamily family;
    bool versioned;
  };
  // One row per family, written out literally, so any change to a LangSpec constant fails here.
  const std::vector<Want> wants = {
      {bridge.py.get(), {"py"},
       "uv tool install serpentry (or cargo install --path <checkout>/crates/serpentry)", 500,
       20000, session::BackendFamily::Py, true},
      {bridge.rs.get(), {"rs"}, "rustup component add rust-analyzer", 30000, 30000,
       session::BackendFamily::Rs, true},
      {bridge.ts.get(), {"js", "jsx", "mjs", "cjs", "ts", "tsx"},
       "npm install --global typescript-language-server typescript (requires Node.js); a "
       "repo-local node_modules/.bin install or a directory listed in TESSARY_NODE_BIN_DIR is "
       "picked up automatically",
       30000, 30000, session::BackendFamily::Ts, false},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(std::string(w.extensions[0]));
    EXPECT_EQ(w.s->lang.extensions, w.extensions);
    EXPECT_EQ(w.s->lang.install_hint, w.hint);
    EXPECT_EQ(w.s->lang.hover_warmup_ms, w.hover);
    EXPECT_EQ(w.s->lang.diag_deadline_ms, w.deadline);
    EXPECT_EQ(w.s->lang.family, w.family);
    EXPECT_EQ(w.s->lang.versioned_diagnostics, w.versioned);
    // Every family shares kSettleMs (300) and the bridge root.
    EXPECT_EQ(w.s->settle, 300ms);
    EXPECT_EQ(w.s->root, fs::path("/w"));
  }
  EXPECT_EQ(bridge.py->command.program, "/nonexistent/py-server");
  EXPECT_EQ(bridge.rs->command.program, "/nonexistent/rs-server");
  // Only ts is built through BackendCommand::typescript, which appends --stdio.
  EXPECT_EQ(bridge.ts->command.display(), "/nonexistent/ts-server --stdio");
}

// ---------------------------------------------------------------------------
// Routing

TEST(BridgeTest, RoutesByTheLastNameComponentsExtension) {
  Bridge bridge = missing_bridge();
  struct Case {
    std::string file;
    const char* family;     // "py", "rs", "ts", or null for unsupported
    std::string extension;  // in the unsupported text
  };
  // The rows cover trailing "/" and "." components, a leading-dot name, ".." as the last
  // component, case, double extensions, an extension on an earlier component and a non-UTF-8
  // extension. Null rows give the extension that must appear in the error.
  const std::vector<Case> cases = {
      {"/w/a.py", "py", ""},
      {"/w/lib.rs", "rs", ""},
      {"/w/types.d.ts", "ts", ""},
      {"/w/x.cjs", "ts", ""},
      {"a.py", "py", ""},
      {"/w/c.js", "ts", ""},
      {"/w/c.jsx", "ts", ""},
      {"/w/c.mjs", "ts", ""},
      {"/w/c.tsx", "ts", ""},
      {"/w/x.py/", "py", ""},
      {"/w/x.py/.", "py", ""},
      {"/w/x.py//./", "py", ""},
      {"/w/..py", "py", ""},
      {"/no/such/dir/z.rs", "rs", ""},
      {"/w/a.MJS", nullptr, "MJS"},
      {"/w/a.PY", nullptr, "PY"},
      {"/w/Makefile", nullptr, ""},
      {"/w/.py", nullptr, ""},
      {"/w/a.", nullptr, ""},
      {"/w/a.py.bak", nullptr, "bak"},
      {"/w/a.py/..", nullptr, ""},
      {"/", nullptr, ""},
      {".", nullptr, ""},
      {"", nullptr, ""},
      {"/w.py/Makefile", nullptr, ""},
      {"/w/a.\xff", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("file \"" + c.file + "\"");
    auto routed = bridge.session_for(c.file);
    if (c.family == nullptr) {
      ASSERT_FALSE(routed.ok());
      EXPECT_EQ(routed.error(),
                "unsupported file type ." + c.extension + ": " + c.file + std::string(kServes));
      continue;
    }
    ASSERT_TRUE(routed.ok()) << routed.error();
    const std::string family = c.family;
    const auto& want = family == "py" ? bridge.py : family == "rs" ? bridge.rs : bridge.ts;
    EXPECT_EQ(routed->session, want);
    // The routed path is the input text unchanged, trailing slashes and dots included.
    EXPECT_EQ(routed->path.native(), c.file);
  }
  // Routing touches no session.
  for (const auto* s : {&bridge.py, &bridge.rs, &bridge.ts}) {
    EXPECT_EQ((*s)->server_info(), "not-spawned-yet");
    EXPECT_EQ((*s)->open_count(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Status report

std::string available_line(const std::string& label, const BackendCommand& command,
                           const std::string& server, int open, const char* state) {
  // Rebuilds status_line's format for an available backend, so the tests state their expectations
  // as values instead of literal text.
  return label + ": backend=" + command.display() + " server=" + server +
         " open_files=" + std::to_string(open) + " state=" + state;
}

TEST(BridgeTest, StatusReportBeforeAnyCallStartsNothing) {
  // The scripts are empty: the fakes exist only to give real executable paths, so every backend
  // reads available.
  FakeServer py(""), rs(""), ts("");
  const BackendCommand pyc{py.wrapper().string(), {}};
  const BackendCommand rsc{rs.wrapper().string(), {}};
  const BackendCommand tsc = BackendCommand::typescript(ts.wrapper().string());
  Bridge bridge(pyc, rsc, tsc, "/w");
  const std::string report = bridge.status_report();
  EXPECT_EQ(report, available_line("py", pyc, "not-spawned-yet", 0, "alive") + "\n" +
                        available_line("rs", rsc, "not-spawned-yet", 0, "alive") + "\n" +
                        available_line("ts", tsc, "not-spawned-yet", 0, "alive"));
  // Three lines are joined by two line feeds, with no trailing one.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2);
  // The pause gives a wrongly started process time to appear before the fakes' pid lists are
  // checked.
  std::this_thread::sleep_for(100ms);
  for (const auto* f : {&py, &rs, &ts}) EXPECT_TRUE(f->pids().empty());
}

TEST(BridgeTest, StatusReportShowsAMissingBareTypescriptServerAsUnavailable) {
  TempDir empty;
  FakeServer py(""), rs("");
  const BackendCommand pyc{py.wrapper().string(), {}};
  const BackendCommand rsc{rs.wrapper().string(), {}};
  // With no explicit program, an empty root and no node bin directory, resolution falls back to
  // the bare name; PATH pointing at an empty directory then makes it unavailable.
  Bridge bridge(pyc, rsc, resolve_typescript_backend_with(std::nullopt, empty.path(), std::nullopt),
                empty.path());
  std::string report;
  {
    // PATH is restored when the block ends, so only the report sees the empty directory.
    ScopedEnv path("PATH", empty.path().string());
    report = bridge.status_report();
  }
  EXPECT_EQ(report,
            available_line("py", pyc, "not-spawned-yet", 0, "alive") + "\n" +
                available_line("rs", rsc, "not-spawned-yet", 0, "alive") + "\n" +
                "ts: backend=typescript-language-server --stdio server=n/a open_files=0 "
                "state=unavailable (binary not found; install: npm install --global "
                "typescript-language-server typescript (requires Node.js); a repo-local "
                "node_modules/.bin install or a directory listed in TESSARY_NODE_BIN_DIR is "
                "picked up automatically)");
}

TEST(BridgeTest, StatusLineFollowsTheServerFromStartToDeath) {
  // The fake names itself in its initialize reply, which becomes the server field, and it exits
  // when asked for hover.
  FakeServer fake(
      "on initialize\n"
      "  reply {\"capabilities\":{},\"serverInfo\":{\"name\":\"pylsp-fake\",\"version\":\"2.5\"}}\n"
      "on textDocument/hover\n"
      "  exit 0\n");
  const BackendCommand command{fake.wrapper().string(), {}};
  Bridge bridge(command, BackendCommand{"/nonexistent/rs", {}},
                BackendCommand::typescript("/nonexistent/ts"), fake.dir().path());
  const fs::path file = fake.dir().write("a.py", "x = 1\n");

  // Opening a file starts the server, so the line shows its name and one open file.
  ASSERT_TRUE(bridge.py->sync_open(file).ok());
  EXPECT_EQ(status_line("py", *bridge.py), available_line("py", command, "pylsp-fake 2.5", 1, "alive"));

  // The server ends while answering: the session is dead but keeps its
  // label, and a dead server holds no documents.
  auto answer = bridge.py->request("textDocument/hover", tessary::Json::object());
  ASSERT_FALSE(answer.ok());
  ASSERT_TRUE(testing::wait_until([&] { return bridge.py->is_dead(); }));
  EXPECT_EQ(status_line("py", *bridge.py), available_line("py", command, "pylsp-fake 2.5", 0, "dead"));

  // Unavailability is decided by the executable test alone.
  fs::permissions(command.program, kNoExec, fs::perm_options::replace);
  // The command has no args, so its display is just the program path.
  EXPECT_EQ(status_line("py", *bridge.py),
            "py: backend=" + command.program +
                " server=n/a open_files=0 state=unavailable (binary not found; install: uv tool "
                "install serpentry (or cargo install --path <checkout>/crates/serpentry))");
}

// A document operation can hold a session's document locks for as long as
// its server takes (a start, a handshake, a full pipe); the report must
// not wait for it.
TEST(BridgeTest, StatusReportDoesNotWaitForADocumentOperation) {
  FakeServer fake("");
  const BackendCommand command{fake.wrapper().string(), {}};
  Bridge bridge(command, BackendCommand{"/nonexistent/rs", {}},
                BackendCommand::typescript("/nonexistent/ts"), fake.dir().path());
  ASSERT_TRUE(bridge.py->sync_open(fake.dir().write("a.py", "x = 1\n")).ok());
  // Both document locks are held the way a slow document operation would hold them, and then the
  // report is requested on another thread.
  std::unique_lock<std::mutex> open(bridge.py->open_docs.mu);
  std::unique_lock<std::mutex> overlays(bridge.py->overlays.mu);
  auto answer = std::async(std::launch::async, [&] { return bridge.status_report(); });
  // Five seconds is a wait bound, not a timing: a report that needed either lock would stall until
  // the unlocks below.
  const bool answered = answer.wait_for(5s) == std::future_status::ready;
  // The locks are released before get, so a report that did block can still finish and the test
  // ends instead of hanging.
  overlays.unlock();
  open.unlock();
  EXPECT_TRUE(answered) << "the report waited for the locks";
  const std::string report = answer.get();
  EXPECT_NE(report.find(available_line("py", command, "fake-lsp 1.0", 1, "alive")), std::string::npos)
      << report;
  bridge.shutdown_all();
}

// ---------------------------------------------------------------------------
// backend_available

TEST(BridgeTest, BackendAvailableByPathTestsTheFileItself) {
  TempDir dir;
  const fs::path exe = make_file(dir, "exe", kExec);
  const fs::path plain = make_file(dir, "plain", kNoExec);
  const fs::path group_only = make_file(dir, "group-only", fs::perms::owner_read | fs::perms::group_exec);
  fs::create_directories(dir.path() / "subdir");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  fs::create_symlink(exe, dir.path() / "link-to-exe");
  fs::create_symlink(plain, dir.path() / "link-to-plain");
  fs::create_directories(dir.path() / "sub");
  make_file(dir, "sub/tool", kExec);

  struct Case {
    std::string program;
    bool want;
  };
  // /bin/sh is a real system executable. group_only has only the group execute bit and still
  // counts. exe with a trailing '/' fails because a regular file cannot be opened as a directory.
  const std::vector<Case> cases = {
      {"/bin/sh", true},
      {exe.string(), true},
      {group_only.string(), true},
      {(dir.path() / "subdir").string(), false},
      {plain.string(), false},
      {(dir.path() / "dangling").string(), false},
      {(dir.path() / "link-to-exe").string(), true},
      {(dir.path() / "link-to-plain").string(), false},
      {(dir.path() / "nothing-here").string(), false},
      {exe.string() + "/", false},
      {"sub/tool", true},      // relative to the current directory
      {"./exe", true},
      {"sub/none", false},
  };
  // Relative cases such as "sub/tool" and "./exe" resolve against this directory.
  ScopedCwd cwd(dir.path());
  ScopedEnv no_path("PATH", std::nullopt);  // a name with a "/" never uses PATH
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(backend_available(c.program), c.want);
  }
}

TEST(BridgeTest, BackendAvailableByNameSearchesPath) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "cwd");
  make_file(dir, "b/tool", kExec);
  make_file(dir, "a/plain-tool", kNoExec);
  make_file(dir, "b/plain-tool", kExec);
  make_file(dir, "cwd/local-tool", kExec);
  fs::create_directories(dir.path() / "a" / "dir-tool");
  const std::string a = (dir.path() / "a").string();
  const std::string b = (dir.path() / "b").string();
  // A directory whose name is not UTF-8 holds an executable tool, and the case using it expects
  // false because such a PATH is rejected whole.
  fs::create_directories(dir.path() / ("bad\xff"));
  make_file(dir, "bad\xff/tool", kExec);

  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string program;
    bool want;
  };
  // Each case pairs a PATH value (nullopt unsets it) with a program. The cwd directory holding
  // local-tool is the working directory for every case, which is how empty pieces are shown to
  // mean it.
  const std::vector<Case> cases = {
      {"found in the second directory", a + ":" + b, "tool", true},
      {"trailing slash on a directory", a + ":" + b + "/", "tool", true},
      {"not on PATH", a, "tool", false},
      {"non-executable first, executable later", a + ":" + b, "plain-tool", true},
      {"directory of that name", a, "dir-tool", false},
      {"unset PATH", std::nullopt, "tool", false},
      {"empty PATH tests the name in the current directory", "", "local-tool", true},
      {"empty PATH, name not in the current directory", "", "tool", false},
      {"empty piece between others", a + "::" + b, "local-tool", true},
      {"no empty piece", a + ":" + b, "local-tool", false},
      {"PATH that is not UTF-8", (dir.path() / "bad\xff").string(), "tool", false},
      {"empty program", a + ":" + b, "", false},
      {"empty program, empty PATH", "", "", false},
  };
  ScopedCwd cwd(dir.path() / "cwd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // PATH is set for this case and restored at the end of the iteration.
    ScopedEnv env("PATH", c.path);
    EXPECT_EQ(backend_available(c.program), c.want);
  }
}

// ---------------------------------------------------------------------------
// TypeScript backend resolution

TEST(BridgeTest, ResolvesTheTypescriptBackend) {
  TempDir dir;
  // Three roots: one with an executable local install, one with a non-executable install and one
  // with none.
  const fs::path root_exec = dir.path() / "root-exec";
  const fs::path root_plain = dir.path() / "root-plain";
  const fs::path root_none = dir.path() / "root-none";
  fs::create_directories(root_none);
  make_file(dir, "root-exec/node_modules/.bin/typescript-language-server", kExec);
  make_file(dir, "root-plain/node_modules/.bin/typescript-language-server", kNoExec);
  fs::create_directories(dir.path() / "a");
  make_file(dir, "b/typescript-language-server", kExec);
  make_file(dir, "c/typescript-language-server", kNoExec);
  // A directory name that is not UTF-8 shows how a found path is rendered in the command.
  make_file(dir, "odd\xfe/typescript-language-server", kExec);
  const std::string a = (dir.path() / "a").string();
  const std::string b = (dir.path() / "b").string();
  const std::string c = (dir.path() / "c").string();
  const std::string local = (root_exec / "node_modules/.bin/typescript-language-server").string();

  struct Case {
    const char* name;
    std::optional<std::string> explicit_program;
    fs::path root;
    std::optional<std::string> node_bin_dir;
    std::string want_program;
  };
  // Each row names what it proves; the last one expects the lossy UTF-8 rendering of the
  // directory's name in place of its raw bytes.
  const std::vector<Case> cases = {
      {"explicit program, untested", "my ts server", root_exec, b, "my ts server"},
      {"root install wins over the variable", std::nullopt, root_exec, b, local},
      {"non-executable root install skipped", std::nullopt, root_plain, a + ":" + b,
       b + "/typescript-language-server"},
      {"second directory of the variable", std::nullopt, root_none, a + ":" + b,
       b + "/typescript-language-server"},
      {"non-executable in the variable skipped", std::nullopt, root_none, c + ":" + b + "/",
       b + "/typescript-language-server"},
      {"nothing found", std::nullopt, root_none, a + ":" + c, "typescript-language-server"},
      {"variable unset", std::nullopt, root_none, std::nullopt, "typescript-language-server"},
      {"variable empty", std::nullopt, root_none, "", "typescript-language-server"},
      {"directory that is not UTF-8", std::nullopt, root_none, (dir.path() / "odd\xfe").string(),
       (dir.path() / "odd\xEF\xBF\xBD/typescript-language-server").string()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    BackendCommand got = resolve_typescript_backend_with(k.explicit_program, k.root, k.node_bin_dir);
    EXPECT_EQ(got.program, k.want_program);
    // Whatever the source, the arguments are exactly --stdio.
    EXPECT_EQ(got.args, std::vector<std::string>{"--stdio"});
  }

  // An empty root looks in the current directory.
  {
    // An empty root joins to a relative path, which is found here because the working directory is
    // root_exec.
    ScopedCwd cwd(root_exec);
    EXPECT_EQ(resolve_typescript_backend_with(std::nullopt, "", std::nullopt).program,
              "node_modules/.bin/typescript-language-server");
  }
  // The environment variable is read by resolve_typescript_backend.
  {
    ScopedEnv env("TESSARY_NODE_BIN_DIR", a + ":" + b);
    EXPECT_EQ(resolve_typescript_backend(std::nullopt, root_none).program,
              b + "/typescript-language-server");
  }
  {
    ScopedEnv env("TESSARY_NODE_BIN_DIR", std::nullopt);
    EXPECT_EQ(resolve_typescript_backend(std::nullopt, root_none).program,
              "typescript-language-server");
  }
}

// ---------------------------------------------------------------------------
// Shutdown

TEST(BridgeTest, ShutdownAllWithNothingStartedStartsNothing) {
  FakeServer py(""), rs(""), ts("");
  // The commands are the fakes' own program and args, so any start would register a pid.
  Bridge bridge(BackendCommand{py.program(), py.args()}, BackendCommand{rs.program(), rs.args()},
                BackendCommand{ts.program(), ts.args()}, "/w");
  const auto start = std::chrono::steady_clock::now();
  bridge.shutdown_all();
  // With nothing started there is no server to wait for, so the call returns well under a second.
  EXPECT_LT(testing::since(start), 1000ms);
  std::this_thread::sleep_for(100ms);
  for (const auto* f : {&py, &rs, &ts}) EXPECT_TRUE(f->pids().empty());
}

TEST(BridgeTest, ShutdownAllEndsEveryStartedServer) {
  // rs points at a missing binary and is never opened, so only py and ts have servers to end.
  FakeServer py(fake_lsp::versioned_server(20)), ts(fake_lsp::unversioned_server(20));
  Bridge bridge(BackendCommand{py.program(), py.args()}, BackendCommand{"/nonexistent/rs", {}},
                BackendCommand{ts.program(), ts.args()}, py.dir().path());
  const fs::path a = py.dir().write("a.py", "x = 1\n");
  const fs::path b = ts.dir().write("b.ts", "let x = 1;\n");
  ASSERT_TRUE(bridge.py->sync_open(a).ok());
  ASSERT_TRUE(bridge.ts->sync_open(b).ok());

  bridge.shutdown_all();
  for (const auto* f : {&py, &ts}) {
    // One process each, because sync_open started exactly one server per family.
    ASSERT_EQ(f->pids().size(), 1u);
    EXPECT_EQ(f->messages_with_method("shutdown").size(), 1u);
    EXPECT_EQ(f->messages_with_method("exit").size(), 1u);
    // Ended by itself within the grace period and collected, not killed.
    EXPECT_FALSE(fake_lsp::process_state(f->pids()[0]).has_value());
  }
  // The cells are empty: a second round returns at once and sends nothing.
  bridge.shutdown_all();
  EXPECT_EQ(py.messages_with_method("shutdown").size(), 1u);
}

// ---------------------------------------------------------------------------
// File watching

// A server that registers watchers for *.py and, like pyright, publishes
// for a document only when it is opened or changed: the error shows that
// the check made it publish again after the imported file changed on disk.
TEST(BridgeWatchTest, ADiskChangeToAFileNeverOpenedReachesTheServerBeforeTheCheck) {
  FakeServer fake(
      "on initialized\n"
      "  send {\"jsonrpc\":\"2.0\",\"id\":\"reg-1\",\"method\":\"client/registerCapability\","
      "\"params\":{\"registrations\":[{\"id\":\"w1\",\"method\":\"workspace/didChangeWatchedFiles\","
      "\"registerOptions\":{\"watchers\":[{\"globPattern\":\"**/*.py\",\"kind\":7}]}}]}}\n"
      "on textDocument/didOpen\n"
      "  after 20 publish $URI $VERSION []\n"
      "on textDocument/didChange\n"
      "  after 20 publish $URI $VERSION [{\"range\":{\"start\":{\"line\":0,\"character\":0},"
      "\"end\":{\"line\":0,\"character\":1}},\"severity\":1,\"code\":\"x\",\"message\":\"b changed\"}]\n");
  TempDir project;
  const fs::path a = project.write("a.py", "from b import f\n");
  const fs::path b = project.write("b.py", "def f() -> int: ...\n");
  Bridge bridge(BackendCommand{fake.wrapper().string(), {}}, BackendCommand{"/nonexistent/rs", {}},
                BackendCommand::typescript("/nonexistent/ts"), project.path());
  // The first check opens a.py and starts the server, which then sends the registration.
  auto first = check_file_impl(*bridge.py, a.string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), "count=0\n");
  // The watcher starts watching only once the registration reaches it, so the test waits for that
  // before writing.
  ASSERT_TRUE(testing::wait_until([&] { return bridge.watcher->watched_directories() == 1; }));

  // Written and checked at once: the check does not wait for the debounce.
  project.write("b.py", "def f() -> str: ...\n");
  // notes.txt matches no watcher pattern, so only b.py may be reported.
  project.write("notes.txt", "not a pattern of the server's\n");
  auto second = check_file_impl(*bridge.py, a.string());
  ASSERT_TRUE(second.ok()) << second.error();
  // The error comes only from a didChange, so its presence shows that the watched-file
  // notification and the recheck both happened inside this check.
  EXPECT_EQ(second.value(), "count=1\nsev=1 code=x 0:0 b changed\n");

  const auto messages = fake.messages();
  std::vector<std::string> order;
  for (const auto& m : messages) {
    // The client's answer to the registration request is a null result carrying the same id.
    if (m.value("id", tessary::Json()) == "reg-1") {
      EXPECT_EQ(m, tessary::Json::parse(R"({"jsonrpc":"2.0","id":"reg-1","result":null})"));
    }
    const std::string method = m.value("method", "");
    if (method == "workspace/didChangeWatchedFiles") {
      // Only b.py is reported, as one change of type 2.
      EXPECT_EQ(m["params"], tessary::Json::parse(R"({"changes":[{"uri":")" + session::file_uri(b) +
                                                  R"(","type":2}]})"));
    }
    // Only document and workspace traffic is kept, to check the order of sends.
    if (method.rfind("textDocument/", 0) == 0 || method.rfind("workspace/", 0) == 0)
      order.push_back(method);
  }
  // The first check asks for the server's diagnostics report once; this
  // server has none, so the family waits for publications from then on.
  EXPECT_EQ(order, (std::vector<std::string>{"textDocument/didOpen", "textDocument/diagnostic",
                                             "workspace/didChangeWatchedFiles",
                                             "textDocument/didChange"}));
  bridge.shutdown_all();
}

// A family whose server registered nothing is sent nothing and keeps its
// stored answer.
TEST(BridgeWatchTest, WithoutARegistrationNothingIsWatchedOrSent) {
  // This script registers nothing, so the watcher has no pattern to serve.
  FakeServer fake(fake_lsp::versioned_server(20));
  TempDir project;
  const fs::path a = project.write("a.py", "from b import f\n");
  project.write("b.py", "def f() -> int: ...\n");
  Bridge bridge(BackendCommand{fake.wrapper().string(), {}}, BackendCommand{"/nonexistent/rs", {}},
                BackendCommand::typescript("/nonexistent/ts"), project.path());
  ASSERT_TRUE(check_file_impl(*bridge.py, a.string()).ok());
  project.write("b.py", "def f() -> str: ...\n");
  auto again = check_file_impl(*bridge.py, a.string());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), "count=0\n");
  // Zero watched directories and no didChange show that neither the watcher nor the check
  // forwarded the edit to b.py.
  EXPECT_EQ(bridge.watcher->watched_directories(), 0u);
  for (const auto& m : fake.messages()) EXPECT_NE(m.value("method", ""), "textDocument/didChange");
  bridge.shutdown_all();
}


// A server that reads nothing for a while: a flush gives up by the
// deadline it is given, and the changes it could not send reach the server
// once it reads again.
TEST(BridgeWatchTest, AFlushEndsByItsDeadlineAndTheServerGetsEveryChangeLater) {
  // Sleeping 6000 ms on didOpen stops the fake from reading its input, so writes to it back up.
  FakeServer fake(
      "on initialized\n"
      "  send {\"jsonrpc\":\"2.0\",\"id\":\"reg-1\",\"method\":\"client/registerCapability\","
      "\"params\":{\"registrations\":[{\"id\":\"w1\",\"method\":\"workspace/didChangeWatchedFiles\","
      "\"registerOptions\":{\"watchers\":[{\"globPattern\":\"**/*.py\",\"kind\":7}]}}]}}\n"
      "on textDocument/didOpen\n"
      "  sleep 6000\n");
  TempDir project;
  // pkg exists before the bridge, so the registration leaves two directories watched: the root and
  // pkg.
  fs::create_directories(project.path() / "pkg");
  const fs::path stall = project.write("stall.py", "x = 1\n");
  Bridge bridge(BackendCommand{fake.wrapper().string(), {}}, BackendCommand{"/nonexistent/rs", {}},
                BackendCommand::typescript("/nonexistent/ts"), project.path());
  ASSERT_TRUE(bridge.py->ensure_spawned().ok());
  ASSERT_TRUE(testing::wait_until([&] { return bridge.watcher->watched_directories() == 2; }));

  // More than the pipe to the server holds, while it reads nothing.
  ASSERT_TRUE(bridge.py->sync_open(stall).ok());
  std::set<std::string> want;
  for (int i = 0; i < 1200; ++i) {
    // Each name is 86 to 89 characters (m, one to four digits, _, 80 x's, .py), so the 1200 names
    // alone come to over 100000 bytes before URI prefixes and JSON.
    const fs::path p = project.write("pkg/m" + std::to_string(i) + "_" + std::string(80, 'x') + ".py", "");
    want.insert(session::file_uri(p));
  }
  std::this_thread::sleep_for(200ms);
  // late.py is written after a 200 ms pause and must arrive as well.
  want.insert(session::file_uri(project.write("late.py", "y = 1\n")));
  const auto begin = std::chrono::steady_clock::now();
  // The deadline is 500 ms from now; the 3000 ms bound below allows slack but rules out waiting
  // out the 6000 ms sleep.
  bridge.py->flush_watched_files(begin + 500ms);
  EXPECT_LT(testing::since(begin), 3000ms);

  std::set<std::string> got;
  // The set is rebuilt from all messages on each poll and must equal want exactly; 20 s allows the
  // fake to wake and read the backlog.
  fake.wait_for(
      [&](const std::vector<tessary::Json>& messages) {
        got.clear();
        for (const auto& m : messages)
          if (m.value("method", "") == "workspace/didChangeWatchedFiles")
            for (const auto& c : m["params"]["changes"]) got.insert(c["uri"].get<std::string>());
        return got == want;
      },
      20s);
  EXPECT_EQ(got, want);
  bridge.shutdown_all();
}
}  // namespace
}  // namespace server
