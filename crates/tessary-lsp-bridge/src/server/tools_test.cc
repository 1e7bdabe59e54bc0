#include "server/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <signal.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_lsp.h"
#include "server/bridge.h"
#include "server/server_test_support.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using fake_lsp::FakeServer;
using fake_lsp::TempDir;
using session::BackendCommand;
using session::LangSpec;
using session::LspSession;
using tessary::Json;
using testing::since;
using testing::wait_until;
namespace fs = std::filesystem;

constexpr const char* kWarn = "\n[WARN] not converged within the deadline";

// The diagnostics every scripted publication carries: the document version
// as the code and the document text as the message, so a result shows
// which version of the document it belongs to.
constexpr const char* kDiag =
    R"([{"severity":1,"code":$VERSION,"range":{"start":{"line":2,"character":4}},"message":$TEXT}])";

std::string rendered(int version, const std::string& text) {
  return "count=1\nsev=1 code=" + std::to_string(version) + " 2:4 " + text + "\n";
}

LangSpec shortened(LangSpec spec, std::uint64_t deadline_ms) {
  spec.diag_deadline_ms = deadline_ms;
  return spec;
}

const session::SessionTimings kTimings{5s, 2s, 50ms};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ToolsTest : public ::testing::Test {
 protected:
  // The session's root is the fake's directory unless given.
  std::shared_ptr<LspSession> start(const FakeServer& fake, LangSpec spec,
                                    std::optional<fs::path> root = std::nullopt) {
    auto s = std::make_shared<LspSession>(BackendCommand{fake.program(), fake.args()},
                                          root.value_or(fake.dir().path()), kSettleMs,
                                          std::move(spec), kTimings);
    sessions_.push_back(s);
    return s;
  }
  void TearDown() override {
    for (auto& s : sessions_) (void)s->shutdown();
  }

 private:
  std::vector<std::shared_ptr<LspSession>> sessions_;
};

// ---------------------------------------------------------------------------
// format_diags

TEST(FormatDiagsTest, RendersEachItemByItsTable) {
  struct Case {
    const char* name;
    const char* items;  // JSON array, parsed as received
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty list", "[]", "count=0\n"},
      {"full item",
       R"([{"severity":1,"code":"E0308","range":{"start":{"line":3,"character":7}},"message":"mismatched types"}])",
       "count=1\nsev=1 code=E0308 3:7 mismatched types\n"},
      {"numeric code", R"([{"severity":1,"code":2304,"message":"m"}])", "count=1\nsev=1 code=2304 0:0 m\n"},
      {"no code member", R"([{"severity":2,"message":"m"}])", "count=1\nsev=2 code=- 0:0 m\n"},
      {"null code", R"([{"code":null}])", "count=1\nsev=0 code=null 0:0 \n"},
      {"object code keeps key order", R"([{"code":{"z":1,"a":[1, "x"]}}])",
       "count=1\nsev=0 code={\"z\":1,\"a\":[1,\"x\"]} 0:0 \n"},
      {"boolean and float codes", R"([{"code":true},{"code":1.5}])",
       "count=2\nsev=0 code=true 0:0 \nsev=0 code=1.5 0:0 \n"},
      {"string code with blanks", R"([{"code":"a b"}])", "count=1\nsev=0 code=a b 0:0 \n"},
      {"negative severity", R"([{"severity":-2}])", "count=1\nsev=-2 code=- 0:0 \n"},
      {"largest severity", R"([{"severity":9223372036854775807}])",
       "count=1\nsev=9223372036854775807 code=- 0:0 \n"},
      {"severity beyond i64", R"([{"severity":9223372036854775808}])", "count=1\nsev=0 code=- 0:0 \n"},
      {"severity with a fraction", R"([{"severity":1.0}])", "count=1\nsev=0 code=- 0:0 \n"},
      {"severity with an exponent", R"([{"severity":1e0}])", "count=1\nsev=0 code=- 0:0 \n"},
      {"severity as text", R"([{"severity":"1"}])", "count=1\nsev=0 code=- 0:0 \n"},
      {"largest position", R"([{"range":{"start":{"line":18446744073709551615,"character":1}}}])",
       "count=1\nsev=0 code=- 18446744073709551615:1 \n"},
      {"negative and fractional position", R"([{"range":{"start":{"line":-1,"character":2.0}}}])",
       "count=1\nsev=0 code=- 0:0 \n"},
      {"position beyond u64", R"([{"range":{"start":{"line":18446744073709551616,"character":3}}}])",
       "count=1\nsev=0 code=- 0:3 \n"},
      {"range that is an array", R"([{"range":[{"line":1}]}])", "count=1\nsev=0 code=- 0:0 \n"},
      {"message with line feeds", R"([{"message":"a\nb\n"}])", "count=1\nsev=0 code=- 0:0 a\nb\n\n"},
      {"message not a string", R"([{"message":["x"]}])", "count=1\nsev=0 code=- 0:0 \n"},
      {"items that are not objects", R"([5, "x", [], null])",
       "count=4\nsev=0 code=- 0:0 \nsev=0 code=- 0:0 \nsev=0 code=- 0:0 \nsev=0 code=- 0:0 \n"},
      {"order kept",
       R"([{"severity":2,"code":"b","message":"second"},{"severity":1,"code":"a","message":"first"}])",
       "count=2\nsev=2 code=b 0:0 second\nsev=1 code=a 0:0 first\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json items = Json::parse(c.items);
    EXPECT_EQ(format_diags(items.get<std::vector<Json>>()), c.want);
  }
}

// ---------------------------------------------------------------------------
// check_file

enum class Prelude {
  kNone,
  // Open the document, wait for its first publication, then edit it without
  // a publication following, so what is stored predates the edit.
  kOpenThenEdit,
};

struct CheckCase {
  const char* name;
  LangSpec spec;
  std::string script;
  Prelude prelude;
  std::string want;
  std::size_t reopens;
  std::chrono::milliseconds min_elapsed;
};

std::ostream& operator<<(std::ostream& out, const CheckCase& c) { return out << c.name; }

class CheckFileTest : public ToolsTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckFileTest, Converges) {
  const CheckCase& c = GetParam();
  FakeServer fake(c.script);
  auto s = start(fake, c.spec);
  const std::string ext = c.spec.extensions[0].data();
  const fs::path file = fake.dir().write("doc." + ext, "disk text");

  if (c.prelude == Prelude::kOpenThenEdit) {
    ASSERT_TRUE(s->sync_open(file).ok());
    ASSERT_TRUE(wait_until([&] { return s->diag_entry(session::file_uri(file)).has_value(); }));
    ASSERT_TRUE(s->apply_edit(file, "edited text").ok());
  }
  const auto begin = std::chrono::steady_clock::now();
  auto result = check_file_impl(*s, file.string());
  const auto elapsed = since(begin);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), c.want);
  EXPECT_GE(elapsed, c.min_elapsed);
  EXPECT_LT(elapsed, std::chrono::milliseconds(c.spec.diag_deadline_ms + 2000));
  EXPECT_EQ(fake.messages_with_method("textDocument/didClose").size(), c.reopens);
  if (c.reopens > 0) {
    // The reopen sends the session's copy as the version after the last.
    auto opens = fake.messages_with_method("textDocument/didOpen");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1]["params"]["textDocument"]["version"],
              c.prelude == Prelude::kOpenThenEdit ? 3 : 2);
    EXPECT_EQ(opens[1]["params"]["textDocument"]["text"],
              c.prelude == Prelude::kOpenThenEdit ? "edited text" : "disk text");
  }
  EXPECT_EQ(slurp(file), "disk text");
}

std::string name_of(const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; }

const std::string kOnlyReopenAnswered =
    "on textDocument/didOpen x1\n"
    "on textDocument/didOpen\n"
    "  after 50 publish $URI $VERSION " + std::string(kDiag) + "\n";
const std::string kOpenPublishes =
    "on textDocument/didOpen\n"
    "  after 50 publish $URI $VERSION " + std::string(kDiag) + "\n";

// Deadline 2 s: the reopen point is 1 s after the start.
INSTANTIATE_TEST_SUITE_P(
    Shortened, CheckFileTest,
    ::testing::Values(
        CheckCase{"VersionedPublicationAccepted", shortened(py_lang_spec(), 2000),
                  fake_lsp::versioned_server(50, kDiag), Prelude::kNone, rendered(1, "disk text"),
                  0, 350ms},
        CheckCase{"UnversionedFamilyAcceptsPublicationWithoutVersion",
                  shortened(ts_lang_spec(), 2000), fake_lsp::unversioned_server(50, kDiag),
                  Prelude::kNone, rendered(1, "disk text"), 0, 350ms},
        CheckCase{"RepublicationWithinSettleReplacesTheFirst", shortened(py_lang_spec(), 2000),
                  "on textDocument/didOpen\n"
                  "  after 50 publish $URI $VERSION [{\"message\":\"first\"}]\n"
                  "  after 250 publish $URI $VERSION [{\"message\":\"second\"}]\n",
                  Prelude::kNone, "count=1\nsev=0 code=- 0:0 second\n", 0, 550ms},
        CheckCase{"NothingPublishedReopensThenReportsNothing", shortened(py_lang_spec(), 2000), "",
                  Prelude::kNone, "no diagnostics received yet" + std::string(kWarn), 1, 2000ms},
        CheckCase{"PublicationUnderAnotherUriNeverMatches", shortened(py_lang_spec(), 2000),
                  "on textDocument/didOpen\n"
                  "  after 50 publish \"file:///elsewhere/doc.py\" $VERSION " + std::string(kDiag) + "\n",
                  Prelude::kNone, "no diagnostics received yet" + std::string(kWarn), 1, 2000ms},
        CheckCase{"VersionedFamilyReopensOnPublicationWithoutVersion",
                  shortened(py_lang_spec(), 2000), fake_lsp::unversioned_server(50, kDiag),
                  Prelude::kNone, rendered(2, "disk text") + kWarn, 1, 2000ms},
        CheckCase{"ServerAnsweringOnlyTheReopenIsAccepted", shortened(py_lang_spec(), 2000),
                  kOnlyReopenAnswered, Prelude::kNone, rendered(2, "disk text"), 1, 1000ms},
        CheckCase{"FreshPublicationBelowExpectedVersionWaitsToDeadline",
                  shortened(py_lang_spec(), 2000),
                  "on textDocument/didOpen\n  after 50 publish $URI 0 " + std::string(kDiag) + "\n",
                  Prelude::kNone, "count=1\nsev=1 code=1 2:4 disk text\n" + std::string(kWarn), 0,
                  2000ms},
        // A publication older than the last change is not the document's.
        CheckCase{"UnversionedStalePublicationIsNotShownAtTheDeadline",
                  shortened(ts_lang_spec(), 2000),
                  "on textDocument/didOpen\n  after 50 publish $URI null []\n",
                  Prelude::kOpenThenEdit, "no diagnostics received yet" + std::string(kWarn), 0,
                  2000ms},
        CheckCase{"StaleVersionedPublicationAfterEditIsReopened", shortened(py_lang_spec(), 2000),
                  kOpenPublishes, Prelude::kOpenThenEdit, rendered(3, "edited text"), 1, 1000ms},
        CheckCase{"EditedDocumentWaitsForTheEditsVersion", shortened(py_lang_spec(), 2000),
                  fake_lsp::versioned_server(50, kDiag), Prelude::kOpenThenEdit,
                  rendered(2, "edited text"), 0, 350ms}),
    name_of);

