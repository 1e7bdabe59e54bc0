// The tool bodies against real language servers: typescript-language-server
// (with TypeScript 5) and pyright, as installed into tools/node by the setup
// script. Without them these tests are skipped, unless
// TESSARY_REQUIRE_REAL_LSP=1 asks for them, which makes them fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <cstdio>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "fake_lsp.h"
#include "server/bridge.h"
#include "server/server_test_support.h"
#include "server/tools.h"

namespace server {
namespace {

using fake_lsp::TempDir;
using tessary::Json;
using session::BackendCommand;
namespace fs = std::filesystem;

const fs::path kNodeBin = TESSARY_NODE_TOOLS_BIN;

bool real_servers_required() {
  const char* v = std::getenv("TESSARY_REQUIRE_REAL_LSP");
  return v != nullptr && std::string(v) == "1";
}

// pyright started through a two-line wrapper written into `dir`: the
// Python command takes no arguments.
fs::path pyright_wrapper(const TempDir& dir) {
  const fs::path wrapper = dir.write(
      "pyright", "#!/bin/sh\nexec '" + (kNodeBin / "pyright-langserver").string() + "' --stdio\n");
  fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::add);
  return wrapper;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RealCase {
  const char* name;
  const char* server;  // in tools/node/node_modules/.bin
  const char* ext;
  std::string broken;            // holds one type error
  std::string want_diagnostic;   // how the result starts
  std::uint32_t hover_line, hover_character;
  std::vector<std::string> hover_parts;  // the signature holds these
  std::string fixed;             // a different size from `broken`
};

std::ostream& operator<<(std::ostream& out, const RealCase& c) { return out << c.name; }

class RealLspTest : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealLspTest, CheckHoverEditAndDiskChange) {
  const RealCase& c = GetParam();
  const fs::path server = kNodeBin / c.server;
  if (!backend_available(server.string())) {
    if (real_servers_required()) FAIL() << server << " is missing: run scripts/setup.sh";
    GTEST_SKIP() << server << " is missing (scripts/setup.sh installs it)";
  }

  TempDir tools;
  TempDir project;
  const fs::path pyright = pyright_wrapper(tools);
  Bridge bridge(BackendCommand{pyright.string(), {}}, BackendCommand{"/nonexistent/rs", {}},
                resolve_typescript_backend_with(std::nullopt, project.path(), kNodeBin.string()),
                project.path());
  ASSERT_EQ(bridge.ts->command.program, (kNodeBin / "typescript-language-server").string());

  const fs::path a = project.write(std::string("a.") + c.ext, c.broken);
  auto routed = bridge.session_for(a.string());
  ASSERT_TRUE(routed.ok()) << routed.error();
  session::LspSession& s = *routed->session;

  // The type error, with its code and position.
  auto first = check_file_impl(s, a.string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value().substr(0, c.want_diagnostic.size()), c.want_diagnostic) << first.value();
  EXPECT_EQ(first.value().find("[WARN]"), std::string::npos) << first.value();

  // The real signature.
  auto hover = hover_impl(s, a.string(), c.hover_line, c.hover_character);
  ASSERT_TRUE(hover.ok()) << hover.error();
  for (const auto& part : c.hover_parts) EXPECT_NE(hover.value().find(part), std::string::npos) << hover.value();

  // A fix in the server's view only.
  auto edited = edit_file_impl(s, a.string(), c.fixed);
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_EQ(edited.value(), "edited, " + std::to_string(c.fixed.size()) +
                                " bytes — run check_file for updated diagnostics");
  auto after_edit = check_file_impl(s, a.string());
  ASSERT_TRUE(after_edit.ok()) << after_edit.error();
  EXPECT_EQ(after_edit.value(), "count=0\n");
  EXPECT_EQ(slurp(a), c.broken);

  // A fix written to disk behind the bridge's back.
  const fs::path b = project.write(std::string("b.") + c.ext, c.broken);
  auto broken_b = check_file_impl(s, b.string());
  ASSERT_TRUE(broken_b.ok()) << broken_b.error();
  EXPECT_EQ(broken_b.value().substr(0, c.want_diagnostic.size()), c.want_diagnostic)
      << broken_b.value();
  project.write(std::string("b.") + c.ext, c.fixed);
  auto fixed_b = check_file_impl(s, b.string());
  ASSERT_TRUE(fixed_b.ok()) << fixed_b.error();
  EXPECT_EQ(fixed_b.value(), "count=0\n");

