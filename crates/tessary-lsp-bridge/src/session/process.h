// Child processes for language servers: start one with piped standard input
// and output (standard error inherited), ask without blocking whether it has
// ended, kill it, and collect a killed one in the background.
//
// Threads: a ChildProcess or UniqueFd belongs to one owner at a time; the
// session keeps them inside its child cell and touches them under that lock.
// The calling process is expected to ignore SIGPIPE; the child starts with
// the default disposition and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace session {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A started process. Dropping it neither kills nor waits for the process.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True once the process has ended; the first such answer collects its
  // status (waitpid WNOHANG). Errors are os_error_text renderings.
  tessary::Result<bool> try_wait();
  // The raw wait status, once collected.
  std::optional<int> wait_status() const { return status_; }
  // SIGKILL; does nothing once the status has been collected, so a reused
  // process id is never hit.
  tessary::Status kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Collects the exit status of a process that was just killed, on a detached
// thread, so it does not stay a zombie for the rest of the run; the caller
// never waits. Does nothing once the status has been collected. Only for a
// process nobody else will ask about again.
void reap_in_background(ChildProcess child);

struct SpawnedProcess {
  ChildProcess child;
  UniqueFd stdin_pipe;   // write end of the child's standard input
  UniqueFd stdout_pipe;  // read end of the child's standard output
};

// posix_spawnp: a bare program name is looked up in PATH; working directory
// and environment are inherited. Both pipes are close-on-exec on our side.
// The error is the os_error_text of the failure (missing program, ...).
tessary::Result<SpawnedProcess> spawn_piped(const std::string& program,
                                            const std::vector<std::string>& args);

}  // namespace session
