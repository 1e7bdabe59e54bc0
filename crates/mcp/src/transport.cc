/*
 * Carries newline-delimited JSON messages over byte streams. Descriptor sources and sinks block in
 * poll on their descriptor and on a self-pipe, so interrupt() can end a wait; a string source and
 * in-memory input and output doubles cover tests. LineReader pulls bytes from a ByteSource into a
 * fixed buffer and cuts them into bounded lines. MessageWriter turns each Json into one compact
 * line and writes it under a mutex to a ByteSink. MessageWriter::close() marks the writer closed
 * and interrupts the sink. MemoryInput and MemoryOutput share their state, behind a mutex and
 * condition variable, with Feeder and Watcher handles.
 */
#include "mcp/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "mcp/json_text.h"
#include "support/os_error.h"

namespace mcp {

namespace {

// One byte written to it wakes every poll on its read end, for good.
class WakePipe {
 public:
  // Without the pipe, waits still work; they just cannot be interrupted.
  WakePipe() {
    // On failure both ends stay -1, so fd() reports -1 and callers skip poll. Both ends are
    // non-blocking, so wake() can never block on a full pipe.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~WakePipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  int fd() const { return fds_[0]; }  // -1 without the pipe
  void wake() {
    if (fds_[1] < 0) return;
    const char byte = 1;
    // Only EINTR retries. EAGAIN on a full pipe ends the loop, which is harmless because a byte is
    // already pending and keeps the read end readable.
    while (::write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  // fds_[0] is the read end that waiters poll; fds_[1] is the write end that wake() uses.
  int fds_[2] = {-1, -1};
};

class FdSource : public ByteSource {
 public:
  // owned decides whether the destructor closes fd; stdio_transport passes false.
  FdSource(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSource() override {
    if (owned_) ::close(fd_);
  }
  // Waits on the descriptor and the wake pipe together, with no timeout. A pending wake is checked
  // first and wins even when data is also ready, returning 0, which LineReader takes as end of
  // input.
  tessary::Result<std::size_t> read_some(char* buf, std::size_t len) override {
    for (;;) {
      if (wake_.fd() >= 0) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return tessary::Err{tessary::os_error_text(errno)};
        }
        // The wake byte stays in the pipe, so every later read ends too.
        if (fds[1].revents != 0) return std::size_t{0};
      }
      // Reached on readiness, including hang-up or error, which make read return 0 or fail, or
      // directly when there is no wake pipe.
      ssize_t n = ::read(fd_, buf, len);
      if (n >= 0) return static_cast<std::size_t>(n);
      // EAGAIN: a descriptor someone made non-blocking; poll waits instead.
      if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wake_.fd() >= 0)) continue;
      return tessary::Err{tessary::os_error_text(errno)};
    }
  }
  // Writes the single wake byte; it is never drained, so this read and every later one return 0.
  void interrupt() override { wake_.wake(); }

 private:
  int fd_;
  bool owned_;
  WakePipe wake_;
};

class FdSink : public ByteSink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  // Writes in a loop until every byte is taken. With a wake pipe, each chunk waits for room first
  // and is capped at PIPE_BUF; with a PIPE_BUF of 4096, a 10000-byte line goes out as 4096, 4096
  // and 1808 bytes, each after its own poll. Empty input returns success without touching the
  // descriptor.
  tessary::Status write_all(std::string_view bytes) override {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      std::size_t chunk = left;
      if (wake_.fd() >= 0) {
        // The descriptor stays blocking (it is shared with whoever started
        // us), so a write must never be larger than the room poll reports:
        // a pipe or socket that reports room takes PIPE_BUF bytes at once.
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return tessary::Err{tessary::os_error_text(errno)};
        }
        // Room wins over the wake: a reader that keeps reading gets whole
        // lines; only one that stopped is given up on.
        if (fds[0].revents == 0) return tessary::Err{kOutputClosedText};
        chunk = std::min<std::size_t>(left, PIPE_BUF);
      }
      // A partial write is fine: p and left advance by what was taken, and the loop goes on.
      ssize_t n = ::write(fd_, p, chunk);
      if (n < 0) {
        // EAGAIN: a descriptor someone made non-blocking; poll waits instead.
        if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wake_.fd() >= 0)) continue;
        return tessary::Err{tessary::os_error_text(errno)};
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }
  // After the wake, poll returns at once, so a later write_all still succeeds while the descriptor
  // has room and fails only when it has none.
  void interrupt() override { wake_.wake(); }

 private:
  int fd_;
  bool owned_;
  WakePipe wake_;
};

