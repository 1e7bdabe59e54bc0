/*
 * A run time made of two thread pools that share one Impl. A fixed set of workers takes short
 * tasks from a FIFO queue guarded by mu. A separate blocking pool, guarded by bmu, wakes an idle
 * thread or starts a new one up to max_blocking_threads, and lets a thread leave after
 * blocking_keep_alive without work. A thread that leaves records its id in exited, and reap or
 * shutdown joins it later, because no thread can join itself. shutdown stops the workers first and
 * throws away their queued tasks. It then hands every queued blocking job to its dropped callback
 * and waits for running jobs to end before joining their threads.
 */
#include "mcp/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mcp {

// what is null when the thrown value has no message, which leaves only text such as "job 3
// failed".
std::string job_failed_text(std::uint64_t job, const char* what) {
  std::string s = "job " + std::to_string(job) + " failed";
  if (what != nullptr) s += std::string(" with message \"") + what + "\"";
  return s;
}

std::string job_cancelled_text(std::uint64_t job) {
  return "job " + std::to_string(job) + " was cancelled before it ran";
}

struct Runtime::Impl {
  explicit Impl(Options o) : options(o) {}

  Options options;

  // Worker pool.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  // stopping makes workers return and spawn refuse; stopped makes a second shutdown, such as the
  // destructor's after an explicit call, return at once.
  bool stopping = false;
  bool stopped = false;
  std::vector<std::thread> workers;

  // Blocking pool.
  struct Job {
    std::uint64_t id;
    std::function<void(std::uint64_t)> run;
    std::function<void(std::uint64_t)> dropped;
  };
  mutable std::mutex bmu;
  std::condition_variable job_ready;
  std::condition_variable thread_done;
  std::deque<Job> jobs;
  // Each blocking thread is keyed by its own serial, so the id a thread records in exited leads
  // back to its std::thread for joining.
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> exited;  // threads that have left their loop
  std::uint64_t next_thread = 0;
  // idle counts threads waiting on job_ready and running counts jobs in progress; submit_blocking
  // compares idle with the queue length to choose between waking a thread and starting one.
  std::size_t idle = 0;
  std::size_t running = 0;
  bool blocking_stopping = false;
  // Atomic so an id can be taken without bmu; the first job gets 1, which is why the tests expect
  // "job 2" for the second job submitted.
  std::atomic<std::uint64_t> next_job{1};

  void worker_loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu);
        // The stop flag wins over queued tasks, so a task still queued at shutdown never runs;
        // shutdown destroys it instead.
        cv.wait(lock, [&] { return stopping || !tasks.empty(); });
        if (stopping) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      try {
        task();
      } catch (...) {
        // A task's own fault must not take the worker down.
      }
    }
  }

  void blocking_loop(std::uint64_t self) {
    std::unique_lock<std::mutex> lock(bmu);
    for (;;) {
      // Jobs are taken before the stop flag is checked; shutdown empties the queue in the same
      // locked step that sets the flag, so a thread that sees the flag finds no job left.
      if (!jobs.empty()) {
        Job job = std::move(jobs.front());
        jobs.pop_front();
        ++running;
        // The job runs without bmu, so other jobs can be queued and taken while it runs.
        lock.unlock();
        job.run(job.id);
        job = Job{};  // release what the job captured before counting it done
        lock.lock();
        --running;
        // Wakes both wait_idle and the shutdown wait, which share thread_done.
        thread_done.notify_all();
        continue;
      }
      if (blocking_stopping) break;
      ++idle;
      // wait_for gives false only when the keep-alive ran out with no job and no stop, and the
      // thread then leaves; a stop wakes it with true, and the next pass breaks on
      // blocking_stopping.
      bool woken = job_ready.wait_for(lock, options.blocking_keep_alive,
                                      [&] { return !jobs.empty() || blocking_stopping; });
      --idle;
      if (!woken) break;
    }
    // The thread cannot join itself, so it leaves its id for reap or shutdown; the notify lets
    // shutdown see exited.size() reach threads.size().
    exited.push_back(self);
    thread_done.notify_all();
  }

  // Joins the threads that have left their loop. Called without bmu held.
  void reap() {
    // Threads are moved out under the lock and joined after it is released, so joining does not
    // hold up other users of bmu.
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(bmu);
      for (std::uint64_t id : exited) {
        auto it = threads.find(id);
        if (it != threads.end()) {
          done.push_back(std::move(it->second));
          threads.erase(it);
        }
      }
      exited.clear();
    }
    for (std::thread& t : done) t.join();
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_shared<Impl>(options)) {
  unsigned n = options.workers;
  // Zero means one worker per hardware thread, and at least one because hardware_concurrency may
  // report 0.
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  impl_->options.workers = n;
  // With a limit of 0 no blocking thread could ever start and every job would stay queued, so the
  // limit is raised to 1.
  if (impl_->options.max_blocking_threads == 0) impl_->options.max_blocking_threads = 1;
  try {
    for (unsigned i = 0; i < n; ++i) {
      // The raw Impl pointer stays valid for the worker's whole life because shutdown joins every
      // worker before impl_ can be released.
      impl_->workers.emplace_back([impl = impl_.get()] { impl->worker_loop(); });
    }
  } catch (...) {
    // Workers already started must be joined, or dropping them would end
    // the process instead of reporting that the run time cannot be built.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // After shutdown the task is refused; false tells the caller it will never run.
    if (impl_->stopping) return false;
    impl_->tasks.push_back(std::move(task));
  }
  impl_->cv.notify_one();
  return true;
}