// The families' own constants: 20 s (py) and 30 s (rs, ts) deadlines.
INSTANTIATE_TEST_SUITE_P(
    RealConstants, CheckFileTest,
    ::testing::Values(
        CheckCase{"PyAcceptedAfterSettle", py_lang_spec(), fake_lsp::versioned_server(100, kDiag),
                  Prelude::kNone, rendered(1, "disk text"), 0, 400ms},
        CheckCase{"PyReopenAtHalfTheDeadline", py_lang_spec(), kOnlyReopenAnswered, Prelude::kNone,
                  rendered(2, "disk text"), 1, 10000ms},
        CheckCase{"PyDeadlineWithNothingStored", py_lang_spec(), "", Prelude::kNone,
                  "no diagnostics received yet" + std::string(kWarn), 1, 20000ms},
        CheckCase{"RsDeadlineWithNothingStored", rs_lang_spec(), "", Prelude::kNone,
                  "no diagnostics received yet" + std::string(kWarn), 1, 30000ms},
        CheckCase{"TsStalePublicationIsNotShownAtTheDeadline", ts_lang_spec(),
                  "on textDocument/didOpen\n  after 50 publish $URI null " + std::string(kDiag) + "\n",
                  Prelude::kOpenThenEdit, "no diagnostics received yet" + std::string(kWarn), 0,
                  30000ms}),
    name_of);

TEST_F(ToolsTest, RepeatedCheckOfAnUnchangedFileAnswersFromTheStore) {
  FakeServer fake(fake_lsp::versioned_server(100, kDiag));
  auto s = start(fake, py_lang_spec());
  const fs::path file = fake.dir().write("a.py", "disk text");
  auto first = check_file_impl(*s, file.string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), rendered(1, "disk text"));

  const auto begin = std::chrono::steady_clock::now();
  auto second = check_file_impl(*s, file.string());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), first.value());
  // Well before the reopen point (10 s): the stored publication was taken.
  EXPECT_LT(since(begin), 5000ms);
  EXPECT_EQ(fake.messages_with_method("textDocument/didOpen").size(), 1u);
  EXPECT_TRUE(fake.messages_with_method("textDocument/didChange").empty());
  EXPECT_TRUE(fake.messages_with_method("textDocument/didClose").empty());
}

// A document whose imports change on disk where nothing reports it: a
// server that checks a document again only when the document itself
// changes, as pyright does for a file outside every workspace folder, and
// reads the module it imports then. The families that rely on the bridge's
// watching have their documents outside the root, or where pyright leaves
// them out of the root's workspace, opened afresh by every check and hover;
// the others, and the rest of the root, are not sent again.
TEST(BeyondWatchingTest, ChecksAndHoversAnswerForTheImportsOnDisk) {
  enum class Root { kElsewhere, kAbove, kNone };
  struct Case {
    const char* name;
    LangSpec spec;
    Root root;
    std::string below;  // the files' directory below the temporary one
    bool follows;       // opened afresh: answers for the module as it is
  };
  const Case cases[] = {
      {"py outside the root", py_lang_spec(), Root::kElsewhere, "", true},
      {"py without a root", py_lang_spec(), Root::kNone, "", true},
      {"py inside the root", py_lang_spec(), Root::kAbove, "", false},
      {"py below a dot directory", py_lang_spec(), Root::kAbove, "src/.cache", true},
      {"py below node_modules", py_lang_spec(), Root::kAbove, "node_modules/pkg", true},
      {"rs outside the root", rs_lang_spec(), Root::kElsewhere, "", false},
      {"ts outside the root", ts_lang_spec(), Root::kElsewhere, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    TempDir elsewhere;
    auto write = [&](const std::string& name, const std::string& text) {
      return top.write((fs::path(c.below) / name).string(), text);
    };
    const std::string ext(c.spec.extensions[0]);
    const fs::path dep = write("dep." + ext, "g returns int");
    const fs::path a = write("a." + ext, "from dep import g");
    // Each publication carries the module as the server read it when it
    // checked the document.
    const std::string diag = R"([{"severity":1,"code":$VERSION,"range":{"start":{"line":2,"character":4}},"message":$FILE{)" +
                             dep.string() + "}}]";
    FakeServer fake("on textDocument/didOpen\n  after 50 publish $URI $VERSION " + diag +
                    "\non textDocument/didChange\n  after 50 publish $URI $VERSION " + diag +
                    "\non textDocument/hover\n  reply {\"contents\":{\"value\":\"sig\"}}\n");
    LangSpec spec = shortened(c.spec, 4000);
    spec.pull_diagnostics = false;
    const fs::path root = c.root == Root::kElsewhere ? elsewhere.path()
                          : c.root == Root::kAbove   ? top.path()
                                                     : fs::path();
    LspSession s(BackendCommand{fake.program(), fake.args()}, root, kSettleMs, spec, kTimings);
    const std::string a_uri = session::file_uri(a);
    auto closes_of_a = [&] {
      std::size_t n = 0;
      for (const Json& m : fake.messages_with_method("textDocument/didClose"))
        n += m["params"]["textDocument"]["uri"] == a_uri;
      return n;
    };

    auto first = check_file_impl(s, a.string());
    ASSERT_TRUE(first.ok()) << first.error();
    // The code is the version published: the one last sent.
    EXPECT_EQ(first.value(), rendered(s.overlay_state(a)->version, "g returns int"));

    struct Step {
      const char* name;
      const char* module;  // dep's text before the step
      const fs::path* checked;
    };
    const Step steps[] = {
        {"a after the rewrite", "g returns str", &a},
        {"dep itself", "g returns str", &dep},
        {"a after dep's check", "g returns bytes", &a},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      write("dep." + ext, step.module);
      const std::size_t closes_before = closes_of_a();
      auto checked = check_file_impl(s, step.checked->string());
      ASSERT_TRUE(checked.ok()) << checked.error();
      if (step.checked == &dep) continue;
      EXPECT_EQ(closes_of_a() - closes_before, c.follows ? 1u : 0u);
      if (c.follows) {
        EXPECT_EQ(checked.value(), rendered(s.overlay_state(a)->version, step.module));
      } else {
        EXPECT_EQ(checked.value(), first.value()) << "a document the check did not send again";
      }
    }

    // The hover is asked of the document opened afresh.
    write("dep." + ext, "g returns None");
    const std::size_t closes_before = closes_of_a();
    auto hover = hover_impl(s, a.string(), 0, 0);
    ASSERT_TRUE(hover.ok()) << hover.error();
    EXPECT_EQ(hover.value(), "sig");
    EXPECT_EQ(closes_of_a() - closes_before, c.follows ? 1u : 0u);
    const auto messages = fake.messages();
    const auto hover_at = std::find_if(messages.begin(), messages.end(), [](const Json& m) {
      return m.value("method", "") == "textDocument/hover";
    });
    ASSERT_NE(hover_at, messages.end());
    if (c.follows) {
      const Json& before = *std::prev(hover_at);
      EXPECT_EQ(before.value("method", ""), "textDocument/didOpen") << before.dump();
      EXPECT_EQ(before["params"]["textDocument"]["uri"], a_uri) << before.dump();
    }
    (void)s.shutdown();
  }
}

// ---------------------------------------------------------------------------
// check_file on a typescript-language-server: the publication is compared
// with what tsserver reports for the current text (its *DiagnosticsSync
// commands), because the server publishes no version, nothing at all for an
// edit that keeps a clean file clean, and the syntactic kind alone first.

// A tsserver answer holding `body` (its diagnostics, 1-based positions).
std::string tsserver_reply(const std::string& body) {
  return R"(  reply {"seq":0,"type":"response","success":true,"body":)" + body + "}\n";
}

constexpr const char* kTsserverError =
    R"([{"start":{"line":3,"offset":5},"end":{"line":3,"offset":9},"text":"boom","code":2322,"category":"error"}])";
constexpr const char* kPublishedError =
    R"([{"range":{"start":{"line":2,"character":4},"end":{"line":2,"character":8}},"message":"boom","severity":1,"code":2322,"source":"typescript"}])";
constexpr const char* kRenderedError = "count=1\nsev=1 code=2322 2:4 boom\n";

// tsserver's three kinds for a document; `semantic` holds what it reports.
std::string tsserver_commands(const std::string& semantic) {
  return "on workspace/executeCommand:syntacticDiagnosticsSync\n" + tsserver_reply("[]") +
         "on workspace/executeCommand:semanticDiagnosticsSync\n" + tsserver_reply(semantic) +
         "on workspace/executeCommand:suggestionDiagnosticsSync\n" + tsserver_reply("[]");
}

TEST_F(ToolsTest, TsCleanFileKeptCleanAnswersAtOnce) {
  // The open is answered with an empty publication; a change that keeps
  // every kind empty is answered with nothing, as the real server does.
  FakeServer fake("on textDocument/didOpen\n  after 50 publish $URI null []\n" +
                  tsserver_commands("[]"));
  auto s = start(fake, ts_lang_spec());
  const fs::path file = fake.dir().write("a.ts", "export const a = 1;\n");
  auto first = check_file_impl(*s, file.string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), "count=0\n");
  ASSERT_TRUE(wait_until([&] { return s->diag_entry(session::file_uri(file)).has_value(); }));

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"edit in memory", [&] { ASSERT_TRUE(edit_file_impl(*s, file.string(), "// c\nexport const a = 1;\n").ok()); }},
      {"write to disk", [&] { fake.dir().write("a.ts", "export const a = 2; // longer\n"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const auto begin = std::chrono::steady_clock::now();
    auto again = check_file_impl(*s, file.string());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), "count=0\n");
    // Far from the 30 s deadline that waiting for a publication costs.
    EXPECT_LT(since(begin), 10s);
  }
  EXPECT_EQ(fake.messages_with_method("textDocument/publishDiagnostics").size(), 0u);

  // The same text checked again is asked about again (a file it imports
  // may have changed on disk, which only tsserver sees), and still answered
  // at once.
  const auto asked = fake.messages_with_method("workspace/executeCommand").size();
  const auto begin = std::chrono::steady_clock::now();
  auto repeated = check_file_impl(*s, file.string());
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  EXPECT_EQ(repeated.value(), "count=0\n");
  EXPECT_LT(since(begin), 10s);
  EXPECT_EQ(fake.messages_with_method("workspace/executeCommand").size(), asked + 3);
}

TEST_F(ToolsTest, TsPartialPublicationIsNotTheAnswer) {
  // Syntactic kind first (empty), the semantic error well after the settle
  // time: only the second publication is what tsserver reports.
  FakeServer fake("on textDocument/didOpen\n"
                  "  after 50 publish $URI null []\n"
                  "  after 900 publish $URI null " + std::string(kPublishedError) + "\n" +
                  tsserver_commands(kTsserverError));
  auto s = start(fake, ts_lang_spec());
  const fs::path file = fake.dir().write("a.ts", "text");
  auto result = check_file_impl(*s, file.string());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), kRenderedError);
}

