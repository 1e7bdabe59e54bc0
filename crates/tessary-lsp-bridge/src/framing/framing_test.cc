/*
 * Tests the framing layer against in-memory sources, pipes and signals. Read cases are each run
 * through a ChunkedSource at several chunk sizes, so the result must not depend on how the bytes
 * arrive. A heap watch counts allocations during one read_message call, and a per-source counter
 * records reads made at end of input, so a test can see whether a body buffer was reserved and
 * whether any body was read. Write tests check the exact bytes sent, the 64 MiB cap, broken pipes,
 * deadlines on non-blocking pipes, and retries after EINTR.
 */
#include "framing/framing.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/os_error.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Set under AddressSanitizer or ThreadSanitizer, in either the clang or the GCC spelling;
// allocations are then counted through the sanitizer's malloc hook instead of a replaced operator
// new.
#define FRAMING_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FRAMING_TEST_SANITIZED 1
#endif

#ifdef FRAMING_TEST_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

// Heap watch: the largest single allocation and the number of large ones,
// so a test can see whether a body buffer was reserved (or copied).
namespace {

// Allocations of this size or more count as big; among the read cases, only the 64 MiB body is
// expected to make one.
constexpr std::size_t kBig = 1024 * 1024;
// Atomic because allocations happen on every thread, including the std::async workers and the test
// framework's own threads.
std::atomic<std::size_t> g_largest{0};
std::atomic<int> g_big_count{0};

// The CAS loop raises g_largest only when n exceeds it; a failed compare_exchange_weak reloads
// `seen`, so the loop also ends once another thread has stored a value of at least n.
void note_allocation(std::size_t n) {
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (n >= kBig) g_big_count.fetch_add(1, std::memory_order_relaxed);
}

// Called right before the call being measured, so earlier allocations (the Reader's buffer, the
// test input) do not count.
void reset_heap_watch() {
  g_largest = 0;
  g_big_count = 0;
}

#ifdef FRAMING_TEST_SANITIZED
// Only sizes matter, so the free hook does nothing.
void malloc_hook(const volatile void*, std::size_t n) { note_allocation(n); }
void free_hook(const volatile void*) {}
// Runs at static initialisation, before any test; the returned value is kept only so that the call
// is made.
[[maybe_unused]] const int kHooksInstalled = __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook);
#endif

}  // namespace

