// The executable's start and end: the command line, the version text, and
// `run`, which builds the Bridge and the MCP server object, serves MCP on
// standard input and output until the client closes its end, and shuts the
// three language servers down together.
//
// SIGTERM, SIGINT and SIGHUP end the run as the end of input does, but
// without waiting for answers: the service stops, the servers get the exit
// notification and one common grace, and the process exits with 128 + the
// signal. A second signal, or an end that overruns its bound, kills every
// server at once and exits with that same status.
//
// Threads: everything here runs on the main thread, except the signal
// thread that watch_signals() starts, which may end the process itself.
// run() blocks until the service has ended and every session has been shut
// down; tool jobs still running then are left to the end of main.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp/runtime.h"
#include "mcp/server.h"
#include "session/end_of_run.h"
#include "support/result.h"

namespace entry {

// "0.9.3+" and the build revision.
std::string version_text();

struct Settings {
  std::string lsp_command = "serpentry-lsp";
  std::string rust_backend = "rust-analyzer";
  std::optional<std::string> typescript_backend;
};

// The run ends before serving: what to print and the exit status.
struct EarlyEnd {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads the arguments after the program name strictly in order; the first
// one that ends the run decides. Options take the next argument whole; the
// last occurrence wins.
std::variant<Settings, EarlyEnd> read_command_line(const std::vector<std::string>& args);

// After a signal: the servers' common grace after the exit notification,
// and the bound on the whole end, past which every server is killed and the
// process exits whatever is still under way.
inline constexpr std::chrono::seconds kSignalGrace{2};
inline constexpr std::chrono::seconds kSignalBound{4};

// The signals that end the run, and how the run ended.
class SignalWatch {
 public:
  const std::shared_ptr<mcp::ServiceStop> stop = std::make_shared<mcp::ServiceStop>();
  // Cut short by the first signal.
  const std::shared_ptr<session::EndOfRun> end = std::make_shared<session::EndOfRun>();

  // The run has ended by itself with `status`. Returns the exit status:
  // 128 + the first signal if one came before, else `status`. A signal
  // after this keeps that status.
  int settle(int status);
  // For the waiting thread: records `sig` if it is the first. Returns the
  // settled status when the run had already ended.
  std::optional<int> receive(int sig);

 private:
  mutable std::mutex mu_;
  int first_ = 0;
  std::optional<int> settled_;
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and starts a
// thread that waits for them. The first one is recorded, cuts the end short
// and requests the stop; then a second one, or kSignalBound passing, kills
// every server and ends the process with 128 + the first. A signal after
// the run has settled ends the process at once with the settled status.
// Call it on the main thread before any other thread exists, so that every
// thread inherits the block and the signals reach only the waiting thread.
// (Language servers start with an empty mask.)
std::shared_ptr<SignalWatch> watch_signals();

// Serves MCP on the process's standard input and output until the input
// ends or `stop` is requested, then shuts the sessions down as `end` says.
// Errors: "stdio serve failed: {}" when the session never started (no
// session is shut down then), "stdio session ended: {}" when the service's
// task failed (after the sessions were shut down). A stop before the
// session started is no failure: the sessions are shut down and run()
// returns normally.
tessary::Status run(mcp::Runtime& runtime, const Settings& settings,
                    std::shared_ptr<mcp::ServiceStop> stop = nullptr,
                    std::shared_ptr<const session::EndOfRun> end = nullptr);

}  // namespace entry
