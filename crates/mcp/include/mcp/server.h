// The MCP service: a handler served over one transport. serve() runs the
// start phase on the calling thread (ping, initialize, or a first request
// that carries its own metadata) and returns a running service or the start
// failure's text. The running service reads on a thread of its own, runs
// each request as a task on the run time, writes answers in the order they
// complete, honours "notifications/cancelled", and after the end of input
// waits at most 5 seconds for the requests still being handled. A
// ServiceStop ends it sooner, from another thread, without that wait. Once
// it has ended nothing more is written: requests still queued are not
// handled, and a write waiting on a client that stopped reading gives up,
// so no worker stays blocked on the output.
//
// Thread rules: serve() and RunningService::wait() belong to the owner
// thread; ServiceStop::request() may be called from any thread. The handler is called from worker threads, several calls at a
// time, and must be safe for that; it must not block a worker (run blocking
// work with Runtime::spawn_blocking or run_text_job).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

class RunningService;
struct ServeOptions;

// kStopped: a ServiceStop ended the service.
enum class StopReason { kInputClosed, kStopped };

// Stops a service from outside (a signal-handling thread, say): reading
// ends at once, as at the end of input, but the answers still owed are not
// waited for. A stop requested before serve() ends the service as soon as
// it starts; serve() then fails with kStoppedText.
class ServiceStop {
 public:
  void request();
  bool requested() const;

 private:
  friend tessary::Result<RunningService> serve(Runtime&, std::shared_ptr<const ServerHandler>,
                                               Transport, ServeOptions);
  // Runs `stop` now if a stop was already requested, else on request().
  void attach(std::function<void()> stop);

  mutable std::mutex mu_;
  bool requested_ = false;
  std::function<void()> stop_;
};

inline constexpr const char* kStoppedText = "stopped before the session started";

struct ServeOptions {
  // How long answers still owed may take after the end of input.
  std::chrono::milliseconds drain_timeout{5000};
  // Shared with whoever may stop the service; none: only the input ends it.
  std::shared_ptr<ServiceStop> stop;
  // A longer message line is answered with an error and ends the input.
  std::size_t max_line = LineReader::kMaxLine;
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
//   kStoppedText
//   "connection closed: initialize request"
//   "expect initialized request, but received: {message}"
//   "Send message error {write error}, when {what was sent}"
tessary::Result<RunningService> serve(Runtime& runtime, std::shared_ptr<const ServerHandler> handler,
                                      Transport transport, ServeOptions options = {});

}  // namespace mcp