#ifndef FRAMING_TEST_SANITIZED
// Replaced so that every allocation is seen; they pair with each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // malloc(0) may return null, so at least one byte is requested; on failure the replacement
  // throws bad_alloc, as the standard operator new does.
  note_allocation(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Every form of delete uses free, because every form of new here gets its memory from malloc.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace framing {
namespace {

using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;
using ::testing::StrEq;

// Without this, a write to a pipe whose read end is closed would kill the process with SIGPIPE;
// ignored, write fails with EPIPE, which the broken-pipe tests expect.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
// Registered during static initialisation; the test framework takes ownership of the environment.
[[maybe_unused]] const auto* const kSigpipeEnv = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

// Builds a frame whose header always matches the body's byte length, whatever the body holds.
std::string frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Lets header_only cases prove that the reader never asked for bytes past the end of the header.
struct SourceStats {
  int reads_at_end = 0;  // reads made after every byte was handed out
};

// Serves bytes it does not own, at most `chunk` per read.
class ChunkedSource : public ByteSource {
 public:
  // `bytes` must outlive the source, and `stats` must be non-null.
  ChunkedSource(std::string_view bytes, std::size_t chunk, SourceStats* stats)
      : bytes_(bytes), chunk_(chunk), stats_(stats) {}

  // Each call at end of input is counted, so reads_at_end stays 0 only if the reader stopped
  // before asking for more.
  tessary::Result<std::size_t> read_some(char* buf, std::size_t len) override {
    if (pos_ == bytes_.size()) {
      ++stats_->reads_at_end;
      return std::size_t{0};
    }
    // For example, len 8192, chunk 5 and 3 bytes left give 3; a chunk of SIZE_MAX leaves only len
    // and the bytes remaining as limits.
    std::size_t n = std::min({len, chunk_, bytes_.size() - pos_});
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  SourceStats* stats_;
  std::size_t pos_ = 0;
};

// Both ends are close-on-exec; a failing pipe2 aborts, since no pipe test can run without one.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    r = fds[0];
    w = fds[1];
  }
  // close_read and close_write set the descriptor to -1, so an end already closed or released is
  // not closed a second time.
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // Hands the read end over (to a Reader, which closes it).
  int release_read() { return std::exchange(r, -1); }
};

// Everything readable from fd without waiting.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 makes poll return at once; the loop stops as soon as nothing is readable,
    // including when poll reports only POLLHUP.
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return out;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // 0 means the write end is closed and the pipe is empty; a negative value is a read error, and
    // both end the drain.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// What one read_message call on a stream holding a single message (or
// none) must give: a message (as its compact text), the end, or an error.
struct Case {
  std::string name;
  std::string input;
  // When neither message nor error is set, the read must report the end of input.
  std::optional<std::string> message;
  std::optional<Matcher<const std::string&>> error;
  // Size of the one allocation of 1 MiB or more the read may make (the body
  // buffer); 0 = none at all.
  std::size_t big_allocation = 0;
  // The body must not be read: no read after the header's last byte.
  bool header_only = false;
};

// nested(3) is "[[[]]]", so the argument is exactly the nesting depth.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::vector<Case>& read_cases() {
  // Built once, on first use, and shared by every chunk size.
  static const std::vector<Case> cases = [] {
    const Matcher<const std::string&> missing = StrEq("missing Content-Length header");
    const Matcher<const std::string&> cap = StrEq("Content-Length exceeds 64 MiB cap");
    const Matcher<const std::string&> bad_json = StartsWith("invalid JSON body");
    const Matcher<const std::string&> truncated = StrEq("output ended inside a message body");
    const Matcher<const std::string&> not_utf8 = StrEq("header line is not valid UTF-8");

    // The cases below show an unparsable Content-Length value counting as no header at all, which
    // is why those cases expect "missing"; the last Content-Length line decides, valid or not; a
    // value past 64 bits is unparsable, while a parsable one past the cap fails without reading
    // the body.
    std::vector<Case> v = {
        {"plain", "Content-Length: 2\r\n\r\n{}", "{}", {}},
        {"lower-case name", "content-length: 2\r\n\r\n{}", "{}", {}},
        {"upper-case name", "CONTENT-LENGTH: 2\r\n\r\n{}", "{}", {}},
        {"blanks around name and value", " \tContent-Length \t:  2 \t\r\n\r\n{}", "{}", {}},
        {"unicode white space around name and value",
         "\xC2\xA0\vContent-Length\xE3\x80\x80:\f\xE2\x80\x83" "2\xC2\x85\r\n\r\n{}", "{}", {}},
        {"plus sign", "Content-Length: +2\r\n\r\n{}", "{}", {}},
        {"leading zeros", "Content-Length: 0002\r\n\r\n{}", "{}", {}},
        {"minus sign", "Content-Length: -2\r\n\r\n{}", {}, missing},
        {"decimal point", "Content-Length: 2.0\r\n\r\n{}", {}, missing},
        {"hex prefix", "Content-Length: 0x2\r\n\r\n{}", {}, missing},
        {"blank between digits", "Content-Length: 2 2\r\n\r\n{}", {}, missing},
        {"empty value", "Content-Length:\r\n\r\n{}", {}, missing},
        {"lone plus", "Content-Length: +\r\n\r\n{}", {}, missing},
        {"two signs", "Content-Length: ++2\r\n\r\n{}", {}, missing},
        {"unicode digit", "Content-Length: \xD9\xA2\r\n\r\n{}", {}, missing},
        {"value too large for 64 bits", "Content-Length: 18446744073709551616\r\n\r\n", {}, missing,
         0, true},
        {"largest 64-bit value", "Content-Length: 18446744073709551615\r\n\r\n", {}, cap, 0, true},
        {"64 MiB + 1", "Content-Length: 67108865\r\n\r\n", {}, cap, 0, true},
        {"no header at all", "\r\n", {}, missing},
        {"later length decides", "Content-Length: 5\r\nContent-Length: 2\r\n\r\n{}", "{}", {}},
        {"invalid later length cancels", "Content-Length: 2\r\nContent-Length: x\r\n\r\n{}", {},
         missing},
        {"valid later length after invalid", "Content-Length: x\r\ncontent-length: 2\r\n\r\n{}",
         "{}", {}},
        {"other header skipped",
         "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}",
         "{}", {}},
        {"name must match whole", "Content-Length-X: 2\r\nX-Content-Length: 2\r\n\r\n{}", {},
         missing},
        {"stray text line before header", "server starting up\r\nContent-Length: 2\r\n\r\n{}", "{}",
         {}},
        {"blank-only line is not the end", " \r\nContent-Length: 2\r\n\r\n{}", "{}", {}},
        {"bare line feeds", "Content-Length: 2\n\n{}", "{}", {}},
        {"several carriage returns", "Content-Length: 2\r\r\r\n\r\r\n{}", "{}", {}},
        {"line feed then carriage return", "Content-Length: 2\n\r\r\n{}", "{}", {}},
        {"empty line where a header should begin", "\r\nContent-Length: 2\r\n\r\n{}", {}, missing},
        {"empty stream", "", {}, {}},
        {"end after header line", "Content-Length: 2\r\n", {}, {}},
        {"end inside header line", "Content-Len", {}, {}},
        {"end within body", "Content-Length: 10\r\n\r\n{\"a\":", {}, truncated},
        {"end right after header block", "Content-Length: 2\r\n\r\n", {}, truncated},
        {"length 0", "Content-Length: 0\r\n\r\n", {}, bad_json},
        {"trailing garbage", frame("{} x"), {}, bad_json},
        {"two values", frame("{}{}"), {}, bad_json},
        {"white space around body", frame(" \t\r\n{} \n\r\t"), "{}", {}},
        {"white space only", frame(" \r\n"), {}, bad_json},
        {"form feed is not JSON white space", frame("\f{}"), {}, bad_json},
        {"byte order mark", frame("\xEF\xBB\xBF{}"), {}, bad_json},
        {"comment", frame("/**/{}"), {}, bad_json},
        {"single quotes", frame("{'a':1}"), {}, bad_json},
        {"trailing comma", frame("[1,]"), {}, bad_json},
        {"leading zero number", frame("[01]"), {}, bad_json},
        {"control char in string", frame("[\"a\x01\"]"), {}, bad_json},
        {"NUL after value", frame(std::string("{}\0", 3)), {}, bad_json},
        {"NUL after white space", frame(std::string("{} \0x", 4)), {}, bad_json},
        {"scalar body", frame("true"), "true", {}},
        {"integers and floats kept apart", frame("[1,1.0,-5,18446744073709551615,1e2,0.5,-0]"),
         "[1,1.0,-5,18446744073709551615,100.0,0.5,0]", {}},
        {"keys keep their order", frame("{\"z\":1,\"a\":2,\"m\":3}"), "{\"z\":1,\"a\":2,\"m\":3}", {}},
        {"escapes decoded", frame(R"(["\u00fc\/\ud83d\ude00"])"), "[\"\xC3\xBC/\xF0\x9F\x98\x80\"]",
         {}},
        {"lone surrogate escapes become U+FFFD",
         frame(R"(["a\ud800b","\udc00","x\uD83D","\ud83d\ud83d\ude00"])"),
         "[\"a\xEF\xBF\xBD" "b\",\"\xEF\xBF\xBD\",\"x\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xF0\x9F\x98\x80\"]",
         {}},
        {"escaped backslash before u is no escape", frame(R"(["\\ud800"])"),
         R"(["\\ud800"])", {}},
        {"depth 127", frame(nested(127)), nested(127), {}},
        {"depth 128", frame(nested(128)), {}, StrEq("JSON body nests arrays and objects more than 127 deep")},
        {"depth 128 of objects",
         frame(std::string(127, '[') + "{\"a\":1}" + std::string(127, ']')), {},
         HasSubstr("more than 127 deep")},
        {"invalid UTF-8 in header value", "Content-Length: 2\xFF\r\n\r\n{}", {}, not_utf8},
        {"overlong UTF-8 in skipped header", "X-\xC0\xAF: y\r\nContent-Length: 2\r\n\r\n{}", {},
         not_utf8},
        {"surrogate in header", "X: \xED\xA0\x80\r\nContent-Length: 2\r\n\r\n{}", {}, not_utf8},
        {"truncated UTF-8 at end of header line", "X: \xE2\x82\r\nContent-Length: 2\r\n\r\n{}", {},
         not_utf8},
        {"valid UTF-8 in skipped header", "X: \xE2\x82\xAC \xF0\x9F\x98\x80\r\nContent-Length: 2\r\n\r\n{}",
         "{}", {}},
        // Ill-formed UTF-8 inside the body reads as U+FFFD, one per maximal
        // ill-formed subpart.
        {"invalid UTF-8 in body string", frame("[\"\xFF\"]"), "[\"\xEF\xBF\xBD\"]", {}},
        {"C3 28 in a log message",
         frame(R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":"a)"
               "\xC3(b\"}}"),
         R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":"a)"
         "\xEF\xBF\xBD(b\"}}",
         {}},
        {"overlong UTF-8 in body string", frame("[\"\xC0\xAF\"]"),
         "[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]", {}},
        {"surrogate UTF-8 in body string", frame("[\"\xED\xA0\x80\"]"),
         "[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]", {}},
        {"truncated sequence before the closing quote", frame("{\"t\":\"x\xE2\x82\"}"),
         "{\"t\":\"x\xEF\xBF\xBD\"}", {}},
        {"invalid UTF-8 outside a string", frame("[1,\xFF]"), {}, bad_json},
    };

    // 3 bytes of "X: ", kMaxHeaderLine - 5 letters and 2 bytes of line end make exactly
    // kMaxHeaderLine bytes, the largest line allowed.
    std::string line_64k = "X: " + std::string(kMaxHeaderLine - 5, 'a') + "\r\n";
    v.push_back({"header line of exactly 64 KiB", line_64k + frame("{}"), "{}", {}});
    // This line never ends and already holds kMaxHeaderLine + 3 bytes, so the limit is hit before
    // any line end arrives.
    v.push_back({"header line over 64 KiB", "X: " + std::string(kMaxHeaderLine, 'a'), {},
                 StrEq("header line exceeds 64 KiB")});
    std::string block;
    while (block.size() <= kMaxHeaderBlock) block += line_64k;
    v.push_back({"header block over 1 MiB", block + frame("{}"), {},
                 StrEq("header block exceeds 1 MiB")});
    // 16,384 zeros spaced out to exactly 64 MiB; no single token is large, so
    // the parser's own buffers stay small.
    std::string body_64m = "[";
    // The compact dump the 64 MiB body must read back as: the same zeros, without the padding.
    std::string zeros = "[";
    // Each unit takes 4096 bytes: a zero, 4094 spaces and a comma.
    const std::string unit = "0" + std::string(4094, ' ') + ",";
    // Starting from the single "[", 16,383 units bring the size to 67,104,769; one more unit would
    // reach 67,108,865, which is not below kMaxBody, so the loop stops there.
    while (body_64m.size() + unit.size() < kMaxBody) {
      body_64m += unit;
      zeros += "0,";
    }
    // The last zero, 4093 spaces and "]" bring the body to exactly kMaxBody bytes, and the zero
    // count to 16,384.
    body_64m += "0" + std::string(kMaxBody - body_64m.size() - 2, ' ') + "]";
    zeros += "0]";
    // The one big allocation must be exactly kMaxBody bytes: the body buffer sized to the header's
    // length.
    v.push_back({"exactly 64 MiB", frame(body_64m), zeros, {}, kMaxBody});
    return v;
  }();
  return cases;
}

