#include "child.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace tessary_freshness::internal {
namespace {

std::optional<ChildOutput> sh(const std::string& script) {
  return run_captured({"sh", "-c", script});
}

TEST(RunCaptured, CapturesBothStreamsAndNothingReachesOurStderr) {
  testing::internal::CaptureStderr();
  auto r = sh("printf out; printf err >&2");
  const std::string leaked = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited_zero);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(leaked, "");
}

TEST(RunCaptured, ExitStatus) {
  struct Case {
    const char* script;
    bool exited_zero;
  };
  const Case cases[] = {
      {"exit 0", true},
      {"exit 3", false},
      {"kill -KILL $$", false},  // a signal is a failure, not a status
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = sh(c.script);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exited_zero, c.exited_zero);
  }
}

TEST(RunCaptured, MissingProgramIsNotStarted) {
  EXPECT_FALSE(run_captured({"tessary-freshness-no-such-program"}).has_value());
  EXPECT_FALSE(run_captured({}).has_value());
}

TEST(RunCaptured, StandardInputIsEmpty) {
  auto r = sh("wc -c");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::stoi(r->out), 0);
}

TEST(RunCaptured, LargeOutputOnBothStreamsDoesNotStall) {
  // Far beyond a pipe's buffer on stderr first, then on stdout.
  auto r = sh("head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited_zero);
  EXPECT_EQ(r->err.size(), 1000000u);
  EXPECT_EQ(r->out.size(), 700000u);
}

TEST(RunCaptured, ChildGetsDefaultSigpipe) {
  // This process ignores SIGPIPE; an ignoring `yes` would report the broken
  // pipe on stderr instead of dying quietly.
  ASSERT_EQ(::signal(SIGPIPE, SIG_IGN), SIG_IGN);
  auto r = sh("yes | head -n 1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "y\n");
  EXPECT_EQ(r->err, "");
}

TEST(RunCaptured, ChildGetsEmptySignalMask) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  // With SIGUSR1 blocked the shell would survive its own signal and exit 0.
  auto r = sh("kill -USR1 $$; exit 0");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->exited_zero);
}

}  // namespace
}  // namespace tessary_freshness::internal