// tsserver's category decides the severity the server publishes: a
// publication that differs from tsserver's report in severity alone is an
// older answer (a changed compiler option, say), not the current one.
TEST_F(ToolsTest, TsSeverityIsPartOfTheComparison) {
  struct Case {
    const char* category;
    int severity;  // what typescript-language-server publishes for it
  };
  const Case cases[] = {{"error", 1}, {"warning", 2}, {"suggestion", 4}, {"message", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    auto item = [](int severity) {
      return R"([{"range":{"start":{"line":0,"character":6}},"message":"unused","severity":)" +
             std::to_string(severity) + R"(,"code":6133}])";
    };
    const int stale = c.severity == 4 ? 1 : 4;
    const std::string reported = std::string(R"([{"start":{"line":1,"offset":7},"text":"unused","code":6133,"category":")") +
                                 c.category + "\"}]";
    FakeServer fake("on textDocument/didOpen\n"
                    "  after 50 publish $URI null " + item(stale) + "\n"
                    "  after 700 publish $URI null " + item(c.severity) + "\n" +
                    tsserver_commands(reported));
    auto s = start(fake, ts_lang_spec());
    const fs::path file = fake.dir().write("a.ts", "const x = 1;\n");
    ASSERT_TRUE(s->sync_open(file).ok());
    ASSERT_TRUE(wait_until([&] { return s->diag_entry(session::file_uri(file)).has_value(); }));
    auto result = check_file_impl(*s, file.string());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "count=1\nsev=" + std::to_string(c.severity) + " code=6133 0:6 unused\n");
  }
}

// A confirmed answer holds only while nothing is sent to the server: an
// edit of an imported file changes what tsserver reports for the importer.
TEST_F(ToolsTest, TsConfirmationEndsWithAChangeToAnotherDocument) {
  TempDir project;
  const fs::path a = project.write("a.ts", "import { f } from './b';\nexport const n: number = f();\n");
  const fs::path b = project.write("b.ts", "export function f() { return 1; }\n");
  FakeServer fake("on textDocument/didOpen\n  after 50 publish $URI null []\n"
                  "on textDocument/didChange\n"
                  "  after 50 publish \"" + session::file_uri(a) + "\" null " + kPublishedError + "\n"
                  "on workspace/executeCommand:syntacticDiagnosticsSync\n" + tsserver_reply("[]") +
                  "on workspace/executeCommand:semanticDiagnosticsSync x1\n" + tsserver_reply("[]") +
                  "on workspace/executeCommand:semanticDiagnosticsSync\n" + tsserver_reply(kTsserverError) +
                  "on workspace/executeCommand:suggestionDiagnosticsSync\n" + tsserver_reply("[]"));
  auto s = start(fake, ts_lang_spec());
  ASSERT_TRUE(s->sync_open(a).ok());
  ASSERT_TRUE(s->sync_open(b).ok());
  ASSERT_TRUE(wait_until([&] { return s->diag_entry(session::file_uri(a)).has_value(); }));
  auto clean = check_file_impl(*s, a.string());
  ASSERT_TRUE(clean.ok()) << clean.error();
  ASSERT_EQ(clean.value(), "count=0\n");

  ASSERT_TRUE(edit_file_impl(*s, b.string(), "export function f() { return 'x'; }\n").ok());
  auto after = check_file_impl(*s, a.string());
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.value(), kRenderedError);
}

// A check that reopens its document gets the server's empty answer to the
// close first, and the error only 2 s after the reopen. Whatever tsserver
// does meanwhile, that empty answer is never the result.
TEST_F(ToolsTest, TsNoAnswerFromTsserverIsNeverAClean) {
  const std::string publications =
      "on textDocument/didOpen x1\n"
      "on textDocument/didOpen\n"
      "  after 2000 publish $URI null " + std::string(kPublishedError) + "\n"
      "on textDocument/didClose\n"
      "  after 30 publish $URI null []\n";
  auto every_kind = [](const std::string& actions) {
    std::string script;
    for (const char* kind : {"syntacticDiagnosticsSync", "semanticDiagnosticsSync",
                             "suggestionDiagnosticsSync"})
      script += std::string("on workspace/executeCommand:") + kind + "\n" + actions;
    return script;
  };
  const std::string warned = kRenderedError + std::string("\n") + (kWarn + 1);
  struct Case {
    const char* name;
    std::string commands;
    bool ok;
    std::string want;  // the result; for an error, empty: the dead-server text
    std::chrono::milliseconds min_elapsed, max_elapsed;
  };
  const Case cases[] = {
      {"tsserver fails", every_kind(R"(  reply {"seq":0,"type":"response","success":false,"message":"No Project."})" "\n"),
       true, warned, 6000ms, 7500ms},
      {"the server errs", every_kind("  error {\"code\":1,\"message\":\"Request failed\"}\n"), true,
       warned, 6000ms, 7500ms},
      {"tsserver never answers", every_kind(""), true,
       "no diagnostics received yet" + std::string(kWarn), 6000ms, 7500ms},
      {"tsserver is gone", every_kind("  reply {\"type\":\"noServer\"}\n"), false, "", 0ms, 1000ms},
      // Without tsserver commands the check waits for publications alone.
      {"no tsserver commands", "", true, kRenderedError, 5000ms, 6000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(publications + c.commands);
    auto s = start(fake, shortened(ts_lang_spec(), 6000));
    const fs::path file = fake.dir().write("a.ts", "let n: string = 1;\n");
    const auto begin = std::chrono::steady_clock::now();
    auto result = check_file_impl(*s, file.string());
    const auto elapsed = since(begin);
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? result.value() : result.error());
    if (c.ok) {
      EXPECT_EQ(result.value(), c.want);
    } else {
      EXPECT_EQ(result.error(), s->dead_text());
      EXPECT_TRUE(s->is_dead());
      EXPECT_THAT(status_line("ts", *s), ::testing::EndsWith("state=dead"));
    }
    EXPECT_GE(elapsed, c.min_elapsed);
    EXPECT_LE(elapsed, c.max_elapsed);
  }
}

// Every shape a typescript.tsserverRequest can be answered with. The server
// publishes the error, so only a shape taken for "no tsserver commands"
// answers from the publication; a lost tsserver makes the server dead at
// once, and any other shape is no answer: asked again up to the deadline,
// and never a reason to stop asking tsserver in later checks.
TEST_F(ToolsTest, TsserverAnswerShapes) {
  enum Outcome { kDead, kNoAnswer, kUnsupported };
  struct Case {
    const char* name;
    std::string action;  // the answer to each *DiagnosticsSync command
    Outcome outcome;
  };
  const Case cases[] = {
      {"tsserver exited", R"(reply {"type":"cancelled","reason":"server exited"})", kDead},
      {"tsserver errored", R"(reply {"type":"cancelled","reason":"server errored"})", kDead},
      {"no tsserver", R"(reply {"type":"noServer"})", kDead},
      {"cancelled by the server", R"(reply {"type":"cancelled","reason":"Cancelled request 7 - semanticDiagnosticsSync"})", kNoAnswer},
      {"no content", R"(reply {"type":"noContent"})", kNoAnswer},
      {"tsserver failed", R"(reply {"seq":0,"type":"response","success":false,"message":"No Project."})", kNoAnswer},
      {"body not a list", R"(reply {"seq":0,"type":"response","success":true,"body":{}})", kNoAnswer},
      {"items that are not objects", R"(reply {"seq":0,"type":"response","success":true,"body":[5,"x",null]})", kNoAnswer},
      {"empty items", R"(reply {"seq":0,"type":"response","success":true,"body":[{},{}]})", kNoAnswer},
      {"an item without its text",
       R"(reply {"seq":0,"type":"response","success":true,"body":[{"start":{"line":1,"offset":1},"end":{"line":1,"offset":2},"code":1,"category":"error"}]})",
       kNoAnswer},
      {"an item without its start",
       R"(reply {"seq":0,"type":"response","success":true,"body":[{"end":{"line":1,"offset":2},"text":"t","code":1,"category":"error"}]})",
       kNoAnswer},
      {"an item whose position is not a number",
       R"(reply {"seq":0,"type":"response","success":true,"body":[{"start":{"line":"1","offset":1},"end":{"line":1,"offset":2},"text":"t"}]})",
       kNoAnswer},
      {"success missing", R"(reply {"seq":0,"type":"response","body":[]})", kNoAnswer},
      {"unknown type", R"(reply {"type":"later"})", kNoAnswer},
      {"no type", R"(reply {"body":[]})", kNoAnswer},
      {"a list", R"(reply [])", kNoAnswer},
      {"a text", R"(reply "done")", kNoAnswer},
      {"the server's error", R"(error {"code":1,"message":"Request failed"})", kNoAnswer},
      {"content modified", R"(error {"code":-32801,"message":"modified"})", kNoAnswer},
      {"a null result", "reply null", kUnsupported},
      {"method not found", R"(error {"code":-32601,"message":"Unhandled method"})", kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = "on textDocument/didOpen\n  after 50 publish $URI null " +
                         std::string(kPublishedError) + "\n";
    for (const char* kind : {"syntacticDiagnosticsSync", "semanticDiagnosticsSync",
                             "suggestionDiagnosticsSync"})
      script += std::string("on workspace/executeCommand:") + kind + "\n  " + c.action + "\n";
    FakeServer fake(script);
    auto s = start(fake, shortened(ts_lang_spec(), 1500));
    const fs::path file = fake.dir().write("a.ts", "let n: string = 1;\n");
    const auto begin = std::chrono::steady_clock::now();
    auto result = check_file_impl(*s, file.string());
    const auto elapsed = since(begin);
    const auto asked = fake.messages_with_method("workspace/executeCommand").size();
    switch (c.outcome) {
      case kDead:
        ASSERT_FALSE(result.ok()) << result.value();
        EXPECT_EQ(result.error(), s->dead_text());
        EXPECT_THAT(status_line("ts", *s), ::testing::EndsWith("state=dead"));
        EXPECT_LT(elapsed, 1000ms);
        EXPECT_EQ(asked, 1u);
        break;
      case kNoAnswer:
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), kRenderedError + std::string("\n") + (kWarn + 1));
        EXPECT_GE(elapsed, 1500ms);
        EXPECT_GT(asked, 1u) << "asked again";
        EXPECT_FALSE(s->no_tsserver_diagnostics.load());
        EXPECT_FALSE(s->is_dead());
        break;
      case kUnsupported:
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), kRenderedError);
        EXPECT_EQ(asked, 1u);
        EXPECT_TRUE(s->no_tsserver_diagnostics.load());
        break;
    }
  }
}