  EXPECT_EQ(s.open_count(), 2u);
  bridge.shutdown_all();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealLspTest,
    ::testing::Values(
        RealCase{"TypeScript", "typescript-language-server", "ts",
                 "export function add(a: number, b: number): number {\n"
                 "  return a + b;\n"
                 "}\n"
                 "export const x: number = \"hello\";\n"
                 "add(1, 2);\n",
                 "count=1\nsev=1 code=2322 3:13 Type 'string' is not assignable to type 'number'.\n",
                 0, 17, {"function add(a: number, b: number): number"},
                 "export function add(a: number, b: number): number {\n"
                 "  return a + b;\n"
                 "}\n"
                 "export const x: number = 42;\n"
                 "add(1, 2);\n"},
        RealCase{"Python", "pyright-langserver", "py",
                 "def add(a: int, b: int) -> int:\n"
                 "    return a + b\n"
                 "\n"
                 "x: int = \"hello\"\n"
                 "add(1, 2)\n",
                 "count=1\nsev=1 code=reportAssignmentType 3:9 ", 0, 4,
                 {"def add(", "a: int", "b: int", "-> int"},
                 "def add(a: int, b: int) -> int:\n"
                 "    return a + b\n"
                 "\n"
                 "x: int = 42\n"
                 "add(1, 2)\n"}),
    [](const ::testing::TestParamInfo<RealCase>& info) { return std::string(info.param.name); });

// The caller of an edited function: a imports f from b, b is checked clean
// (and a too where the family allows, see `caller_first`), then b changes
// so that f returns a string, and a is checked. The change is made in
// memory (edit_file) and on disk (b rewritten behind the bridge while the
// server holds it open), three runs of each, each on a pair of its own.
// Then a file that imports nothing is checked after an edit of b, and its
// time is shown.
struct CallerFlow {
  const char* name;
  const char* server;  // in tools/node/node_modules/.bin
  const char* ext;
  bool pull;          // the family's setting, for Python
  bool in_memory;     // also edit b in memory
  bool caller_first;  // a is checked clean before the change, and after its undo
  std::string a, b_int, b_str, unrelated;  // @B@ in a: b's module name
  std::string want;  // how a's check starts once f returns a string
};

std::ostream& operator<<(std::ostream& out, const CallerFlow& c) { return out << c.name; }

class CallerFlowTest : public ::testing::TestWithParam<CallerFlow> {};

TEST_P(CallerFlowTest, CheckOfTheCallerAnswersForTheEditedFile) {
  const CallerFlow& c = GetParam();
  const fs::path server = kNodeBin / c.server;
  if (!backend_available(server.string())) {
    if (real_servers_required()) FAIL() << server << " is missing: run scripts/setup.sh";
    GTEST_SKIP() << server << " is missing (scripts/setup.sh installs it)";
  }
  TempDir tools;
  TempDir project;
  std::shared_ptr<session::LspSession> s;
  if (std::string(c.ext) == "py") {
    const fs::path pyright = pyright_wrapper(tools);
    session::LangSpec spec = py_lang_spec();
    spec.pull_diagnostics = c.pull;
    s = std::make_shared<session::LspSession>(BackendCommand{pyright.string(), {}}, project.path(),
                                              kSettleMs, spec);
  } else {
    s = std::make_shared<session::LspSession>(BackendCommand::typescript(server.string()),
                                              project.path(), kSettleMs, ts_lang_spec());
  }
  const std::string ext = std::string(".") + c.ext;
  auto check = [&](const fs::path& file) {
    auto result = check_file_impl(*s, file.string());
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? result.value() : result.error();
  };

  struct Change {
    const char* name;
    std::function<void(const fs::path&, const std::string&)> apply;
  };
  std::vector<Change> changes;
  if (c.in_memory)
    changes.push_back({"in memory", [&](const fs::path& b, const std::string& text) {
                         ASSERT_TRUE(edit_file_impl(*s, b.string(), text).ok());
                       }});
  changes.push_back({"on disk", [&](const fs::path& b, const std::string& text) {
                       project.write(b.filename().string(), text);
                     }});
  // Every file exists before the server starts: pyright resolves imports
  // against the directory listing it read then.
  std::vector<std::pair<fs::path, fs::path>> pairs;
  for (std::size_t i = 0; i < 3 * changes.size(); ++i) {
    const std::string n = std::to_string(i);
    std::string a_text = c.a;
    a_text.replace(a_text.find("@B@"), 3, "b" + n);
    pairs.emplace_back(project.write("a" + n + ext, a_text), project.write("b" + n + ext, c.b_int));
  }
  const fs::path u = project.write("u" + ext, c.unrelated);
  const fs::path b_of_u = project.write("b" + ext, c.b_int);

  std::size_t pair = 0;
  for (int run = 1; run <= 3; ++run) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(change.name) + ", run " + std::to_string(run));
      const auto& [a, b] = pairs[pair++];
      ASSERT_EQ(check(b), "count=0\n");
      if (c.caller_first) {
        ASSERT_EQ(check(a), "count=0\n");
      } else {
        ASSERT_TRUE(s->sync_open(a).ok());
      }
      change.apply(b, c.b_str);
      const auto begin = std::chrono::steady_clock::now();
      const std::string broken = check(a);
      std::cout << "[ timing ] " << c.name << " " << change.name << ": caller checked in "
                << testing::since(begin).count() << " ms\n";
      EXPECT_EQ(broken.substr(0, c.want.size()), c.want) << broken;
      EXPECT_EQ(broken.find("[WARN]"), std::string::npos) << broken;
      if (c.caller_first) {
        change.apply(b, c.b_int);
        EXPECT_EQ(check(a), "count=0\n");
      }
    }
  }

  // A file that does not import b, checked right after an edit of b.
  const fs::path& b = b_of_u;
  ASSERT_EQ(check(b), "count=0\n");
  ASSERT_EQ(check(u), "count=0\n");
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("unrelated, run " + std::to_string(run));
    ASSERT_TRUE(edit_file_impl(*s, b.string(), run % 2 == 1 ? c.b_str : c.b_int).ok());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(check(u), "count=0\n");
    std::cout << "[ timing ] " << c.name << " unrelated file checked in "
              << testing::since(begin).count() << " ms after an edit of b\n";
  }
  (void)s->shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CallerFlowTest,
    ::testing::Values(
        CallerFlow{"PythonReported", "pyright-langserver", "py", true, true, true,
                   "from @B@ import f\n\nx: int = f()\n", "def f() -> int:\n    return 1\n",
                   "def f() -> str:\n    return 'x'\n", "y: int = 3\n",
                   "count=1\nsev=1 code=reportAssignmentType 2:9 "},
        CallerFlow{"PythonPublished", "pyright-langserver", "py", false, true, true,
                   "from @B@ import f\n\nx: int = f()\n", "def f() -> int:\n    return 1\n",
                   "def f() -> str:\n    return 'x'\n", "y: int = 3\n",
                   "count=1\nsev=1 code=reportAssignmentType 2:9 "},
        CallerFlow{"TypeScriptOnDisk", "typescript-language-server", "ts", false, false, false,
                   "import { f } from './@B@';\nexport const x: number = f();\n",
                   "export function f(): number { return 1; }\n",
                   "export function f(): string { return 'x'; }\n", "export const y: number = 3;\n",
                   "count=1\nsev=1 code=2322 1:13 Type 'string' is not assignable to type 'number'.\n"}),
    [](const ::testing::TestParamInfo<CallerFlow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// TypeScript's commonest loops, on the pinned typescript-language-server and
// on its latest release (installed beside it under another package name).

struct TsServer {
  const char* name;
  fs::path program;
};

std::ostream& operator<<(std::ostream& out, const TsServer& s) { return out << s.name; }

class TsRealTest : public ::testing::TestWithParam<TsServer> {
 protected:
  void SetUp() override {
    if (!backend_available(GetParam().program.string())) {
      if (real_servers_required())
        GTEST_FAIL() << GetParam().program << " is missing: run scripts/setup.sh";
      GTEST_SKIP() << GetParam().program << " is missing (scripts/setup.sh installs it)";
    }
  }
  std::unique_ptr<Bridge> bridge_for(const fs::path& root) const {
    return std::make_unique<Bridge>(BackendCommand{"/nonexistent/py", {}},
                                    BackendCommand{"/nonexistent/rs", {}},
                                    BackendCommand::typescript(GetParam().program.string()), root);
  }
};

TEST_P(TsRealTest, EditsThatKeepAFileCleanAndOnesThatBreakIt) {
  TempDir project;
  const std::string clean = "export function add(a: number, b: number): number {\n  return a + b;\n}\n";
  const fs::path file = project.write("lib.ts", clean);
  auto bridge = bridge_for(project.path());
  session::LspSession& s = *bridge->ts;

  struct Step {
    const char* name;
    std::function<void()> change;  // none for the first check
    std::string want;
  };
  auto edit = [&](std::string text) {
    return [&s, &file, text] { ASSERT_TRUE(edit_file_impl(s, file.string(), text).ok()); };
  };
  const std::string broken = clean + "export const x: number = \"no\";\n";
  const Step steps[] = {
      {"first check", nullptr, "count=0\n"},
      {"comment added in memory", edit("// sum\n" + clean), "count=0\n"},
      {"comment added on disk", [&] { project.write("lib.ts", clean + "// end\n"); }, "count=0\n"},
      {"error introduced", edit(broken),
       "count=1\nsev=1 code=2322 3:13 Type 'string' is not assignable to type 'number'.\n"},
      {"error removed", edit(clean), "count=0\n"},
      {"clean again, edited again", edit(clean + "\n"), "count=0\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.change) step.change();
    // A check that waited for a publication the server never sends would
    // end at the deadline, with the warning line.
    auto result = check_file_impl(s, file.string());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), step.want);
  }
  bridge->shutdown_all();
}