void check_case(const Case& c, std::size_t chunk) {
  SourceStats stats;
  // The Reader and its buffer are created before the heap watch is reset, so the 8 KiB buffer is
  // not counted.
  Reader reader(std::make_unique<ChunkedSource>(c.input, chunk, &stats));

  reset_heap_watch();
  auto got = read_message(reader);
  // Read before any EXPECT runs, because the framework's failure messages allocate too.
  std::size_t largest = g_largest.load();
  int big = g_big_count.load();

  if (c.big_allocation == 0) {
    // For every other case, including declared lengths just past the cap, nothing of 1 MiB or more
    // may be allocated, so no buffer is reserved from an untrusted length before it is checked.
    EXPECT_LT(largest, kBig);
  } else {
    EXPECT_EQ(big, 1) << "the body is held in one buffer, never copied";
    EXPECT_EQ(largest, c.big_allocation);
  }
  if (c.header_only) {
    EXPECT_EQ(stats.reads_at_end, 0) << "nothing past the header is read";
  }

  if (c.error) {
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error(), *c.error);
  } else if (c.message) {
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->dump(), *c.message);
    // A second read must find the end, which proves the message consumed exactly its declared
    // body: "later length decides", for example, must stop after 2 bytes.
    auto next = read_message(reader);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_FALSE(next->has_value()) << "the stream held only one message";
  } else {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got->has_value());
  }
}

