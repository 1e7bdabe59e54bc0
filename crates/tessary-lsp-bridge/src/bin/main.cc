// tessary-lsp-bridge: an MCP server on standard input and output that
// answers with the help of language servers.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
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

// Tool jobs still running after the sessions were shut down get this long
// to return (after a signal, the shorter one). They can no longer start a
// server nor write an answer, so the end of the run does not wait longer
// for them.
constexpr std::chrono::seconds kJobGrace{3};
constexpr std::chrono::seconds kSignalJobGrace{1};

void body(mcp::Runtime& runtime, int argc, char** argv, entry::SignalWatch& signals) {
  tessary_freshness::stale_binary_warn("tessary-lsp-bridge", kBuildCommit);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::variant<entry::Settings, entry::EarlyEnd> command_line = entry::read_command_line(args);
  if (const auto* end = std::get_if<entry::EarlyEnd>(&command_line)) {
    exit_now(end->status, end->out, end->err);
  }

  tessary::Status ran =
      entry::run(runtime, std::get<entry::Settings>(command_line), signals.stop, signals.end);
  if (!ran.ok()) exit_now(signals.settle(2), "", "[FAIL] " + ran.error() + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a reader that went away is a write error, not our death
  // Before any other thread: they all inherit the blocked signals.
  std::shared_ptr<entry::SignalWatch> signals = entry::watch_signals();

  std::optional<mcp::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  body(*runtime, argc, argv, *signals);
  // The servers are gone: a signal from now on no longer changes the status.
  const int status = signals->settle(0);
  // Tool jobs still running get a short grace; their answers are no longer
  // sent. Past it they are left behind, as exit_now leaves everything.
  const bool idle = runtime->wait_idle(status != 0 ? kSignalJobGrace : kJobGrace);
  if (!idle) exit_now(status, "", "");
  runtime->shutdown();
  return status;
}
