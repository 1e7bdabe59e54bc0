// Runs an executable as a child with piped standard input, output and
// error, for tests that drive the built bridge the way an MCP client's host
// does: write lines, read answer lines, close the input, collect the exit.
//
// Threads: one test thread uses a BridgeProcess; two reader threads of its
// own drain the child's output and error so the child never blocks on them.
// Every wait has a deadline; a child still running at destruction is killed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bridge_test {

// The environment a test child gets: only what is listed, plus the
// sanitizer options of the test run.
using Env = std::map<std::string, std::string>;

struct Ended {
  bool exited = false;   // false: killed by a signal, or still running at the deadline
  int status = -1;       // exit status, or the signal number when !exited
  std::string out;
  std::string err;
};

class BridgeProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program
    Env env;
    std::filesystem::path cwd;      // empty: the test's own
    bool close_stdout_at_start = false;  // the reader of the output is gone
  };

  BridgeProcess(const std::string& program, Options options);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's input; false when the child no
  // longer reads it.
  bool send(std::string_view bytes);
  bool send_line(std::string_view line) { return send(std::string(line) + "\n"); }
  void close_stdin();

  // The next complete line of output, waiting up to `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);

  // The client stops reading the child's output (keeping it open): what the
  // child writes stays in the pipe, and once that is full its writes wait,
  // until wait() has seen the child end.
  void stop_reading_output() { output_held_.store(true); }

  // Closes the input (unless told not to), waits up to `timeout` for the
  // exit (killing the child after it), and returns the status with
  // everything it wrote.
  Ended wait(std::chrono::milliseconds timeout, bool close_input = true);

 private:
  void drain(int fd, std::string& into);

  pid_t pid_ = -1;
  int in_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::size_t out_taken_ = 0;  // bytes of out_ handed out by next_line
  int open_streams_ = 0;
  std::thread out_reader_;
  std::thread err_reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> output_held_{false};
  std::optional<Ended> ended_;
};

// Runs to the end: writes `input`, closes the input and waits.
Ended run_to_end(const std::string& program, BridgeProcess::Options options,
                 std::string_view input, std::chrono::milliseconds timeout);

// The sanitizer options of this process, for child environments.
Env sanitizer_env();

}  // namespace bridge_test