TEST(ReadMessage, HeaderAndBodyForms) {
  for (const Case& c : read_cases()) {
    // SIZE_MAX hands over the whole input at once, 1 and 5 split tokens and line ends, and 9000 is
    // larger than the reader's 8 KiB buffer.
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{5}, std::size_t{9000}}) {
      // Only inputs over 4 MiB, that is the 64 MiB body, skip the chunk sizes of 1 and 5; the 1.1
      // MiB header block still runs at every size.
      if (chunk < 100 && c.input.size() > 4 * kBig) continue;
      SCOPED_TRACE(c.name + ", read in chunks of " + std::to_string(chunk));
      check_case(c, chunk);
    }
  }
}

TEST(ReadMessage, BackToBackMessagesShareReadAhead) {
  // 20,009 bytes, more than two refills of the 8 KiB buffer, so this body spans several reads.
  std::string big_body = "{\"text\":\"" + std::string(20000, 'x') + "\"}";
  // The second frame uses a lower-case name, leading zeros and bare line feeds, and its length of
  // 9 covers the 8-byte object plus one trailing space; the third has a header other than
  // Content-Length before its length.
  std::string stream = frame("{\"id\":1}") + "content-length: 0009\n\n{\"id\":2} " +
                       "Content-Type: x\r\nContent-Length: " + std::to_string(big_body.size()) +
                       "\r\n\r\n" + big_body + frame("[3]") + frame("4");
  std::vector<std::string> want = {"{\"id\":1}", "{\"id\":2}", big_body, "[3]", "4"};

  // 8191 and 8193 sit one byte either side of the reader's buffer size, so message boundaries fall
  // just before and just after a refill.
  for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{7}, std::size_t{8191},
                            std::size_t{8193}}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    SourceStats stats;
    Reader reader(std::make_unique<ChunkedSource>(stream, chunk, &stats));
    for (const std::string& w : want) {
      auto got = read_message(reader);
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->dump(), w);
    }
    auto end = read_message(reader);
    ASSERT_TRUE(end.ok()) << end.error();
    EXPECT_FALSE(end->has_value());
  }
}

