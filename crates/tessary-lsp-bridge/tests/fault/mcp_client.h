// An MCP client over the built bridge's standard streams, for the fault
// and soak tests: it starts the executable, sends requests from one thread
// and collects every answer line on a reader thread of its own, counting
// answers per request id so lost or doubled answers show up.
//
// Threads: send, call, cancel and finish belong to one driving thread;
// await, answer_counts and outstanding may be called from any thread.
// Every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "support/json.h"

namespace fault {

using tessary::Json;
using Clock = std::chrono::steady_clock;

// A tools/call answer, flattened.
struct Outcome {
  bool answered = false;   // false: no answer within the wait
  bool mcp_error = false;  // a JSON-RPC error instead of a result
  int code = 0;            // the error's code
  bool is_error = false;   // the result's isError
  std::string text;        // the result's text, or the error's message
  std::chrono::milliseconds elapsed{0};
};

// How the tests start the built bridge: in `project`, over the three
// language servers given (started as --lsp-command, --rust-backend and
// --typescript-backend), with a plain PATH and a home and tool home of its
// own under `home`.
bridge_test::BridgeProcess::Options bridge_options(const std::string& py, const std::string& rs,
                                                   const std::string& ts,
                                                   const std::filesystem::path& home,
                                                   const std::filesystem::path& project);

class McpClient {
 public:
  McpClient(const std::string& binary, bridge_test::BridgeProcess::Options options);
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  pid_t pid() const { return process_.pid(); }

  // The initialize exchange and "notifications/initialized"; false when no
  // answer came in time.
  bool initialize(std::chrono::milliseconds timeout);

  // Sends a tools/call and returns its id.
  std::int64_t call(const std::string& tool, const Json& arguments);
  // Sends "notifications/cancelled" for the id.
  void cancel(std::int64_t id);
  // The first answer of the id, waiting up to `timeout` from now.
  Outcome await(std::int64_t id, std::chrono::milliseconds timeout);
  // call + await.
  Outcome call_sync(const std::string& tool, const Json& arguments,
                    std::chrono::milliseconds timeout);

  // How many answers arrived per id, and how many ids sent so far have none.
  std::map<std::int64_t, int> answer_counts() const;
  std::size_t unanswered() const;
  // Blocks until fewer than `limit` sent requests are unanswered (ids in
  // `ignored` do not count) or the timeout ends; false on time-out.
  bool wait_below(std::size_t limit, const std::vector<std::int64_t>& ignored,
                  std::chrono::milliseconds timeout);
  // Output lines that were not answers to our requests.
  std::vector<std::string> stray_lines() const;

  // Closes the bridge's input without waiting for anything.
  void close_input() { process_.close_stdin(); }
  // The client stops reading the bridge's output until finish() has seen
  // the bridge end; answers are then no longer seen.
  void stop_reading_output() { process_.stop_reading_output(); }

  // Closes the input (unless told not to: the bridge was told to end some
  // other way) and waits for the exit (killing after `timeout`).
  bridge_test::Ended finish(std::chrono::milliseconds timeout, bool close_input = true);

 private:
  void send_line(const std::string& line);
  void read_loop();

  bridge_test::BridgeProcess process_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, Clock::time_point> sent_at_;  // guarded by mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, std::vector<Json>> answers_;
  std::map<std::int64_t, Clock::time_point> answered_at_;
  std::vector<std::string> stray_;
  bool output_ended_ = false;
  bool stop_ = false;
  std::thread reader_;
  std::optional<bridge_test::Ended> ended_;
};

// The outcome carried by one answer message.
Outcome outcome_of(const Json& answer);

// Resident set of a process in KiB from /proc ("VmRSS", or "VmHWM" for the
// peak); none when the process is gone.
std::optional<long> proc_status_kb(pid_t pid, const char* field);

// Sanitizers keep shadow memory and quarantine: no bound on resident memory
// holds under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSARY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSARY_SANITIZED 1
#endif
#endif

// True while the process exists and is not a zombie.
bool running(pid_t pid);

}  // namespace fault