// tsserver's report is the answer as soon as it is there: the server's
// publication of it, which it may delay or never send, is not waited for.
// It is given as the server publishes it: the syntactic kind, then the
// semantic, then suggestions, each in tsserver's order, with the server's
// severities and 0-based positions.
TEST_F(ToolsTest, TsserverReportIsTheAnswerAsTheServerPublishesIt) {
  const std::string syntactic =
      R"([{"start":{"line":4,"offset":1},"end":{"line":4,"offset":2},"text":"';' expected.","code":1005,"category":"error"}])";
  const std::string semantic =
      R"([{"start":{"line":2,"offset":7},"end":{"line":2,"offset":8},"text":"Type 'string' is not assignable to type 'number'.","code":2322,"category":"error"},)"
      R"({"start":{"line":1,"offset":1},"end":{"line":1,"offset":4},"text":"deprecated","code":6385,"category":"warning"},)"
      R"({"start":{"line":3,"offset":2},"end":{"line":3,"offset":3},"text":"plain","code":9999,"category":"message"}])";
  const std::string suggestion =
      R"([{"start":{"line":1,"offset":7},"end":{"line":1,"offset":8},"text":"'x' is declared but its value is never read.","code":6133,"category":"suggestion","reportsUnnecessary":{}}])";
  FakeServer fake("on workspace/executeCommand:syntacticDiagnosticsSync\n" + tsserver_reply(syntactic) +
                  "on workspace/executeCommand:semanticDiagnosticsSync\n" + tsserver_reply(semantic) +
                  "on workspace/executeCommand:suggestionDiagnosticsSync\n" + tsserver_reply(suggestion));
  auto s = start(fake, ts_lang_spec());
  const fs::path file = fake.dir().write("a.ts", "text");
  const auto begin = std::chrono::steady_clock::now();
  auto result = check_file_impl(*s, file.string());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(),
            "count=5\n"
            "sev=1 code=1005 3:0 ';' expected.\n"
            "sev=1 code=2322 1:6 Type 'string' is not assignable to type 'number'.\n"
            "sev=2 code=6385 0:0 deprecated\n"
            "sev=1 code=9999 2:1 plain\n"
            "sev=4 code=6133 0:6 'x' is declared but its value is never read.\n");
  EXPECT_LT(since(begin), 5s) << "answered without a publication, long before the deadline";
  EXPECT_TRUE(fake.messages_with_method("textDocument/didClose").empty());
}

// Eight edits of other files close the checked document meanwhile; the
// server says nothing more about a closed document, so the check opens it
// again at once instead of waiting for its reopen point (15 s).
TEST_F(ToolsTest, TsCheckReopensADocumentClosedDuringIt) {
  FakeServer fake("on textDocument/didOpen\n"
                  "  after 50 publish $URI null " + std::string(kPublishedError) + "\n" +
                  tsserver_commands(kTsserverError));
  auto s = start(fake, ts_lang_spec());
  const fs::path file = fake.dir().write("a.ts", "text");
  std::vector<fs::path> others;
  for (int i = 0; i < 8; ++i) others.push_back(fake.dir().write("o" + std::to_string(i) + ".ts", "o"));
  // As if other calls waited on every other document: the checked one is
  // still not closed to make room; the last open waits for the check's end.
  for (const auto& other : others) s->hold_open(other);
  const auto begin = std::chrono::steady_clock::now();
  std::atomic<bool> checked{false};
  std::thread churn([&] {
    std::this_thread::sleep_for(200ms);
    for (const auto& other : others) EXPECT_TRUE(edit_file_impl(*s, other.string(), "edited").ok());
    EXPECT_TRUE(checked.load());
  });
  auto result = check_file_impl(*s, file.string());
  checked.store(true);
  const auto elapsed = since(begin);
  churn.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), kRenderedError);
  EXPECT_LT(elapsed, 5s);
  EXPECT_LE(s->open_count(), 8u);
  // Closed only once the check was over, to make room for the last open
  // (the server reads it a moment after it is written).
  fake.wait_for([](const std::vector<Json>& m) {
    return std::any_of(m.begin(), m.end(), [](const Json& j) {
      return j.value("method", "") == "textDocument/didClose";
    });
  });
  const auto closes = fake.messages_with_method("textDocument/didClose");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["params"]["textDocument"]["uri"], session::file_uri(file));
  for (const auto& other : others) s->release_open(other);
}

// Opens of other documents during a check close other documents, never
// the one the check waits on.
TEST_F(ToolsTest, CheckedDocumentStaysOpenWhileOthersComeAndGo) {
  FakeServer fake(kOpenPublishes + "on textDocument/didChange\n  after 300 publish $URI $VERSION " +
                  std::string(kDiag) + "\n");
  auto s = start(fake, shortened(py_lang_spec(), 6000));
  const fs::path file = fake.dir().write("a.py", "disk text");
  ASSERT_TRUE(s->sync_open(file).ok());
  ASSERT_TRUE(s->apply_edit(file, "edited").ok());
  std::vector<fs::path> others;
  for (int i = 0; i < 9; ++i) others.push_back(fake.dir().write("b" + std::to_string(i) + ".py", "b"));
  std::thread churn([&] {
    std::this_thread::sleep_for(200ms);
    for (const auto& other : others) EXPECT_TRUE(s->sync_open(other).ok());
  });
  auto result = check_file_impl(*s, file.string());
  churn.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), rendered(2, "edited"));
  for (const Json& m : fake.messages_with_method("textDocument/didClose"))
    EXPECT_NE(m["params"]["textDocument"]["uri"], session::file_uri(file));
  EXPECT_LE(s->open_count(), 8u);
}

TEST_F(ToolsTest, CheckOnAServerThatDiesAnswersAtOnce) {
  // The server dies without publishing; the check does not wait for its
  // reopen point (10 s) to notice.
  FakeServer fake("on textDocument/didOpen\n  after 200 exit 1\n");
  auto s = start(fake, py_lang_spec());
  const fs::path file = fake.dir().write("a.py", "x = 1\n");
  const auto begin = std::chrono::steady_clock::now();
  auto result = check_file_impl(*s, file.string());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), s->dead_text());
  EXPECT_LT(since(begin), 5s);
}

TEST_F(ToolsTest, ChangeOnDiskIsPickedUpByTheNextCheck) {
  FakeServer fake(fake_lsp::versioned_server(50, kDiag));
  auto s = start(fake, shortened(py_lang_spec(), 4000));
  const fs::path file = fake.dir().write("a.py", "disk text");
  auto first = check_file_impl(*s, file.string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), rendered(1, "disk text"));

  fake.dir().write("a.py", "fixed on disk");
  auto second = check_file_impl(*s, file.string());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), rendered(2, "fixed on disk"));
  EXPECT_EQ(fake.messages_with_method("textDocument/didChange").size(), 1u);
}

// A server checks one document against the others it holds: before it is
// asked about one, every open document changed on disk is sent again.
TEST_F(ToolsTest, BodiesSendTheDiskChangesOfOtherOpenDocumentsFirst) {
  struct Case {
    const char* name;
    const char* method;  // the body's own request, if any
    std::function<tessary::Result<std::string>(LspSession&, const fs::path&)> call;
  };
  const std::vector<Case> cases = {
      {"check_file", nullptr,
       [](LspSession& s, const fs::path& p) { return check_file_impl(s, p.string()); }},
      {"hover", "textDocument/hover",
       [](LspSession& s, const fs::path& p) { return hover_impl(s, p.string(), 0, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(fake_lsp::versioned_server(50, kDiag) +
                    "on textDocument/hover\n  reply {\"contents\":{\"value\":\"sig\"}}\n");
    auto s = start(fake, shortened(py_lang_spec(), 4000));
    const fs::path a = fake.dir().write("a.py", "from b import f");
    const fs::path b = fake.dir().write("b.py", "def f(): ...");
    ASSERT_TRUE(s->sync_open(b).ok());
    ASSERT_TRUE(check_file_impl(*s, a.string()).ok());
    fake.dir().write("b.py", "def f() -> str: ...");

    auto result = c.call(*s, a);
    ASSERT_TRUE(result.ok()) << result.error();
    const char* last = c.method ? c.method : "textDocument/didChange";
    const auto messages = fake.wait_for([&](const std::vector<Json>& m) {
      return std::any_of(m.begin(), m.end(),
                         [&](const Json& j) { return j.value("method", "") == last; });
    });
    std::vector<std::string> seen;
    for (const Json& m : messages) {
      const std::string method = m.value("method", "");
      if (method == "textDocument/didChange")
        seen.push_back(method + " " + m["params"]["contentChanges"][0]["text"].get<std::string>());
      else if (c.method && method == c.method)
        seen.push_back(method);
    }
    std::vector<std::string> want = {"textDocument/didChange def f() -> str: ..."};
    if (c.method) want.push_back(c.method);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(s->overlay_state(b)->version, 2);
  }
}

// The caller's check after an edit of the file it imports: a.EXT and b.EXT
// both open and checked, then b edited in memory, then a checked. A server
// republishes a only when a depends on what changed; the answer must wait
// for that, or for the family to settle, or come from the server's own
// report of a (textDocument/diagnostic) where it gives one.
struct CallerCase {
  const char* name;
  LangSpec spec;
  std::string script;  // the rules for didChange and the pull; @A@ is a's URI
  std::string want;
  std::chrono::milliseconds min_elapsed, max_elapsed;
  std::size_t pulls;  // textDocument/diagnostic requests in the whole run
};

std::ostream& operator<<(std::ostream& out, const CallerCase& c) { return out << c.name; }

class CallerCheckTest : public ToolsTest, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(CallerCheckTest, AnswersForTheEditOfTheOtherFile) {
  const CallerCase& c = GetParam();
  TempDir project;
  const std::string ext = c.spec.extensions[0].data();
  const fs::path a = project.write("a." + ext, "from b import f");
  const fs::path b = project.write("b." + ext, "def f() -> int: ...");
  std::string script = "on textDocument/didOpen\n  after 50 publish $URI $VERSION " +
                       std::string(kDiag) + "\n" + c.script;
  for (std::size_t at; (at = script.find("@A@")) != std::string::npos;)
    script.replace(at, 3, "\"" + session::file_uri(a) + "\"");
  FakeServer fake(script);
  auto s = start(fake, shortened(c.spec, 4000), project.path());
  ASSERT_TRUE(check_file_impl(*s, a.string()).ok());
  ASSERT_TRUE(check_file_impl(*s, b.string()).ok());

  ASSERT_TRUE(edit_file_impl(*s, b.string(), "def f() -> str: ...").ok());
  const auto begin = std::chrono::steady_clock::now();
  auto result = check_file_impl(*s, a.string());
  const auto elapsed = since(begin);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), c.want);
  EXPECT_GE(elapsed, c.min_elapsed);
  EXPECT_LE(elapsed, c.max_elapsed);
  EXPECT_EQ(fake.messages_with_method("textDocument/diagnostic").size(), c.pulls);
}

const std::string kRepublished = "count=1\nsev=0 code=- 0:0 f returns str\n";
const std::string kDependentRepublished =
    "on textDocument/didChange\n"
    "  after 50 publish $URI $VERSION []\n"
    "  after 200 publish @A@ 1 [{\"message\":\"f returns str\"}]\n";
const std::string kPullAnswers =
    "on textDocument/diagnostic\n"
    "  reply {\"kind\":\"full\",\"resultId\":\"1\",\"items\":[{\"message\":\"reported\"}]}\n";

INSTANTIATE_TEST_SUITE_P(
    Fake, CallerCheckTest,
    ::testing::Values(
        // The server's publications after the change, 200 ms and more later.
        CallerCase{"DependentRepublicationIsTheAnswer", py_lang_spec(), kDependentRepublished,
                   kRepublished, 500ms, 1500ms, 1},
        CallerCase{"UnaffectedFileAnswersOnceTheFamilySettles", py_lang_spec(),
                   "on textDocument/didChange\n  after 200 publish $URI $VERSION []\n",
                   rendered(1, "from b import f"), 500ms, 1500ms, 1},
        CallerCase{"ServerSilentAfterTheChangeCostsTwiceTheSettle", py_lang_spec(), "",
                   rendered(1, "from b import f"), 600ms, 1200ms, 1},
        CallerCase{"RsFamilyWaitsForTheDependent", rs_lang_spec(),
                   kDependentRepublished + kPullAnswers, kRepublished, 500ms, 1500ms, 0},
        // The server's own report, before any publication.
        CallerCase{"ReportedDiagnosticsAreTheAnswer", py_lang_spec(),
                   kDependentRepublished + kPullAnswers, "count=1\nsev=0 code=- 0:0 reported\n",
                   0ms, 150ms, 3},
        CallerCase{"ServerWithoutReportsIsAskedOnce", py_lang_spec(),
                   kDependentRepublished +
                       "on textDocument/diagnostic\n"
                       "  error {\"code\":-32601,\"message\":\"Unhandled method\"}\n",
                   kRepublished, 500ms, 1500ms, 1}),
    [](const ::testing::TestParamInfo<CallerCase>& info) { return std::string(info.param.name); });

TEST_F(ToolsTest, RepublishingFasterThanSettleNeverSettles) {
  FakeServer fake("on textDocument/didOpen\n  every 100 40 publish $URI $VERSION [{\"code\":$N}]\n");
  auto s = start(fake, shortened(py_lang_spec(), 2000));
  const fs::path file = fake.dir().write("a.py", "x");
  auto result = check_file_impl(*s, file.string());
  ASSERT_TRUE(result.ok()) << result.error();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(result.value(), m,
                               std::regex("count=1\nsev=0 code=([0-9]+) 0:0 \n\n\\[WARN\\] not "
                                          "converged within the deadline")))
      << result.value();
  // The publication stored at the deadline, not an early one.
  EXPECT_GE(std::stoi(m[1]), 10);
  EXPECT_TRUE(fake.messages_with_method("textDocument/didClose").empty());
}

