/*
 * Tests the Pending and Promise handoff and both Runtime pools. The Pending tests check that a
 * value reaches its continuation whether it is set before or after on_ready, that the first set
 * wins, and that an abandoned promise or a throwing then gives an empty optional. The Runtime
 * tests run under a Watchdog. They check task execution, the default worker count, job results and
 * their error texts, growth of the blocking pool, expiry of idle threads, shutdown and wait_idle.
 * One death test limits the address space of a child process so that worker creation fails.
 */
#include "mcp/runtime.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../testing/test_support.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers reserve large address ranges, so the address-space test below cannot run under them.
#define MCP_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MCP_TEST_SANITIZED 1
#endif
#endif

TEST(Pending, ValueReachesTheContinuationWhicheverComesFirst) {
  Promise<int> early;
  early.set(1);
  int got = 0;
  // The promise is already set, so the continuation runs inside on_ready and got is 1 immediately
  // afterwards.
  early.pending().on_ready([&](std::optional<int> v) { got = v.value_or(-1); });
  EXPECT_EQ(got, 1);

  Promise<int> late;
  late.pending().on_ready([&](std::optional<int> v) { got = v.value_or(-1); });
  late.set(2);
  late.set(3);  // first set wins
  EXPECT_EQ(got, 2);
}

TEST(Pending, AbandonedAndThrowingContinuationsGiveNoValue) {
  std::optional<std::optional<int>> seen;
  {
    Promise<int> p;
    // The promise is destroyed at the brace while the chain still waits on it, so the continuation
    // must run with an empty optional rather than never run.
    p.pending().then([](int v) { return v + 1; }).on_ready([&](std::optional<int> v) { seen = v; });
  }
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->has_value());

  seen.reset();
  Pending<int>::ready(1)
      .then([](int) -> int { throw std::runtime_error("no"); })
      .on_ready([&](std::optional<int> v) { seen = v; });
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->has_value());

  // 20 * 2 + 2 gives the 42 checked below.
  Pending<int> chained = Pending<int>::ready(20).then([](int v) { return v * 2 + 2; });
  ASSERT_TRUE(chained.wait_for(1s));
  EXPECT_EQ(chained.wait(), 42);
}

TEST(Runtime, TasksRunOnTheWorkers) {
  mcp_testing::Watchdog watchdog(60s);
  // Options are positional: workers, maximum blocking threads, keep-alive; here 3 workers, up to
  // 512 blocking threads and 10 s.
  Runtime rt(Runtime::Options{3, 512, 10000ms});
  EXPECT_EQ(rt.worker_count(), 3u);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(rt.spawn([&] {
      std::lock_guard<std::mutex> lock(mu);
      ++done;
      cv.notify_all();
    }));
  }
  // A throwing task is still accepted; the worker catches the exception and goes on serving, so
  // the count still reaches 100.
  ASSERT_TRUE(rt.spawn([] { throw std::runtime_error("contained"); }));
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return done == 100; }));
}

TEST(Runtime, DefaultHasOneWorkerPerProcessor) {
  Runtime rt;
  EXPECT_EQ(rt.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, BlockingJobsValuesAndFailures) {
  mcp_testing::Watchdog watchdog(60s);
  Runtime rt(Runtime::Options{1, 512, 10000ms});
  // Jobs are numbered from 1 in submit order within each run time, which fixes "job 2" and "job 3"
  // in the texts below.
  auto value = rt.spawn_blocking([] { return std::string("v"); });
  auto thrown = rt.spawn_blocking([]() -> int { throw std::runtime_error("bad \"thing\""); });
  auto odd = rt.spawn_blocking([]() -> int { throw 5; });
  auto nothing = rt.spawn_blocking([] {});
  for (auto* p : {&value}) ASSERT_TRUE(p->wait_for(10s));
  ASSERT_TRUE(thrown.wait_for(10s));
  ASSERT_TRUE(odd.wait_for(10s));
  ASSERT_TRUE(nothing.wait_for(10s));
  EXPECT_EQ(value.wait()->value(), "v");
  std::optional<JobResult<int>> t = thrown.wait();
  ASSERT_FALSE(t->ok());
  // The exception's message is placed inside quotes as it is; its own quotes are not escaped.
  EXPECT_EQ(t->error(), "job 2 failed with message \"bad \"thing\"\"");
  std::optional<JobResult<int>> o = odd.wait();
  ASSERT_FALSE(o->ok());
  // A thrown int carries no message, so only the job number appears.
  EXPECT_EQ(o->error(), "job 3 failed");
  EXPECT_TRUE(nothing.wait()->ok());
}

#ifndef MCP_TEST_SANITIZED
// Builds a run time of many workers with room for only a few thread stacks
// beyond what the process holds now; exits 0 when that is reported by an
// exception.
[[noreturn]] void build_runtime_without_room() {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  // The first field of statm is the program's total size in pages; at 4096 bytes a page, the limit
  // leaves 64 MiB beyond the current size.
  const rlim_t room = static_cast<rlim_t>(pages) * 4096 + (64u << 20);
  const rlimit lim{room, room};
  // Exit code 3 marks that the limit could not be set, apart from 0 for the expected exception and
  // 2 for a run time that was built anyway.
  if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
  try {
    // 4096 workers need far more stack than the limit leaves, so starting threads fails part way
    // and the constructor must join those started and rethrow.
    Runtime rt(Runtime::Options{4096, 512, 10000ms});
    std::_Exit(2);
  } catch (const std::system_error&) {
    std::_Exit(0);
  }
}
#endif

// Workers that cannot all be started are reported (the entry says so), not
// fatal through the ones that did start.
TEST(RuntimeDeathTest, WorkersThatCannotStartAreReported) {
#ifdef MCP_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit leaves";
#else
  // The threadsafe style re-runs the test binary for the child, so the limit never touches this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_runtime_without_room(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(Runtime, BlockingPoolGrowsForJobsThatWaitOnEachOther) {
  mcp_testing::Watchdog watchdog(60s);
  Runtime rt(Runtime::Options{1, 512, 10000ms});
  constexpr int kJobs = 40;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<Pending<JobResult<bool>>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    // Each job waits until all 40 have arrived, so all finish only if 40 blocking threads run at
    // once; with fewer, the wait times out after 20 s and the job returns false.
    jobs.push_back(rt.spawn_blocking([&] {
      std::unique_lock<std::mutex> lock(mu);
      ++arrived;
      cv.notify_all();
      return cv.wait_for(lock, 20s, [&] { return arrived == kJobs; });
    }));
  }
  for (auto& j : jobs) {
    ASSERT_TRUE(j.wait_for(30s));
    EXPECT_TRUE(j.wait()->value());
  }
  EXPECT_GE(rt.blocking_thread_count(), 1u);
}

