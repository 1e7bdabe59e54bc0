/*
 * Tests LineReader over sources that cut input into chosen chunks, run endlessly or fail, checking
 * trimming, the line bound and the end of input. FdSource interrupt is checked over a real pipe.
 * MessageWriter is checked for framing, error passing, close releasing a blocked write, and
 * concurrent writers. Watchdog aborts the tests that block on threads or pipes if they hang.
 */
#include "mcp/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../testing/test_support.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;

// Hands out at most chunk bytes per read, to cut lines across reads.
class ChunkedSource : public ByteSource {
 public:
  ChunkedSource(std::string bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  tessary::Result<std::size_t> read_some(char* buf, std::size_t len) override {
    // The three-way minimum lets a chunk of 1 hand out one byte per read, splitting every line and
    // CRLF. It returns 0 once all bytes are out, which ends the reader.
    std::size_t n = std::min({len, chunk_, bytes_.size() - pos_});
    bytes_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Uses the default bound and collects lines until std::nullopt.
std::vector<std::string> all_lines(ByteSource& src) {
  LineReader reader(src);
  std::vector<std::string> out;
  while (auto line = reader.next_line()) out.push_back(*line);
  return out;
}

TEST(LineReader, CutsAndTrimsLines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"empty input", "", {}},
      {"line feeds only", "\n\n\n", {}},
      {"carriage return line", "\r\n\r\n", {}},
      {"plain", "a\nb\n", {"a", "b"}},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"two CRs: one stays", "a\r\r\n", {"a\r"}},
      {"CR inside kept", "a\rb\n", {"a\rb"}},
      {"last line without line feed", "a\nb", {"a", "b"}},
      {"last line is a lone CR", "a\n\r", {"a"}},
      {"blanks are not empty", "  \n", {"  "}},
      {"BOM is the classifier's", "\xEF\xBB\xBFx\n", {"\xEF\xBB\xBFx"}},
  };
  // One byte per read, reads of 3 that cut across CRLF pairs, and single reads that fill the
  // buffer.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, LineReader::kBufferSize}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      ChunkedSource src(c.input, chunk);
      EXPECT_EQ(all_lines(src), c.lines);
    }
  }
}

TEST(LineReader, MultiMegabyteLineAcrossManyReads) {
  // 6u << 20 is 6291456 bytes. The CR in the middle must survive, and the line plus its trailing
  // CR, 6291457 bytes, must fit the default bound.
  std::string big(6u << 20, 'x');
  big[12345] = '\r';
  auto src = bytes_source("a\n" + big + "\r\nz");
  std::vector<std::string> lines = all_lines(*src);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  // Unlike EXPECT_EQ, EXPECT_TRUE does not print both multi-megabyte strings on failure.
  EXPECT_TRUE(lines[1] == big);
  EXPECT_EQ(lines[2], "z");
}

// Endless bytes without a line feed, counting what was taken.
class EndlessSource : public ByteSource {
 public:
  // Fills the whole buffer on every call and never returns 0, so only the bound stops the reader.
  tessary::Result<std::size_t> read_some(char* buf, std::size_t len) override {
    std::memset(buf, 'x', len);
    taken += len;
    return len;
  }
  std::size_t taken = 0;
};

// A line longer than the bound ends the input once the bound is passed,
// whatever comes after it; lines within it are whole.
TEST(LineReader, ALineLongerThanTheBoundEndsTheInput) {
  constexpr std::size_t kMax = 20000;
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    bool overlong;
  };
  // In "one byte past", "a" comes out, then the 20001-byte line passes the bound and "b" is never
  // seen.
  const std::vector<Case> cases = {
      {"exactly the bound", std::string(kMax, 'a') + "\nb\n", {std::string(kMax, 'a'), "b"}, false},
      {"the bound with its CR", std::string(kMax - 1, 'a') + "\r\nb", {std::string(kMax - 1, 'a'), "b"},
       false},
      {"one byte past", "a\n" + std::string(kMax + 1, 'a') + "\nb\n", {"a"}, true},
      {"past, without a line feed", std::string(kMax + 1, 'a'), {}, true},
  };
  // A chunk of 7 makes the bound be crossed partway through a read.
  for (std::size_t chunk : {std::size_t{7}, LineReader::kBufferSize}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      ChunkedSource src(c.input, chunk);
      LineReader reader(src, kMax);
      std::vector<std::string> lines;
      while (auto line = reader.next_line()) lines.push_back(*line);
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(reader.overlong(), c.overlong);
      // Once ended, the reader keeps returning std::nullopt.
      EXPECT_EQ(reader.next_line(), std::nullopt);
    }
  }
}

// An endless line under the default bound: no more of it is read than the
// bound and one buffer.
TEST(LineReader, AnEndlessLineIsReadNoFurtherThanTheBound) {
  EndlessSource src;
  LineReader reader(src);
  EXPECT_EQ(reader.next_line(), std::nullopt);
  EXPECT_TRUE(reader.overlong());
  // More than the bound is taken, because the check fails only when the line plus a new buffer
  // passes it; the limit is at most one extra buffer, since each read fills one buffer.
  EXPECT_GT(src.taken, LineReader::kMaxLine);
  EXPECT_LE(src.taken, LineReader::kMaxLine + LineReader::kBufferSize);
}