class BytesSource : public ByteSource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  tessary::Result<std::size_t> read_some(char* buf, std::size_t len) override {
    // pos_ never passes the size, so this never wraps; once exhausted it returns 0 and never an
    // error.
    std::size_t n = std::min(len, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> fd_source(int fd, bool owned) {
  return std::make_unique<FdSource>(fd, owned);
}

std::unique_ptr<ByteSink> fd_sink(int fd, bool owned) { return std::make_unique<FdSink>(fd, owned); }

std::unique_ptr<ByteSource> bytes_source(std::string bytes) {
  return std::make_unique<BytesSource>(std::move(bytes));
}

// Borrows descriptors 0 and 1 without owning them, so the standard streams stay open after the
// Transport is destroyed.
Transport stdio_transport() { return Transport{fd_source(0, false), fd_sink(1, false)}; }

// The buffer is sized once. max_line_ counts a trailing CR but not the line feed.
LineReader::LineReader(ByteSource& source, std::size_t max_line)
    : source_(source), max_line_(max_line), buf_(kBufferSize) {}

// Returns the next non-empty line without its line feed and one trailing CR, skipping empty lines.
// It returns std::nullopt at end of input, after a read error, or once a line passes max_line_;
// then ended_ stays set, so every later call also returns std::nullopt. A last line without a line
// feed is still returned.
std::optional<std::string> LineReader::next_line() {
  for (;;) {
    std::string line;
    bool complete = false;
    while (!complete) {
      // Refills only when the buffer is used up. A read of 0 or an error ends input for good, but
      // bytes already buffered are still cut into lines.
      if (pos_ == len_) {
        if (ended_) break;
        tessary::Result<std::size_t> n = source_.read_some(buf_.data(), buf_.size());
        if (!n.ok() || n.value() == 0) {
          ended_ = true;
          break;
        }
        pos_ = 0;
        len_ = n.value();
      }
      // Only the bytes read since the last look are searched, so a huge
      // line costs linear time.
      const char* start = buf_.data() + pos_;
      const std::size_t avail = len_ - pos_;
      const void* lf = std::memchr(start, '\n', avail);
      std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : avail;
      // Checked before appending, so the line never grows past the bound. With a bound of 20000,
      // 20000 bytes then a line feed pass, since 20000 > 20000 is false; 20001 bytes fail.
      if (line.size() + take > max_line_) {
        overlong_ = true;
        ended_ = true;
        // Drops the rest of the buffer; nothing after the overlong line is read.
        pos_ = len_ = 0;
        return std::nullopt;
      }
      line.append(start, take);
      pos_ += take;
      if (lf) {
        // Steps over the line feed itself.
        ++pos_;
        complete = true;
      }
    }
    // Input ended with nothing pending.
    if (!complete && line.empty()) return std::nullopt;
    // Removes only one CR, so "a\r\r\n" yields "a\r".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty line, or a lone CR, is skipped by looping rather than returned.
    if (line.empty()) continue;
    return line;
  }
}

MessageWriter::MessageWriter(std::unique_ptr<ByteSink> sink) : sink_(std::move(sink)) {}

// Serializes outside the lock, so only the I/O is serialized. *written counts the line feed and is
// set even when the write is later dropped or fails. The lock keeps each message's bytes
// contiguous among concurrent writers, and every message is flushed.
tessary::Status MessageWriter::write(const Json& message, std::size_t* written) {
  std::string text = compact_json(message);
  text.push_back('\n');
  if (written != nullptr) *written = text.size();
  std::lock_guard<std::mutex> lock(mu_);
  // A write that takes the lock after close() is dropped and reported as success.
  if (closed_.load()) return {};
  tessary::Status st = sink_->write_all(text);
  if (!st.ok()) return st;
  return sink_->flush();
}

void MessageWriter::close() {
  // Set before the interrupt, so a writer released by it, or queued on the mutex, then sees the
  // writer as closed.
  closed_.store(true);
  // Not under the lock: a writer waiting for room holds it.
  sink_->interrupt();
}

// Shared by the input and its Feeder. data[pos, size) holds the unread bytes, and failure, once
// set, is never cleared.
struct MemoryInput::Feed {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  std::size_t pos = 0;
  bool closed = false;
  bool interrupted = false;
  std::optional<std::string> failure;
};

MemoryInput::MemoryInput() : feed_(std::make_shared<Feed>()) {}
MemoryInput::~MemoryInput() = default;

// Blocks until there is data, close, interrupt or failure. An interrupt wins over pending data.
// Pending data is delivered before a failure or close shows; then a failure yields its error on
// every call, and a close yields 0.
tessary::Result<std::size_t> MemoryInput::read_some(char* buf, std::size_t len) {
  std::unique_lock<std::mutex> lock(feed_->mu);
  feed_->cv.wait(lock, [&] {
    return feed_->pos < feed_->data.size() || feed_->closed || feed_->interrupted ||
           feed_->failure.has_value();
  });
  if (feed_->interrupted) return std::size_t{0};
  if (feed_->pos < feed_->data.size()) {
    std::size_t n = std::min(len, feed_->data.size() - feed_->pos);
    std::memcpy(buf, feed_->data.data() + feed_->pos, n);
    feed_->pos += n;
    // Resets once everything is consumed, so data does not keep growing.
    if (feed_->pos == feed_->data.size()) {
      feed_->data.clear();
      feed_->pos = 0;
    }
    return n;
  }
  if (feed_->failure) return tessary::Err{*feed_->failure};
  return std::size_t{0};
}

void MemoryInput::interrupt() {
  {
    std::lock_guard<std::mutex> lock(feed_->mu);
    feed_->interrupted = true;
  }
  // Notified after unlocking. Waiters re-check the predicate under the mutex, so no wake-up is
  // lost.
  feed_->cv.notify_all();
}

void MemoryInput::Feeder::push(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(feed_->mu);
    feed_->data.append(bytes);
  }
  feed_->cv.notify_all();
}

void MemoryInput::Feeder::close() {
  {
    std::lock_guard<std::mutex> lock(feed_->mu);
    feed_->closed = true;
  }
  feed_->cv.notify_all();
}

void MemoryInput::Feeder::fail(std::string text) {
  {
    std::lock_guard<std::mutex> lock(feed_->mu);
    feed_->failure = std::move(text);
  }
  feed_->cv.notify_all();
}

// data keeps every byte written, flushes counts successful flush calls, and a set failure makes
// both fail.
struct MemoryOutput::Store {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string data;
  std::size_t flushes = 0;
  std::optional<std::string> failure;
};

MemoryOutput::MemoryOutput() : store_(std::make_shared<Store>()) {}
MemoryOutput::~MemoryOutput() = default;

// Appends all or nothing, then notifies so wait_for_lines re-checks.
tessary::Status MemoryOutput::write_all(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->failure) return tessary::Err{*store_->failure};
    store_->data.append(bytes);
  }
  store_->cv.notify_all();
  return {};
}