// A test file that imports much of its package: tsserver reports the
// syntactic kind (empty) about a second before the semantic one on a cold
// server (measured 0.95 s with the pinned release, 1.07 s with the latest),
// well past the 300 ms a publication must stand.
void write_slow_project(const TempDir& project) {
  constexpr int kModules = 5;
  constexpr int kPerModule = 40;
  std::string imports, uses;
  for (int i = 0; i < kModules; ++i) {
    std::string mod;
    for (int j = 0; j < kPerModule; ++j) {
      const std::string n = std::to_string(i) + "_" + std::to_string(j);
      mod += "export interface Rec" + n + "<T> { id: T; name: string; tags: Array<Partial<Rec" + n +
             "<T>>>; }\n";
      mod += "export type Pick" + n + "<T> = { [K in keyof Rec" + n + "<T>]: Rec" + n +
             "<T>[K] extends string ? K : never }[keyof Rec" + n + "<T>];\n";
      mod += "export function make" + n + "<T>(id: T): Rec" + n + "<T> { return { id, name: 'r', tags: [] }; }\n";
      mod += "export type Deep" + n + "<T, N extends unknown[] = []> = N['length'] extends 12 ? T : { v: Deep" +
             n + "<T, [...N, 0]>; k: keyof Rec" + n + "<T> };\n";
      mod += "export const deep" + n + ": Deep" + n + "<number> = null as unknown as Deep" + n + "<number>;\n";
      const std::string m = "m" + std::to_string(i);
      uses += "export const v" + n + " = " + m + ".make" + n + "<string>('a').tags[0]?.tags?.[0]?.id; ";
      uses += "export const w" + n + " = " + m + ".deep" + n + ".v.v.v.v.v.v.v.v.v.v.v.v; ";
      uses += "export const p" + n + ": " + m + ".Pick" + n + "<Date> = 'name';\n";
    }
    project.write("mod" + std::to_string(i) + ".ts", mod);
    imports += "import * as m" + std::to_string(i) + " from './mod" + std::to_string(i) + "';\n";
  }
  project.write("main.test.ts", imports + uses +
                                    "export const e1: string = m0.make0_1<number>(1).id;\n"
                                    "export const e2: number = m1.make1_2<string>('x').id;\n"
                                    "export const e3: boolean = m2.make2_3<number>(3).name;\n"
                                    "export const e4: m3.Pick3_4<number> = 'tags';\n");
}

TEST_P(TsRealTest, FirstCheckOnAColdProjectWaitsForTheSemanticKind) {
  TempDir project;
  write_slow_project(project);
  const fs::path file = project.path() / "main.test.ts";
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto bridge = bridge_for(project.path());
    auto result = check_file_impl(*bridge->ts, file.string());
    ASSERT_TRUE(result.ok()) << result.error();
    const std::string& text = result.value();
    EXPECT_EQ(text.substr(0, 8), "count=4\n") << text;
    EXPECT_EQ(text.find("[WARN]"), std::string::npos) << text;
    for (int e = 0; e < 4; ++e) {
      const std::string line = "sev=1 code=2322 " + std::to_string(205 + e) + ":13 ";
      EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    bridge->shutdown_all();
  }
}

// The caller of a changed function: a.ts imports f from b.ts. What a.ts's
// check answers must follow b.ts's change at once, made in memory or on disk.
TEST_P(TsRealTest, CheckOfTheImporterFollowsAChangeToTheImportedFile) {
  const std::string b_clean = "export function f(): number {\n  return 1;\n}\n";
  const std::string b_string = "export function f(): string {\n  return 'one';\n}\n";
  const std::string want =
      "count=1\nsev=1 code=2322 1:13 Type 'string' is not assignable to type 'number'.\n";
  struct Change {
    const char* name;
    bool on_disk;
  };
  for (const Change& change : {Change{"edit_file", false}, Change{"written to disk", true}}) {
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE(std::string(change.name) + ", run " + std::to_string(run));
      TempDir project;
      const fs::path a =
          project.write("a.ts", "import { f } from './b';\nexport const n: number = f();\n");
      const fs::path b = project.write("b.ts", b_clean);
      auto bridge = bridge_for(project.path());
      session::LspSession& s = *bridge->ts;
      for (const fs::path& file : {b, a}) {
        auto clean = check_file_impl(s, file.string());
        ASSERT_TRUE(clean.ok()) << clean.error();
        ASSERT_EQ(clean.value(), "count=0\n");
      }
      // Once a.ts's publication is in, a check confirms it as the answer.
      ASSERT_TRUE(testing::wait_until([&] { return s.diag_entry(session::file_uri(a)).has_value(); }));
      auto confirmed = check_file_impl(s, a.string());
      ASSERT_TRUE(confirmed.ok()) << confirmed.error();
      ASSERT_EQ(confirmed.value(), "count=0\n");
      if (change.on_disk) {
        project.write("b.ts", b_string);
      } else {
        ASSERT_TRUE(edit_file_impl(s, b.string(), b_string).ok());
      }
      auto after = check_file_impl(s, a.string());
      ASSERT_TRUE(after.ok()) << after.error();
      EXPECT_EQ(after.value(), want);
      bridge->shutdown_all();
    }
  }
}