TEST(ReadMessage, MemorySourceReadsMessagesThenEnd) {
  Reader reader(memory_source(frame("[1]") + frame("[2]")));
  for (int i = 1; i <= 2; ++i) {
    auto got = read_message(reader);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, Json::array({i}));
  }
  auto end = read_message(reader);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(ReadMessage, ReadErrorOfTheDescriptorIsRendered) {
  // A directory opens, but reading it fails with EISDIR, which must reach the caller as
  // os_error_text renders it.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The Reader owns the descriptor from here and closes it.
  Reader reader(fd);
  auto got = read_message(reader);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), tessary::os_error_text(EISDIR));
}

// Written by write_message on one thread, read by a Reader over the pipe's
// other end; the large message overfills the pipe, so both sides go through
// partial transfers.
TEST(FramingOverPipe, RoundTripThenEnd) {
  Pipe pipe;
  std::vector<Json> messages = {
      Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}},
      Json{{"text", std::string(300000, 'y')}, {"n", 1.5}},
      Json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}},
  };
  // Each side closes its end when done, so the other never waits forever.
  auto writer = std::async(std::launch::async, [&] {
    std::string error;
    for (const Json& m : messages) {
      // The first failed write ends the loop, and its error becomes the writer's result.
      if (auto st = write_message(pipe.w, m); !st) {
        error = st.error();
        break;
      }
    }
    // Closing the write end after the last message lets the reader see the end of input instead of
    // blocking.
    pipe.close_write();
    return error;
  });

  auto reader_done = std::async(std::launch::async, [&] {
    std::vector<Json> got;
    // Released, so the Reader alone closes the read end and the Pipe destructor skips it.
    Reader reader(pipe.release_read());
    for (;;) {
      auto m = read_message(reader);
      // Both the end of input and an error stop the loop; an empty error string means the end was
      // reached cleanly.
      if (!m.ok() || !m->has_value()) return std::make_pair(got, m.ok() ? std::string() : m.error());
      got.push_back(std::move(**m));
    }
  });
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(writer.get(), "");
  ASSERT_EQ(reader_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [got, error] = reader_done.get();
  EXPECT_EQ(error, "");
  ASSERT_EQ(got.size(), messages.size());
  // Compared as serialised text, which also checks that key order and the 1.5 double came back
  // unchanged.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].dump(), messages[i].dump());
}

