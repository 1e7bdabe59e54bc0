// The MCP service: a handler served over one transport. serve() runs the
// start phase on the calling thread (ping, initialize, or a first request
// that carries its own metadata) and returns a running service or the start
// failure's text. The running service reads on a thread of its own, runs
// each request as a task on the run time, writes answers in the order they
// complete, honours "notifications/cancelled", and after the end of input
// waits at most 5 seconds for the requests still being handled.
//
// Thread rules: serve() and RunningService::wait() belong to the owner
// thread. The handler is called from worker threads, several calls at a
// time, and must be safe for that; it must not block a worker (run blocking
// work with Runtime::spawn_blocking or run_text_job).
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "mcp/pending.h"
#include "mcp/protocol.h"
#include "mcp/runtime.h"
#include "mcp/transport.h"
#include "support/json.h"
#include "support/result.h"

namespace mcp {

// What a server built on this layer supplies. Every operation has the
// layer's default: a tools-only description with the layer's identity, no
// tools, and "tool not found" for every call.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  virtual ServerInfo get_info() const;
  // The tools/list result (see ToolRouter::list_result).
  virtual Json list_tools(const ListParams& params, const RequestContext& ctx) const;
  virtual Pending<CallOutcome> call_tool(const CallToolParams& params,
                                         const RequestContext& ctx) const;
};

enum class StopReason { kInputClosed };

struct ServeOptions {
  // How long answers still owed may take after the end of input.
  std::chrono::milliseconds drain_timeout{5000};
};

class RunningService {
 public:
  RunningService(RunningService&&) noexcept;
  RunningService& operator=(RunningService&&) noexcept;
  ~RunningService();  // waits like wait() if nobody did

  // Blocks until the input has ended and the draining is over. The error is
  // a failure of the service's own task (it stopped on an unexpected fault).
  tessary::Result<StopReason> wait();

 private:
  friend tessary::Result<RunningService> serve(Runtime&, std::shared_ptr<const ServerHandler>,
                                               Transport, ServeOptions);
  struct State;
  explicit RunningService(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Start failure texts:
//   "connection closed: initialize request"
//   "expect initialized request, but received: {message}"
//   "Send message error {write error}, when {what was sent}"
tessary::Result<RunningService> serve(Runtime& runtime, std::shared_ptr<const ServerHandler> handler,
                                      Transport transport, ServeOptions options = {});

}  // namespace mcp
