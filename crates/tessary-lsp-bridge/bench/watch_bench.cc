// What the file watcher costs: memory and set-up time over a large tree,
// and memory kept per entry through a flood of files.
//
//   watch_bench tree DIR     watches DIR with a pattern matching everything
//   watch_bench flood N      makes N files in a fresh directory, then
//                            deletes them, reading RSS after each step
//
// RSS is the process's (VmRSS); CPU time is both threads' (getrusage).
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "watch/watch.h"

namespace {

namespace fs = std::filesystem;

// Returns VmRSS in KiB, or -1 if no such line is found. The offset 6 skips "VmRSS:", and strtol
// skips the padding and stops at " kB".
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

double cpu_ms() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  // Adds user and system time for the whole process. For example, 1 s 500000 µs of user time plus
  // 250000 µs of system time gives 1000 + 750 = 1750 ms.
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Registers one watcher with glob "**" and kind 7, the LSP mask for create, change and delete
// together (1|2|4).
watch::Json everything() {
  return watch::Json::parse(
      R"({"registrations":[{"id":"w","method":"workspace/didChangeWatchedFiles",)"
      R"("registerOptions":{"watchers":[{"globPattern":"**","kind":7}]}}]})");
}

struct Counts {
  std::atomic<std::size_t> events{0};
  std::atomic<bool> overflowed{false};
};

// Marks overflow by finding "overflowed" in a warning's text, and still echoes every warning. The
// lambda captures counts by reference, so counts must outlive the watcher, as it does in both
// callers.
watch::Options options(Counts& counts) {
  watch::Options o;
  o.warn = [&counts](const std::string& line) {
    if (line.find("overflowed") != std::string::npos) counts.overflowed = true;
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  return o;
}

watch::Sink sink(Counts& counts) {
  // Counts each batch's events and always reports kDone. The instant argument is ignored.
  return [&counts](const std::vector<watch::FileEvent>& events, std::optional<watch::Instant>) {
    counts.events += events.size();
    return watch::Delivery::kDone;
  };
}

int tree(const fs::path& dir) {
  Counts counts;
  // Taken before the watcher is built, so rss1 - rss0 includes the watcher's construction as well
  // as its watches.
  const long rss0 = rss_kib();
  watch::Watcher watcher(dir, options(counts));
  const auto id = watcher.add_family(sink(counts));
  const double cpu0 = cpu_ms();
  watcher.server_request(id, "client/registerCapability", everything());
  watcher.flush(id);
  const double cpu1 = cpu_ms();
  const long rss1 = rss_kib();
  // uordblks is heap in use and fordblks is heap kept but free, which helps explain RSS beyond
  // live data.
  const struct mallinfo2 heap = ::mallinfo2();
  std::printf("tree %s: %zu directories, set-up %.0f ms CPU, RSS %.1f MiB (%.1f MiB before; heap %.1f MiB "
              "in use, %.1f MiB free)\n",
              dir.c_str(), watcher.watched_directories(), cpu1 - cpu0, rss1 / 1024.0, rss0 / 1024.0,
              heap.uordblks / 1048576.0, heap.fordblks / 1048576.0);
  return 0;
}

void touch(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A failed open is ignored, so the event count can fall short of n.
  if (fd >= 0) ::close(fd);
}

int flood(std::size_t n) {
  // The pid keeps concurrent runs in separate directories.
  const fs::path dir = fs::temp_directory_path() / ("watch_bench." + std::to_string(::getpid()));
  fs::create_directories(dir / "flood");
  Counts counts;
  {
    // The scope ends the watcher before remove_all deletes the watched tree.
    watch::Watcher watcher(dir, options(counts));
    const auto id = watcher.add_family(sink(counts));
    watcher.server_request(id, "client/registerCapability", everything());
    watcher.flush(id);
    // Read after registration, so the per-entry figures leave out the set-up cost.
    const long rss0 = rss_kib();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) touch(dir / "flood" / ("file_number_" + std::to_string(i) + ".py"));
    const double made_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    watcher.flush(id);
    const long rss1 = rss_kib();
    for (std::size_t i = 0; i < n; ++i) fs::remove(dir / "flood" / ("file_number_" + std::to_string(i) + ".py"));
    watcher.flush(id);
    // The watcher's thread may still be giving memory back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss2 = rss_kib();

    // Bytes per entry is (rss - rss0) * 1024 / n. For example, a rise of 10000 KiB over n = 100000
    // files gives about 102 bytes.
    std::printf("flood of %zu files (made in %.2f s): %.0f bytes per entry kept after creation, %.0f after "
                "deletion; %zu events; %s\n",
                n, made_s, (rss1 - rss0) * 1024.0 / n, (rss2 - rss0) * 1024.0 / n, counts.events.load(),
                counts.overflowed ? "overflowed" : "no overflow");
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "tree") == 0) return tree(argv[2]);
  // A non-numeric N parses as 0.
  if (argc == 3 && std::strcmp(argv[1], "flood") == 0) return flood(std::strtoul(argv[2], nullptr, 10));
  std::fprintf(stderr, "usage: watch_bench tree DIR | watch_bench flood N\n");
  return 2;
}