TEST(FramingOverPipe, ReaderClosesItsDescriptor) {
  Pipe pipe;
  { Reader reader(pipe.release_read()); }
  auto st = write_message(pipe.w, Json::object());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), tessary::os_error_text(EPIPE));
}

TEST(FramingOverPipe, WriterGoneWithinBodyIsAReadError) {
  Pipe pipe;
  // The header promises 100 body bytes but only 5 follow before the writer closes.
  std::string partial = "Content-Length: 100\r\n\r\n{\"a\":";
  ASSERT_EQ(::write(pipe.w, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  pipe.close_write();
  Reader reader(pipe.release_read());
  auto got = read_message(reader);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "output ended inside a message body");
}

TEST(WriteMessage, ExactBytes) {
  Pipe pipe;
  Json m;
  m["jsonrpc"] = "2.0";
  m["id"] = 12;
  m["method"] = "textDocument/didOpen";
  m["params"] = Json{{"text", "q\"b\\s\b\f\n\r\t\x01\x1f\x7f \xC3\xBC \xF0\x9F\x98\x80 /a/b"},
                     {"n", -3},
                     {"f", 0.25},
                     {"list", Json::array({true, nullptr})}};
  ASSERT_TRUE(write_message(pipe.w, m).ok());
  std::string body =
      "{\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"textDocument/didOpen\",\"params\":"
      "{\"text\":\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xBC \xF0\x9F\x98\x80 /a/b\","
      "\"n\":-3,\"f\":0.25,\"list\":[true,null]}}";
  EXPECT_EQ(drain(pipe.r), "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(WriteMessage, InvalidUtf8FailsWithNothingWritten) {
  Pipe pipe;
  // 0xFF is not valid UTF-8, so serialisation of this string fails.
  Json m = {{"jsonrpc", "2.0"}, {"text", "ok \xFF bad"}};
  auto st = write_message(pipe.w, m);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error(), StartsWith("cannot serialise message: "));
  // The pipe must stay empty: a failed frame_message never reaches write_frame.
  EXPECT_EQ(drain(pipe.r), "");
}

// The size the session checks a document's text by before building its
// message is the size the writer gives it.
TEST(WriteMessage, EscapedSizeIsTheSizeWritten) {
  const std::string texts[] = {
      "",
      "plain text\n",
      "q\"b\\s\b\f\n\r\t\x01\x1f\x7f \xC3\xBC \xF0\x9F\x98\x80 /a/b",
      std::string(1000, '\0') + std::string(1000, '"'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    // dump wraps the string in two quotes, hence the 2 subtracted; the last text, for example,
    // takes 1000 × 6 + 1000 × 2 = 8000 bytes.
    EXPECT_EQ(json_escaped_size(text), Json(text).dump().size() - 2);
  }
}

// No message past the cap a reader accepts is ever written: the body of
// exactly 64 MiB goes, one byte more is refused before anything is sent.
TEST(WriteMessage, NoBodyPastTheCapIsSent) {
  // The size of {"t":""}; the string is sized so that the whole body is exactly `body` bytes.
  const std::size_t envelope = Json{{"t", ""}}.dump().size();
  for (const std::size_t body : {kMaxBody, kMaxBody + 1}) {
    SCOPED_TRACE(body);
    Json m = {{"t", std::string(body - envelope, 'a')}};
    auto framed = frame_message(m);
    if (body == kMaxBody) {
      ASSERT_TRUE(framed.ok()) << framed.error();
      // The header "Content-Length: 67108864\r\n\r\n" adds 28 bytes to the body.
      EXPECT_EQ(framed->size(), body + std::string("Content-Length: 67108864\r\n\r\n").size());
    } else {
      ASSERT_FALSE(framed.ok());
      EXPECT_EQ(framed.error(), "message of 67108865 bytes exceeds the 64 MiB cap");
    }
  }
}

TEST(WriteMessage, NoReaderGivesBrokenPipe) {
  Pipe pipe;
  // Closing the read end first makes the very first write fail with EPIPE.
  pipe.close_read();
  auto st = write_message(pipe.w, Json{{"jsonrpc", "2.0"}, {"method", "exit"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), tessary::os_error_text(EPIPE));
}

// Our end of a server's input is non-blocking: a write waits in poll() for
// room, up to its deadline, and says how much of the message got through.
TEST(WriteMessage, DeadlineOnAPipeNobodyReads) {
  struct Case {
    const char* name;
    std::size_t prefill;    // bytes already in the pipe
    std::size_t text_size;  // of the message written
    bool some_written;      // part of the message reached the pipe
  } cases[] = {
      {"larger than the pipe", 0, 1 << 20, true},
      {"pipe already full", 0, 0, false},  // prefilled below until it is full
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    // Only the write end is made non-blocking; write_message must then wait in poll for room.
    ASSERT_EQ(::fcntl(pipe.w, F_SETFL, ::fcntl(pipe.w, F_GETFL) | O_NONBLOCK), 0);
    if (c.text_size == 0) {
      const std::string chunk(4096, 'f');
      // Each 4096-byte write is at most PIPE_BUF, so it goes in whole or fails with EAGAIN; the
      // loop ends when the pipe is full.
      while (::write(pipe.w, chunk.data(), chunk.size()) > 0) {
      }
    }
    const Json m = {{"text", std::string(c.text_size, 'x')}};
    // A sentinel, so the test sees that `written` is set on failure too.
    std::size_t written = 12345;
    const auto start = std::chrono::steady_clock::now();
    auto st = write_message(pipe.w, m, start + std::chrono::milliseconds(200), &written);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error(), HasSubstr("timed out"));
    // Failing sooner than the deadline would mean the write gave up without waiting; 10 s bounds
    // how long past it the wait may run.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(10));
    if (c.some_written) {
      // A 1 MiB message fits part-way into an empty pipe, so some, but not all, of it got through.
      EXPECT_GT(written, 0u);
      EXPECT_LT(written, m.dump().size());
    } else {
      EXPECT_EQ(written, 0u);
    }
  }
}

TEST(WriteMessage, NonBlockingWaitsForRoomAndFinishes) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.w, F_SETFL, ::fcntl(pipe.w, F_GETFL) | O_NONBLOCK), 0);
  const Json big = {{"text", std::string(1 << 20, 'n')}};
  auto reading = std::async(std::launch::async, [&] {
    // The delay lets the writer fill the pipe and start waiting before anything is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the pipe fill first
    Reader reader(pipe.release_read());
    auto m = read_message(reader);
    return m.ok() && m->has_value() ? (*m)->dump() : std::string("no message");
  });
  std::size_t written = 0;
  auto st = write_message(pipe.w, big, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                          &written);
  EXPECT_TRUE(st.ok()) << st.error();
  // Success means every byte of the frame reached the pipe.
  EXPECT_EQ(written, frame_message(big).value().size());
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reading.get(), big.dump());
}