TEST_F(ToolsTest, EditDuringACheckPushesTheReopenBack) {
  // Deadline 4 s: reopen point at 2 s, but an edit at 1 s makes the stored
  // publication stale only from 1 s + half the deadline = 3 s.
  FakeServer fake(kOpenPublishes);
  auto s = start(fake, shortened(py_lang_spec(), 4000));
  const fs::path file = fake.dir().write("a.py", "disk text");
  ASSERT_TRUE(s->sync_open(file).ok());
  ASSERT_TRUE(wait_until([&] { return s->diag_entry(session::file_uri(file)).has_value(); }));
  ASSERT_TRUE(s->apply_edit(file, "first edit").ok());

  const auto begin = std::chrono::steady_clock::now();
  std::thread editor([&] {
    std::this_thread::sleep_for(1000ms);
    (void)edit_file_impl(*s, file.string(), "second edit");
  });
  auto result = check_file_impl(*s, file.string());
  const auto elapsed = since(begin);
  editor.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), rendered(4, "second edit"));
  EXPECT_GE(elapsed, 3000ms);
  EXPECT_EQ(fake.messages_with_method("textDocument/didClose").size(), 1u);
}

TEST_F(ToolsTest, ReopenByAnotherCallDuringACheckIsAccepted) {
  // The check waits for the edit's version 2 when another call (another
  // check of the document) reopens it as version 3; the server's answer to
  // that reopen is the current text and must end the check, not the
  // deadline.
  FakeServer fake(kOpenPublishes);
  auto s = start(fake, shortened(py_lang_spec(), 6000));
  const fs::path file = fake.dir().write("a.py", "disk text");
  ASSERT_TRUE(s->sync_open(file).ok());
  ASSERT_TRUE(s->apply_edit(file, "edited").ok());

  const auto begin = std::chrono::steady_clock::now();
  std::thread churn([&] {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(s->force_reopen(file).ok());  // reopened from the session's copy
  });
  auto result = check_file_impl(*s, file.string());
  const auto elapsed = since(begin);
  churn.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), rendered(3, "edited"));
  EXPECT_LT(elapsed, 3000ms) << "answered before the reopen point, not at the deadline";
}

// A file rewritten in place while the bridge reads it: the text read (the
// file just truncated) was never what the file held once the writer was
// done, so the answer is for the file as it is when the check answers.
// The writer's write lands while the server works on the text read.
TEST_F(ToolsTest, CheckAnswersForTheTextOnDiskWhenItAnswers) {
  struct Case {
    const char* name;
    LangSpec spec;
    std::string script;
    bool truncate_before_read;  // else the file is empty from the start
    std::string want;
  };
  const std::string reported =
      "keep-documents\n"
      "on textDocument/diagnostic\n"
      "  after 300 reply {\"kind\":\"full\",\"items\":[{\"message\":$DOCTEXT}]}\n";
  std::string slow_tsserver;
  for (const char* kind : {"syntacticDiagnosticsSync", "semanticDiagnosticsSync",
                           "suggestionDiagnosticsSync"})
    slow_tsserver += std::string("on workspace/executeCommand:") + kind +
                     "\n  after 300 reply {\"type\":\"response\",\"success\":true,\"body\":[]}\n";
  const Case cases[] = {
      {"report, empty when read", shortened(py_lang_spec(), 4000), reported, false,
       "count=1\nsev=0 code=- 0:0 whole text\n"},
      {"report, truncated during the read", shortened(py_lang_spec(), 4000), reported, true,
       "count=1\nsev=0 code=- 0:0 whole text\n"},
      {"publications", shortened(rs_lang_spec(), 4000), fake_lsp::versioned_server(300, kDiag),
       false, rendered(2, "whole text")},
      {"tsserver's report", shortened(ts_lang_spec(), 4000), slow_tsserver, true, "count=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.script);
    auto s = start(fake, c.spec);
    const std::string name = std::string("a.") + c.spec.extensions[0].data();
    const fs::path file = fake.dir().write(name, c.truncate_before_read ? "old text" : "");
    std::atomic<bool> truncated{false}, read{false};
    std::thread writer;
    // The writer: open(f, "w") lands just before the bytes are read, its
    // write 100 ms after the read.
    session::set_before_read_hook([&](const fs::path& p) {
      if (c.truncate_before_read && p.filename() == name && !truncated.exchange(true))
        fake.dir().write(name, "");
    });
    session::set_after_read_hook([&](const fs::path& p) {
      if (p.filename() != name || read.exchange(true)) return;
      writer = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        fake.dir().write(name, "whole text");
      });
    });
    auto result = check_file_impl(*s, file.string());
    if (writer.joinable()) writer.join();
    session::set_before_read_hook(nullptr);
    session::set_after_read_hook(nullptr);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), c.want);
    // The text the server holds at the answer is the file's.
    const auto changes = fake.messages_with_method("textDocument/didChange");
    ASSERT_FALSE(changes.empty()) << "the file as written was sent";
    EXPECT_EQ(changes.back()["params"]["contentChanges"].back()["text"], "whole text");
  }
}

// The server's report (textDocument/diagnostic) is the answer of a py
// check; how the check treats each way the report can fail.
TEST_F(ToolsTest, ReportNeverAnsweredMovesTheFamilyToPublications) {
  FakeServer fake("on textDocument/diagnostic\n" + kOpenPublishes +
                  "on textDocument/didChange\n  after 50 publish $URI $VERSION " + kDiag + "\n");
  auto s = start(fake, shortened(py_lang_spec(), 2000));
  const fs::path file = fake.dir().write("a.py", "disk text");
  // The report is waited for half the deadline, then the publication.
  auto first = check_file_impl(*s, file.string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), rendered(1, "disk text"));
  EXPECT_TRUE(s->no_pull_diagnostics.load());

  ASSERT_TRUE(edit_file_impl(*s, file.string(), "edited").ok());
  const auto begin = std::chrono::steady_clock::now();
  auto second = check_file_impl(*s, file.string());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), rendered(2, "edited"));
  EXPECT_LT(since(begin), 1000ms) << "not asked again";
  EXPECT_EQ(fake.messages_with_method("textDocument/diagnostic").size(), 1u);
}

TEST_F(ToolsTest, ReportAnsweredWithAskAgainIsAskedAgain) {
  for (std::int64_t code : {session::kContentModified, session::kServerCancelled}) {
    SCOPED_TRACE(code);
    FakeServer fake("on textDocument/diagnostic x1\n  error {\"code\":" + std::to_string(code) +
                    ",\"message\":\"again\"}\n" + kPullAnswers);
    auto s = start(fake, shortened(py_lang_spec(), 4000));
    const fs::path file = fake.dir().write("a.py", "x");
    for (int check = 0; check < 2; ++check) {
      auto result = check_file_impl(*s, file.string());
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), "count=1\nsev=0 code=- 0:0 reported\n");
    }
    EXPECT_FALSE(s->no_pull_diagnostics.load());
    EXPECT_EQ(fake.messages_with_method("textDocument/diagnostic").size(), 3u);
  }
}

// A report that says "ask again" every time: once it has said so, the
// publication for the current text answers the check, and the report is
// asked again at a pace rather than at every look at the store. With
// nothing published the check still ends by its deadline.
TEST_F(ToolsTest, ReportThatAlwaysAsksAgainGivesWayToThePublication) {
  struct Case {
    const char* name;
    std::string publications;
    std::string want;
  };
  const Case cases[] = {
      {"publishing server", kOpenPublishes, rendered(1, "disk text")},
      {"silent server", "", "no diagnostics received yet" + std::string(kWarn)},
  };
  constexpr auto kDeadline = 4000ms;
  for (const auto& c : cases) {
    for (std::int64_t code : {session::kContentModified, session::kServerCancelled}) {
      SCOPED_TRACE(std::string(c.name) + ", code " + std::to_string(code));
      FakeServer fake("on textDocument/diagnostic\n  error {\"code\":" + std::to_string(code) +
                      ",\"message\":\"again\"}\n" + c.publications);
      auto s = start(fake, shortened(py_lang_spec(), kDeadline.count()));
      const fs::path file = fake.dir().write("a.py", "disk text");
      const auto begin = std::chrono::steady_clock::now();
      auto result = check_file_impl(*s, file.string());
      const auto took = since(begin);
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), c.want);
      // At twenty a second the report would be asked some forty times in
      // the half of the deadline it is asked for.
      const auto asked = fake.messages_with_method("textDocument/diagnostic").size();
      std::printf("[ TIMING   ] %s, always asked again: answered in %lld ms, %zu reports asked\n",
                  c.name, static_cast<long long>(took.count()), asked);
      EXPECT_GE(asked, 1u);
      EXPECT_LE(asked, 8u) << "asked again without a pause";
    }
  }
}

