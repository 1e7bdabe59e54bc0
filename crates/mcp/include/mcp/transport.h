// Where MCP bytes come from and go to: byte sources and sinks over file
// descriptors or memory, the line reader, and the message writer.
//
// Thread rules: a ByteSource and the LineReader over it belong to one reader
// thread at a time. A ByteSink is only used through a MessageWriter, whose
// single lock lets any thread write. MemoryInput and MemoryOutput are fully
// thread-safe (tests feed and watch them from other threads).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace mcp {

using tessary::Json;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to len bytes into buf; 0 at end of input. Errors are rendered texts.
  virtual tessary::Result<std::size_t> read_some(char* buf, std::size_t len) = 0;
  // Callable from any thread: a read under way, and every later one, ends
  // as at the end of input. A source that cannot be interrupted ignores it.
  virtual void interrupt() {}
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // All of bytes, or the first error's text.
  virtual tessary::Status write_all(std::string_view bytes) = 0;
  virtual tessary::Status flush() { return {}; }
  // Callable from any thread: a write that waits for room, and every later
  // one, fails with kOutputClosedText. A sink that cannot be interrupted
  // ignores it.
  virtual void interrupt() {}
};

inline constexpr const char* kOutputClosedText = "output closed";

// Over a file descriptor; closed on destruction only when owned. Both wait
// with poll, so that interrupt() can end a read, or a write to a reader that
// stopped reading.
std::unique_ptr<ByteSource> fd_source(int fd, bool owned);
std::unique_ptr<ByteSink> fd_sink(int fd, bool owned);

// Fixed bytes, then end of input (fuzzing, simple tests).
std::unique_ptr<ByteSource> bytes_source(std::string bytes);

// The two ends of one MCP connection.
struct Transport {
  std::unique_ptr<ByteSource> in;
  std::unique_ptr<ByteSink> out;
};

// The process's standard input and output (not closed at the end).
Transport stdio_transport();

// Cuts input into lines: 8 KiB reads, a line buffer that grows as far as a
// line needs, up to `max_line` bytes. Each line loses its line feed and
// then one carriage return; lines left empty are skipped.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  // Room for the largest edit a tool takes, however its client escapes it.
  static constexpr std::size_t kMaxLine = std::size_t{128} << 20;

  explicit LineReader(ByteSource& source, std::size_t max_line = kMaxLine);

  // The next non-empty line; std::nullopt once the input has ended or a
  // read failed (both count as the end). A last line without a line feed
  // is returned before the end. A line longer than the bound ends the
  // input too, once the bound is passed: nothing after it can be told
  // from the rest of it.
  std::optional<std::string> next_line();
  // The input ended at a line longer than the bound.
  bool overlong() const { return overlong_; }
  std::size_t max_line() const { return max_line_; }

 private:
  ByteSource& source_;
  std::size_t max_line_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
  bool overlong_ = false;
};

// Writes whole messages, one compact JSON text plus a line feed each, with
// a flush per message. One lock for all writers, so lines never interleave.
// Once closed, writes are dropped silently (reported as success), and a
// write that waits for the reader to make room gives up (its line may be
// left torn).
class MessageWriter {
 public:
  explicit MessageWriter(std::unique_ptr<ByteSink> sink);

  // `written`, when given, receives the length of the line.
  tessary::Status write(const Json& message, std::size_t* written = nullptr);
  void close();
  bool closed() const { return closed_.load(); }

 private:
  std::mutex mu_;
  std::unique_ptr<ByteSink> sink_;
  std::atomic<bool> closed_{false};
};

// In-memory input fed by another thread: read_some blocks until bytes are
// pushed or the input is closed.
class MemoryInput : public ByteSource {
 public:
  struct Feed;  // shared between the source and its feeders

  MemoryInput();
  ~MemoryInput() override;
  tessary::Result<std::size_t> read_some(char* buf, std::size_t len) override;
  void interrupt() override;

  // A handle for the feeding side that stays valid after the source is
  // moved into a transport.
  class Feeder {
   public:
    void push(std::string_view bytes);
    void push_line(std::string_view line) { push(std::string(line) + "\n"); }
    void close();
    // Makes the next read fail with text (then the input counts as ended).
    void fail(std::string text);

   private:
    friend class MemoryInput;
    explicit Feeder(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
    std::shared_ptr<Feed> feed_;
  };
  Feeder feeder() const { return Feeder(feed_); }

 private:
  std::shared_ptr<Feed> feed_;
};

// In-memory output that records every byte written, for tests.
class MemoryOutput : public ByteSink {
 public:
  struct Store;

  MemoryOutput();
  ~MemoryOutput() override;
  tessary::Status write_all(std::string_view bytes) override;
  tessary::Status flush() override;

  // The observing side, valid after the sink is moved into a transport.
  class Watcher {
   public:
    std::string text() const;
    // Complete lines written so far (without their line feeds).
    std::vector<std::string> lines() const;
    // Waits until at least n complete lines were written or the deadline
    // passes; true when they were.
    bool wait_for_lines(std::size_t n, std::chrono::milliseconds timeout) const;
    std::size_t flush_count() const;
    // From now on every write fails with text.
    void fail_writes(std::string text);

   private:
    friend class MemoryOutput;
    explicit Watcher(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    std::shared_ptr<Store> store_;
  };
  Watcher watcher() const { return Watcher(store_); }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace mcp