// A compiler option switched on turns a suggestion into an error: the
// unchanged file, sent again, answers with the error's severity at once.
TEST_P(TsRealTest, SeverityFollowsTheProjectsOptions) {
  TempDir project;
  project.write("tsconfig.json", R"({"compilerOptions":{"strict":true,"noUnusedLocals":false}})");
  const std::string text = "export function g(): number {\n  const unused = 1;\n  return 2;\n}\n";
  const fs::path file = project.write("a.ts", text);
  auto bridge = bridge_for(project.path());
  session::LspSession& s = *bridge->ts;
  auto before = check_file_impl(s, file.string());
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_EQ(before.value().substr(0, 25), "count=1\nsev=4 code=6133 1") << before.value();

  project.write("tsconfig.json", R"({"compilerOptions":{"strict":true,"noUnusedLocals":true}})");
  // tsserver reads the change from its own file watcher; wait until it
  // reports the error, then send the unchanged text again, as a client does
  // after a configuration change, and check at once.
  auto tsserver_category = [&]() -> std::string {
    Json params = Json::object();
    params["command"] = "typescript.tsserverRequest";
    params["arguments"] = Json::array({"semanticDiagnosticsSync", Json{{"file", file.string()}}});
    auto answer = s.request("workspace/executeCommand", std::move(params));
    if (!answer.ok()) return answer.error();
    const Json& body = answer.value()["result"]["body"];
    return body.is_array() && !body.empty() ? body[0].value("category", "") : body.dump();
  };
  const auto begin = std::chrono::steady_clock::now();
  while (tsserver_category() != "error" && testing::since(begin) < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(tsserver_category(), "error");
  ASSERT_TRUE(edit_file_impl(s, file.string(), text).ok());
  auto checked = check_file_impl(s, file.string());
  ASSERT_TRUE(checked.ok()) << checked.error();
  const std::string after = checked.value();
  EXPECT_EQ(after.substr(0, 25), "count=1\nsev=1 code=6133 1") << after;
  bridge->shutdown_all();
}

// A hover as the very first call answers what the loaded project says, not
// a partial type from before the load ("import operate", "any"); a keyword,
// which has no hover, is answered at once once the project is loaded.
TEST_P(TsRealTest, ColdHoverAnswersFromTheLoadedProject) {
  struct Layout {
    const char* name;
    bool tsconfig;
  };
  for (const Layout& layout : {Layout{"inferred project", false}, Layout{"tsconfig.json", true}}) {
    std::string settled;
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE(std::string(layout.name) + ", run " + std::to_string(run));
      TempDir project;
      if (layout.tsconfig) project.write("tsconfig.json", R"({"compilerOptions":{"strict":true}})");
      project.write("lib.ts",
                    "export function operate<T, R>(value: T, f: (v: T) => R): R {\n"
                    "  return f(value);\n"
                    "}\n");
      const fs::path main = project.write(
          "main.ts", "import { operate } from './lib';\nexport const out = operate(1, (v) => [v]);\n");
      auto bridge = bridge_for(project.path());
      session::LspSession& s = *bridge->ts;
      auto cold = hover_impl(s, main.string(), 1, 20);
      ASSERT_TRUE(cold.ok()) << cold.error();
      auto checked = check_file_impl(s, main.string());
      ASSERT_TRUE(checked.ok()) << checked.error();
      auto warm = hover_impl(s, main.string(), 1, 20);
      ASSERT_TRUE(warm.ok()) << warm.error();
      EXPECT_NE(warm.value().find("(alias) operate<number, number[]>(value: number"), std::string::npos) << warm.value();
      EXPECT_EQ(cold.value(), warm.value());
      if (run == 1) settled = warm.value();
      EXPECT_EQ(warm.value(), settled);

      const auto begin = std::chrono::steady_clock::now();
      auto keyword = hover_impl(s, main.string(), 1, 2);
      ASSERT_TRUE(keyword.ok()) << keyword.error();
      EXPECT_EQ(keyword.value(), "no hover at 1:2");
      EXPECT_LT(testing::since(begin), std::chrono::seconds(1));
      bridge->shutdown_all();
    }
  }
}

// The tsserver processes the server started (its children whose command
// line names tsserver).
std::vector<pid_t> tsserver_children(session::LspSession& s) {
  pid_t parent;
  {
    std::lock_guard<std::mutex> g(s.backend->mu);
    if (!s.backend->value) return {};
    parent = s.backend->value->child.pid();
  }
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    if (slurp(entry.path() / "cmdline").find("tsserver") != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

// tsserver killed or stopped while a file with a type error is checked:
// the check never answers that the file is clean, and a server whose
// tsserver is gone is dead.
TEST_P(TsRealTest, LostOrStoppedTsserverIsNeverAClean) {
  struct Case {
    const char* name;
    int sig;
    bool during;  // signalled 50 ms into the check, else before it
  };
  const Case cases[] = {{"SIGKILL during the check", SIGKILL, true},
                        {"SIGSTOP during the check", SIGSTOP, true},
                        {"SIGKILL before the check", SIGKILL, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    const fs::path file = project.write("a.ts", "let n: string = 1;\n");
    auto bridge = bridge_for(project.path());
    session::LspSession& s = *bridge->ts;
    ASSERT_TRUE(s.ensure_spawned().ok());
    ASSERT_TRUE(testing::wait_until([&] { return !tsserver_children(s).empty(); }));
    const std::vector<pid_t> tsservers = tsserver_children(s);
    auto signal_all = [&] {
      for (pid_t pid : tsservers) ::kill(pid, c.sig);
    };
    if (!c.during) {
      signal_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::thread signaller([&] {
      if (!c.during) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      signal_all();
    });
    auto result = check_file_impl(s, file.string());
    signaller.join();
    if (result.ok()) {
      EXPECT_NE(result.value().substr(0, 8), "count=0\n") << result.value();
      EXPECT_NE(result.value().find("[WARN] not converged"), std::string::npos) << result.value();
    } else {
      EXPECT_EQ(result.error(), s.dead_text());
    }
    if (!c.during) {
      ASSERT_FALSE(result.ok()) << result.value();
      auto hover = hover_impl(s, file.string(), 0, 4);
      ASSERT_FALSE(hover.ok()) << hover.value();
      EXPECT_EQ(hover.error(), s.dead_text());
      EXPECT_THAT(bridge->status_report(), ::testing::EndsWith("state=dead"));
    }
    if (c.sig == SIGSTOP)
      for (pid_t pid : tsservers) ::kill(pid, SIGCONT);
    bridge->shutdown_all();
  }
}

// tsserver killed right after an edit that breaks a clean file: whenever
// the check comes (at once, or once the server has published its empty
// lists for every open document), it never answers that the file is
// clean, and by the next call the family is dead.
TEST_P(TsRealTest, TsserverKilledRightAfterAnEditIsADeadServer) {
  // A negative pause: killed that long into the check.
  for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(500),
                           std::chrono::milliseconds(2000), std::chrono::milliseconds(-300)}) {
    SCOPED_TRACE("checked " + std::to_string(pause.count()) + " ms after the kill");
    TempDir project;
    project.write("tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n");
    const fs::path a = project.write("a.ts", "export const ok: number = 1;\n");
    const fs::path b = project.write("b.ts", "export const m: number = 'x';\n");
    auto bridge = bridge_for(project.path());
    session::LspSession& s = *bridge->ts;
    auto first = check_file_impl(s, a.string());
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first.value(), "count=0\n");
    const std::vector<pid_t> tsservers = tsserver_children(s);
    ASSERT_FALSE(tsservers.empty());

    ASSERT_TRUE(edit_file_impl(s, a.string(), "export const n: string = 1;\n").ok());
    std::thread killer;
    if (pause.count() < 0) {
      // Stopped, so that the check's request waits in it, then killed:
      // the server cancels that request.
      for (pid_t pid : tsservers) ::kill(pid, SIGSTOP);
      killer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(-pause.count()));
        for (pid_t pid : tsservers) ::kill(pid, SIGKILL);
      });
    } else {
      for (pid_t pid : tsservers) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(pause);
    }
    auto checked = check_file_impl(s, a.string());
    if (killer.joinable()) killer.join();
    if (checked.ok()) {
      EXPECT_NE(checked.value().substr(0, 8), "count=0\n") << checked.value();
    } else {
      EXPECT_EQ(checked.error(), s.dead_text());
    }
    // The next call, of another file with an error, and lsp_status.
    auto next = check_file_impl(s, b.string());
    ASSERT_FALSE(next.ok()) << next.value();
    EXPECT_EQ(next.error(), s.dead_text());
    EXPECT_THAT(bridge->status_report(), ::testing::EndsWith("state=dead"));
    bridge->shutdown_all();
  }
}

