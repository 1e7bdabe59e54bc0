// Framing cost against bare JSON work on the same bytes: read_message over
// an in-memory stream vs nlohmann parse of the body, write_message to
// /dev/null vs dump(), for a ~10 MiB publishDiagnostics and a 1 KiB
// response. Also reports the heap peak of reading the large message.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "framing/framing.h"

// Heap accounting by usable size, so frees need no size of their own.
namespace {
// Live heap bytes, counted by usable size, and the high-water mark above them; report_peak_memory
// resets g_peak before each of its measurements.
std::atomic<std::size_t> g_heap{0};
std::atomic<std::size_t> g_peak{0};

// fetch_add returns the old total, so adding the size again gives the new one; the weak CAS
// reloads `peak` when it fails, so the loop ends once the stored peak is at least `now`.
void count_alloc(void* p) {
  std::size_t now = g_heap.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
                    malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
// Deleting null must do nothing, so null is skipped; a non-null pointer gives the same usable size
// that count_alloc added for it.
void count_free(void* p) {
  if (p) g_heap.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Every allocation in the process goes through here, the benchmark library's included; a zero-size
// request asks malloc for one byte so it still gets a distinct pointer.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count_alloc(p);
  return p;
}
// The array and sized forms all forward to the plain ones, so sized deletes use the usable size
// and ignore the size passed in.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  count_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using framing::Json;

// The LSP header counts body bytes, e.g. the body "{}" becomes "Content-Length: 2\r\n\r\n{}".
std::string frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The loop count sets the message size; end characters cycle through 17..56 and severity through
// 1..4, so the entries are not identical.
std::string diagnostics_body() {
  Json diags = Json::array();
  for (int i = 0; i < 40000; ++i) {
    Json d;
    d["range"] = {{"start", {{"line", i}, {"character", 4}}},
                  {"end", {{"line", i}, {"character", 17 + i % 40}}}};
    d["severity"] = 1 + i % 4;
    d["code"] = "bad-argument-type";
    d["source"] = "serpentry";
    d["message"] = "Argument `list[str]` is not assignable to parameter `values` with type "
                   "`Sequence[int]` in function `summarise` (call " + std::to_string(i) + ")";
    diags.push_back(std::move(d));
  }
  Json m;
  m["jsonrpc"] = "2.0";
  m["method"] = "textDocument/publishDiagnostics";
  m["params"] = {{"uri", "file:///home/dev/project/src/big_module.py"},
                 {"version", 7},
                 {"diagnostics", std::move(diags)}};
  return m.dump();
}

// The markdown text is padded with the sentence until it reaches at least 760 characters, which
// keeps the whole body near 1 KiB.
std::string response_body() {
  Json m;
  m["jsonrpc"] = "2.0";
  m["id"] = 42;
  std::string doc = "```python\n(function) def summarise(values: Sequence[int], *, scale: float = "
                    "1.0) -> dict[str, float]\n```\n---\nSummarises the values.\n\n";
  while (doc.size() < 760) doc += "Returns the mean, spread and count of the values, scaled. ";
  m["result"] = {{"contents", {{"kind", "markdown"}, {"value", doc}}},
                 {"range", {{"start", {{"line", 120}, {"character", 8}}},
                            {"end", {{"line", 120}, {"character", 17}}}}}};
  return m.dump();
}

// The same framed bytes over and over, handed out without copying them
// first, so one Reader reads one message per iteration.
class RepeatSource : public framing::ByteSource {
 public:
  explicit RepeatSource(std::string_view bytes) : bytes_(bytes) {}
  // One call never crosses the end of the bytes; pos_ wraps to 0 after the last byte, e.g. size
  // 100, pos 90, len 64 gives n 10 and pos 0. `bytes_` is a view, so the string must outlive the
  // source; main's statics do.
  tessary::Result<std::size_t> read_some(char* buf, std::size_t len) override {
    std::size_t n = std::min(len, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ = (pos_ + n) % bytes_.size();
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Rates count body bytes only, so read_message and parse report against the same number; kIsRate
// divides the total by elapsed time, giving decimal MB/s.
void set_rate(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
}

// One Reader lives across all iterations, so each read_message takes the next repeated copy; an
// error or an empty result ends the run with an error.
void read_framed(benchmark::State& state, const std::string* framed, std::size_t body_size) {
  framing::Reader reader(std::make_unique<RepeatSource>(*framed));
  for (auto _ : state) {
    auto m = framing::read_message(reader);
    if (!m.ok() || !m->has_value()) {
      state.SkipWithError("read_message failed");
      break;
    }
    benchmark::DoNotOptimize(**m);
  }
  set_rate(state, body_size);
}

void bare_parse(benchmark::State& state, const std::string* body) {
  for (auto _ : state) {
    Json v = Json::parse(body->begin(), body->end());
    benchmark::DoNotOptimize(v);
  }
  set_rate(state, body->size());
}

// Writing to /dev/null measures framing and system calls without disk work; the descriptor is
// opened once, outside the timed loop.
void write_framed(benchmark::State& state, const Json* message, std::size_t body_size) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    if (!framing::write_message(fd, *message).ok()) {
      state.SkipWithError("write_message failed");
      break;
    }
  }
  ::close(fd);
  set_rate(state, body_size);
}

// The dump size is the same every iteration, so the last one sets the rate.
void bare_dump(benchmark::State& state, const Json* message) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::string s = message->dump();
    size = s.size();
    benchmark::DoNotOptimize(s);
  }
  set_rate(state, size);
}

// Prints the usual table, then framing's cost relative to the bare work.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Only per-iteration runs are stored, not aggregates, keyed by names like
  // "read_message/response_1KiB".
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nFraming over bare JSON work (real time):\n");
    for (const char* payload : {"diagnostics_10MiB", "response_1KiB"}) {
      compare("read_message", "parse", payload);
      compare("write_message", "dump", payload);
    }
  }

 private:
  // Prints (ours / bare − 1) × 100, e.g. 1.2 ms against 1.0 ms gives +20.0%; a pair missing from
  // the runs prints nothing.
  void compare(const std::string& ours, const std::string& bare, const std::string& payload) {
    auto a = times_.find(ours + "/" + payload), b = times_.find(bare + "/" + payload);
    if (a == times_.end() || b == times_.end()) return;
    std::printf("  %-14s vs %-6s %-18s %+6.1f%%\n", ours.c_str(), bare.c_str(), payload.c_str(),
                (a->second / b->second - 1) * 100);
  }
  std::map<std::string, double> times_;
};