// A signal handler installed without SA_RESTART makes blocked reads and
// writes fail with EINTR; both directions must carry on.
class InterruptedIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // With sa_flags 0 there is no SA_RESTART, so a blocked read or write interrupted by the signal
    // fails with EINTR; the handler does nothing, but SIGUSR1's default action would end the
    // process.
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    // The previous action is kept in old_ and restored in TearDown.
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old_), 0);
  }
  void TearDown() override { ::sigaction(SIGUSR1, &old_, nullptr); }

  // Signals the thread a few times while it is (most likely) blocked.
  static void pester(pthread_t thread) {
    // Ten signals 10 ms apart, about 100 ms of interruptions.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::pthread_kill(thread, SIGUSR1);
    }
  }

  struct sigaction old_ {};
};

TEST_F(InterruptedIo, ReadRetries) {
  Pipe pipe;
  // Hands the reading thread's id to the main thread, so pester signals the thread that is blocked
  // in read.
  std::promise<pthread_t> self;
  auto reading = std::async(std::launch::async, [&] {
    self.set_value(::pthread_self());
    Reader reader(pipe.release_read());
    auto m = read_message(reader);
    return m.ok() ? (m->has_value() ? (*m)->dump() : "end") : m.error();
  });
  pester(self.get_future().get());
  // Written only after the pestering, so the reader was waiting on an empty pipe while the signals
  // arrived.
  ASSERT_TRUE(write_message(pipe.w, Json::array({1})).ok());
  pipe.close_write();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reading.get(), "[1]");
}