// A small project with each kind of error: the first check of each file
// answers as soon as tsserver has checked it, and the answer equals the
// publication the server settles on (same items, same order).
TEST_P(TsRealTest, AnswersEqualTheServersSettledPublications) {
  TempDir project;
  project.write("tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n");
  const std::vector<fs::path> files = {
      project.write("syntax.ts", "export const a = (1;\nexport const b = [2,;\n"),
      project.write("semantic.ts",
                    "export const n: number = 'x';\n"
                    "export function g(s: string) {\n  return s * 2;\n}\n"),
      project.write("suggestion.ts",
                    "export function f(x: number) {\n  const unused = 1;\n  return x;\n}\n"),
      project.write("mixed.ts",
                    "import { n } from './semantic';\n"
                    "export function h() {\n  const spare = n;\n  const k: string = n;\n"
                    "  return k;\n}\n"
                    "export const broken = [1, 2;\n"),
      project.write("clean.ts", "export const fine: number = 1;\n"),
  };
  auto bridge = bridge_for(project.path());
  session::LspSession& s = *bridge->ts;
  std::vector<std::string> answers;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const auto start = std::chrono::steady_clock::now();
    auto result = check_file_impl(s, file.string());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().find("[WARN]"), std::string::npos) << result.value();
    // Far below the 30 s deadline: no publication was waited for.
    EXPECT_LT(testing::since(start), std::chrono::seconds(15));
    std::printf("[ TIMING   ] %s first check answered in %lld ms\n",
                file.filename().c_str(), static_cast<long long>(testing::since(start).count()));
    answers.push_back(result.value());
  }
  EXPECT_EQ(answers[4], "count=0\n");
  for (const std::string& kind : {"code=1005 ", "code=2322 ", "code=6133 ", "code=2362 "}) {
    const bool seen = std::any_of(answers.begin(), answers.end(), [&](const std::string& a) {
      return a.find(kind) != std::string::npos;
    });
    EXPECT_TRUE(seen) << kind << "in no answer";
  }
  // The server's publications once they have stood for two seconds.
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].filename().string());
    const std::string uri = session::file_uri(files[i]);
    std::optional<session::Instant> seen;
    auto since_change = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing::wait_until(
        [&] {
          auto entry = s.diag_entry(uri);
          if (!entry) return false;
          if (!seen || *seen != entry->received_at) {
            seen = entry->received_at;
            since_change = std::chrono::steady_clock::now();
          }
          return testing::since(since_change) >= std::chrono::seconds(2);
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(format_diags(s.diag_entry(uri)->diagnostics), answers[i]);
  }
  bridge->shutdown_all();
}

INSTANTIATE_TEST_SUITE_P(
    Releases, TsRealTest,
    ::testing::Values(
        TsServer{"Pinned", kNodeBin / "typescript-language-server"},
        TsServer{"Latest",
                 kNodeBin.parent_path() / "typescript-language-server-current" / "lib" / "cli.mjs"}),
    [](const ::testing::TestParamInfo<TsServer>& info) { return std::string(info.param.name); });

// A project without a tsconfig: a.ts imports b.ts and so roots the
// inferred project that holds b.ts. Opening b.ts evicts a.ts; the server
// must still check b.ts at once. Then b.ts under other spellings.
TEST(RealTypescriptTest, EvictingTheImporterAndOtherSpellings) {
  const fs::path server = kNodeBin / "typescript-language-server";
  if (!backend_available(server.string())) {
    if (real_servers_required()) FAIL() << server << " is missing: run scripts/setup.sh";
    GTEST_SKIP() << server << " is missing (scripts/setup.sh installs it)";
  }
  TempDir project;
  Bridge bridge(BackendCommand{"/nonexistent/py", {}}, BackendCommand{"/nonexistent/rs", {}},
                resolve_typescript_backend_with(std::nullopt, project.path(), kNodeBin.string()),
                project.path());
  session::LspSession& s = *bridge.ts;
  const fs::path a = project.write("a.ts", "import { b } from './b';\nexport const a: number = b;\n");
  const fs::path b = project.write("b.ts", "export const b: number = \"not a number\";\n");
  const std::string want =
      "count=1\nsev=1 code=2322 0:13 Type 'string' is not assignable to type 'number'.\n";

  auto first = check_file_impl(s, a.string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), "count=0\n");
  for (int i = 0; i < 7; ++i) {
    const fs::path other =
        project.write("o" + std::to_string(i) + ".ts", "export const o" + std::to_string(i) + " = 1;\n");
    ASSERT_TRUE(s.sync_open(other).ok());
  }
  ASSERT_EQ(s.open_count(), 8u);

  const auto begin = std::chrono::steady_clock::now();
  auto checked = check_file_impl(s, b.string());
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(checked.value(), want);
  // The reopen point is 15 s after the start; a server left silent is only
  // recovered there.
  EXPECT_LT(testing::since(begin), std::chrono::seconds(10));
  EXPECT_EQ(s.open_count(), 8u);

  // "sub" must exist: the OS resolves "sub/.." only through it.
  fs::create_directory(project.path() / "sub");
  for (const std::string& spelled : {project.path().string() + "/./b.ts",
                                     project.path().string() + "/sub/../b.ts",
                                     project.path().string() + "//b.ts"}) {
    SCOPED_TRACE(spelled);
    const auto start = std::chrono::steady_clock::now();
    auto again = check_file_impl(s, spelled);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), want);
    EXPECT_LT(testing::since(start), std::chrono::seconds(10));
  }
  EXPECT_EQ(s.open_count(), 8u);
  bridge.shutdown_all();
}

// ---------------------------------------------------------------------------
// A file the document imports, never opened through the bridge, changed,
// deleted and created again on disk: each check of the importer answers for
// the disk as it is, however soon after the write it comes.

struct DiskCase {
  const char* name;
  const char* ext;
  std::string importer;   // imports f from b
  std::string b_int;      // f returns a number: no error
  std::string b_str;      // f returns a string: an error in the importer
  std::string want_type_error;     // how the answer after b_str starts
  std::string want_missing_import;  // how the answer after deleting b starts
  // tsserver, which watches the disk by itself, never notices b coming
  // back while a's import of it is unresolved (not after 3 s either, with
  // or without a tsconfig.json), and typescript-language-server offers no
  // way to tell it: that step is left out for it.
  bool sees_created = true;
};

std::ostream& operator<<(std::ostream& out, const DiskCase& c) { return out << c.name; }

class RealDiskChangeTest : public ::testing::TestWithParam<DiskCase> {};

