// tessary-lsp-bridge: an MCP server on standard input and output that
// answers with the help of language servers.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "build_commit.h"
#include "entry.h"
#include "mcp/runtime.h"
#include "tessary_freshness/freshness.h"

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends the process at once: no run-time release, no waiting for threads or
// jobs, no static destructors racing with threads that still run.
[[noreturn]] void exit_now(int status, std::string_view out, std::string_view err) {
  std::fflush(stdout);
  write_all(STDOUT_FILENO, out);
  write_all(STDERR_FILENO, err);
  ::_exit(status);
}

void body(mcp::Runtime& runtime, int argc, char** argv) {
  tessary_freshness::stale_binary_warn("tessary-lsp-bridge", kBuildCommit);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::variant<entry::Settings, entry::EarlyEnd> command_line = entry::read_command_line(args);
  if (const auto* end = std::get_if<entry::EarlyEnd>(&command_line)) {
    exit_now(end->status, end->out, end->err);
  }

  tessary::Status ran = entry::run(runtime, std::get<entry::Settings>(command_line));
  if (!ran.ok()) exit_now(2, "", "[FAIL] " + ran.error() + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a reader that went away is a write error, not our death

  std::optional<mcp::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  body(*runtime, argc, argv);
  // Waits for tool jobs still running; their answers are no longer sent.
  runtime->shutdown();
  return 0;
}