tessary::Status MemoryOutput::flush() {
  {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->failure) return tessary::Err{*store_->failure};
    ++store_->flushes;
  }
  store_->cv.notify_all();
  return {};
}

std::string MemoryOutput::Watcher::text() const {
  std::lock_guard<std::mutex> lock(store_->mu);
  return store_->data;
}

namespace {
// Keeps only pieces ended by a line feed, so "a\nb" yields {"a"}.
std::vector<std::string> split_lines(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = data.find('\n', start);
    if (lf == std::string::npos) break;
    out.push_back(data.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}
}  // namespace

std::vector<std::string> MemoryOutput::Watcher::lines() const { return split_lines(text()); }

// Counts line feeds over all the data on each wake-up. Lines already there return true at once; it
// returns false if the timeout passes first.
bool MemoryOutput::Watcher::wait_for_lines(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(store_->mu);
  return store_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count(store_->data.begin(), store_->data.end(), '\n')) >= n;
  });
}

std::size_t MemoryOutput::Watcher::flush_count() const {
  std::lock_guard<std::mutex> lock(store_->mu);
  return store_->flushes;
}

// Sends no notification; it affects only later writes and flushes.
void MemoryOutput::Watcher::fail_writes(std::string text) {
  std::lock_guard<std::mutex> lock(store_->mu);
  store_->failure = std::move(text);
}

}  // namespace mcp