TEST_P(RealDiskChangeTest, ChangedDeletedAndCreatedOnDisk) {
  const DiskCase& c = GetParam();
  const fs::path server =
      kNodeBin / (std::string(c.ext) == "py" ? "pyright-langserver" : "typescript-language-server");
  if (!backend_available(server.string())) {
    if (real_servers_required()) FAIL() << server << " is missing: run scripts/setup.sh";
    GTEST_SKIP() << server << " is missing (scripts/setup.sh installs it)";
  }
  TempDir tools;
  const fs::path pyright = pyright_wrapper(tools);
  const std::string b_name = std::string("b.") + c.ext;

  // The pause between the write and the check: none, within the debounce,
  // past it.
  for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(10),
                           std::chrono::milliseconds(300)}) {
    SCOPED_TRACE("pause " + std::to_string(pause.count()) + " ms");
    TempDir project;
    const fs::path a = project.write(std::string("a.") + c.ext, c.importer);
    project.write(b_name, c.b_int);
    Bridge bridge(BackendCommand{pyright.string(), {}}, BackendCommand{"/nonexistent/rs", {}},
                  resolve_typescript_backend_with(std::nullopt, project.path(), kNodeBin.string()),
                  project.path());
    session::LspSession& s = *bridge.session_for(a.string())->session;
    auto first = check_file_impl(s, a.string());
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first.value(), "count=0\n");

    struct Step {
      const char* name;
      std::function<void()> change;
      std::string want;  // how the answer starts
    };
    const Step steps[] = {
        {"changed", [&] { project.write(b_name, c.b_str); }, c.want_type_error},
        {"deleted", [&] { fs::remove(project.path() / b_name); }, c.want_missing_import},
        {"created", [&] { project.write(b_name, c.b_int); }, "count=0\n"},
    };
    for (const Step& step : steps) {
      if (!c.sees_created && std::string(step.name) == "created") continue;
      SCOPED_TRACE(step.name);
      step.change();
      std::this_thread::sleep_for(pause);
      const auto start = std::chrono::steady_clock::now();
      auto checked = check_file_impl(s, a.string());
      const auto took = testing::since(start);
      ASSERT_TRUE(checked.ok()) << checked.error();
      EXPECT_EQ(checked.value().substr(0, step.want.size()), step.want) << checked.value();
      EXPECT_EQ(checked.value().find("[WARN]"), std::string::npos) << checked.value();
      std::printf("[ TIMING   ] %s %s, pause %lld ms: check answered in %lld ms\n", c.name, step.name,
                  static_cast<long long>(pause.count()), static_cast<long long>(took.count()));
    }
    bridge.shutdown_all();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealDiskChangeTest,
    ::testing::Values(
        DiskCase{"Python", "py", "from b import f\n\nx: int = f()\n",
                 "def f() -> int:\n    return 1\n", "def f() -> str:\n    return \"s\"\n",
                 "count=1\nsev=1 code=reportAssignmentType 2:9 ",
                 "count=1\nsev=1 code=reportMissingImports 0:5 "},
        DiskCase{"TypeScript", "ts", "import { f } from './b';\n\nexport const x: number = f();\n",
                 "export function f(): number {\n  return 1;\n}\n",
                 "export function f(): string {\n  return 's';\n}\n",
                 "count=1\nsev=1 code=2322 2:13 ", "count=1\nsev=1 code=2307 0:18 ", false}),
    [](const ::testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Another program writing files while a check runs.

// Starts `python3 -c program args...` writing in the background; wait()
// waits for it to end.
class Writer {
 public:
  explicit Writer(const std::string& command) : pipe_(::popen(command.c_str(), "r")) {}
  ~Writer() { wait(); }
  bool started() const { return pipe_ != nullptr; }
  void wait() {
    if (pipe_ != nullptr) ::pclose(pipe_);
    pipe_ = nullptr;
  }

 private:
  FILE* pipe_;
};

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

struct RewriteCase {
  const char* name;
  const char* ext;
  std::string first, second;  // each with one error, at different places
};

std::ostream& operator<<(std::ostream& out, const RewriteCase& c) { return out << c.name; }

class RealRewriteTest : public ::testing::TestWithParam<RewriteCase> {};

// The checked file rewritten in place (truncated, then written) over and
// over: every answer is the one for a text the file held, never for the
// empty file between the truncation and the write.
TEST_P(RealRewriteTest, CheckWhileTheFileIsRewrittenInPlace) {
  const RewriteCase& c = GetParam();
  const fs::path server =
      kNodeBin / (std::string(c.ext) == "py" ? "pyright-langserver" : "typescript-language-server");
  if (!backend_available(server.string())) {
    if (real_servers_required()) FAIL() << server << " is missing: run scripts/setup.sh";
    GTEST_SKIP() << server << " is missing (scripts/setup.sh installs it)";
  }
  TempDir tools;
  const fs::path pyright = pyright_wrapper(tools);
  TempDir project;
  const fs::path file = project.write(std::string("a.") + c.ext, c.first);
  Bridge bridge(BackendCommand{pyright.string(), {}}, BackendCommand{"/nonexistent/rs", {}},
                resolve_typescript_backend_with(std::nullopt, project.path(), kNodeBin.string()),
                project.path());
  session::LspSession& s = *bridge.session_for(file.string())->session;
  std::set<std::string> valid;
  for (const std::string* text : {&c.second, &c.first}) {
    project.write(file.filename().string(), *text);
    auto answer = check_file_impl(s, file.string());
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_EQ(answer.value().find("[WARN]"), std::string::npos) << answer.value();
    ASSERT_NE(answer.value().substr(0, 8), "count=0\n") << answer.value();
    valid.insert(answer.value());
  }
  ASSERT_EQ(valid.size(), 2u);

  const std::string program =
      "import sys, time\n"
      "f, texts = sys.argv[1], sys.argv[2:]\n"
      "for i in range(300):\n"
      "    with open(f, 'w') as out:\n"
      "        out.write(texts[i % 2])\n"
      "    time.sleep(0.005)\n";
  Writer writer("python3 -c " + quoted(program) + " " + quoted(file.string()) + " " +
                quoted(c.first) + " " + quoted(c.second));
  ASSERT_TRUE(writer.started());
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("check " + std::to_string(i));
    auto answer = check_file_impl(s, file.string());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(valid.count(answer.value()), 1u) << answer.value();
  }
  writer.wait();
  bridge.shutdown_all();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealRewriteTest,
    ::testing::Values(RewriteCase{"Python", "py", "x: int = 'a'\n", "\n\ny: str = 1\n"},
                      RewriteCase{"TypeScript", "ts", "export const x: number = 'a';\n",
                                  "\n\nexport const y: string = 1;\n"}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

// pyright's report of a file it takes a while to check, while another
// program writes a file of the workspace every 50 ms: each write reaches
// pyright as a watched-file change, and none of them makes the report of
// the checked file stale.
TEST(RealPyrightTest, ReportStandsWhileAnotherFileIsWrittenSteadily) {
  const fs::path server = kNodeBin / "pyright-langserver";
  if (!backend_available(server.string())) {
    if (real_servers_required()) FAIL() << server << " is missing: run scripts/setup.sh";
    GTEST_SKIP() << server << " is missing (scripts/setup.sh installs it)";
  }
  TempDir tools;
  const fs::path pyright = pyright_wrapper(tools);
  TempDir project;
  // It imports the file written, so each write makes pyright check it
  // again before it answers; its errors do not depend on that file.
  std::string slow = "import other\n";
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    slow += "def f" + n + "(a: int, b: list[dict[str, int]]) -> str:\n"
            "    c = sorted(b, key=lambda d: d.get('k', a))[0]['k' if a else 'j']\n"
            "    return c + other.x\n";
  }
  const fs::path other = project.write("other.py", "x = 0\n");
  const fs::path file = project.write("slow.py", slow);
  Bridge bridge(BackendCommand{pyright.string(), {}}, BackendCommand{"/nonexistent/rs", {}},
                BackendCommand{"/nonexistent/ts", {}}, project.path());
  session::LspSession& s = *bridge.py;

  const std::string program =
      "import sys, time\n"
      "for i in range(200):\n"
      "    with open(sys.argv[1], 'w') as out:\n"
      "        out.write('x = %d\\n' % i)\n"
      "    time.sleep(0.05)\n";
  Writer writer("python3 -c " + quoted(program) + " " + quoted(other.string()));
  ASSERT_TRUE(writer.started());
  const auto start = std::chrono::steady_clock::now();
  auto during = check_file_impl(s, file.string());
  const auto took = testing::since(start);
  ASSERT_TRUE(during.ok()) << during.error();
  EXPECT_EQ(during.value().find("[WARN]"), std::string::npos) << during.value().substr(0, 200);
  EXPECT_EQ(during.value().substr(0, 10), "count=200\n") << during.value().substr(0, 200);
  EXPECT_FALSE(s.no_pull_diagnostics.load()) << "answered by the report";
  std::printf("[ TIMING   ] check of a slow file while another is written every 50 ms: %lld ms\n",
              static_cast<long long>(took.count()));
  writer.wait();
  // Once the writes have ended the answer is for other.py's last text. An
  // empty other.py gives as many errors, each an unknown attribute where
  // the return type's should be.
  auto after = check_file_impl(s, file.string());
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.value().substr(0, 10), "count=200\n") << after.value().substr(0, 200);
  EXPECT_EQ(after.value().find("[WARN]"), std::string::npos) << after.value().substr(0, 200);
  const auto stale = after.value().find("is not a known attribute");
  const auto stale_line = stale == std::string::npos ? 0 : after.value().rfind('\n', stale) + 1;
  EXPECT_EQ(stale, std::string::npos)
      << "answered for an empty other.py after the writer ended with \"" << slurp(other)
      << "\" on disk: " << after.value().substr(stale_line, 200);
  bridge.shutdown_all();
}

