/*
 * Reads and writes JSON messages framed by a Content-Length header, over any byte source or a file
 * descriptor. read_message pulls header lines through Reader::Impl's buffer and enforces caps on
 * line length, header block size and body size. It then reads exactly the body and parses it with
 * a depth-limited SAX parser, after mending lone surrogates and ill-formed UTF-8. frame_message
 * and write_message build and send the reverse direction; write_frame loops over partial writes
 * and polls a full non-blocking descriptor until an optional deadline. Reader keeps its buffer
 * between calls, so bytes read past one body become the start of the next header.
 */
#include "framing/framing.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "support/os_error.h"
#include "support/surrogates.h"
#include "support/utf8.h"

namespace framing {
namespace {

using tessary::Err;
using tessary::Result;
using tessary::Status;

class FdSource final : public ByteSource {
 public:
  // Owns fd from here on; the destructor closes it.
  explicit FdSource(int fd) : fd_(fd) {}
  ~FdSource() override {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
  }

  // Retries reads interrupted by signals. A 0 return means end of input.
  Result<std::size_t> read_some(char* buf, std::size_t len) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Err{tessary::os_error_text(errno)};
    }
  }

 private:
  int fd_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}

  // Returns 0 once every byte has been handed out, which Reader takes as end of input.
  Result<std::size_t> read_some(char* buf, std::size_t len) override {
    std::size_t n = std::min(len, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// ASCII case-insensitive match, so "Content-Length" and "CONTENT-LENGTH" both qualify. The caller
// trims blanks first.
bool is_content_length(std::string_view name) {
  static constexpr std::string_view kName = "content-length";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// An optional '+', then one or more ASCII digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit whose addition would overflow. For example, n = 1844674407370955161 accepts
    // a final 5, giving exactly UINT64_MAX, but rejects a 6.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Builds the value like nlohmann's own DOM parser, refusing nesting past
// kMaxDepth before the next level is made.
class DepthLimitedParser {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // With exceptions off, the DOM parser reports failure by its return value, and parse_error below
  // supplies the text.
  explicit DepthLimitedParser(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  // The depth is counted before the DOM parser creates the container, so the level past kMaxDepth
  // is refused without being built.
  bool start_object(std::size_t len) { return enter() && dom_.start_object(len); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t len) { return enter() && dom_.start_array(len); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = std::string("invalid JSON body: ") + ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      error_ = "JSON body nests arrays and objects more than 127 deep";
      return false;
    }
    return true;
  }

  Dom dom_;
  int depth_ = 0;
  std::string error_;
};

Result<Json> parse_body(char* data, std::size_t len) {
  // The lexer would skip a byte order mark and take a NUL byte for the end
  // of input; JSON text allows neither.
  if (len >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
    return Err{"invalid JSON body: byte order mark before the value"};
  }
  if (std::memchr(data, '\0', len) != nullptr) return Err{"invalid JSON body: NUL byte"};
  // A lone surrogate escape would otherwise end the session over one odd
  // diagnostic.
  tessary::mend_lone_surrogates(data, len);
  // Likewise one stray byte in a log line or a hover text: each ill-formed
  // sequence reads as U+FFFD.
  std::string mended;
  // Copies only when the body is ill-formed; well-formed bodies are parsed where they lie. len may
  // change, since each replaced sequence becomes the three bytes of U+FFFD.
  if (!tessary::is_utf8(std::string_view(data, len))) {
    mended = tessary::lossy_utf8(std::string_view(data, len));
    data = mended.data();
    len = mended.size();
  }
  Json value;
  DepthLimitedParser sax(value);
  bool ok;
  try {
    // strict=true makes anything after the value an error.
    ok = Json::sax_parse(data, data + len, &sax, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return Err{std::string("invalid JSON body: ") + e.what()};
  }
  // A false result with no recorded text gets a generic message.
  if (!ok) return Err{sax.error().empty() ? std::string("invalid JSON body") : sax.error()};
  return value;
}

}  // namespace

struct Reader::Impl {
  explicit Impl(std::unique_ptr<ByteSource> s) : source(std::move(s)) {}

  // Refills the empty buffer; 0 at end of input.
  Result<std::size_t> fill() {
    // Empties the buffer before reading, so a failed read leaves nothing stale behind.
    pos = end = 0;
    auto n = source->read_some(buf.data(), buf.size());
    if (n.ok()) end = *n;
    return n;
  }

  // One line into `line`, its line feed included; false when the input
  // ended before any byte of it.
  Result<bool> read_line() {
    line.clear();
    for (;;) {
      if (pos == end) {
        auto n = fill();
        if (!n) return std::move(n).take_error();
        if (*n == 0) return !line.empty();
      }
      const char* start = buf.data() + pos;
      const void* lf = std::memchr(start, '\n', end - pos);
      std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : end - pos;
      // The cap counts the part gathered so far plus this chunk, so a long line fails as soon as
      // it crosses the cap.
      if (line.size() + take > kMaxHeaderLine) {
        return Err{"header line exceeds 64 KiB"};
      }
      line.append(start, take);
      pos += take;
      if (lf) return true;
    }
  }

  // Exactly len bytes into out: first what the buffer holds, then large
  // remainders straight from the source, small ones through the buffer so
  // that the next header is read ahead with them.
  Status read_exact(char* out, std::size_t len) {
    std::size_t have = std::min(len, end - pos);
    std::memcpy(out, buf.data() + pos, have);
    pos += have;
    while (have < len) {
      std::size_t want = len - have;
      // A remainder at least one buffer long goes straight into out, saving a copy.
      if (want >= buf.size()) {
        auto n = source->read_some(out + have, want);
        if (!n) return std::move(n).take_error();
        if (*n == 0) return Err{"output ended inside a message body"};
        have += *n;
      } else {
        auto n = fill();
        if (!n) return std::move(n).take_error();
        if (*n == 0) return Err{"output ended inside a message body"};
        // Example: with an empty buffer, a 100-byte remainder and a fill of 300 bytes, 100 go to
        // out, pos becomes 100, and the other 200 wait for the next read_line.
        std::size_t k = std::min(want, end);
        std::memcpy(out + have, buf.data(), k);
        pos = k;
        have += k;
      }
    }
    return {};
  }

  std::unique_ptr<ByteSource> source;
  std::array<char, kReadBuffer> buf;
  std::size_t pos = 0;
  std::size_t end = 0;
  std::string line;
  // Set once the length has passed its checks and before the body is read, so it holds the size
  // even when reading or parsing then fails.
  std::size_t body_size = 0;
};

Reader::Reader(std::unique_ptr<ByteSource> source)
    : impl_(std::make_unique<Impl>(std::move(source))) {}

Reader::~Reader() = default;

std::size_t Reader::last_body_size() const { return impl_->body_size; }

std::unique_ptr<ByteSource> fd_source(int fd) { return std::make_unique<FdSource>(fd); }

std::unique_ptr<ByteSource> memory_source(std::string bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

Result<std::optional<Json>> read_message(Reader& reader) {
  Reader::Impl& r = *reader.impl_;
  std::optional<std::uint64_t> length;
  std::size_t block = 0;
  for (;;) {
    auto got = r.read_line();
    if (!got) return std::move(got).take_error();
    if (!*got) return std::optional<Json>{};
    // Bytes of every header line, line ends included, summed across the whole block.
    block += r.line.size();
    if (block > kMaxHeaderBlock) return Err{"header block exceeds 1 MiB"};
    if (!tessary::is_utf8(r.line)) return Err{"header line is not valid UTF-8"};

    std::string_view line = r.line;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    // Lines without a colon are skipped, and headers other than Content-Length are ignored.
    if (colon == std::string_view::npos) continue;
    if (is_content_length(tessary::trim_white_space(line.substr(0, colon)))) {
      // The last Content-Length wins. An unparsable value resets length, so "Content-Length: x"
      // after a valid one ends in the missing-header error.
      length = parse_length(tessary::trim_white_space(line.substr(colon + 1)));
    }
  }
  // Frees capacity left by an unusually long line, so it is not kept for every later message.
  if (r.line.capacity() > kReadBuffer) r.line = std::string();  // a one-off long line

  if (!length) return Err{"missing Content-Length header"};
  if (*length > kMaxBody) return Err{"Content-Length exceeds 64 MiB cap"};

  std::size_t len = static_cast<std::size_t>(*length);
  r.body_size = len;
  std::unique_ptr<char[]> body;
  try {
    // The array is left uninitialised; read_exact fills all len bytes before parse_body reads
    // them.
    body.reset(new char[len]);
  } catch (const std::bad_alloc&) {
    return Err{"cannot reserve " + std::to_string(len) + " bytes for a message body"};
  }
  if (auto st = r.read_exact(body.get(), len); !st) return std::move(st).take_error();
  auto value = parse_body(body.get(), len);
  // Freed before the value is returned, so the raw body and the parsed value are not held
  // together.
  body.reset();
  if (!value) return std::move(value).take_error();
  return std::optional<Json>(std::move(*value));
}

// The size text takes inside a JSON string, not counting the quotes. Quote, backslash and the five
// named control characters take 2 bytes each; other bytes below 0x20 take 6; every other byte
// takes 1. For example, a, ", and byte 0x01 give 1 + 2 + 6 = 9.
std::size_t json_escaped_size(std::string_view text) {
  std::size_t size = 0;
  for (const char c : text) {
    switch (c) {
      case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r':
        size += 2;
        break;
      default:
        size += static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
    }
  }
  return size;
}

Result<std::string> frame_message(const Json& message) {
  std::string body;
  try {
    // With default settings, nlohmann's dump() throws on strings that are not valid UTF-8; that
    // becomes an error here.
    body = message.dump();
  } catch (const nlohmann::json::exception& e) {
    return Err{std::string("cannot serialise message: ") + e.what()};
  }
  if (body.size() > kMaxBody)
    return Err{"message of " + std::to_string(body.size()) + " bytes exceeds the 64 MiB cap"};
  // For example, the body {} becomes "Content-Length: 2\r\n\r\n{}".
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame += body;
  return frame;
}

// On every return, success or error, *written receives how many bytes of the frame went out.
Status write_frame(int fd, std::string_view bytes, Deadline deadline, std::size_t* written) {
  std::size_t done = 0;
  auto report = [&] {
    if (written) *written = done;
  };
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      report();
      return Err{"write accepted no bytes"};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int e = errno;
      report();
      return Err{tessary::os_error_text(e)};
    }
    // The pipe is full: wait for the reader to make room.
    int timeout_ms = -1;
    if (deadline) {
      // Rounding up makes 0.4 ms left wait 1 ms rather than time out at once. The one-hour cap
      // keeps the value within int.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        report();
        return Err{std::string(kWriteTimedOut)};
      }
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60 * 60 * 1000));
    }
    pollfd pfd{fd, POLLOUT, 0};
    // A poll timeout (0) or EINTR just loops back to write. If the pipe is still full, the
    // deadline check above then ends the call.
    if (::poll(&pfd, 1, timeout_ms) < 0 && errno != EINTR) {
      const int e = errno;
      report();
      return Err{tessary::os_error_text(e)};
    }
  }
  report();
  return {};
}

Status write_message(int fd, const Json& message, Deadline deadline, std::size_t* written) {
  // Set to 0 first, so a framing failure reports that nothing was written.
  if (written) *written = 0;
  auto frame = frame_message(message);
  if (!frame) return std::move(frame).take_error();
  return write_frame(fd, *frame, deadline, written);
}

}  // namespace framing
