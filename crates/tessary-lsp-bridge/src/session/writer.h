// The input side of a started language server: one writer thread per
// server owns the server's input pipe and writes the frames queued for it,
// one after another, in queue order. Nobody else writes to that pipe, so
// the reader thread never waits for the server's input (it only queues its
// replies) and no lock is held while a write waits for room.
//
// The server must take some of a frame within the write time-out, counted
// from when the frame was queued or from the last bytes the server took,
// whichever is later: a slow reader that keeps taking bytes is waited for.
// A server that takes no input for that long is given up as crashed
// (on_stuck runs on the writer thread, which then fails what is queued),
// unless its process group used the processor meanwhile: a server busy
// with a large message is waited for, one slice at a time, up to a limit
// past the time-out. A frame torn part-way, or a pipe whose reading end
// the server closed, is given up at once: nothing more can follow.
//
// Threads: write, reply and close may be called from any
// thread. The queue's mutex is a leaf: no other lock is taken under it, and
// on_stuck runs without it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/process.h"
#include "support/result.h"

namespace session {

// What became of one write.
enum class WriteFate {
  kWritten,
  kUnderway,    // begun, not finished when the caller stopped waiting: it
                // will be finished, or the server given up
  kTimedOut,    // not begun by the caller's time: withdrawn, nothing written
  kNotWritten,  // failed before any byte went out (the input is closed)
  kKilled,      // stuck or torn part-way: the server was given up
  kNoServer,    // the input was closed
};
struct WriteOutcome {
  WriteFate fate = WriteFate::kWritten;
  std::string error;
  // kUnderway: the frames' size, the bytes of them the server has taken
  // so far, and, when not begun, the bytes queued ahead of them that it
  // has not taken yet.
  std::size_t size = 0;
  std::size_t taken = 0;
  std::size_t ahead = 0;
  bool begun = false;
};

// What may wait unwritten for one server (its replies to the server's own
// requests are bounded apart): past it a frame is refused at once
// (kNotWritten) rather than held in memory for a server that stopped
// reading.
inline constexpr std::size_t kMaxQueuedBytes = 256u << 20;

struct InputLimits {
  std::chrono::milliseconds write_timeout{30000};
  // How long past its write time-out a frame waits for a server whose
  // process group keeps using the processor.
  std::chrono::milliseconds busy_limit{300000};
  // Replies to the server's own requests that may wait unwritten; a server
  // that asks more without reading is given up.
  std::size_t reply_bytes = 1u << 20;
  std::size_t queued_bytes = kMaxQueuedBytes;
};

// The processor time (clock ticks, user and system, collected children
// included) used so far by the processes of a process group; none when no
// member could be read.
std::optional<unsigned long long> group_cpu_ticks(pid_t group);

class ServerInput {
 public:
  using StuckHandler = std::function<void(const std::string& why)>;

  // Takes the pipe (non-blocking) and starts the writer thread. `group` is
  // the server's process group.
  static tessary::Result<std::shared_ptr<ServerInput>> start(UniqueFd input, pid_t group,
                                                             InputLimits limits,
                                                             StuckHandler on_stuck);
  ~ServerInput();
  ServerInput(const ServerInput&) = delete;
  ServerInput& operator=(const ServerInput&) = delete;

  // Queues the frames, written back to back, and waits for their fate. With
  // `until` earlier than the frames' write time-out, the wait ends then;
  // otherwise the writer's verdict is awaited.
  WriteOutcome write(std::vector<std::string> frames,
                     std::optional<std::chrono::steady_clock::time_point> until);

 private:
  struct Job;
  static std::shared_ptr<Job> job_of(std::vector<std::string> frames);

 public:
  // Queued frames, written back to back: once queued they are written, or
  // the server given up; never withdrawn.
  class Ticket {
   public:
    Ticket() = default;

   private:
    friend class ServerInput;
    std::shared_ptr<Job> job_;
  };
  // Queues the frames and returns at once; kNoServer when the input is
  // closed, kNotWritten past the queued bytes' bound (then the ticket is
  // empty).
  WriteOutcome queue(std::vector<std::string> frames, Ticket& ticket);
  // The fate of queued frames; kUnderway when `until` comes first (queued
  // or begun: they go on without the caller).
  WriteOutcome wait(const Ticket& ticket,
                    std::optional<std::chrono::steady_clock::time_point> until);
  // Queues a reply and returns at once; false when it was dropped (the
  // input is closed, or too many replies wait and the server is given up).
  bool reply(std::string frame);
  // Frames not yet begun are dropped; the pipe closes once the writer
  // thread lets go of it (at once when it is not writing).
  void close();

 private:
  ServerInput(UniqueFd input, pid_t group, InputLimits limits, StuckHandler on_stuck);
  void run();
  // Refuses a job past the queued bytes' bound; under mu_.
  std::optional<WriteOutcome> refuse_locked(const Job& job) const;
  // What a caller that stops waiting for `job` is told; under mu_.
  WriteOutcome underway_locked(const Job& job) const;
  // The write of one job, outside the lock; its verdict.
  struct Verdict;
  Verdict write_job(Job& job);
  void wake_writer();

  const pid_t group_;
  const InputLimits limits_;
  const StuckHandler on_stuck_;
  UniqueFd fd_;       // the pipe; only the writer thread uses it
  std::chrono::steady_clock::time_point last_taken_{};  // writer thread only
  UniqueFd wake_fd_;  // an eventfd: close or give-up while a write waits

  mutable std::mutex mu_;
  std::condition_variable writer_cv_;   // the writer waits for work
  std::condition_variable waiters_cv_;  // callers wait for their fates
  std::deque<std::shared_ptr<Job>> queue_;
  std::shared_ptr<Job> current_;
  std::size_t reply_bytes_ = 0;
  std::size_t queued_bytes_ = 0;  // of the jobs queued or being written
  bool closed_ = false;
  std::optional<std::string> give_up_;  // a reason to give the server up
  bool busy_wait_ = false;              // the current frame is past its time
};

}  // namespace session