// A reopen sends the document as the version after the last one sent:
// pyright takes it and publishes the reopened text's diagnostics with that
// version.
TEST(RealPyrightTest, ReopenAtAHigherVersionIsPublishedWithIt) {
  const fs::path server = kNodeBin / "pyright-langserver";
  if (!backend_available(server.string())) {
    if (real_servers_required()) FAIL() << server << " is missing: run scripts/setup.sh";
    GTEST_SKIP() << server << " is missing (scripts/setup.sh installs it)";
  }
  TempDir tools;
  const fs::path pyright = pyright_wrapper(tools);
  TempDir project;
  const fs::path file = project.write("a.py", "x: int = 'a'\n");
  Bridge bridge(BackendCommand{pyright.string(), {}}, BackendCommand{"/nonexistent/rs", {}},
                BackendCommand{"/nonexistent/ts", {}}, project.path());
  session::LspSession& s = *bridge.py;
  const std::string uri = session::file_uri(file);
  ASSERT_TRUE(s.sync_open(file).ok());
  ASSERT_TRUE(s.apply_edit(file, "x: int = 'a'\ny: str = 1\n").ok());
  auto reopened = s.force_reopen(file);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  const std::int64_t version = s.overlay_state(file).value().version;
  EXPECT_EQ(version, 3);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto entry = s.diag_entry(uri);
        return entry && entry->version == version;
      },
      std::chrono::seconds(30)))
      << "no publication carries the reopened version";
  EXPECT_EQ(s.diag_entry(uri)->diagnostics.size(), 2u);
  auto checked = check_file_impl(s, file.string());
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(checked.value().substr(0, 8), "count=2\n") << checked.value();
  bridge.shutdown_all();
}

// ---------------------------------------------------------------------------
// Files outside the workspace root: pyright resolves a file's own imports
// from its directory, as for a file of no workspace, while a file inside
// the root still resolves them from the root and the directories between.
// An assignment that does not fit the imported function's type shows that
// the import was resolved (an unresolved one is Unknown and fits anything).

TEST(RealPythonTest, FilesInsideAndOutsideTheRootResolveTheirImports) {
  const fs::path server = kNodeBin / "pyright-langserver";
  if (!backend_available(server.string())) {
    if (real_servers_required()) FAIL() << server << " is missing: run scripts/setup.sh";
    GTEST_SKIP() << server << " is missing (scripts/setup.sh installs it)";
  }
  TempDir tools;
  const fs::path pyright = pyright_wrapper(tools);
  TempDir project;
  TempDir elsewhere;
  project.write("pkg/__init__.py", "");
  project.write("pkg/mod.py", "def m() -> int:\n    return 1\n");
  project.write("sub/helper.py", "def h() -> int:\n    return 1\n");
  elsewhere.write("dep.py", "def g() -> int:\n    return 1\n");
  struct Case {
    const char* name;
    fs::path file;
    std::string text;
    std::string want;  // how the answer starts
  } cases[] = {
      {"outside, fits", elsewhere.path() / "a.py", "from dep import g\n\nx: int = g()\n",
       "count=0\n"},
      {"outside, does not fit", elsewhere.path() / "b.py", "from dep import g\n\nx: str = g()\n",
       "count=1\nsev=1 code=reportAssignmentType 2:9 "},
      {"outside, missing", elsewhere.path() / "c.py", "from nowhere import g\n",
       "count=1\nsev=1 code=reportMissingImports 0:5 "},
      {"inside, fits", project.path() / "sub/deep/d.py",
       "from pkg.mod import m\nfrom helper import h\n\nx: int = m() + h()\n", "count=0\n"},
      {"inside, does not fit", project.path() / "sub/deep/e.py",
       "from pkg.mod import m\nfrom helper import h\n\nx: str = h()\ny: str = m()\n",
       "count=2\nsev=1 code=reportAssignmentType 3:9 "},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.file.parent_path());
    std::ofstream(c.file, std::ios::binary) << c.text;
  }
  session::LspSession s(BackendCommand{pyright.string(), {}}, project.path(), kSettleMs,
                        py_lang_spec());
  // A cold server on a loaded machine may take a whole deadline over its
  // first check; what is tested here is where imports resolve from.
  (void)check_file_impl(s, (project.path() / "pkg/mod.py").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto checked = check_file_impl(s, c.file.string());
    std::printf("[ TIMING   ] Python %s: check answered in %lld ms\n", c.name,
                static_cast<long long>(testing::since(start).count()));
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_EQ(checked.value().substr(0, c.want.size()), c.want) << checked.value();
    EXPECT_EQ(checked.value().find("[WARN]"), std::string::npos) << checked.value();
  }
  (void)s.shutdown();
}

