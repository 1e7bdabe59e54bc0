// The bridge against the direct-LSP floor, in one run: the built bridge is
// started as an MCP client's host starts it, and the same language servers
// (typescript-language-server and pyright) are driven directly over LSP on
// the same small projects. Prints one table of medians and p90s with the
// ratio bridge/direct, and the bridge's own resource figures.
//
//   lsp_bench [--bridge PATH] [--node-bin DIR] [--quick]
//
// Language servers' standard error comes out on ours; send it elsewhere
// (scripts/bench.sh does). Single-threaded driver; each client has one
// reader thread that hands answers over through a condition variable, the
// same way on both sides so the hand-over cost cancels out.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_lsp.h"
#include "framing/framing.h"
#include "session/process.h"
#include "session/session.h"
#include "support/json.h"

namespace {

using tessary::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "lsp_bench: " << why << "\n";
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Figures

struct Stats {
  double median = 0, p90 = 0;
  std::size_t n = 0;
};

Stats stats(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const double pos = q * static_cast<double>(v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
  };
  s.median = at(0.5);
  s.p90 = at(0.9);
  return s;
}

struct Row {
  std::string name;
  std::string unit;  // "ms", "MiB", ...
  std::optional<Stats> bridge, direct;
  std::string target;
  std::string verdict;  // "met", "MISSED" or "-"
  std::string note;
};

std::string num(double v) {
  char buf[32];
  if (v >= 100) std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (v >= 10) std::snprintf(buf, sizeof buf, "%.1f", v);
  else std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

void print_table(const std::vector<Row>& rows) {
  std::cout << "| measurement | n | bridge median | bridge p90 | direct median | direct p90 | "
               "bridge/direct | target | met |\n"
            << "|---|---|---|---|---|---|---|---|---|\n";
  for (const Row& r : rows) {
    auto cell = [&](const std::optional<Stats>& s, bool p90) {
      return s ? num(p90 ? s->p90 : s->median) + " " + r.unit : std::string("-");
    };
    std::string ratio = "-";
    if (r.bridge && r.direct && r.direct->median > 0) ratio = num(r.bridge->median / r.direct->median);
    const std::size_t n = r.bridge ? r.bridge->n : r.direct ? r.direct->n : 0;
    std::cout << "| " << r.name << " | " << n << " | " << cell(r.bridge, false) << " | "
              << cell(r.bridge, true) << " | " << cell(r.direct, false) << " | "
              << cell(r.direct, true) << " | " << ratio << " | " << r.target << " | " << r.verdict
              << " |\n";
  }
  std::cout << "\n";
  for (const Row& r : rows)
    if (!r.note.empty()) std::cout << "- " << r.name << ": " << r.note << "\n";
}

// ---------------------------------------------------------------------------
// /proc readings of one process (all its threads)

long status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

// CPU time in ms from utime + stime (every thread, ended ones included).
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct TaskTotals {
  double run_ms = 0;       // schedstat: time on a processor
  long switches = 0;       // voluntary + involuntary context switches
  int threads = 0;
  std::map<std::string, long> switches_by_thread;
};

// Wake-ups between two readings, counted on the threads alive at both.
long wakeups_between(const TaskTotals& before, const TaskTotals& after) {
  long n = 0;
  for (const auto& [tid, count] : after.switches_by_thread) {
    auto it = before.switches_by_thread.find(tid);
    if (it != before.switches_by_thread.end()) n += count - it->second;
  }
  return n;
}

TaskTotals task_totals(pid_t pid) {
  TaskTotals t;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return t;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++t.threads;
    std::ifstream sched(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (sched >> ns) t.run_ms += ns / 1e6;
    std::ifstream status(dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        const long count = std::atol(line.c_str() + line.find(':') + 1);
        t.switches += count;
        t.switches_by_thread[e->d_name] += count;
      }
    }
  }
  ::closedir(d);
  return t;
}

// inotify watches held by the process (every inotify descriptor).
long inotify_watches(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  long n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream info(dir + "/" + e->d_name);
    for (std::string line; std::getline(info, line);) n += line.rfind("inotify wd:", 0) == 0;
  }
  ::closedir(d);
  return n;
}

// ---------------------------------------------------------------------------
// A child and its pipes

struct Child {
  session::SpawnedProcess p;
  Child(const std::string& program, const std::vector<std::string>& args) {
    auto r = session::spawn_piped(program, args);
    if (!r.ok()) fail("cannot start " + program + ": " + r.error());
    p = std::move(r).value();
  }
  pid_t pid() const { return p.child.pid(); }
  // Closes the input and waits up to `timeout` (then kills).
  void end(std::chrono::milliseconds timeout) {
    p.stdin_pipe.reset();
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto done = p.child.try_wait();
      if (!done.ok() || done.value()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)p.child.kill();
    for (int i = 0; i < 200; ++i) {
      auto done = p.child.try_wait();
      if (!done.ok() || done.value()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

bool write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------------------
// MCP over the bridge's standard streams

class McpBridge {
 public:
  McpBridge(const std::string& binary, const std::vector<std::string>& args)
      : child_(binary, args) {
    reader_ = std::thread([this] { read_loop(); });
  }
  ~McpBridge() {
    child_.end(std::chrono::seconds(60));
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return child_.pid(); }

  std::int64_t send(const std::string& method, const Json& params) {
    const std::int64_t id = next_id_++;
    Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    if (!write_all(child_.p.stdin_pipe.get(), m.dump() + "\n")) fail("bridge input closed");
    return id;
  }
  void notify(const std::string& method) {
    Json m = {{"jsonrpc", "2.0"}, {"method", method}};
    (void)write_all(child_.p.stdin_pipe.get(), m.dump() + "\n");
  }
  std::optional<Json> wait(std::int64_t id, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0 || ended_; });
    auto it = answers_.find(id);
    if (it == answers_.end()) return std::nullopt;
    Json answer = std::move(it->second);
    answers_.erase(it);
    return answer;
  }
  Json call(const std::string& method, const Json& params) {
    auto answer = wait(send(method, params), std::chrono::seconds(60));
    if (!answer) fail("no answer to " + method + " from the bridge");
    return *answer;
  }
  // A tool call's text; exits on an MCP error.
  std::string tool(const std::string& name, const Json& arguments) {
    Json answer = call("tools/call", {{"name", name}, {"arguments", arguments}});
    if (answer.contains("error")) fail(name + " failed: " + answer["error"].dump());
    return answer["result"]["content"][0]["text"].get<std::string>();
  }
  void initialize() {
    call("initialize", {{"protocolVersion", "2025-11-25"},
                        {"capabilities", Json::object()},
                        {"clientInfo", {{"name", "lsp_bench"}, {"version", "1"}}}});
    notify("notifications/initialized");
  }

 private:
  void read_loop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(child_.p.stdout_pipe.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        Json m = Json::parse(buf.begin() + static_cast<long>(start),
                             buf.begin() + static_cast<long>(nl), nullptr, false);
        if (m.is_object() && m.contains("id") && m["id"].is_number_integer()) {
          const std::int64_t id = m["id"].get<std::int64_t>();
          std::lock_guard<std::mutex> g(mu_);
          answers_[id] = std::move(m);
          answered_at_[id] = Clock::now();
          cv_.notify_all();
        }
      }
      buf.erase(0, start);
    }
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  Child child_;
  std::int64_t next_id_ = 1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, Json> answers_;
  std::map<std::int64_t, Clock::time_point> answered_at_;
  bool ended_ = false;
  std::thread reader_;

 public:
  Clock::time_point answered_at(std::int64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    return answered_at_[id];
  }
};

// ---------------------------------------------------------------------------
// LSP straight to a language server

class DirectLsp {
 public:
  struct Publication {
    std::optional<std::int64_t> version;
    Clock::time_point at;
    std::size_t count = 0;
  };