// The report is thrown away only when this document changed, closed or
// reopened while it was on its way: what other documents and the disk do
// meanwhile is as concurrent with the check as it would be a moment later.
TEST_F(ToolsTest, ReportIsStaleOnlyAfterAChangeOfItsDocument) {
  struct Case {
    const char* name;
    std::function<void(LspSession&, const fs::path& file, const fs::path& other)> meanwhile;
    std::size_t reports;
  };
  const Case cases[] = {
      {"watched file changed",
       [](LspSession& s, const fs::path&, const fs::path& other) {
         Json change = Json::object();
         change["uri"] = session::file_uri(other.parent_path() / "new.py");
         change["type"] = 1;
         Json params = Json::object();
         params["changes"] = Json::array({change});
         ASSERT_TRUE(s.notify("workspace/didChangeWatchedFiles", params).ok());
       },
       1},
      {"other document edited",
       [](LspSession& s, const fs::path&, const fs::path& other) {
         ASSERT_TRUE(edit_file_impl(s, other.string(), "y = 2").ok());
       },
       1},
      {"this document edited",
       [](LspSession& s, const fs::path& file, const fs::path&) {
         ASSERT_TRUE(edit_file_impl(s, file.string(), "x = 2").ok());
       },
       2},
      {"this document reopened",
       [](LspSession& s, const fs::path& file, const fs::path&) {
         ASSERT_TRUE(s.force_reopen(file).ok());
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(
        "on textDocument/diagnostic\n"
        "  after 400 reply {\"kind\":\"full\",\"items\":[{\"message\":\"reported\"}]}\n");
    auto s = start(fake, shortened(py_lang_spec(), 6000));
    const fs::path file = fake.dir().write("a.py", "x = 1");
    const fs::path other = fake.dir().write("b.py", "y = 1");
    ASSERT_TRUE(s->sync_open(other).ok());
    std::thread meanwhile([&] {
      ASSERT_TRUE(wait_until([&] { return !fake.messages_with_method("textDocument/diagnostic").empty(); }));
      c.meanwhile(*s, file, other);
    });
    auto result = check_file_impl(*s, file.string());
    meanwhile.join();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "count=1\nsev=0 code=- 0:0 reported\n");
    EXPECT_EQ(fake.messages_with_method("textDocument/diagnostic").size(), c.reports);
  }
}

// The placeholder that stands for a closed document until the server
// answers the close is as recent as the close: the store's bound on closed
// entries drops older ones first, so the empty answer to the close is never
// taken for a publication.
TEST_F(ToolsTest, ClosingPlaceholderOutlivesOlderClosedEntries) {
  std::string script = "on textDocument/didOpen x1\n";
  for (int i = 0; i < 40; ++i)
    script += "  publish \"file:///elsewhere/" + std::to_string(i) + ".ts\" null []\n";
  script += "on textDocument/didClose\n  after 30 publish $URI null []\n";
  FakeServer fake(script);
  auto s = start(fake, ts_lang_spec());
  const fs::path file = fake.dir().write("a.ts", "x");
  ASSERT_TRUE(s->sync_open(file).ok());
  ASSERT_TRUE(wait_until([&] { return s->diag_entry("file:///elsewhere/39.ts").has_value(); }));
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(s->sync_open(fake.dir().write("o" + std::to_string(i) + ".ts", "o")).ok());
  ASSERT_FALSE(s->is_open(file));
  ASSERT_TRUE(wait_until([&] { return !fake.messages_with_method("textDocument/didClose").empty(); }));
  std::this_thread::sleep_for(300ms);  // the answer to the close has come
  EXPECT_FALSE(s->diag_entry(session::file_uri(file)).has_value());
}

// A reopen carries the version after the last one sent: a publication for
// the text before it, late, carries a lower version and is not the answer.
TEST_F(ToolsTest, LatePublicationOfTheTextBeforeAReopenIsNotTheAnswer) {
  FakeServer fake("on textDocument/didOpen x1\n"
                  "  after 50 publish $URI $VERSION " + std::string(kDiag) + "\n"
                  "on textDocument/didOpen\n"
                  "  after 1500 publish $URI $VERSION " + std::string(kDiag) + "\n"
                  "on textDocument/didChange\n"
                  "  after 700 publish $URI $VERSION " + std::string(kDiag) + "\n");
  auto s = start(fake, shortened(py_lang_spec(), 4000));
  const fs::path file = fake.dir().write("a.py", "disk text");
  ASSERT_TRUE(s->sync_open(file).ok());
  ASSERT_TRUE(wait_until([&] { return s->diag_entry(session::file_uri(file)).has_value(); }));
  for (int i = 2; i <= 5; ++i) ASSERT_TRUE(s->apply_edit(file, "e" + std::to_string(i)).ok());
  ASSERT_TRUE(s->force_reopen(file).ok());
  auto result = check_file_impl(*s, file.string());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), rendered(6, "e5"));
}

// A check whose report goes unanswered reopens its document at half the
// deadline. The server answers the close with an empty publication and,
// before or after it, publishes late for the text opened first (its
// version): neither is an answer for the text opened again, whatever the
// server says about that one.
TEST_F(ToolsTest, LateAnswersToAReopenAreNotTheAnswer) {
  const std::string late_first = "  publish $URI 1 [{\"severity\":1,\"message\":\"first\"}]\n";
  const std::string close_answer = "  publish $URI null []\n";
  struct Case {
    const char* name;
    std::string on_close;  // the actions of the didClose rule
    std::string reopened;  // the actions of the second didOpen's rule
    std::string want;
  };
  const std::string nothing = "no diagnostics received yet" + std::string(kWarn);
  const Case cases[] = {
      {"late publication, then the close's answer", late_first + "  after 100" + close_answer.substr(1),
       "", nothing},
      {"the close's answer, then the late publication", close_answer + "  after 100" + late_first.substr(1),
       "", nothing},
      {"both, then the reopened text's own", late_first + "  after 100" + close_answer.substr(1),
       "  after 400 publish $URI $VERSION " + std::string(kDiag) + "\n", rendered(2, "disk text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake("on textDocument/diagnostic\n"
                    "on textDocument/didOpen x1\n"
                    "on textDocument/didOpen\n" + c.reopened +
                    "on textDocument/didClose\n" + c.on_close);
    auto s = start(fake, shortened(py_lang_spec(), 2000));
    const fs::path file = fake.dir().write("a.py", "disk text");
    auto result = check_file_impl(*s, file.string());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), c.want);
    const auto opens = fake.messages_with_method("textDocument/didOpen");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_GT(opens[1]["params"]["textDocument"]["version"].get<int>(),
              opens[0]["params"]["textDocument"]["version"].get<int>())
        << "the reopened text is told apart from the one before";
  }
}

TEST_F(ToolsTest, FailedReopenEndsTheCheckWithItsError) {
  FakeServer fake("on textDocument/didOpen\n  after 100 exit 0\n");
  auto s = start(fake, shortened(py_lang_spec(), 2000));
  const fs::path file = fake.dir().write("a.py", "x");
  auto result = check_file_impl(*s, file.string());
  ASSERT_FALSE(result.ok());
  const BackendCommand command{fake.program(), fake.args()};
  EXPECT_EQ(result.error(), "language server backend died (command: " + command.display() +
                                ") — restart the bridge to recover");
}

