// The executable's start and end: the command line, the version text, and
// `run`, which builds the Bridge and the MCP server object, serves MCP on
// standard input and output until the client closes its end, and shuts the
// language servers down in the order py, rs, ts.
//
// Threads: everything here runs on the main thread. run() blocks until the
// service has ended and every session has been shut down; tool jobs still
// running then are left to the run time's shutdown.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp/runtime.h"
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

// Serves MCP on the process's standard input and output. Errors:
// "stdio serve failed: {}" when the session never started (no session is
// shut down then), "stdio session ended: {}" when the service's task
// failed (after the sessions were shut down).
tessary::Status run(mcp::Runtime& runtime, const Settings& settings);

}  // namespace entry