double mib(std::size_t n) { return static_cast<double>(n) / (1024.0 * 1024.0); }

// Heap peak above the starting level while reading one large message,
// against the same for a bare parse of bytes already in memory.
void report_peak_memory(const std::string& framed, const std::string& body) {
  // Both peaks are taken above the heap level at the start, so memory the benchmarks already hold
  // is left out.
  std::size_t parsed_size;
  std::size_t read_peak;
  {
    framing::Reader reader(std::make_unique<RepeatSource>(framed));
    std::size_t base = g_heap.load();
    g_peak = base;
    auto m = framing::read_message(reader);
    read_peak = g_peak.load() - base;
    // Heap still held while the reader and the result are alive; both are freed when the block
    // ends, before the parse measurement.
    parsed_size = g_heap.load() - base;
  }
  std::size_t parse_peak;
  {
    std::size_t base = g_heap.load();
    g_peak = base;
    // The body is already in memory here, so this peak holds no input buffer.
    Json v = Json::parse(body.begin(), body.end());
    parse_peak = g_peak.load() - base;
  }
  std::printf("\nHeap while reading the %.2f MiB message:\n", mib(body.size()));
  std::printf("  read_message peak    %7.2f MiB (parsed value %.2f MiB)\n", mib(read_peak),
              mib(parsed_size));
  std::printf("  bare parse peak      %7.2f MiB (input already in memory)\n", mib(parse_peak));
  std::printf("  difference           %7.2f MiB (the one body buffer is %.2f MiB)\n",
              mib(read_peak - parse_peak), mib(body.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Built once before registration; the benchmarks keep pointers to these and RepeatSource keeps
  // views of them, so they must live until the runs end.
  static const std::string diag_body = diagnostics_body();
  static const std::string diag_framed = frame(diag_body);
  static const Json diag_value = Json::parse(diag_body);
  static const std::string resp_body = response_body();
  static const std::string resp_framed = frame(resp_body);
  static const Json resp_value = Json::parse(resp_body);

  struct Payload {
    const char* name;
    const std::string* body;
    const std::string* framed;
    const Json* value;
  };
  for (const Payload& p : {Payload{"diagnostics_10MiB", &diag_body, &diag_framed, &diag_value},
                           Payload{"response_1KiB", &resp_body, &resp_framed, &resp_value}}) {
    std::string n = p.name;
    // The names match the keys that Reporter::compare builds; the trailing arguments are passed to
    // the function on every run.
    benchmark::RegisterBenchmark(("read_message/" + n).c_str(), read_framed, p.framed, p.body->size());
    benchmark::RegisterBenchmark(("parse/" + n).c_str(), bare_parse, p.body);
    benchmark::RegisterBenchmark(("write_message/" + n).c_str(), write_framed, p.value, p.body->size());
    benchmark::RegisterBenchmark(("dump/" + n).c_str(), bare_dump, p.value);
  }

  // Initialize runs after registration and takes the library's own flags; any other argument makes
  // the program exit with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("diagnostics message: %zu bytes; response: %zu bytes\n", diag_body.size(),
              resp_body.size());
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Runs after the timed benchmarks, so its allocations do not affect their timings.
  report_peak_memory(diag_framed, diag_body);
  return 0;
}
