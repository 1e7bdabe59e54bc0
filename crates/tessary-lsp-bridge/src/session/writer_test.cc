#include "session/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <thread>

namespace session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Reads the pipe a few KiB at a time with pauses, up to `limit` bytes, then
// holds the pipe open without reading until told to stop.
class SlowReader {
 public:
  SlowReader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::size_t taken() const { return taken_; }
  // When the last bytes were taken.
  Clock::time_point last_taken() const { return Clock::time_point(Clock::duration(last_.load())); }

 private:
  void run() {
    char buf[8192];
    while (!stop_) {
      if (taken_ >= limit_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, limit_ - taken_));
      if (n <= 0) break;
      taken_ += static_cast<std::size_t>(n);
      last_ = Clock::now().time_since_epoch().count();
      std::this_thread::sleep_for(20ms);
    }
  }
  const int fd_;
  const std::size_t limit_;
  std::atomic<std::size_t> taken_{0};
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The write time-out runs from the server's last progress, not from the
// start of the frame: a reader that takes about 400 KiB/s is given all of a
// 1 MiB frame however long past the time-out that takes, and one that stops
// part-way is given up a time-out after the last bytes it took.
TEST(ServerInputTest, TimeOutRunsFromTheLastBytesTaken) {
  constexpr std::size_t kFrame = 1u << 20;
  struct Case {
    const char* name;
    std::size_t reads;  // bytes the reader takes before it stops
    WriteFate fate;
  } cases[] = {
      {"slow but steady", kFrame, WriteFate::kWritten},
      {"stops part-way", 256u << 10, WriteFate::kKilled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    SlowReader reader(fds[0], c.reads);
    InputLimits limits;
    limits.write_timeout = 300ms;
    limits.busy_limit = 3s;
    std::atomic<int> stuck{0};
    // No process group: the reader is never seen busy.
    auto input = ServerInput::start(UniqueFd(fds[1]), 0, limits,
                                    [&](const std::string&) { ++stuck; });
    ASSERT_TRUE(input.ok()) << input.error();
    const auto start = Clock::now();
    const WriteOutcome out = input.value()->write({std::string(kFrame, 'w')}, std::nullopt);
    const auto ended = Clock::now();
    EXPECT_EQ(out.fate, c.fate) << out.error;
    if (c.fate == WriteFate::kWritten) {
      // The last of it may still be in the pipe.
      for (auto until = Clock::now() + 5s; reader.taken() < kFrame && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(reader.taken(), kFrame);
      EXPECT_GT(ended - start, 4 * limits.write_timeout) << "the frame outlasted its time-out";
      EXPECT_EQ(stuck, 0);
    } else {
      EXPECT_EQ(reader.taken(), c.reads);
      EXPECT_EQ(stuck, 1);
      const auto after_last = ended - reader.last_taken();
      EXPECT_GE(after_last, limits.write_timeout);
      EXPECT_LT(after_last, 3s);
    }
    input.value()->close();
  }
}

// A server that closes its input while it runs can never be written to
// again: it is given up, as one that does not read, rather than leave every
// message failing with the pipe's own error.
TEST(ServerInputTest, ClosedInputGivesTheServerUp) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  ::close(fds[0]);
  std::atomic<int> stuck{0};
  auto input = ServerInput::start(UniqueFd(fds[1]), 0, InputLimits{},
                                  [&](const std::string&) { ++stuck; });
  ASSERT_TRUE(input.ok()) << input.error();
  const WriteOutcome out = input.value()->write({"Content-Length: 2\r\n\r\n{}"}, std::nullopt);
  EXPECT_EQ(out.fate, WriteFate::kKilled) << out.error;
  EXPECT_EQ(stuck, 1);
  EXPECT_EQ(input.value()->write({"x"}, std::nullopt).fate, WriteFate::kNoServer);
  input.value()->close();
}

// What waits unwritten for a server that stopped reading is bounded: past
// the bound a frame is refused at once, saying so, and nothing queued
// before it is withdrawn; once the server reads again there is room.
TEST(ServerInputTest, QueuedBytesAreBounded) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  InputLimits limits;
  limits.write_timeout = 10s;
  limits.queued_bytes = 1u << 20;
  auto input = ServerInput::start(UniqueFd(fds[1]), 0, limits, [](const std::string&) {});
  ASSERT_TRUE(input.ok()) << input.error();
  constexpr std::size_t kFrame = 256u << 10;
  std::vector<ServerInput::Ticket> tickets(4);
  for (auto& ticket : tickets)
    EXPECT_EQ(input.value()->queue({std::string(kFrame, 'q')}, ticket).fate, WriteFate::kUnderway);

  const std::string refused_text =
      "not sent: 1 MiB already wait for the language server to read them, and at most 1 MiB may "
      "wait for one server";
  struct Case {
    const char* name;
    std::function<WriteOutcome()> send;
  };
  const std::vector<Case> cases = {
      {"queued", [&] {
         ServerInput::Ticket ticket;
         return input.value()->queue({"x"}, ticket);
       }},
      {"written and waited for", [&] { return input.value()->write({"x"}, std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    const WriteOutcome out = c.send();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(out.fate, WriteFate::kNotWritten);
    EXPECT_EQ(out.error, refused_text);
  }

  // The server reads again: everything queued goes out, and more fits.
  std::atomic<std::size_t> taken{0};
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) taken += static_cast<std::size_t>(n);
  });
  for (const auto& ticket : tickets)
    EXPECT_EQ(input.value()->wait(ticket, Clock::now() + 10s).fate, WriteFate::kWritten);
  EXPECT_EQ(input.value()->write({"x"}, Clock::now() + 10s).fate, WriteFate::kWritten);
  input.value()->close();
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(taken.load(), 4 * kFrame + 1);
}

}  // namespace
}  // namespace session
