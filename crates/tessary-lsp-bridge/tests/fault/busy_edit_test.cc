// The built bridge with a Python server that works for a while without
// reading its input: edits sent meanwhile answer at the time-out saying
// that they are on their way, and once the server reads again every
// file's hover and check answer for its last edit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "fake_lsp.h"
#include "mcp_client.h"

namespace fault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBinary = TESSARY_BRIDGE_BINARY;

// Keeps every document's text; answers a hover with it and publishes it as
// the message of one diagnostic. The first change sets it working on the
// processor for longer than an edit's time-out.
const std::string kPublish =
    "  after 20 publish $URI $VERSION [{\"severity\":1,\"message\":$TEXT}]\n";
const std::string kBusyPy =
    "keep-documents\n"
    "on textDocument/hover\n"
    "  reply {\"contents\":{\"kind\":\"plaintext\",\"value\":$DOCTEXT}}\n"
    "on textDocument/didChange x1\n"
    "  busy 34000\n" + kPublish +
    "on textDocument/didChange\n" + kPublish +
    "on textDocument/didOpen\n" + kPublish;

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(BusyEdit, EditsAnsweredAtTheTimeOutReachTheServer) {
  fake_lsp::TempDir home, project;
  fake_lsp::FakeServer py(kBusyPy), rs(""), ts("");
  const bridge_test::BridgeProcess::Options o =
      bridge_options(py.wrapper().string(), rs.wrapper().string(),
                     ts.wrapper().string(), home.path(), project.path());
  McpClient client(kBinary, o);
  ASSERT_TRUE(client.initialize(10s));
  auto hover_args = [](const fs::path& file) {
    return Json{{"file", file.string()}, {"line", 0}, {"character", 0}};
  };

  std::vector<fs::path> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(project.write("o" + std::to_string(i) + ".py", "disk\n"));
    if (i == 0) continue;
    Outcome hovered = client.await(client.call("hover", hover_args(open.back())), 10s);
    ASSERT_TRUE(hovered.answered && !hovered.mcp_error) << hovered.text;
  }
  Outcome started =
      client.await(client.call("edit_file", {{"file", open[0].string()}, {"content", "start\n"}}), 10s);
  ASSERT_TRUE(started.answered && !started.mcp_error) << started.text;
  py.wait_for([](const std::vector<Json>& m) {
    return std::any_of(m.begin(), m.end(), [](const Json& j) {
      return j.value("method", "") == "textDocument/didChange";
    });
  });

  // Four edits of open files and eight of files that need room, each more
  // than the server's input pipe holds with the others.
  struct Edit {
    fs::path path;
    std::string text;
    std::int64_t id = 0;
  };
  std::vector<Edit> edits;
  for (int i = 1; i <= 4; ++i)
    edits.push_back({open[i], std::string(64u << 10, static_cast<char>('a' + i)) + "\n"});
  for (int i = 0; i < 8; ++i)
    edits.push_back({project.write("n" + std::to_string(i) + ".py", "disk\n"),
                     std::string(64u << 10, static_cast<char>('k' + i)) + "\n"});
  for (Edit& e : edits) e.id = client.call("edit_file", {{"file", e.path.string()}, {"content", e.text}});

  const std::string on_its_way = "; the edit is kept and reaches the language server as it reads on";
  int waited = 0;
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.path.filename().string());
    // The request time-out and the writer's second, and room for a loaded
    // machine.
    Outcome answer = client.await(e.id, 40s);
    ASSERT_TRUE(answer.answered) << "no answer";
    if (!answer.mcp_error) {
      EXPECT_EQ(answer.text, "edited, " + std::to_string(e.text.size()) +
                                 " bytes — run check_file for updated diagnostics");
      continue;
    }
    ++waited;
    EXPECT_EQ(answer.text.rfind("timeout writing `", 0), 0u) << answer.text;
    EXPECT_TRUE(ends_with(answer.text, on_its_way)) << answer.text;
  }
  EXPECT_GT(waited, 0) << "every edit was read before its call answered";

  for (const Edit& e : edits) {
    SCOPED_TRACE(e.path.filename().string());
    Outcome hovered = client.await(client.call("hover", hover_args(e.path)), 40s);
    ASSERT_TRUE(hovered.answered && !hovered.mcp_error) << hovered.text;
    EXPECT_TRUE(hovered.text == e.text) << "the server holds another text for the file";
    Outcome checked = client.await(client.call("check_file", {{"file", e.path.string()}}), 40s);
    ASSERT_TRUE(checked.answered && !checked.mcp_error) << checked.text;
    EXPECT_EQ(checked.text.rfind("count=1\nsev=1 code=- 0:0 ", 0), 0u);
    EXPECT_TRUE(ends_with(checked.text, " 0:0 " + e.text + "\n"))
        << "the check answered for another text";
  }
}

}  // namespace
}  // namespace fault