TEST_F(ToolsTest, BodiesFailOnAnUnreadableFileWithoutStartingTheServer) {
  FakeServer fake(fake_lsp::versioned_server(50));
  auto s = start(fake, py_lang_spec());
  const std::string missing = (fake.dir().path() / "missing.py").string();
  const std::string want = "cannot read " + missing +
                           ": No such file or directory (os error 2) — the file must exist on disk "
                           "(absolute path)";
  struct Case {
    const char* name;
    std::function<tessary::Result<std::string>()> call;
  };
  const std::vector<Case> cases = {
      {"hover", [&] { return hover_impl(*s, missing, 0, 0); }},
      {"check_file", [&] { return check_file_impl(*s, missing); }},
      {"edit_file", [&] { return edit_file_impl(*s, missing, "new"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), want);
  }
  EXPECT_TRUE(fake.pids().empty());
  EXPECT_EQ(s->server_info(), "not-spawned-yet");
}

TEST_F(ToolsTest, RelativePathsAreSentAsTheAbsoluteUriOfTheFileRead) {
  FakeServer fake(fake_lsp::versioned_server(50, kDiag));
  auto s = start(fake, py_lang_spec());
  const fs::path file = fake.dir().write("a.py", "disk text");
  struct CurrentDir {
    fs::path saved = fs::current_path();
    explicit CurrentDir(const fs::path& to) { fs::current_path(to); }
    ~CurrentDir() { fs::current_path(saved); }
  } in_dir(fake.dir().path());
  struct Case {
    const char* name;
    std::function<tessary::Result<std::string>()> call;
  };
  const std::vector<Case> cases = {
      {"check_file", [&] { return check_file_impl(*s, "a.py"); }},
      {"hover", [&] { return hover_impl(*s, "./a.py", 0, 0); }},
      {"edit_file", [&] { return edit_file_impl(*s, ".//a.py", "edited"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    EXPECT_TRUE(result.ok()) << result.error();
  }
  fake.wait_for([](const std::vector<Json>& m) {
    return std::any_of(m.begin(), m.end(), [](const Json& j) {
      return j.value("method", "") == "textDocument/didChange";
    });
  });
  const std::string uri = session::file_uri(fs::current_path() / "a.py");
  for (const char* method : {"textDocument/didOpen", "textDocument/hover", "textDocument/didChange"}) {
    SCOPED_TRACE(method);
    const auto sent = fake.messages_with_method(method);
    ASSERT_FALSE(sent.empty());
    for (const Json& m : sent) EXPECT_EQ(m["params"]["textDocument"]["uri"], uri);
  }
}

// The servers publish under the normalised path, whatever spelling they
// were sent: every spelling must find that publication well before the
// reopen point, and every request must name the normalised path.
TEST_F(ToolsTest, EverySpellingFindsTheDiagnosticsOfTheNormalisedPath) {
  TempDir project;
  const fs::path file = project.write("sub/b.py", "text");
  const std::string uri = session::file_uri(file);
  FakeServer fake("on textDocument/didOpen\n  after 50 publish \"" + uri + "\" $VERSION " +
                  std::string(kDiag) + "\n");
  auto s = start(fake, shortened(py_lang_spec(), 4000), project.path());
  testing::ScopedCwd in_project(project.path());
  const std::string dir = project.path().string();
  for (const std::string& spelled :
       {dir + "/./sub/b.py", dir + "/sub/../sub/b.py", dir + "//sub//b.py", dir + "/sub/b.py/",
        std::string("sub/../sub/b.py"), std::string("./sub/b.py")}) {
    SCOPED_TRACE(spelled);
    const auto begin = std::chrono::steady_clock::now();
    auto result = check_file_impl(*s, spelled);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), rendered(1, "text"));
    EXPECT_LT(since(begin), 2000ms) << "answered before the reopen point";
    auto hover = hover_impl(*s, spelled, 0, 0);
    ASSERT_TRUE(hover.ok()) << hover.error();
  }
  for (const char* method : {"textDocument/didOpen", "textDocument/hover"}) {
    SCOPED_TRACE(method);
    const auto sent = fake.messages_with_method(method);
    ASSERT_FALSE(sent.empty());
    for (const Json& m : sent) EXPECT_EQ(m["params"]["textDocument"]["uri"], uri);
  }
  EXPECT_EQ(fake.messages_with_method("textDocument/didOpen").size(), 1u);
  EXPECT_TRUE(fake.messages_with_method("textDocument/didClose").empty());
}

// A document whose file was deleted answers every body as a file never
// opened, and the server is told to close it.
TEST_F(ToolsTest, DeletedFileFailsEveryBodyAndIsClosed) {
  FakeServer fake(fake_lsp::versioned_server(50, kDiag));
  auto s = start(fake, py_lang_spec());
  const fs::path file = fake.dir().write("a.py", "text");
  auto first = check_file_impl(*s, file.string());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first.value(), rendered(1, "text"));
  ASSERT_TRUE(edit_file_impl(*s, file.string(), "edited").ok());
  fs::remove(file);
  const std::string want = "cannot read " + file.string() +
                           ": No such file or directory (os error 2) — the file must exist on disk "
                           "(absolute path)";
  struct Case {
    const char* name;
    std::function<tessary::Result<std::string>()> call;
  };
  const std::vector<Case> cases = {
      {"check_file", [&] { return check_file_impl(*s, file.string()); }},
      {"hover", [&] { return hover_impl(*s, file.string(), 0, 0); }},
      {"edit_file", [&] { return edit_file_impl(*s, file.string(), "new"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.error(), want);
  }
  fake.wait_for([](const std::vector<Json>& m) {
    return std::any_of(m.begin(), m.end(), [](const Json& j) {
      return j.value("method", "") == "textDocument/didClose";
    });
  });
  const auto closes = fake.messages_with_method("textDocument/didClose");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["params"]["textDocument"]["uri"], session::file_uri(file));
  EXPECT_TRUE(fake.messages_with_method("textDocument/hover").empty());
  EXPECT_EQ(s->open_count(), 0u);
}

// ---------------------------------------------------------------------------
// edit_file

TEST_F(ToolsTest, EditSendsTheContentAndLeavesTheDiskAlone) {
  FakeServer fake(fake_lsp::versioned_server(50, kDiag));
  auto s = start(fake, py_lang_spec());
  const fs::path file = fake.dir().write("a.py", "disk text");
  auto edited = edit_file_impl(*s, file.string(), "\xC3\xA9\xC3\xA9\xC3\xA9");
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_EQ(edited.value(), "edited, 6 bytes — run check_file for updated diagnostics");

  fake.wait_for([](const std::vector<Json>& m) {
    return std::any_of(m.begin(), m.end(), [](const Json& j) {
      return j.value("method", "") == "textDocument/didChange";
    });
  });
  auto change = fake.messages_with_method("textDocument/didChange");
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0]["params"]["textDocument"]["version"], 2);
  EXPECT_EQ(change[0]["params"]["contentChanges"][0]["text"], "\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(slurp(file), "disk text");

  // An empty content is an edit too.
  auto emptied = edit_file_impl(*s, file.string(), "");
  ASSERT_TRUE(emptied.ok()) << emptied.error();
  EXPECT_EQ(emptied.value(), "edited, 0 bytes — run check_file for updated diagnostics");
}

// ---------------------------------------------------------------------------
// hover

struct HoverCase {
  const char* name;
  std::string script;
  bool ok;
  std::string want;  // the result or the error text
  std::size_t min_requests;
  std::size_t max_requests;
};

const std::string kSig = R"({"contents":{"kind":"markdown","value":"def f() -> int"}})";

TEST_F(ToolsTest, HoverRetriesEmptyAnswersAndContentModifiedWithinTheWindow) {
  const std::string modified = R"({"code":-32801,"message":"content modified"})";
  const std::string capital = R"({"code":-32801,"message":"Content Modified"})";
  const std::string other_code = R"({"code":-32603,"message":"content modified"})";
  const std::vector<HoverCase> cases = {
      {"null result retried until the window ends", "", true, "no hover at 3:7", 2, 100},
      {"blank value", "on textDocument/hover\n  reply {\"contents\":{\"value\":\" \\n\\t \\n\"}}\n",
       true, "no hover at 3:7", 2, 100},
      {"Unicode blanks",
       "on textDocument/hover\n  reply {\"contents\":{\"value\":\"\\u00a0\\u3000\\u2029\\u0085\"}}\n",
       true, "no hover at 3:7", 2, 100},
      {"plain-string contents", "on textDocument/hover\n  reply {\"contents\":\"def f()\"}\n", true,
       "no hover at 3:7", 2, 100},
      {"array contents",
       "on textDocument/hover\n  reply {\"contents\":[{\"language\":\"py\",\"value\":\"x\"}]}\n",
       true, "no hover at 3:7", 2, 100},
      {"value not a string", "on textDocument/hover\n  reply {\"contents\":{\"value\":5}}\n", true,
       "no hover at 3:7", 2, 100},
      {"leading blanks kept",
       "on textDocument/hover\n  reply {\"contents\":{\"value\":\"  def f()\\n\"}}\n", true,
       "  def f()\n", 1, 1},
      {"empty answer, then a value",
       "on textDocument/hover x1\n  reply null\non textDocument/hover\n  reply " + kSig + "\n", true,
       "def f() -> int", 2, 2},
      {"content modified retried",
       "on textDocument/hover x2\n  error " + modified + "\non textDocument/hover\n  reply " + kSig +
           "\n",
       true, "def f() -> int", 3, 3},
      {"content modified to the end of the window", "on textDocument/hover\n  error " + modified + "\n",
       false, "server error on `textDocument/hover`: " + modified, 2, 100},
      {"the code decides, not the words",
       "on textDocument/hover x1\n  error " + capital + "\non textDocument/hover\n  reply " + kSig +
           "\n",
       true, "def f() -> int", 2, 2},
      {"the words without the code are another error",
       "on textDocument/hover x1\n  error " + other_code + "\non textDocument/hover\n  reply " +
           kSig + "\n",
       false, "server error on `textDocument/hover`: " + other_code, 1, 1},
      {"other server error ends at once",
       "on textDocument/hover\n  error {\"code\":-32603,\"message\":\"boom\"}\n", false,
       "server error on `textDocument/hover`: {\"code\":-32603,\"message\":\"boom\"}", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.script);
    auto s = start(fake, py_lang_spec());  // a 500 ms window
    const fs::path file = fake.dir().write("a.py", "x = 1\n");
    const auto begin = std::chrono::steady_clock::now();
    auto result = hover_impl(*s, file.string(), 3, 7);
    const auto elapsed = since(begin);
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? result.value() : result.error());
    EXPECT_EQ(result.ok() ? result.value() : result.error(), c.want);
    auto requests = fake.messages_with_method("textDocument/hover");
    EXPECT_GE(requests.size(), c.min_requests);
    EXPECT_LE(requests.size(), c.max_requests);
    if (c.max_requests > c.min_requests) {
      EXPECT_GE(elapsed, 500ms);  // retried to the end of the window
    }
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["params"].dump(),
              R"({"textDocument":{"uri":")" + session::file_uri(file) +
                  R"("},"position":{"line":3,"character":7}})");
  }
}

TEST_F(ToolsTest, HoverWindowIsTheFamilys) {
  FakeServer fake("");
  auto s = start(fake, [] {
    LangSpec spec = ts_lang_spec();
    spec.hover_warmup_ms = 1500;
    return spec;
  }());
  const fs::path file = fake.dir().write("a.ts", "let x = 1;\n");
  const auto begin = std::chrono::steady_clock::now();
  auto result = hover_impl(*s, file.string(), 0, 4);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "no hover at 0:4");
  EXPECT_GE(since(begin), 1500ms);
  EXPECT_GE(fake.messages_with_method("textDocument/hover").size(), 10u);
}

// On TypeScript an empty hover is final once tsserver answers for the
// file's project; without that answer the family's window stands.
TEST_F(ToolsTest, TsEmptyHoverIsFinalOnceTsserverAnswersForTheProject) {
  struct Case {
    const char* name;
    std::string project_info;  // the rule for tsserver's projectInfo
    bool ok;
    std::string want;  // the result; for an error, empty: the dead-server text
    std::chrono::milliseconds min_elapsed, max_elapsed;
  };
  const Case cases[] = {
      {"tsserver answers", tsserver_reply(R"({"configFileName":"/p/tsconfig.json"})"), true,
       "no hover at 0:4", 0ms, 1000ms},
      {"tsserver fails",
       R"(  reply {"seq":0,"type":"response","success":false,"message":"No Project."})" "\n", true,
       "no hover at 0:4", 1500ms, 3000ms},
      {"no tsserver commands", "  default\n", true, "no hover at 0:4", 1500ms, 3000ms},
      {"tsserver is gone", "  reply {\"type\":\"noServer\"}\n", false, "", 0ms, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake("on workspace/executeCommand:projectInfo\n" + c.project_info);
    auto s = start(fake, [] {
      LangSpec spec = ts_lang_spec();
      spec.hover_warmup_ms = 1500;
      return spec;
    }());
    const fs::path file = fake.dir().write("a.ts", "let x = 1;\n");
    const auto begin = std::chrono::steady_clock::now();
    auto result = hover_impl(*s, file.string(), 0, 4);
    const auto elapsed = since(begin);
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? result.value() : result.error());
    EXPECT_EQ(result.ok() ? result.value() : result.error(), c.ok ? c.want : s->dead_text());
    EXPECT_GE(elapsed, c.min_elapsed);
    EXPECT_LE(elapsed, c.max_elapsed);
  }
}

// ---------------------------------------------------------------------------
// The rs family through the Bridge, with a fake server that keeps its
// documents as rust-analyzer does: it publishes and hovers from the text it
// holds, so an edit that does not reach it shows.

TEST(RsFamilyTest, CheckHoverAndEditThroughTheBridge) {
  std::string diag = kDiag;
  diag.replace(diag.find("$TEXT"), 5, "$DOCTEXT");
  FakeServer fake("keep-documents\n"
                  "on textDocument/didOpen\n  after 50 publish $URI $VERSION " + diag + "\n"
                  "on textDocument/didChange\n  after 50 publish $URI $VERSION " + diag + "\n"
                  "on textDocument/hover\n  reply {\"contents\":{\"kind\":\"markdown\",\"value\":$DOCLINE}}\n");
  Bridge bridge(BackendCommand{"/nonexistent/py", {}}, BackendCommand{fake.program(), fake.args()},
                BackendCommand::typescript("/nonexistent/ts"), fake.dir().path());
  const std::string before = "fn a() {}\nfn b() {}\n";
  const std::string after = "fn a() -> u8 { 1 }\nfn b() {}\n";
  const fs::path file = fake.dir().write("src/lib.rs", before);
  auto routed = bridge.session_for(file.string());
  ASSERT_TRUE(routed.ok()) << routed.error();
  ASSERT_EQ(routed->session, bridge.rs);
  LspSession& rs = *routed->session;

  auto first = check_file_impl(rs, file.string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), rendered(1, before));
  auto opens = fake.messages_with_method("textDocument/didOpen");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["params"]["textDocument"]["languageId"], "rust");

  ASSERT_TRUE(edit_file_impl(rs, file.string(), after).ok());
  auto hover = hover_impl(rs, file.string(), 0, 3);
  ASSERT_TRUE(hover.ok()) << hover.error();
  EXPECT_EQ(hover.value(), "fn a() -> u8 { 1 }");
  auto second = check_file_impl(rs, file.string());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), rendered(2, after));
  EXPECT_EQ(slurp(file), before);
  bridge.shutdown_all();
}

}  // namespace
}  // namespace server