TEST_F(InterruptedIo, WriteRetries) {
  // Blocked in write(2), and (non-blocking end) in poll(2) with a deadline.
  for (bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    Pipe pipe;
    if (non_blocking) {
      ASSERT_EQ(::fcntl(pipe.w, F_SETFL, ::fcntl(pipe.w, F_GETFL) | O_NONBLOCK), 0);
    }
    // The writer blocks, in write or in poll, long before the message is done, and stays blocked
    // while pester runs, because nothing reads until after it.
    Json big = {{"text", std::string(1 << 20, 'z')}};  // far more than the pipe holds
    std::promise<pthread_t> self;
    auto writing = std::async(std::launch::async, [&] {
      self.set_value(::pthread_self());
      auto st = write_message(pipe.w, big,
                              std::chrono::steady_clock::now() + std::chrono::seconds(60));
      pipe.close_write();
      return st.ok() ? std::string() : st.error();
    });
    pester(self.get_future().get());
    // Reading starts only after pester returns, which lets the writer finish.
    Reader reader(pipe.release_read());
    auto m = read_message(reader);
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(writing.get(), "");
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_TRUE(m->has_value());
    // The message must arrive whole, with no bytes lost or repeated across the interrupted writes.
    EXPECT_EQ(**m, big);
  }
}

}  // namespace
}  // namespace framing
