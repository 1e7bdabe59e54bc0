// The run time under the MCP layer: worker threads for short request tasks
// (one per processor) and a pool for blocking jobs that grows as needed,
// since tool bodies block for tens of seconds and must never starve each
// other or the request tasks.
//
// Thread rules: spawn() and spawn_blocking() may be called from any thread,
// tasks and jobs included. shutdown() (also run by the destructor) must be
// called by the owner, never from a task or a job: it discards queued
// tasks, joins the workers and waits, without a time limit, for every
// blocking job already running.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "mcp/pending.h"
#include "support/result.h"

namespace mcp {

// A blocking job's end: the job's value, or the job-failure text when the
// job threw or was dropped before it ran.
template <typename R>
using JobResult = tessary::Result<R>;

// "job {n} failed with message \"{what}\"" (or "job {n} failed" without a
// message) and "job {n} was cancelled before it ran".
std::string job_failed_text(std::uint64_t job, const char* what);
std::string job_cancelled_text(std::uint64_t job);

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;                // 0: one per processor
    unsigned max_blocking_threads = 512;  // jobs beyond it wait in a queue
    std::chrono::milliseconds blocking_keep_alive{10000};  // idle thread life
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a short task for the workers. False (task dropped) once the run
  // time is shutting down. A task that throws is contained.
  bool spawn(std::function<void()> task);

  // Runs f() on the blocking pool; the Pending settles with its value, or
  // with the job-failure text when f throws or the run time stops before
  // the job ran. Each job gets the next number, starting at 1.
  template <typename F>
  auto spawn_blocking(F f) -> Pending<JobResult<std::invoke_result_t<F&>>>;

  void shutdown();

  // Waits at most `timeout` until no blocking job runs or waits to run;
  // true when none does. For an owner that must not wait without bound: it
  // can then leave the jobs behind instead of calling shutdown().
  bool wait_idle(std::chrono::milliseconds timeout) const;

  unsigned worker_count() const;
  // Blocking threads alive now (running or idle).
  std::size_t blocking_thread_count() const;
  // Blocking jobs running now.
  std::size_t running_job_count() const;

 private:
  // run(job) on a blocking thread, or dropped(job) if the job never runs.
  void submit_blocking(std::function<void(std::uint64_t)> run,
                       std::function<void(std::uint64_t)> dropped);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

template <typename F>
auto Runtime::spawn_blocking(F f) -> Pending<JobResult<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using Out = JobResult<R>;
  auto promise = std::make_shared<Promise<Out>>();
  Pending<Out> pending = promise->pending();
  auto body = std::make_shared<F>(std::move(f));
  submit_blocking(
      [promise, body](std::uint64_t job) {
        try {
          if constexpr (std::is_void_v<R>) {
            (*body)();
            promise->set(Out());
          } else {
            promise->set(Out((*body)()));
          }
        } catch (const std::exception& e) {
          promise->set(Out(tessary::Err{job_failed_text(job, e.what())}));
        } catch (...) {
          promise->set(Out(tessary::Err{job_failed_text(job, nullptr)}));
        }
      },
      [promise](std::uint64_t job) {
        promise->set(Out(tessary::Err{job_cancelled_text(job)}));
      });
  return pending;
}

}  // namespace mcp