void Runtime::submit_blocking(std::function<void(std::uint64_t)> run,
                              std::function<void(std::uint64_t)> dropped) {
  // Joins threads that have already left first, so they drop out of both threads and exited before
  // the capacity check below.
  impl_->reap();
  const std::uint64_t id = impl_->next_job.fetch_add(1);
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(impl_->bmu);
    if (impl_->blocking_stopping) {
      refused = true;
    } else {
      // dropped is copied rather than moved, because it may still be called at the end if the job
      // is refused.
      impl_->jobs.push_back(Impl::Job{id, std::move(run), dropped});
      // For example, with 2 idle threads and 2 queued jobs a wake-up is enough; with 1 idle and 2
      // queued a new thread starts if the live count, threads minus exited, is under the limit;
      // otherwise the job waits for a busy thread.
      if (impl_->idle >= impl_->jobs.size()) {
        impl_->job_ready.notify_one();
      } else if (impl_->threads.size() - impl_->exited.size() < impl_->options.max_blocking_threads) {
        const std::uint64_t tid = impl_->next_thread++;
        try {
          impl_->threads.emplace(tid, std::thread([impl = impl_.get(), tid] { impl->blocking_loop(tid); }));
        } catch (const std::system_error&) {
          // No thread to be had: the job waits for a running thread, or,
          // with none alive, never runs.
          if (impl_->threads.size() == impl_->exited.size()) {
            // bmu is still held, so pop_back removes exactly the job pushed above.
            impl_->jobs.pop_back();
            refused = true;
          }
        }
      }
    }
  }
  // Called outside bmu, so the callback may submit again or take its own locks.
  if (refused) dropped(id);
}

void Runtime::shutdown() {
  std::deque<std::function<void()>> discarded;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
    // Tasks are swapped out under mu and destroyed only after the workers are joined, so whatever
    // they captured is released with no lock held.
    discarded.swap(impl_->tasks);
    workers.swap(impl_->workers);
  }
  impl_->cv.notify_all();
  for (std::thread& t : workers) t.join();
  discarded.clear();

  std::deque<Impl::Job> queued;
  {
    std::lock_guard<std::mutex> lock(impl_->bmu);
    // Setting the flag in the same step as emptying the queue means no later submit_blocking can
    // queue a job that nobody would run or drop.
    impl_->blocking_stopping = true;
    queued.swap(impl_->jobs);
  }
  impl_->job_ready.notify_all();
  // Each queued job gets its dropped callback, which produces the cancelled-before-it-ran result.
  for (Impl::Job& job : queued) job.dropped(job.id);
  queued.clear();

  std::map<std::uint64_t, std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(impl_->bmu);
    // Waits until every blocking thread has left its loop: idle ones leave as soon as job_ready
    // wakes them, busy ones after their current job.
    impl_->thread_done.wait(lock, [&] { return impl_->exited.size() == impl_->threads.size(); });
    threads.swap(impl_->threads);
    impl_->exited.clear();
  }
  for (auto& [id, t] : threads) t.join();
}

bool Runtime::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->bmu);
  // Queued jobs count as busy too, so this stays false while a job is still waiting for a thread.
  return impl_->thread_done.wait_for(lock, timeout,
                                     [&] { return impl_->running == 0 && impl_->jobs.empty(); });
}

unsigned Runtime::worker_count() const { return impl_->options.workers; }

std::size_t Runtime::blocking_thread_count() const {
  std::lock_guard<std::mutex> lock(impl_->bmu);
  // Threads that have left their loop but are not yet joined are not counted.
  return impl_->threads.size() - impl_->exited.size();
}

std::size_t Runtime::running_job_count() const {
  std::lock_guard<std::mutex> lock(impl_->bmu);
  return impl_->running;
}

}  // namespace mcp