namespace server {
namespace {

// A hover's whole time, its sync included, ends by its deadline (the retry
// window and one request time-out from its start) while a large edit's
// write is stuck ahead of it on a server that stopped reading; the stuck
// edit itself answers by its own time.
TEST_F(ToolsTest, HoverEndsByItsDeadlineBehindAStuckWrite) {
  for (const char* action : {"busy 30000", "hang"}) {
    SCOPED_TRACE(action);
    FakeServer fake(std::string("on textDocument/didChange x1\n  ") + action + "\n");
    auto s = start(fake, py_lang_spec());  // a 500 ms window, 5 s requests
    const fs::path a = fake.dir().write("a.py", "a = 1\n");
    const fs::path b = fake.dir().write("b.py", "b = 1\n");
    ASSERT_TRUE(edit_file_impl(*s, a.string(), std::string(1 << 20, 'x')).ok());
    fake.wait_for([](const std::vector<Json>& m) {
      return std::any_of(m.begin(), m.end(), [](const Json& j) {
        return j.value("method", "") == "textDocument/didChange";
      });
    });
    auto stuck = std::async(std::launch::async, [&] {
      return edit_file_impl(*s, a.string(), std::string(1 << 20, 'y'));
    });
    std::this_thread::sleep_for(300ms);
    const auto deadline = 500ms + kTimings.request_timeout;
    for (const fs::path& file : {b, a}) {
      SCOPED_TRACE(file.string());
      const auto begin = std::chrono::steady_clock::now();
      auto result = hover_impl(*s, file.string(), 0, 0);
      const auto elapsed = since(begin);
      ASSERT_FALSE(result.ok()) << result.value();
      EXPECT_LT(elapsed, deadline + 1s);
      // A hung server is given up at its write time-out, which may come
      // first; else the call answers at its deadline.
      if (s->is_dead() && result.error() == s->dead_text()) break;
      EXPECT_EQ(result.error().rfind("timeout", 0), 0u) << result.error();
      EXPECT_GE(elapsed, kTimings.request_timeout - 100ms);
    }
    for (pid_t pid : fake.pids()) ::kill(pid, SIGKILL);
    ASSERT_EQ(stuck.wait_for(2s), std::future_status::ready);
    auto lost = stuck.get();
    ASSERT_FALSE(lost.ok());
    // A server that stopped reading is given up at the write time-out; the
    // edit to one busy working answers just after it.
    if (std::string_view(action) == "hang")
      EXPECT_EQ(lost.error(), s->dead_text());
    else
      EXPECT_EQ(lost.error().rfind("timeout writing `textDocument/didChange`", 0), 0u) << lost.error();
  }
}

// Edits sent while the server works without reading, to open files and to
// files that need room: a call that answers at its time-out says the edit
// is on its way, and once the server reads again every file's hover and
// check answer for its last edit.
TEST_F(ToolsTest, EditsAnsweredAtTheTimeOutStillReachTheServer) {
  const std::string publish =
      "  after 20 publish $URI $VERSION [{\"severity\":1,\"message\":$TEXT}]\n";
  FakeServer fake("keep-documents\n"
                  "on textDocument/hover\n"
                  "  reply {\"contents\":{\"kind\":\"plaintext\",\"value\":$DOCTEXT}}\n"
                  "on textDocument/didChange x1\n"
                  "  busy 7000\n" + publish +
                  "on textDocument/didChange\n" + publish +
                  "on textDocument/didOpen\n" + publish);
  auto s = start(fake, shortened(py_lang_spec(), 4000));
  std::vector<fs::path> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(fake.dir().write("o" + std::to_string(i) + ".py", "disk\n"));
    if (i > 0) ASSERT_TRUE(s->sync_open(open.back()).ok());
  }
  // The first change sets the server working.
  ASSERT_TRUE(edit_file_impl(*s, open[0].string(), "start\n").ok());
  fake.wait_for([](const std::vector<Json>& m) {
    return std::any_of(m.begin(), m.end(), [](const Json& j) {
      return j.value("method", "") == "textDocument/didChange";
    });
  });

  struct Edit {
    fs::path path;
    std::string text;
  };
  std::vector<Edit> edits;
  // More than the pipe holds each, so most of them wait for the server.
  for (int i = 1; i <= 4; ++i)
    edits.push_back({open[i], std::string(256u << 10, static_cast<char>('a' + i)) + "\n"});
  for (int i = 0; i < 8; ++i)
    edits.push_back({fake.dir().write("n" + std::to_string(i) + ".py", "disk\n"),
                     std::string(256u << 10, static_cast<char>('k' + i)) + "\n"});
  std::vector<std::future<tessary::Result<std::string>>> calls;
  for (const Edit& e : edits)
    calls.push_back(std::async(std::launch::async,
                               [&, e] { return edit_file_impl(*s, e.path.string(), e.text); }));
  const std::string tail = "; the edit is kept and reaches the language server as it reads on";
  int on_their_way = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(edits[i].path.filename().string());
    auto answer = calls[i].get();
    if (answer.ok()) {
      EXPECT_EQ(answer.value(), "edited, " + std::to_string(edits[i].text.size()) +
                                    " bytes — run check_file for updated diagnostics");
      continue;
    }
    ++on_their_way;
    const std::string& error = answer.error();
    EXPECT_EQ(error.rfind("timeout writing `", 0), 0u) << error;
    ASSERT_GE(error.size(), tail.size());
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
  }
  EXPECT_GT(on_their_way, 0) << "every edit was read before its call answered";
  ASSERT_FALSE(s->is_dead());

  for (const Edit& e : edits) {
    SCOPED_TRACE(e.path.filename().string());
    auto hovered = hover_impl(*s, e.path.string(), 0, 0);
    ASSERT_TRUE(hovered.ok()) << hovered.error();
    EXPECT_TRUE(hovered.value() == e.text) << "the server holds another text for the file";
    auto checked = check_file_impl(*s, e.path.string());
    ASSERT_TRUE(checked.ok()) << checked.error();
    const std::string want_end = " 0:0 " + e.text + "\n";
    EXPECT_EQ(checked.value().rfind("count=1\nsev=1 code=", 0), 0u);
    EXPECT_TRUE(checked.value().size() > want_end.size() &&
                checked.value().compare(checked.value().size() - want_end.size(), want_end.size(),
                                        want_end) == 0)
        << "the check answered for another text";
  }
}

// A call that waited for room before a hover held its document may close
// that document under the hover: before it is asked (while the hover brings
// the other open documents up to date) or while the server answers it. The
// hover opens it again, once there is room, and answers for its text.
TEST_F(ToolsTest, HoverWhoseDocumentIsClosedForAnEarlierCallAnswersForItsText) {
  enum class When { kBeforeAsked, kWhileAnswered };
  for (const When when : {When::kBeforeAsked, When::kWhileAnswered}) {
    SCOPED_TRACE(when == When::kBeforeAsked ? "before it is asked" : "while the server answers");
    FakeServer fake(std::string("keep-documents\non textDocument/hover\n  ") +
                    (when == When::kWhileAnswered ? "after 400 " : "") +
                    "reply {\"contents\":{\"kind\":\"plaintext\",\"value\":$DOCTEXT}}\n");
    auto s = start(fake, py_lang_spec());
    std::vector<fs::path> files;
    std::vector<std::optional<LspSession::Hold>> first_holds(8);
    for (int i = 0; i < 8; ++i) {
      files.push_back(fake.dir().write("h" + std::to_string(i) + ".py", "h" + std::to_string(i) + "\n"));
      first_holds[i].emplace(*s, files.back());
      ASSERT_TRUE(s->sync_open(files.back()).ok());
    }
    ASSERT_TRUE(s->apply_edit(files[0], "edited\n").ok());
    // Waits for room, holding its own document as a hover does.
    const fs::path ninth = fake.dir().write("ninth.py", "n\n");
    std::optional<LspSession::Hold> ninth_hold(std::in_place, *s, ninth);
    auto waiting = std::async(std::launch::async, [&] {
      return s->sync_open(ninth, std::chrono::steady_clock::now() + 10s);
    });
    ASSERT_TRUE(wait_until([&] { return s->room_waiters() == 1; }, 10s));

    // Before it is asked, the hover is stopped in its read of another
    // document changed on disk.
    std::mutex mu;
    std::condition_variable cv;
    bool reading = false, go = false;
    struct Unhook {
      ~Unhook() { session::set_before_read_hook(nullptr); }
    } unhook;
    if (when == When::kBeforeAsked) {
      session::set_before_read_hook([&](const fs::path& p) {
        if (p != files[1]) return;
        std::unique_lock<std::mutex> g(mu);
        reading = true;
        cv.notify_all();
        cv.wait(g, [&] { return go; });
      });
      fake.dir().write("h1.py", "h1 changed\n");
    }
    auto let_go = [&] {
      std::lock_guard<std::mutex> g(mu);
      go = true;
      cv.notify_all();
    };
    auto hovered = std::async(std::launch::async, [&] { return hover_impl(*s, files[0].string(), 0, 0); });
    struct LetGo {
      std::function<void()> f;
      ~LetGo() { f(); }
    } let_go_at_end{let_go};
    if (when == When::kBeforeAsked) {
      std::unique_lock<std::mutex> g(mu);
      ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return reading; }));
    } else {
      fake.wait_for([](const std::vector<Json>& m) {
        return std::any_of(m.begin(), m.end(), [](const Json& j) {
          return j.value("method", "") == "textDocument/hover";
        });
      });
    }
    // The first holder lets go: the waiting call takes the document the
    // hover holds, as it came first.
    first_holds[0].reset();
    auto opened = waiting.get();
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_FALSE(s->is_open(files[0]));
    // Once that call is done, the hover gets room again.
    ninth_hold.reset();
    let_go();
    auto answer = hovered.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), "edited\n");
  }
}

// A hover answers for the document as last sent, edits included, while it
// waits behind a slow call and other calls open eight other files: its
// document is not closed under it.
TEST_F(ToolsTest, HoverAnswersForTheEditWhileOtherFilesAreOpened) {
  FakeServer fake(
      "keep-documents\n"
      "on textDocument/hover\n"
      "  reply {\"contents\":{\"kind\":\"markdown\",\"value\":$DOCLINE}}\n"
      "on custom/slow\n"
      "  after 1500 reply null\n");
  auto s = start(fake, py_lang_spec());
  const fs::path a = fake.dir().write("a.py", "marker_1 = 1\n");
  std::vector<fs::path> others;
  for (int i = 0; i < 8; ++i)
    others.push_back(fake.dir().write("o" + std::to_string(i) + ".py", "o = 1\n"));
  ASSERT_TRUE(edit_file_impl(*s, a.string(), "marker_2 = 2\n").ok());
  auto slow = std::async(std::launch::async, [&] { return s->request("custom/slow", nullptr); });
  std::this_thread::sleep_for(100ms);
  auto hover = std::async(std::launch::async, [&] { return hover_impl(*s, a.string(), 0, 0); });
  std::this_thread::sleep_for(200ms);
  for (const auto& other : others) {
    auto edited = edit_file_impl(*s, other.string(), "o = 2\n");
    EXPECT_TRUE(edited.ok()) << edited.error();
  }
  ASSERT_TRUE(slow.get().ok());
  auto answer = hover.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), "marker_2 = 2");
  EXPECT_LE(s->open_count(), 8u);
}

}  // namespace
}  // namespace server
