// LSP base-protocol framing: "Content-Length" header block, then a JSON body.
//
// write_message takes no lock; one thread writes to a pipe (the session's
// writer thread owns each server's input), so two messages never
// interleave. A Reader belongs to one thread (the session's reader thread). After read_message has returned an
// error the stream position is unspecified: drop the Reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace framing {

using tessary::Json;

// Largest body read_message accepts: 64 MiB.
inline constexpr std::size_t kMaxBody = 64u * 1024 * 1024;
// The Reader's buffer, kept for the stream's whole life.
inline constexpr std::size_t kReadBuffer = 8 * 1024;
// Bounds on what a header may take, so a server that never ends a line (or
// never ends its header block) gets an error instead of unbounded memory.
// A line counts with its line end.
inline constexpr std::size_t kMaxHeaderLine = 64 * 1024;
inline constexpr std::size_t kMaxHeaderBlock = 1024 * 1024;
// Arrays and objects nested deeper than this make a body invalid.
inline constexpr int kMaxDepth = 127;

// Where a Reader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to len (> 0) bytes into buf; 0 at end of input. Errors are rendered
  // texts.
  virtual tessary::Result<std::size_t> read_some(char* buf, std::size_t len) = 0;
};

// A source over a file descriptor it owns and closes; reads interrupted by
// a signal are repeated.
std::unique_ptr<ByteSource> fd_source(int fd);
// A source over bytes held in memory (tests, fuzzing).
std::unique_ptr<ByteSource> memory_source(std::string bytes);

// Buffered reader (8 KiB) kept for a stream's whole life, so bytes read
// ahead past one message are the start of the next.
class Reader {
 public:
  explicit Reader(std::unique_ptr<ByteSource> source);
  explicit Reader(int fd) : Reader(fd_source(fd)) {}
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The length of the body read_message last read, parsed or not.
  std::size_t last_body_size() const;

 private:
  friend tessary::Result<std::optional<Json>> read_message(Reader&);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The error of a write whose deadline passed.
inline constexpr std::string_view kWriteTimedOut =
    "write timed out: the reader took no input for the whole time allowed";

// When a write must have finished; none waits as long as it takes.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The bytes `text` takes as a JSON string as frame_message writes it, its
// quotes left out: a control character takes six, a quote two.
std::size_t json_escaped_size(std::string_view text);

// Header and body of one message, the body serialised compactly (keys in
// insertion order). Fails when the message cannot be serialised, or when
// its body would exceed kMaxBody: no server is sent what it may refuse.
tessary::Result<std::string> frame_message(const Json& message);

// Writes all of `bytes` to fd, which may be non-blocking: then it waits in
// poll() for room, up to `deadline`. Errors: the first write error
// (tessary::os_error_text) or the deadline passing. `*written`, when given,
// receives how many bytes reached fd, so a caller can tell a message torn
// part-way from one that was never begun.
tessary::Status write_frame(int fd, std::string_view bytes, Deadline deadline = std::nullopt,
                            std::size_t* written = nullptr);

// frame_message, then write_frame. A serialisation failure writes nothing.
tessary::Status write_message(int fd, const Json& message, Deadline deadline = std::nullopt,
                              std::size_t* written = nullptr);

// One message; std::nullopt when the output ended before a message began
// (also part-way through a header block); an error for a read failure, bad
// framing ("missing Content-Length header", "Content-Length exceeds 64 MiB
// cap", an over-long or non-UTF-8 header line), the output ending inside a
// body, or a body that is not exactly one JSON value.
tessary::Result<std::optional<Json>> read_message(Reader& reader);

}  // namespace framing