TEST(Runtime, IdleBlockingThreadsExpire) {
  mcp_testing::Watchdog watchdog(60s);
  // A 50 ms keep-alive lets the single blocking thread expire quickly.
  Runtime rt(Runtime::Options{1, 512, 50ms});
  auto job = rt.spawn_blocking([] { return 1; });
  ASSERT_TRUE(job.wait_for(10s));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls because the thread leaves on its own timer; the count drops once it records itself in
  // exited.
  while (rt.blocking_thread_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rt.blocking_thread_count(), 0u);
  // And a new job still finds a thread.
  auto again = rt.spawn_blocking([] { return 2; });
  ASSERT_TRUE(again.wait_for(10s));
  EXPECT_EQ(again.wait()->value(), 2);
}

TEST(Runtime, ShutdownWaitsForRunningJobsAndCancelsQueuedOnes) {
  mcp_testing::Watchdog watchdog(60s);
  Runtime rt(Runtime::Options{1, 1, 10000ms});  // one blocking thread: the rest queue
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto running = rt.spawn_blocking([&] {
    started = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  auto queued = rt.spawn_blocking([] { return 1; });
  while (!started) std::this_thread::sleep_for(1ms);
  // Returns only after the running job has ended, so finished is already true, and cancels the job
  // still queued.
  rt.shutdown();
  EXPECT_TRUE(finished);
  ASSERT_TRUE(running.wait_for(1s));
  EXPECT_TRUE(running.wait()->ok());
  ASSERT_TRUE(queued.wait_for(1s));
  std::optional<JobResult<int>> q = queued.wait();
  ASSERT_FALSE(q->ok());
  // The queued job is job 2 and is answered through its dropped callback.
  EXPECT_EQ(q->error(), "job 2 was cancelled before it ran");

  EXPECT_FALSE(rt.spawn([] {}));
  // After shutdown a blocking job is refused at once, yet it still completes, with an error.
  auto late = rt.spawn_blocking([] { return 1; });
  ASSERT_TRUE(late.wait_for(1s));
  EXPECT_FALSE(late.wait()->ok());
}

// wait_idle reports running and queued jobs alike, and returns as soon as
// the last one is done.
TEST(Runtime, WaitIdleIsBoundedAndSeesQueuedJobs) {
  mcp_testing::Watchdog watchdog(60s);
  Runtime rt(Runtime::Options{1, 1, 10000ms});  // one blocking thread: the second job queues
  // With nothing queued or running the run time is idle at once, even with a zero timeout.
  EXPECT_TRUE(rt.wait_idle(0ms));
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto gated = rt.spawn_blocking([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  });
  auto queued = rt.spawn_blocking([] { return 1; });
  // The gated job holds the only thread and the second one sits in the queue, so the run time
  // cannot become idle within 100 ms.
  EXPECT_FALSE(rt.wait_idle(100ms));
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(rt.wait_idle(30s));
  ASSERT_TRUE(queued.wait_for(1s));
  EXPECT_TRUE(queued.wait()->ok());
}

}  // namespace
}  // namespace mcp