// The bytes before the failure come out as lines; the error then ends input like end of file.
TEST(LineReader, ReadErrorEndsTheInputAfterWhatCame) {
  MemoryInput input;
  MemoryInput::Feeder feed = input.feeder();
  feed.push("one\ntwo");
  feed.fail("boom");
  LineReader reader(input);
  EXPECT_EQ(reader.next_line(), "one");
  EXPECT_EQ(reader.next_line(), "two");
  EXPECT_EQ(reader.next_line(), std::nullopt);
  EXPECT_EQ(reader.next_line(), std::nullopt);
}

// interrupt() ends a read that waits on a descriptor whose writer is still
// there, and every read after it; bytes still unread no longer count.
TEST(FdSource, InterruptEndsAWaitingRead) {
  mcp_testing::Watchdog watchdog(std::chrono::seconds(30));
  int fds[2];
  // A blocking pipe; the source owns and closes the read end.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::unique_ptr<ByteSource> source = fd_source(fds[0], true);
  ASSERT_EQ(::write(fds[1], "a\n", 2), 2);
  LineReader reader(*source);
  EXPECT_EQ(reader.next_line(), std::optional<std::string>("a"));
  // With the write end still open and no data, this call blocks in poll.
  auto waiting = std::async(std::launch::async, [&] { return reader.next_line(); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  source->interrupt();
  EXPECT_EQ(waiting.get(), std::nullopt);
  // Data written after the interrupt is not seen, because the wake byte stays pending.
  ASSERT_EQ(::write(fds[1], "b\n", 2), 2);
  char buf[8];
  tessary::Result<std::size_t> again = source->read_some(buf, sizeof buf);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), 0u);
  ::close(fds[1]);
}

TEST(MessageWriter, OneLineAndOneFlushPerMessage) {
  auto sink = std::make_unique<MemoryOutput>();
  MemoryOutput::Watcher watch = sink->watcher();
  MessageWriter writer(std::move(sink));
  ASSERT_TRUE(writer.write(Json{{"a", "x\ny"}}).ok());
  ASSERT_TRUE(writer.write(Json::array()).ok());
  // The line feed inside the string is escaped, so each message stays on one line.
  EXPECT_EQ(watch.text(), "{\"a\":\"x\\ny\"}\n[]\n");
  EXPECT_EQ(watch.flush_count(), 2u);
  writer.close();
  // After close, the write reports success but adds no line.
  EXPECT_TRUE(writer.write(Json::object()).ok());
  EXPECT_EQ(watch.lines().size(), 2u);
}

TEST(MessageWriter, ReportsTheSinkError) {
  auto sink = std::make_unique<MemoryOutput>();
  // Set before the sink is moved; the watcher still reaches the same store.
  sink->watcher().fail_writes("disk on fire");
  MessageWriter writer(std::move(sink));
  tessary::Status st = writer.write(Json::object());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "disk on fire");
}

// A reader that stopped reading: close() releases the write that waits for
// room in the pipe, and later writes are dropped.
TEST(MessageWriter, CloseReleasesAWriteWaitingForRoom) {
  mcp_testing::Watchdog watchdog(60s);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  MessageWriter writer(fd_sink(fds[1], true));
  // Sixteen messages of over 16384 bytes each.
  const Json big = Json{{"pad", std::string(16384, 'x')}};
  std::promise<tessary::Status> last;
  std::future<tessary::Status> result = last.get_future();
  std::thread writing([&] {
    tessary::Status st;
    // More than the pipe holds: one of these waits for room.
    for (int i = 0; i < 16 && st.ok(); ++i) st = writer.write(big);
    last.set_value(std::move(st));
  });
  // Still blocked after 300 ms, waiting for room.
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
  writer.close();
  const bool released = result.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(released) << "the write still waits for room";
  // Otherwise read, so that the writer can finish and the test end.
  while (result.wait_for(0ms) != std::future_status::ready) {
    pollfd pfd{fds[0], POLLIN, 0};
    char buf[65536];
    if (::poll(&pfd, 1, 100) > 0) (void)!::read(fds[0], buf, sizeof buf);
  }
  writing.join();
  // Only when released is the status known to come from close.
  if (released) {
    tessary::Status st = result.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), kOutputClosedText);
  }
  // After close, writes are dropped and reported as success.
  EXPECT_TRUE(writer.write(big).ok());
  ::close(fds[0]);
}

// Four threads each write 200 lines of about 3000 bytes. Every line must parse and its pad must
// match its t, which interleaved bytes would break.
TEST(MessageWriter, ConcurrentWritersNeverInterleave) {
  mcp_testing::Watchdog watchdog(60s);
  auto sink = std::make_unique<MemoryOutput>();
  MemoryOutput::Watcher watch = sink->watcher();
  MessageWriter writer(std::move(sink));
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Json msg = Json{{"t", t}, {"pad", std::string(3000, static_cast<char>('a' + t))}};
      // A failing ASSERT here returns only from the thread's lambda.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(writer.write(msg).ok());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = watch.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const std::string& l : lines) {
    Json j = Json::parse(l);
    EXPECT_EQ(j["pad"], std::string(3000, static_cast<char>('a' + j["t"].get<int>())));
  }
}

}  // namespace
}  // namespace mcp