  DirectLsp(const std::string& program, const std::vector<std::string>& args)
      : child_(program, args) {
    reader_ = std::thread([this] { read_loop(); });
  }
  ~DirectLsp() {
    (void)request("shutdown", nullptr);
    send({{"jsonrpc", "2.0"}, {"method", "exit"}});
    child_.end(std::chrono::seconds(10));
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return child_.pid(); }

  // The parameters the bridge's sessions send; with `watching`, those of a
  // client that watches files for the server, as the bridge does for pyright.
  Json initialize(const fs::path& root, bool watching = false) {
    Json caps = {{"textDocument",
                  {{"hover", {{"contentFormat", {"markdown", "plaintext"}}}},
                   {"publishDiagnostics", {{"relatedInformation", true}, {"versionSupport", true}}}}}};
    Json params = {{"processId", ::getpid()}, {"rootUri", session::file_uri(root)}};
    if (watching) {
      caps["workspace"] = {{"didChangeWatchedFiles", {{"dynamicRegistration", true}}}};
      params["workspaceFolders"] = Json::array({{{"uri", session::file_uri(root)}, {"name", "w"}},
                                                 {{"uri", "tessary:/no-files"}, {"name", "no files"}}});
    }
    params["capabilities"] = caps;
    Json answer = request("initialize", params);
    notify("initialized", Json::object());
    return answer;
  }
  Json request(const std::string& method, Json params) {
    std::int64_t id;
    {
      std::lock_guard<std::mutex> g(mu_);
      id = next_id_++;
    }
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return wait(id, std::chrono::seconds(60));
  }
  std::int64_t request_async(const std::string& method, Json params) {
    std::int64_t id;
    {
      std::lock_guard<std::mutex> g(mu_);
      id = next_id_++;
    }
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return id;
  }
  Json wait(std::int64_t id, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return responses_.count(id) > 0 || ended_; });
    auto it = responses_.find(id);
    if (it == responses_.end()) fail("no response " + std::to_string(id) + " from a language server");
    Json r = std::move(it->second);
    responses_.erase(it);
    return r;
  }
  void notify(const std::string& method, Json params) {
    send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }
  // Publications for `uri` that arrived after `since`, waiting up to
  // `first` for the first one and then `quiet` after it for later ones.
  std::vector<Publication> publications(const std::string& uri, Clock::time_point since,
                                        std::chrono::milliseconds first,
                                        std::chrono::milliseconds quiet) {
    std::unique_lock<std::mutex> lock(mu_);
    auto after = [&] {
      std::vector<Publication> out;
      for (const auto& p : published_[uri])
        if (p.at > since) out.push_back(p);
      return out;
    };
    cv_.wait_for(lock, first, [&] { return !after().empty(); });
    if (after().empty()) return {};
    lock.unlock();
    std::this_thread::sleep_for(quiet);
    lock.lock();
    return after();
  }
  // The last of the publications for `uri` that arrived after `since`
  // before the server went `quiet` for that long: the settled one. None
  // when nothing came within `first`.
  std::optional<Publication> settled(const std::string& uri, Clock::time_point since,
                                     std::chrono::milliseconds first,
                                     std::chrono::milliseconds quiet) {
    std::unique_lock<std::mutex> lock(mu_);
    auto count_after = [&] {
      std::size_t n = 0;
      for (const auto& p : published_[uri]) n += p.at > since;
      return n;
    };
    if (!cv_.wait_for(lock, first, [&] { return count_after() > 0; })) return std::nullopt;
    for (std::size_t seen = count_after();;) {
      if (!cv_.wait_for(lock, quiet, [&] { return count_after() > seen; })) break;
      seen = count_after();
    }
    return published_[uri].back();
  }
  // The first publication for `uri` with `count` diagnostics that arrived
  // after `since`; none after `timeout`.
  std::optional<Publication> publication_with(const std::string& uri, std::size_t count,
                                              Clock::time_point since,
                                              std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Publication> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& p : published_[uri])
        if (p.at > since && p.count == count) {
          found = p;
          return true;
        }
      return false;
    });
    return found;
  }
  // The first publication for `uri` of at least `version` that arrived
  // after `since`; none after `timeout`.
  std::optional<Publication> publication_for(const std::string& uri, std::int64_t version,
                                             Clock::time_point since,
                                             std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Publication> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& p : published_[uri])
        if (p.at > since && p.version && *p.version >= version) {
          found = p;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  void send(const Json& message) {
    std::lock_guard<std::mutex> g(write_mu_);
    (void)framing::write_message(child_.p.stdin_pipe.get(), message);
  }
  void read_loop() {
    framing::Reader reader(::dup(child_.p.stdout_pipe.get()));
    for (;;) {
      auto m = framing::read_message(reader);
      if (!m.ok() || !m.value()) break;
      Json& msg = *m.value();
      const Clock::time_point now = Clock::now();
      if (!msg.is_object()) continue;
      const bool has_id = msg.contains("id") && msg["id"].is_number_integer();
      const bool has_method = msg.contains("method");
      if (has_id && !has_method) {
        const std::int64_t id = msg["id"].get<std::int64_t>();
        std::lock_guard<std::mutex> g(mu_);
        responses_[id] = std::move(msg);
        cv_.notify_all();
      } else if (has_method && msg.contains("id")) {
        // The server's own request: answered as the bridge answers it.
        const std::string method = msg["method"].is_string() ? msg["method"].get<std::string>() : "";
        const bool registration =
            method == "client/registerCapability" || method == "client/unregisterCapability";
        send({{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", registration ? Json() : Json::array()}});
      } else if (has_method && msg["method"] == "textDocument/publishDiagnostics") {
        const Json& p = msg["params"];
        Publication pub;
        pub.at = now;
        if (p.contains("version") && p["version"].is_number_integer())
          pub.version = p["version"].get<std::int64_t>();
        if (p.contains("diagnostics") && p["diagnostics"].is_array()) pub.count = p["diagnostics"].size();
        std::lock_guard<std::mutex> g(mu_);
        published_[p.value("uri", "")].push_back(pub);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  Child child_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, Json> responses_;
  std::map<std::string, std::vector<Publication>> published_;
  bool ended_ = false;
  std::thread reader_;
};

// ---------------------------------------------------------------------------
// The projects

struct Language {
  std::string name;       // "TypeScript" / "Python"
  std::string ext;
  std::string language_id;
  fs::path main, other;   // opened by both sides
  fs::path change_bridge, change_direct;  // rewritten between checks
  std::string change_a, change_b;         // two contents of different size
  std::uint32_t hover_line, hover_character;              // in main
  std::uint32_t other_hover_line, other_hover_character;  // in other
  fs::path clean;                      // no diagnostics, edited in memory only
  std::string clean_text, clean_tail;  // the tail is a comment that keeps it clean
};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Language> make_projects(const fs::path& root) {
  write_file(root / "tsconfig.json",
             R"({"compilerOptions":{"strict":true,"target":"ES2020","module":"commonjs","noEmit":true},"include":["src"]})");
  write_file(root / "src/geometry.ts",
             "export interface Point { x: number; y: number }\n"
             "export function distance(a: Point, b: Point): number {\n"
             "  return Math.hypot(a.x - b.x, a.y - b.y);\n"
             "}\n"
             "export function scale(p: Point, k: number): Point {\n"
             "  return { x: p.x * k, y: p.y * k };\n"
             "}\n");
  write_file(root / "src/main.ts",
             "import { distance, scale, Point } from './geometry';\n"
             "const origin: Point = { x: 0, y: 0 };\n"
             "export const d: number = distance(origin, scale({ x: 3, y: 4 }, 2));\n"
             "export const label: string = d;\n");
  const std::string ts_a =
      "import { distance } from './geometry';\n"
      "export const far: string = distance({ x: 0, y: 0 }, { x: 1, y: 1 });\n";
  const std::string ts_b =
      "import { distance } from './geometry';\n"
      "export const far: number = distance({ x: 0, y: 0 }, { x: 1, y: 1 });\n"
      "export const near: boolean = far;\n";
  write_file(root / "src/change_bridge.ts", ts_a);
  write_file(root / "src/change_direct.ts", ts_a);
  const std::string ts_clean =
      "import { distance } from './geometry';\n"
      "export const span: number = distance({ x: 0, y: 0 }, { x: 2, y: 3 });\n";
  write_file(root / "src/clean.ts", ts_clean);

  write_file(root / "pyproject.toml", "[tool.pyright]\ntypeCheckingMode = \"standard\"\n");
  write_file(root / "shapes/__init__.py", "");
  write_file(root / "shapes/geometry.py",
             "from dataclasses import dataclass\n"
             "import math\n\n"
             "@dataclass\n"
             "class Point:\n"
             "    x: float\n"
             "    y: float\n\n"
             "def distance(a: Point, b: Point) -> float:\n"
             "    return math.hypot(a.x - b.x, a.y - b.y)\n\n"
             "def scale(p: Point, k: float) -> Point:\n"
             "    return Point(p.x * k, p.y * k)\n");
  write_file(root / "main.py",
             "from shapes.geometry import Point, distance, scale\n\n"
             "origin = Point(0, 0)\n"
             "d: float = distance(origin, scale(Point(3, 4), 2))\n"
             "label: str = d\n");
  const std::string py_a =
      "from shapes.geometry import Point, distance\n\n"
      "far: str = distance(Point(0, 0), Point(1, 1))\n";
  const std::string py_b =
      "from shapes.geometry import Point, distance\n\n"
      "far: float = distance(Point(0, 0), Point(1, 1))\n"
      "near: bool = far\n";
  write_file(root / "change_bridge.py", py_a);
  write_file(root / "change_direct.py", py_a);
  const std::string py_clean =
      "from shapes.geometry import Point, distance\n\n"
      "span: float = distance(Point(0, 0), Point(2, 3))\n";
  write_file(root / "clean.py", py_clean);

  write_file(root / "src/lib.rs", "pub fn answer() -> u32 { 42 }\n");

  return {
      Language{"TypeScript", "ts", "typescript", root / "src/main.ts", root / "src/geometry.ts",
               root / "src/change_bridge.ts", root / "src/change_direct.ts", ts_a, ts_b, 2, 26, 1, 17,
               root / "src/clean.ts", ts_clean, "// still clean\n"},
      Language{"Python", "py", "python", root / "main.py", root / "shapes/geometry.py",
               root / "change_bridge.py", root / "change_direct.py", py_a, py_b, 3, 13, 8, 5,
               root / "clean.py", py_clean, "# still clean\n"},
  };
}

// A TypeScript project of some size (a shop back end: result and event
// helpers, branded ids, six entities with repositories and services, API
// handlers), its files importing each other over three directory levels,
// some of them with type errors. The files in the order they are checked.
std::vector<fs::path> make_real_ts_project(const fs::path& dir) {
  write_file(dir / "tsconfig.json",
             R"({"compilerOptions":{"strict":true,"target":"ES2022","module":"commonjs",)"
             R"("lib":["ES2022"],"noEmit":true,"noUnusedLocals":true},"include":["src"]})");
  std::vector<fs::path> files;
  auto add = [&](const std::string& name, const std::string& text) {
    files.push_back(dir / "src" / name);
    write_file(files.back(), text);
  };
  add("core/result.ts",
      "export type Result<T, E = Error> = { ok: true; value: T } | { ok: false; error: E };\n"
      "export const ok = <T>(value: T): Result<T, never> => ({ ok: true, value });\n"
      "export const err = <E>(error: E): Result<never, E> => ({ ok: false, error });\n"
      "export function map<T, U, E>(r: Result<T, E>, f: (t: T) => U): Result<U, E> {\n"
      "  return r.ok ? ok(f(r.value)) : r;\n"
      "}\n"
      "export function all<T, E>(rs: readonly Result<T, E>[]): Result<T[], E> {\n"
      "  const out: T[] = [];\n"
      "  for (const r of rs) {\n"
      "    if (!r.ok) return r;\n"
      "    out.push(r.value);\n"
      "  }\n"
      "  return ok(out);\n"
      "}\n");
  add("core/ids.ts",
      "declare const brand: unique symbol;\n"
      "export type Id<B extends string> = string & { readonly [brand]: B };\n"
      "let counter = 0;\n"
      "export function newId<B extends string>(prefix: B): Id<B> {\n"
      "  counter += 1;\n"
      "  return `${prefix}-${counter.toString(36)}` as Id<B>;\n"
      "}\n");
  add("core/events.ts",
      "type Handler<A extends unknown[]> = (...args: A) => void;\n"
      "export class Emitter<Events extends Record<string, unknown[]>> {\n"
      "  private handlers: { [K in keyof Events]?: Handler<Events[K]>[] } = {};\n"
      "  on<K extends keyof Events>(event: K, handler: Handler<Events[K]>): () => void {\n"
      "    const list = (this.handlers[event] ??= []);\n"
      "    list.push(handler);\n"
      "    return () => list.splice(list.indexOf(handler), 1);\n"
      "  }\n"
      "  emit<K extends keyof Events>(event: K, ...args: Events[K]): void {\n"
      "    for (const h of this.handlers[event] ?? []) h(...args);\n"
      "  }\n"
      "}\n");
  add("core/errors.ts",
      "export class DomainError extends Error {\n"
      "  constructor(readonly code: string, message: string) {\n"
      "    super(message);\n"
      "  }\n"
      "}\n"
      "export class ValidationError extends DomainError {\n"
      "  constructor(readonly field: string, message: string) {\n"
      "    super('validation', `${field}: ${message}`);\n"
      "  }\n"
      "}\n"
      "export class NotFound extends DomainError {\n"
      "  constructor(what: string, id: string) {\n"
      "    super('not-found', `${what} ${id} not found`);\n"
      "  }\n"
      "}\n");
  add("util/collections.ts",
      "export function groupBy<T, K extends PropertyKey>(xs: readonly T[], key: (x: T) => K): Record<K, T[]> {\n"
      "  const out = {} as Record<K, T[]>;\n"
      "  for (const x of xs) (out[key(x)] ??= []).push(x);\n"
      "  return out;\n"
      "}\n"
      "export function partition<T, S extends T>(xs: readonly T[], pred: (x: T) => x is S): [S[], Exclude<T, S>[]] {\n"
      "  const yes: S[] = [];\n"
      "  const no: Exclude<T, S>[] = [];\n"
      "  for (const x of xs) (pred(x) ? yes.push(x) : no.push(x as Exclude<T, S>));\n"
      "  return [yes, no];\n"
      "}\n"
      "export const sum = (xs: readonly number[]): number => xs.reduce((a, b) => a + b, 0);\n");
  add("util/strings.ts",
      "export function capitalize<S extends string>(s: S): Capitalize<S> {\n"
      "  return (s.charAt(0).toUpperCase() + s.slice(1)) as Capitalize<S>;\n"
      "}\n"
      "export type Getter<K extends string> = `get${Capitalize<K>}`;\n"
      "export function slug(s: string): string {\n"
      "  return s.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');\n"
      "}\n");
  add("util/money.ts",
      "import { sum } from './collections';\n"
      "export interface Money { readonly cents: number; readonly currency: 'EUR' | 'USD' }\n"
      "export const money = (cents: number, currency: Money['currency'] = 'EUR'): Money => ({ cents, currency });\n"
      "export function total(items: readonly Money[]): Money {\n"
      "  const currency = items[0]?.currency ?? 'EUR';\n"
      "  return money(sum(items.map((m) => m.cents)), currency);\n"
      "}\n"
      "export const format = (m: Money): string => `${(m.cents / 100).toFixed(2)} ${m.currency}`;\n");
  add("data/repository.ts",
      "import { Id } from '../core/ids';\n"
      "import { NotFound } from '../core/errors';\n"
      "import { Result, ok, err } from '../core/result';\n"
      "export interface Entity<B extends string> { readonly id: Id<B> }\n"
      "export class Repository<B extends string, T extends Entity<B>> {\n"
      "  private rows = new Map<Id<B>, T>();\n"
      "  constructor(private readonly what: B) {}\n"
      "  save(row: T): T {\n"
      "    this.rows.set(row.id, row);\n"
      "    return row;\n"
      "  }\n"
      "  get(id: Id<B>): Result<T, NotFound> {\n"
      "    const row = this.rows.get(id);\n"
      "    return row ? ok(row) : err(new NotFound(this.what, id));\n"
      "  }\n"
      "  where(pred: (row: T) => boolean): T[] {\n"
      "    return [...this.rows.values()].filter(pred);\n"
      "  }\n"
      "}\n");
  // Six entities, each with its model, repository and service; each service
  // uses the one before it. Every third service holds a type error.
  const char* entities[] = {"customer", "product", "cart", "order", "invoice", "shipment"};
  for (int i = 0; i < 6; ++i) {
    const std::string e = entities[i];
    std::string E = e;
    E[0] = static_cast<char>(E[0] - 'a' + 'A');
    const std::string prev = i > 0 ? entities[i - 1] : "";
    std::string Prev = prev;
    if (!Prev.empty()) Prev[0] = static_cast<char>(Prev[0] - 'a' + 'A');
    add("domain/" + e + "/model.ts",
        "import { Id, newId } from '../../core/ids';\n"
        "import { Money, money } from '../../util/money';\n" +
        (prev.empty() ? std::string() : "import { " + Prev + " } from '../" + prev + "/model';\n") +
        "export interface " + E + " {\n"
        "  readonly id: Id<'" + e + "'>;\n"
        "  name: string;\n"
        "  price: Money;\n"
        "  tags: readonly string[];\n" +
        (prev.empty() ? std::string() : "  parent?: " + Prev + "['id'];\n") +
        "  createdAt: Date;\n"
        "}\n"
        "export type " + E + "Input = Omit<" + E + ", 'id' | 'createdAt'>;\n"
        "export function make" + E + "(input: " + E + "Input): " + E + " {\n"
        "  return { ...input, id: newId('" + e + "'), createdAt: new Date() };\n"
        "}\n"
        "export const empty" + E + ": " + E + "Input = { name: '', price: money(0), tags: [] };\n");
    add("domain/" + e + "/service.ts",
        "import { Emitter } from '../../core/events';\n"
        "import { ValidationError } from '../../core/errors';\n"
        "import { Result, ok, err, map } from '../../core/result';\n"
        "import { Repository } from '../../data/repository';\n"
        "import { groupBy } from '../../util/collections';\n"
        "import { total, format } from '../../util/money';\n"
        "import { " + E + ", " + E + "Input, make" + E + " } from './model';\n" +
        (prev.empty() ? std::string()
                      : "import { " + Prev + "Service } from '../" + prev + "/service';\n") +
        "type Events = { created: [" + E + "]; removed: [" + E + "['id']] };\n"
        "export class " + E + "Service {\n"
        "  readonly events = new Emitter<Events>();\n"
        "  private repo = new Repository<'" + e + "', " + E + ">('" + e + "');\n" +
        (prev.empty() ? std::string() : "  constructor(private readonly parents: " + Prev + "Service) {}\n") +
        "  create(input: " + E + "Input): Result<" + E + ", ValidationError> {\n"
        "    if (input.name.trim() === '') return err(new ValidationError('name', 'empty'));\n"
        "    if (input.price.cents < 0) return err(new ValidationError('price', 'negative'));\n"
        "    const row = this.repo.save(make" + E + "(input));\n"
        "    this.events.emit('created', row);\n"
        "    return ok(row);\n"
        "  }\n"
        "  byTag(): Record<string, " + E + "[]> {\n"
        "    return groupBy(this.repo.where(() => true).flatMap((r) => r.tags.map((t) => ({ t, r }))), (x) => x.t)\n"
        "      as unknown as Record<string, " + E + "[]>;\n"
        "  }\n"
        "  worth(): string {\n"
        "    return format(total(this.repo.where(() => true).map((r) => r.price)));\n"
        "  }\n"
        "  rename(id: " + E + "['id'], name: string): Result<string, Error> {\n"
        "    return map(this.repo.get(id), (r) => (r.name = name));\n"
        "  }\n" +
        (i % 3 == 2 ? "  broken(): number {\n    return this.worth();\n  }\n" : std::string()) +
        (prev.empty() ? std::string()
                      : "  parentWorth(): string {\n    return this.parents.worth();\n  }\n") +
        "}\n");
  }
  add("api/handlers.ts",
      "import { Result } from '../core/result';\n"
      "import { CustomerService } from '../domain/customer/service';\n"
      "import { ProductService } from '../domain/product/service';\n"
      "import { CartService } from '../domain/cart/service';\n"
      "import { OrderService } from '../domain/order/service';\n"
      "import { money } from '../util/money';\n"
      "import { slug } from '../util/strings';\n"
      "export interface Request { path: string; body: Record<string, unknown> }\n"
      "export interface Response { status: number; body: unknown }\n"
      "const customers = new CustomerService();\n"
      "const products = new ProductService(customers);\n"
      "const carts = new CartService(products);\n"
      "const orders = new OrderService(carts);\n"
      "function reply<T>(r: Result<T, Error>): Response {\n"
      "  return r.ok ? { status: 200, body: r.value } : { status: 400, body: r.error.message };\n"
      "}\n"
      "export function handle(req: Request): Response {\n"
      "  const name = slug(String(req.body['name'] ?? ''));\n"
      "  switch (req.path) {\n"
      "    case '/orders':\n"
      "      return reply(orders.create({ name, price: money(Number(req.body['cents'])), tags: [] }));\n"
      "    case '/worth':\n"
      "      return { status: 200, body: orders.parentWorth() };\n"
      "    default:\n"
      "      return { status: 404, body: req.path.lenght };\n"
      "  }\n"
      "}\n");
  add("api/routes.ts",
      "import { handle, Request, Response } from './handlers';\n"
      "import { capitalize, Getter } from '../util/strings';\n"
      "import { partition } from '../util/collections';\n"
      "export const routes = ['/orders', '/worth', '/missing'] as const;\n"
      "export type Route = (typeof routes)[number];\n"
      "export const getters: Getter<'orders'>[] = ['getOrders'];\n"
      "export function serve(paths: readonly Route[]): Response[] {\n"
      "  const [known, unknown] = partition(paths, (p): p is '/orders' | '/worth' => p !== '/missing');\n"
      "  const title: string = capitalize('routes');\n"
      "  const requests: Request[] = known.map((path) => ({ path, body: { title } }));\n"
      "  return [...requests.map(handle), ...unknown.map(() => ({ status: 404, body: null }))];\n"
      "}\n");
  add("index.ts",
      "export * from './core/result';\n"
      "export * from './core/events';\n"
      "export { serve, routes } from './api/routes';\n"
      "export { InvoiceService } from './domain/invoice/service';\n"
      "export { ShipmentService } from './domain/shipment/service';\n"
      "import { serve, routes } from './api/routes';\n"
      "export const started: number = serve(routes).length;\n");
  return files;
}

Json hover_params(const fs::path& file, std::uint32_t line, std::uint32_t character) {
  return {{"textDocument", {{"uri", session::file_uri(file)}}},
          {"position", {{"line", line}, {"character", character}}}};
}

// What tsserver reports for the text it holds, through
// typescript-language-server: the three kinds the bridge asks for, one after
// another as the bridge asks. Returns the number of diagnostics.
std::size_t tsserver_diagnostics(DirectLsp& lsp, const fs::path& file) {
  std::size_t count = 0;
  for (const char* kind : {"syntacticDiagnosticsSync", "semanticDiagnosticsSync", "suggestionDiagnosticsSync"}) {
    Json r = lsp.request("workspace/executeCommand",
                         {{"command", "typescript.tsserverRequest"},
                          {"arguments", Json::array({kind, {{"file", file.string()}}})}});
    if (!r.contains("result")) fail(std::string("direct ") + kind + " failed: " + r.dump());
    const Json* body = &r["result"];
    if (body->is_object() && body->contains("body")) body = &(*body)["body"];
    if (!body->is_array()) fail(std::string("direct ") + kind + " gave no list: " + r.dump());
    count += body->size();
  }
  return count;
}

void did_open(DirectLsp& lsp, const fs::path& file, const std::string& language_id) {
  lsp.notify("textDocument/didOpen", {{"textDocument",
                                       {{"uri", session::file_uri(file)},
                                        {"languageId", language_id},
                                        {"version", 1},
                                        {"text", slurp(file)}}}});
}

// ---------------------------------------------------------------------------

struct Options {
  std::string bridge = TESSARY_BRIDGE_BINARY;
  fs::path node_bin = TESSARY_NODE_BIN;
  bool quick = false;
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bridge" && i + 1 < argc) o.bridge = argv[++i];
    else if (a == "--node-bin" && i + 1 < argc) o.node_bin = argv[++i];
    else if (a == "--quick") o.quick = true;
    else fail("usage: lsp_bench [--bridge PATH] [--node-bin DIR] [--quick]");
  }
  return o;
}

double spawn_and_wait_ms(const std::string& program, const std::vector<std::string>& args) {
  const auto t0 = Clock::now();
  Child c(program, args);
  c.p.stdin_pipe.reset();
  char buf[4096];
  while (::read(c.p.stdout_pipe.get(), buf, sizeof buf) > 0) {
  }
  int status = 0;
  while (::waitpid(c.pid(), &status, 0) < 0 && errno == EINTR) {
  }
  const double ms = ms_since(t0);
  c.p.child = session::ChildProcess();  // collected above
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options opt = parse_args(argc, argv);
  const int hovers = opt.quick ? 30 : 200;
  const int checks = opt.quick ? 30 : 200;
  const int changes = opt.quick ? 5 : 15;
  const int clean_edits = opt.quick ? 8 : 20;
  const int starts = opt.quick ? 10 : 30;
  const int concurrent = 200;

  const fs::path tsls = opt.node_bin / "typescript-language-server";
  const fs::path pyright_ls = opt.node_bin / "pyright-langserver";
  if (!fs::exists(tsls) || !fs::exists(pyright_ls))
    fail("language servers missing in " + opt.node_bin.string() + " (run scripts/setup.sh)");

  fake_lsp::TempDir work;
  const fs::path root = fs::canonical(work.path()) / "project";
  fs::create_directories(root);
  const std::vector<Language> langs = make_projects(root);
  // The Python command takes no arguments: a two-line wrapper.
  const fs::path pyright = work.write(
      "pyright-stdio", "#!/bin/sh\nexec '" + pyright_ls.string() + "' --stdio\n");
  fs::permissions(pyright, fs::perms::owner_all, fs::perm_options::add);
  fake_lsp::FakeServer rust_fake(
      fake_lsp::versioned_server(20) +
      "on textDocument/hover\n  reply {\"contents\":{\"kind\":\"markdown\",\"value\":\"fn answer() -> u32\"}}\n");
  // The bridge takes its working directory as the workspace root.
  if (::chdir(root.c_str()) != 0) fail("cannot enter " + root.string());

  std::string load_at_start;
  std::getline(std::ifstream("/proc/loadavg"), load_at_start);
  load_at_start = load_at_start.substr(0, load_at_start.find(' ', load_at_start.find(' ') + 1));

  std::vector<Row> rows;
  std::cerr << "lsp_bench: start-up\n";

  // --- Start-up to the initialize answer, and --version.
  {
    std::vector<double> bridge_ms, floor_ms;
    const std::string init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"lsp_bench","version":"1"}}})"
        "\n";
    for (int i = 0; i < starts; ++i) {
      {
        const auto t0 = Clock::now();
        Child c(opt.bridge, {"--stdio"});
        write_all(c.p.stdin_pipe.get(), init);
        char buf[4096];
        std::string got;
        while (got.find('\n') == std::string::npos) {
          ssize_t n = ::read(c.p.stdout_pipe.get(), buf, sizeof buf);
          if (n <= 0) fail("bridge start: no initialize answer");
          got.append(buf, static_cast<std::size_t>(n));
        }
        bridge_ms.push_back(ms_since(t0));
        c.end(std::chrono::seconds(10));
      }
      {
        // The floor: a minimal compiled LSP server (the test suites' fake).
        const auto t0 = Clock::now();
        Child c(fake_lsp::executable(), {});
        (void)framing::write_message(c.p.stdin_pipe.get(),
                                     Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                          {"params", Json::object()}});
        framing::Reader reader(::dup(c.p.stdout_pipe.get()));
        auto m = framing::read_message(reader);
        if (!m.ok() || !m.value()) fail("fake_lsp start: no initialize answer");
        floor_ms.push_back(ms_since(t0));
        c.end(std::chrono::seconds(10));
      }
    }
    Row r{"start-up: process start to initialize answer", "ms", stats(bridge_ms), stats(floor_ms),
          "< 20 ms", "", "direct = the same for a minimal compiled LSP server (the fake_lsp of the tests)"};
    r.verdict = r.bridge->median < 20 ? "met" : "MISSED";
    rows.push_back(r);

    std::vector<double> version_ms, true_ms;
    for (int i = 0; i < starts; ++i) {
      version_ms.push_back(spawn_and_wait_ms(opt.bridge, {"--version"}));
      true_ms.push_back(spawn_and_wait_ms("/bin/true", {}));
    }
    Row v{"--version: start to exit", "ms", stats(version_ms), stats(true_ms), "< 5 ms", "",
          "direct = starting and reaping /bin/true"};
    v.verdict = v.bridge->median < 5 ? "met" : "MISSED";
    rows.push_back(v);
  }

  // --- One bridge with all three families, and the two servers directly.
  McpBridge bridge(opt.bridge, {"--lsp-command", pyright.string(), "--rust-backend",
                                rust_fake.wrapper().string(), "--typescript-backend", tsls.string()});
  bridge.initialize();
  std::map<std::string, std::unique_ptr<DirectLsp>> direct;
  direct["ts"] = std::make_unique<DirectLsp>(tsls.string(), std::vector<std::string>{"--stdio"});
  direct["py"] = std::make_unique<DirectLsp>(pyright.string(), std::vector<std::string>{});
  for (auto& [ext, lsp] : direct) lsp->initialize(root);

  std::cerr << "lsp_bench: opening documents\n";
  for (const Language& l : langs) {
    for (const fs::path& f : {l.main, l.other, l.change_bridge}) (void)bridge.tool("check_file", {{"file", f.string()}});
    const std::string clean = bridge.tool("check_file", {{"file", l.clean.string()}});
    if (clean.rfind("count=0", 0) != 0 || clean.find("[WARN]") != std::string::npos)
      fail(l.name + ": " + l.clean.string() + " is not clean: " + clean);
    DirectLsp& lsp = *direct[l.ext];
    for (const fs::path& f : {l.main, l.other, l.change_direct, l.clean}) {
      const auto t0 = Clock::now();
      did_open(lsp, f, l.language_id);
      if (lsp.publications(session::file_uri(f), t0, std::chrono::seconds(60), std::chrono::milliseconds(0)).empty())
        fail(l.name + ": no diagnostics for " + f.string());
    }
  }
  (void)bridge.tool("check_file", {{"file", (root / "src/lib.rs").string()}});
  const long hwm_open = status_kb(bridge.pid(), "VmHWM");

  // --- hover on an open document.
  std::cerr << "lsp_bench: hover\n";
  for (const Language& l : langs) {
    std::vector<double> b, d;
    DirectLsp& lsp = *direct[l.ext];
    const Json args = {{"file", l.main.string()}, {"line", l.hover_line}, {"character", l.hover_character}};
    std::string text;
    for (int i = 0; i < 5; ++i) {  // warm both
      text = bridge.tool("hover", args);
      (void)lsp.request("textDocument/hover", hover_params(l.main, l.hover_line, l.hover_character));
    }
    if (text.rfind("no hover", 0) == 0) fail(l.name + " hover gave nothing: " + text);
    text = bridge.tool("hover", {{"file", l.other.string()},
                                 {"line", l.other_hover_line},
                                 {"character", l.other_hover_character}});
    if (text.rfind("no hover", 0) == 0) fail(l.name + " hover gave nothing in " + l.other.string());
    for (int i = 0; i < hovers; ++i) {
      auto t0 = Clock::now();
      (void)bridge.tool("hover", args);
      b.push_back(ms_since(t0));
      t0 = Clock::now();
      Json r = lsp.request("textDocument/hover", hover_params(l.main, l.hover_line, l.hover_character));
      d.push_back(ms_since(t0));
      if (!r.contains("result")) fail(l.name + " direct hover failed: " + r.dump());
    }
    Row r{"hover, open document (" + l.name + ")", "ms", stats(b), stats(d), "overhead < 1 ms", "", ""};
    const double overhead = r.bridge->median - r.direct->median;
    r.verdict = overhead < 1.0 ? "met" : "MISSED";
    r.note = "median overhead " + num(overhead) + " ms";
    rows.push_back(r);
  }

  // --- check_file of an unchanged, settled document; and the MCP floor.
  std::cerr << "lsp_bench: check_file unchanged\n";
  {
    std::vector<double> ping;
    for (int i = 0; i < checks; ++i) {
      const auto t0 = Clock::now();
      (void)bridge.call("ping", Json::object());
      ping.push_back(ms_since(t0));
    }
    for (const Language& l : langs) {
      std::vector<double> b;
      for (int i = 0; i < checks; ++i) {
        const auto t0 = Clock::now();
        (void)bridge.tool("check_file", {{"file", l.main.string()}});
        b.push_back(ms_since(t0));
      }
      Row r{"check_file, unchanged settled document (" + l.name + ")", "ms", stats(b), stats(ping),
            "< 2 ms", "", ""};
      r.verdict = r.bridge->median < 2 ? "met" : "MISSED";
      if (&l == &langs.front())
        r.note = "a direct client already holds the published diagnostics; direct = an MCP ping "
                 "to the same bridge, the protocol floor";
      rows.push_back(r);
    }
    // The same check right after an edit of another document: on TypeScript
    // what the server reports may have changed with it, so tsserver is
    // asked again (three round trips).
    for (const Language& l : langs) {
      std::vector<double> b;
      for (int i = 0; i < checks; ++i) {
        (void)bridge.tool("edit_file", {{"file", l.clean.string()},
                                        {"content", i % 2 ? l.clean_text : l.clean_text + l.clean_tail}});
        const auto t0 = Clock::now();
        (void)bridge.tool("check_file", {{"file", l.main.string()}});
        b.push_back(ms_since(t0));
      }
      Row r{"check_file, unchanged document after an edit of another (" + l.name + ")", "ms",
            stats(b), stats(ping), "< 20 ms", "", ""};
      r.verdict = r.bridge->median < 20 ? "met" : "MISSED";
      if (&l == &langs.front()) r.note = "direct = an MCP ping to the same bridge";
      rows.push_back(r);
    }
  }

  // --- check_file after a change on disk vs didChange to publication.
  std::cerr << "lsp_bench: check_file after a change\n";
  for (const Language& l : langs) {
    std::vector<double> b, d_first, d_last;
    DirectLsp& lsp = *direct[l.ext];
    const std::string uri = session::file_uri(l.change_direct);
    for (int i = 0; i < changes; ++i) {
      const std::string& text = i % 2 == 0 ? l.change_b : l.change_a;
      // Bridge: the file changes on disk, then check_file.
      write_file(l.change_bridge, text);
      auto t0 = Clock::now();
      const std::string got = bridge.tool("check_file", {{"file", l.change_bridge.string()}});
      b.push_back(ms_since(t0));
      if (got.find("[WARN]") != std::string::npos) fail(l.name + " check_file did not converge");
      // Direct: didChange, then the server's publications for it.
      const std::int64_t version = i + 2;
      t0 = Clock::now();
      lsp.notify("textDocument/didChange",
                 session::full_change(uri, version, text));
      auto pubs = lsp.publications(uri, t0, std::chrono::seconds(60), std::chrono::milliseconds(800));
      pubs.erase(std::remove_if(pubs.begin(), pubs.end(),
                                [&](const auto& p) { return p.version && *p.version < version; }),
                 pubs.end());
      if (pubs.empty()) fail(l.name + ": no publication after didChange");
      d_first.push_back(std::chrono::duration<double, std::milli>(pubs.front().at - t0).count());
      d_last.push_back(std::chrono::duration<double, std::milli>(pubs.back().at - t0).count());
    }
    Row r{"check_file after a disk change vs didChange to last publication (" + l.name + ")", "ms",
          stats(b), stats(d_last), "<= publication + 355 ms", "", ""};
    r.verdict = r.bridge->median <= r.direct->median + 355 ? "met" : "MISSED";
    r.note = "median first publication " + num(stats(d_first).median) + " ms, last " +
             num(r.direct->median) + " ms; bridge minus last publication " +
             num(r.bridge->median - r.direct->median) + " ms" +
             (l.ext == "ts" ? " (the bridge asks tsserver three times and waits for the publication "
                              "that equals its answer)"
                            : " (the bridge asks pyright for its report of the file, "
                              "textDocument/diagnostic, which needs no publication)");
    rows.push_back(r);
  }

  // --- check_file after an in-memory edit that keeps a clean file clean.
  std::cerr << "lsp_bench: check_file after a clean edit\n";
  for (const Language& l : langs) {
    std::vector<double> b, d;
    DirectLsp& lsp = *direct[l.ext];
    const std::string uri = session::file_uri(l.clean);
    for (int i = 0; i < clean_edits; ++i) {
      const std::string text = i % 2 == 0 ? l.clean_text + l.clean_tail : l.clean_text;
      // Bridge: edit_file, then check_file.
      const std::string edited = bridge.tool("edit_file", {{"file", l.clean.string()}, {"content", text}});
      if (edited.rfind("edited", 0) != 0) fail(l.name + " edit_file failed: " + edited);
      auto t0 = Clock::now();
      const std::string got = bridge.tool("check_file", {{"file", l.clean.string()}});
      b.push_back(ms_since(t0));
      if (got.rfind("count=0", 0) != 0 || got.find("[WARN]") != std::string::npos)
        fail(l.name + " check_file after a clean edit: " + got);
      // Let the server's own check cycle for the edit finish before the
      // direct side's turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      // Direct: didChange, then what the server reports for that version.
      const std::int64_t version = i + 2;
      t0 = Clock::now();
      lsp.notify("textDocument/didChange",
                 session::full_change(uri, version, text));
      if (l.ext == "ts") {
        const std::size_t count = tsserver_diagnostics(lsp, l.clean);
        d.push_back(ms_since(t0));
        if (count != 0) fail(l.name + ": tsserver reports " + std::to_string(count) + " in a clean file");
      } else {
        auto pub = lsp.publication_for(uri, version, t0, std::chrono::seconds(60));
        if (!pub) fail(l.name + ": no publication for version " + std::to_string(version));
        d.push_back(std::chrono::duration<double, std::milli>(pub->at - t0).count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    Row r{"check_file after an edit that keeps a clean file clean (" + l.name + ")", "ms", stats(b),
          stats(d), "<= direct + 400 ms", "", ""};
    r.verdict = r.bridge->median <= r.direct->median + 400 ? "met" : "MISSED";
    r.note = "bridge minus direct " + num(r.bridge->median - r.direct->median) + " ms; direct = " +
             (l.ext == "ts" ? std::string("didChange, then tsserver's syntactic, semantic and suggestion "
                                          "diagnostics through workspace/executeCommand, in turn")
                            : std::string("didChange to the publication for its version"));
    rows.push_back(r);
  }

  // --- Idle for 10 s with documents open.
  std::cerr << "lsp_bench: idle 10 s\n";
  {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const TaskTotals before = task_totals(bridge.pid());
    const double cpu_before = cpu_ms(bridge.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const TaskTotals after = task_totals(bridge.pid());
    const double cpu_after = cpu_ms(bridge.pid());
    Stats cpu;
    cpu.n = 1;
    cpu.median = cpu.p90 = std::max(0.0, after.run_ms - before.run_ms);
    Row r{"bridge CPU while idle 10 s, documents open", "ms", cpu, std::nullopt,
          "zero polling", "", ""};
    const long wakeups = wakeups_between(before, after);
    r.verdict = wakeups == 0 ? "met" : "MISSED";
    r.note = std::to_string(wakeups) + " wake-ups in 10 s of the threads alive throughout; threads " +
             std::to_string(before.threads) + " -> " + std::to_string(after.threads) +
             " (idle blocking-pool threads retire after 10 s); utime+stime delta " +
             num(cpu_after - cpu_before) + " ms";
    rows.push_back(r);
  }

  // --- 200 concurrent hover and check_file calls over both real servers.
  std::cerr << "lsp_bench: 200 concurrent calls\n";
  {
    std::vector<std::int64_t> ids;
    const double cpu_before = task_totals(bridge.pid()).run_ms;
    const double ticks_before = cpu_ms(bridge.pid());
    const auto t0 = Clock::now();
    for (int i = 0; i < concurrent; ++i) {
      const Language& l = langs[i % 2];
      const fs::path& f = (i / 2) % 2 == 0 ? l.main : l.other;
      const bool main = (i / 2) % 2 == 0;
      if ((i / 4) % 2 == 0) {
        ids.push_back(bridge.send(
            "tools/call",
            {{"name", "hover"},
             {"arguments", {{"file", f.string()},
                            {"line", main ? l.hover_line : l.other_hover_line},
                            {"character", main ? l.hover_character : l.other_hover_character}}}}));
      } else {
        ids.push_back(bridge.send("tools/call", {{"name", "check_file"}, {"arguments", {{"file", f.string()}}}}));
      }
    }
    int answered = 0, errors = 0;
    std::vector<double> hover_ms, check_ms;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      auto a = bridge.wait(ids[k], std::chrono::seconds(120));
      answered += a.has_value();
      errors += a && a->contains("error");
      if (!a) continue;
      const double ms = std::chrono::duration<double, std::milli>(bridge.answered_at(ids[k]) - t0).count();
      ((k / 4) % 2 == 0 ? hover_ms : check_ms).push_back(ms);
    }
    const double wall = ms_since(t0);
    const double cpu = task_totals(bridge.pid()).run_ms - cpu_before;
    const double ticks = cpu_ms(bridge.pid()) - ticks_before;

    // Direct: the same hovers pipelined to the two servers.
    std::vector<std::pair<DirectLsp*, std::int64_t>> direct_ids;
    const auto d0 = Clock::now();
    for (int i = 0; i < concurrent; ++i) {
      const Language& l = langs[i % 2];
      const fs::path& f = (i / 2) % 2 == 0 ? l.main : l.other;
      const bool main = (i / 2) % 2 == 0;
      DirectLsp* lsp = direct[l.ext].get();
      direct_ids.emplace_back(
          lsp, lsp->request_async("textDocument/hover",
                                  main ? hover_params(f, l.hover_line, l.hover_character)
                                       : hover_params(f, l.other_hover_line, l.other_hover_character)));
    }
    for (auto& [lsp, id] : direct_ids) (void)lsp->wait(id, std::chrono::seconds(120));
    const double direct_wall = ms_since(d0);

    Stats bs{wall, wall, static_cast<std::size_t>(concurrent)};
    Stats ds{direct_wall, direct_wall, static_cast<std::size_t>(concurrent)};
    Row r{"200 concurrent hover + check_file, wall time", "ms", bs, ds, "all answered", "", ""};
    r.verdict = answered == concurrent && errors == 0 ? "met" : "MISSED";
    r.note = std::to_string(answered) + "/" + std::to_string(concurrent) + " answered, " +
             std::to_string(errors) + " errors; bridge CPU " + num(cpu) + " ms in all (" +
             num(1000.0 * cpu / concurrent) + " us per call; utime+stime " + num(ticks) +
             " ms); answered after (median / p90) hover " + num(stats(hover_ms).median) + " / " +
             num(stats(hover_ms).p90) + " ms, check_file " + num(stats(check_ms).median) + " / " +
             num(stats(check_ms).p90) + " ms; direct = 200 hovers pipelined to the two servers";
    rows.push_back(r);
  }

  // --- A write to a file that a document imports, never opened: the
  // bridge's check_file of the importer against a client that watches for
  // pyright itself and tells it at once (no debounce).
  std::cerr << "lsp_bench: check_file after a write to an imported file\n";
  {
    const std::string importer = "from dep import f\n\nx: int = f()\n";
    const std::string dep_int = "def f() -> int:\n    return 1\n";
    const std::string dep_str = "def f() -> str:\n    return 's'\n";
    const fs::path direct_root = fs::canonical(work.path()) / "direct-watching";
    write_file(root / "uses_dep.py", importer);
    write_file(root / "dep.py", dep_int);
    write_file(direct_root / "uses_dep.py", importer);
    write_file(direct_root / "dep.py", dep_int);
    if (bridge.tool("check_file", {{"file", (root / "uses_dep.py").string()}}).rfind("count=0", 0) != 0)
      fail("Python: uses_dep.py is not clean");
    DirectLsp watching(pyright.string(), {});
    watching.initialize(direct_root, /*watching=*/true);
    const fs::path direct_file = direct_root / "uses_dep.py";
    const std::string direct_uri = session::file_uri(direct_file);
    auto t0 = Clock::now();
    did_open(watching, direct_file, "python");
    if (!watching.publication_with(direct_uri, 0, t0, std::chrono::seconds(60)))
      fail("Python: no diagnostics for " + direct_file.string());
    std::vector<double> b, d;
    for (int i = 0; i < changes; ++i) {
      const bool broken = i % 2 == 0;
      write_file(root / "dep.py", broken ? dep_str : dep_int);
      t0 = Clock::now();
      const std::string got = bridge.tool("check_file", {{"file", (root / "uses_dep.py").string()}});
      b.push_back(ms_since(t0));
      if (got.rfind(broken ? "count=1" : "count=0", 0) != 0) fail("Python: stale check after a write: " + got);
      t0 = Clock::now();
      write_file(direct_root / "dep.py", broken ? dep_str : dep_int);
      watching.notify("workspace/didChangeWatchedFiles",
                      {{"changes", Json::array({{{"uri", session::file_uri(direct_root / "dep.py")}, {"type", 2}}})}});
      auto pub = watching.publication_with(direct_uri, broken ? 1 : 0, t0, std::chrono::seconds(60));
      if (!pub) fail("Python: no publication after the write");
      d.push_back(std::chrono::duration<double, std::milli>(pub->at - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    Row r{"check_file of an importer after a write to the file it imports (Python)", "ms", stats(b),
          stats(d), "<= direct + 650 ms", "", ""};
    r.verdict = r.bridge->median <= r.direct->median + 650 ? "met" : "MISSED";
    r.note = "the file written is never opened; direct = write, didChangeWatchedFiles at once, "
             "publication of the importer; the bridge delivers the change, resends the unchanged "
             "importer (pyright's own 250 ms delay after a change) and waits out the settle";
    rows.push_back(r);
  }

  // --- Watching a tree of 10,000 directories: set-up, memory and idle.
  std::cerr << "lsp_bench: watching 10,000 directories\n";
  {
    const fs::path big = fs::canonical(work.path()) / "big";
    for (int i = 0; i < 100; ++i)
      for (int j = 0; j < 100; ++j) fs::create_directories(big / ("d" + std::to_string(i)) / ("s" + std::to_string(j)));
    write_file(big / "a.py", "x: int = 1\n");
    const long want = 100 * 100 + 100 + 1;
    if (::chdir(big.c_str()) != 0) fail("cannot enter " + big.string());
    McpBridge watcher_bridge(opt.bridge, {"--lsp-command", pyright.string()});
    if (::chdir(root.c_str()) != 0) fail("cannot enter " + root.string());
    watcher_bridge.initialize();
    const long rss_before = status_kb(watcher_bridge.pid(), "VmRSS");
    // The set-up: from the first watch to the last, polled beside the call.
    std::atomic<bool> done{false};
    std::atomic<Clock::rep> first_watch{0}, all_watched{0};
    std::thread poller([&] {
      while (!done.load()) {
        const long n = inotify_watches(watcher_bridge.pid());
        const Clock::rep now = Clock::now().time_since_epoch().count();
        if (n > 0 && first_watch.load() == 0) first_watch = now;
        if (n >= want) {
          all_watched = now;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    (void)watcher_bridge.tool("check_file", {{"file", (big / "a.py").string()}});
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (all_watched.load() == 0 && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    poller.join();
    if (all_watched.load() == 0) fail("the bridge did not watch the 10,000 directories");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Stats setup;
    setup.n = 1;
    setup.median = setup.p90 =
        std::chrono::duration<double, std::milli>(Clock::duration(all_watched.load() - first_watch.load())).count();
    Row s{"watching 10,101 directories: first watch to the last", "ms", setup, std::nullopt, "-", "-",
          "polled every 1 ms in /proc/<pid>/fdinfo"};
    rows.push_back(s);
    Stats rss;
    rss.n = 1;
    rss.median = rss.p90 = static_cast<double>(status_kb(watcher_bridge.pid(), "VmRSS")) / 1024.0;
    Row m{"bridge RSS, 10,101 directories watched", "MiB", rss, std::nullopt, "< 15 MiB", "", ""};
    m.verdict = rss.median < 15 ? "met" : "MISSED";
    m.note = num(static_cast<double>(rss_before) / 1024.0) + " MiB before the first call; peak " +
             num(static_cast<double>(status_kb(watcher_bridge.pid(), "VmHWM")) / 1024.0) + " MiB";
    rows.push_back(m);
    const TaskTotals before = task_totals(watcher_bridge.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const TaskTotals after = task_totals(watcher_bridge.pid());
    Stats cpu;
    cpu.n = 1;
    cpu.median = cpu.p90 = std::max(0.0, after.run_ms - before.run_ms);
    Row idle{"bridge CPU while idle 10 s, watching 10,101 directories", "ms", cpu, std::nullopt,
             "zero polling", "", ""};
    const long wakeups = wakeups_between(before, after);
    idle.verdict = wakeups == 0 ? "met" : "MISSED";
    idle.note = std::to_string(wakeups) + " wake-ups in 10 s of the threads alive throughout";
    rows.push_back(idle);
  }

  // --- The bridge's own peak resident memory.
  {
    Stats peak;
    peak.n = 1;
    peak.median = peak.p90 = static_cast<double>(status_kb(bridge.pid(), "VmHWM")) / 1024.0;
    Row r{"bridge peak RSS, all three families open", "MiB", peak, std::nullopt, "< 15 MiB", "", ""};
    r.verdict = peak.median < 15 ? "met" : "MISSED";
    r.note = "peak " + num(static_cast<double>(hwm_open) / 1024.0) +
             " MiB once the documents were open, " + num(peak.median) +
             " MiB at the end of the run (the bridge process alone; the rs family is the fake server)";
    rows.push_back(r);
  }

  // --- The first check of each file of a real project, with the server
  // already running: the project loads on the first file, the others find
  // it loaded. Against a client that opens the file and waits for the
  // server's settled publication, and against tsserver's own report (a
  // client that opens the file and asks tsserver at once).
  std::cerr << "lsp_bench: TypeScript first checks on a real project\n";
  {
    const fs::path project = root / "realts" / "packages" / "shop";
    std::vector<fs::path> files = make_real_ts_project(project);
    if (opt.quick) files.resize(12);
    DirectLsp published(tsls.string(), {"--stdio"});
    published.initialize(root);
    DirectLsp asked(tsls.string(), {"--stdio"});
    asked.initialize(root);
    // Both servers running, as the bridge's is: tsserver started on the
    // small project.
    const fs::path warm = langs.front().main;
    auto t_warm = Clock::now();
    did_open(published, warm, "typescript");
    if (!published.settled(session::file_uri(warm), t_warm, std::chrono::seconds(60),
                           std::chrono::milliseconds(500)))
      fail("TypeScript: no publication for " + warm.string());
    did_open(asked, warm, "typescript");
    (void)tsserver_diagnostics(asked, warm);
    std::vector<double> b, d_pub, d_ts;
    std::vector<std::string> differ;
    for (const fs::path& f : files) {
      auto t0 = Clock::now();
      const std::string got = bridge.tool("check_file", {{"file", f.string()}});
      b.push_back(ms_since(t0));
      t0 = Clock::now();
      did_open(published, f, "typescript");
      auto pub = published.settled(session::file_uri(f), t0, std::chrono::seconds(60),
                                   std::chrono::milliseconds(1500));
      if (!pub) fail("TypeScript: no publication for " + f.string());
      d_pub.push_back(std::chrono::duration<double, std::milli>(pub->at - t0).count());
      t0 = Clock::now();
      did_open(asked, f, "typescript");
      const std::size_t reported = tsserver_diagnostics(asked, f);
      d_ts.push_back(ms_since(t0));
      const std::string want = "count=" + std::to_string(pub->count) + "\n";
      if (got.rfind(want, 0) != 0 || got.find("[WARN]") != std::string::npos)
        differ.push_back(fs::relative(f, project).string() + " (bridge " + got.substr(0, got.find('\n')) +
                         ", published " + std::to_string(pub->count) + ", tsserver " +
                         std::to_string(reported) + ")");
    }
    const std::string answers =
        differ.empty() ? "every answer equal to the settled publication"
                       : std::to_string(differ.size()) + " answers differ: " + [&] {
                           std::string all;
                           for (const auto& x : differ) all += (all.empty() ? "" : "; ") + x;
                           return all;
                         }();
    Row r{"TypeScript first check of each file of a real project vs didOpen to settled publication",
          "ms", stats(b), stats(d_pub), "<= direct, answers equal", "", ""};
    r.verdict = r.bridge->median <= r.direct->median && differ.empty() ? "met" : "MISSED";
    r.note = std::to_string(files.size()) + " files over three directory levels (" +
             project.filename().string() + ", strict, some with errors); the first file loads the "
             "project (bridge " + num(b.front()) + " ms, publication " + num(d_pub.front()) +
             " ms); settled = no further publication for 1.5 s; " + answers;
    rows.push_back(r);
    Row t{"TypeScript first check of each file of a real project vs tsserver's own report", "ms",
          stats(b), stats(d_ts), "<= direct + 100 ms", "", ""};
    t.verdict = t.bridge->median <= t.direct->median + 100 && t.bridge->p90 <= t.direct->p90 + 100
                    ? "met"
                    : "MISSED";
    t.note = "direct = didOpen, then tsserver's syntactic, semantic and suggestion diagnostics "
             "through workspace/executeCommand at once (first file " + num(d_ts.front()) + " ms)";
    rows.push_back(t);
  }

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::cout << "lsp_bench: " << std::thread::hardware_concurrency() << " cores, "
            << (opt.quick ? "quick run" : "full run") << ", load average at the start "
            << load_at_start << ", at the end " << load.substr(0, load.find(' ', load.find(' ') + 1))
            << "\n\n";
  print_table(rows);
  return 0;
}
