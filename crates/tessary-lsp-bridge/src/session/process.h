// Child processes for language servers: start one with piped standard input
// and output (standard error inherited), ask without blocking whether it has
// ended, kill it, and collect a killed one in the background.
//
// Threads: a UniqueFd belongs to one owner at a time (a server's input pipe
// to its writer thread, writer.h). Handles of one ChildProcess may be used
// from different threads. The list of processes started and not yet
// collected has a lock of its own, the innermost: it is taken inside a
// handle's lock, never the other way round.
// The calling process is expected to ignore SIGPIPE; the child starts with
// the default disposition and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <memory>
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
// share() gives another handle to the same process (the reader thread keeps
// one): the exit status is collected once, under a lock that every handle
// uses, so no handle ever signals a process id that was already collected
// (and may have been reused).
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid);
  ChildProcess(ChildProcess&& other) noexcept = default;
  ChildProcess& operator=(ChildProcess&& other) noexcept = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ChildProcess share() const;

  pid_t pid() const;
  // True once the process has ended; the first such answer kills what is
  // left of its process group and collects its status. Errors are
  // os_error_text renderings.
  tessary::Result<bool> try_wait();
  // The raw wait status, once collected.
  std::optional<int> wait_status() const;
  // SIGKILL to the process and its process group; does nothing once the
  // status has been collected.
  tessary::Status kill();
  // Blocks until the process has ended, then collects it (unless another
  // handle already did).
  void collect();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Kills the process (and its group), then collects its exit status on a
// detached thread, so it does not stay a zombie for the rest of the run; the
// caller never waits. Does nothing once the status has been collected.
void kill_and_reap(ChildProcess child);

// SIGKILL to every process spawn_piped started and nobody has collected
// yet, and to its group: for the last moment of a run that must end now.
// Never signals an id that was already collected; a spawn under way
// finishes first and is killed too.
void kill_all_spawned();

struct SpawnedProcess {
  ChildProcess child;
  UniqueFd stdin_pipe;   // write end of the child's standard input, O_NONBLOCK
  UniqueFd stdout_pipe;  // read end of the child's standard output
};

// posix_spawnp, in a process group of its own: a bare program name is
// looked up in PATH; working directory and environment are inherited. Both pipes are close-on-exec on our side.
// The error is the os_error_text of the failure (missing program, ...).
tessary::Result<SpawnedProcess> spawn_piped(const std::string& program,
                                            const std::vector<std::string>& args);

}  // namespace session