// A file outside the root imports a module beside it, which is rewritten:
// nothing watches there, and pyright checks such a file again only when the
// file itself changes, yet each check and hover answers for the disk as it
// is, also after the module was checked itself. The same for the files
// pyright leaves out of the root's workspace, which the watcher does see.
TEST(RealPythonTest, FileOutsideTheRootFollowsItsImportOnDisk) {
  const fs::path server = kNodeBin / "pyright-langserver";
  if (!backend_available(server.string())) {
    if (real_servers_required()) FAIL() << server << " is missing: run scripts/setup.sh";
    GTEST_SKIP() << server << " is missing (scripts/setup.sh installs it)";
  }
  TempDir tools;
  const fs::path pyright = pyright_wrapper(tools);
  struct Place {
    const char* name;
    bool outside;       // else below the root
    std::string below;  // the files' directory below the temporary one
  } const places[] = {
      {"outside the root", true, ""},
      {"below a dot directory", false, "src/.cache"},
      {"below node_modules", false, "node_modules/pkg"},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    TempDir project;
    TempDir elsewhere;
    const TempDir& top = place.outside ? elsewhere : project;
    auto write = [&](const std::string& name, const std::string& text) {
      return top.write((fs::path(place.below) / name).string(), text);
    };
    const fs::path a = write("a.py", "from dep import g\n\nv: int = g()\n");
    const fs::path dep = write("dep.py", "def g() -> int:\n    return 1\n");
    const fs::path h = write("h.py", "from hdep import k\n\nw = k()\n");
    write("hdep.py", "def k() -> None:\n    ...\n");
    Bridge bridge(BackendCommand{pyright.string(), {}}, BackendCommand{"/nonexistent/rs", {}},
                  BackendCommand{"/nonexistent/ts", {}}, project.path());
    session::LspSession& s = *bridge.py;
    const std::string returns_str = "count=1\nsev=1 code=reportAssignmentType 2:9 ";

    auto first = check_file_impl(s, a.string());
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first.value(), "count=0\n");

    write("dep.py", "def g() -> str:\n    return \"s\"\n");
    struct Step {
      const char* name;
      fs::path file;
      std::string want;  // how the answer starts
    };
    const Step steps[] = {
        {"a after the rewrite", a, returns_str},
        {"dep itself", dep, "count=0\n"},
        {"a after dep's check", a, returns_str},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      const auto start = std::chrono::steady_clock::now();
      auto checked = check_file_impl(s, step.file.string());
      std::printf("[ TIMING   ] %s, %s: check answered in %lld ms\n", place.name, step.name,
                  static_cast<long long>(testing::since(start).count()));
      ASSERT_TRUE(checked.ok()) << checked.error();
      EXPECT_EQ(checked.value().substr(0, step.want.size()), step.want) << checked.value();
      EXPECT_EQ(checked.value().find("[WARN]"), std::string::npos) << checked.value();
    }

    // A hover names the signature on disk, of a module never opened, which
    // another open file beside it imports too.
    const fs::path h2 = write("h2.py", "from hdep import k\n");
    auto other = check_file_impl(s, h2.string());
    ASSERT_TRUE(other.ok()) << other.error();
    for (const char* returned : {"int", "bytes"}) {
      SCOPED_TRACE(returned);
      write("hdep.py", std::string("def k() -> ") + returned + ":\n    ...\n");
      auto hover = hover_impl(s, h.string(), 2, 4);
      ASSERT_TRUE(hover.ok()) << hover.error();
      EXPECT_NE(hover.value().find(std::string("-> ") + returned), std::string::npos)
          << hover.value();
    }
    bridge.shutdown_all();
  }
}

}  // namespace
}  // namespace server

namespace server {
namespace {

// A storm of hovers, edits and checks, many at once, over more files than a
// server keeps open, on pyright and typescript-language-server together:
// every hover answers for its file's last acknowledged edit (never the
// disk's text, never "no hover" for the symbol that is there), and no call
// fails.
TEST(RealStormTest, HoversAnswerForTheLastEditWhateverOtherCallsDo) {
  for (const char* needed : {"pyright-langserver", "typescript-language-server"}) {
    const fs::path server = kNodeBin / needed;
    if (!backend_available(server.string())) {
      if (real_servers_required()) FAIL() << server << " is missing: run scripts/setup.sh";
      GTEST_SKIP() << server << " is missing (scripts/setup.sh installs it)";
    }
  }
  TempDir tools;
  TempDir project;
  const fs::path pyright = pyright_wrapper(tools);
  Bridge bridge(BackendCommand{pyright.string(), {}}, BackendCommand{"/nonexistent/rs", {}},
                resolve_typescript_backend_with(std::nullopt, project.path(), kNodeBin.string()),
                project.path());

  // Each file names one variable after its last edit; the hover is on it.
  struct File {
    fs::path path;
    bool ts = false;
    int index = 0;
    std::shared_mutex mu;  // edits alone, hovers together
    int acked = 0;         // under mu
  };
  auto name_of = [](const File& f, int version) {
    return "marker_" + std::to_string(version) + "_" + std::to_string(f.index);
  };
  auto text_of = [&](const File& f, int version) {
    return f.ts ? "export const " + name_of(f, version) + " = " + std::to_string(version) + ";\n"
                : name_of(f, version) + " = " + std::to_string(version) + "\n";
  };
  constexpr int kFilesPerFamily = 16;
  std::vector<std::unique_ptr<File>> files;
  for (int i = 0; i < 2 * kFilesPerFamily; ++i) {
    auto f = std::make_unique<File>();
    f->ts = i % 2 == 1;
    f->index = i;
    f->path = project.write("f" + std::to_string(i) + (f->ts ? ".ts" : ".py"), text_of(*f, 0));
    files.push_back(std::move(f));
  }

  constexpr int kWide = 64;
  constexpr int kCallsEach = 16;
  std::atomic<int> next_version{1};
  std::mutex failures_mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard<std::mutex> g(failures_mu);
    failures.push_back(std::move(what));
  };
  std::atomic<int> hovers{0};
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWide; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w) * 7919u + 17u);
      for (int k = 0; k < kCallsEach; ++k) {
        File& f = *files[random() % files.size()];
        session::LspSession& s = f.ts ? *bridge.ts : *bridge.py;
        const int kind = static_cast<int>(random() % 10);
        if (kind < 3) {
          std::unique_lock<std::shared_mutex> lock(f.mu);
          const int version = next_version.fetch_add(1);
          auto edited = edit_file_impl(s, f.path.string(), text_of(f, version));
          if (edited.ok())
            f.acked = version;
          else
            fail("edit " + f.path.string() + ": " + edited.error());
        } else if (kind < 8) {
          std::shared_lock<std::shared_mutex> lock(f.mu);
          const std::string want = name_of(f, f.acked);
          auto hover = hover_impl(s, f.path.string(), 0, f.ts ? 13 : 0);
          ++hovers;
          if (!hover.ok())
            fail("hover " + f.path.string() + ": " + hover.error());
          else if (hover.value().find(want) == std::string::npos)
            fail("hover " + f.path.string() + ": want " + want + ", got " + hover.value());
        } else {
          auto checked = check_file_impl(s, f.path.string());
          if (!checked.ok()) fail("check " + f.path.string() + ": " + checked.error());
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  std::cerr << "storm: " << kWide * kCallsEach << " calls, " << hovers.load() << " hovers, "
            << testing::since(begin).count() << " ms\n";
  for (const auto& failure : failures) ADD_FAILURE() << failure;
  EXPECT_LE(bridge.py->open_count(), 8u);
  EXPECT_LE(bridge.ts->open_count(), 8u);
  bridge.shutdown_all();
}

}  // namespace
}  // namespace server
