// The executable's start and end: the command line, the version text, and
// `run`, which builds the Bridge and the MCP server object, serves MCP on
// standard input and output until the client closes its end, and shuts the
// language servers down in the order py, rs, ts.
//
// SIGTERM, SIGINT and SIGHUP end the run as the end of input does, but
// without waiting for answers still owed: the service stops, the language
// servers are shut down, and the process exits with 128 + the signal.
//
// Threads: everything here runs on the main thread, except the signal
// thread that watch_signals() starts. run() blocks until the service has
// ended and every session has been shut down; tool jobs still running then
// are left to the end of main.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp/runtime.h"
#include "mcp/server.h"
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

// The signals that end the run, and the first one received.
struct SignalWatch {
  std::shared_ptr<mcp::ServiceStop> stop = std::make_shared<mcp::ServiceStop>();
  std::atomic<int> received{0};  // 0 until a signal came
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and starts a
// thread that waits for them; the first one is recorded and requests the
// stop, later ones change nothing. Call it on the main thread before any
// other thread exists, so that every thread inherits the block and the
// signals reach only the waiting thread. (Language servers start with an
// empty mask.)
std::shared_ptr<SignalWatch> watch_signals();

// Serves MCP on the process's standard input and output until the input
// ends or `stop` is requested. Errors: "stdio serve failed: {}" when the
// session never started (no session is shut down then), "stdio session
// ended: {}" when the service's task failed (after the sessions were shut
// down). A stop before the session started is no failure: the sessions are
// shut down and run() returns normally.
tessary::Status run(mcp::Runtime& runtime, const Settings& settings,
                    std::shared_ptr<mcp::ServiceStop> stop = nullptr);

}  // namespace entry
