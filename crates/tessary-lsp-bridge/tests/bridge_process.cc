/*
 * Spawns a program with its standard input, output and error on pipes, so a test can write to it,
 * read its output line by line and collect its exit status with everything it wrote. The
 * constructor starts one reader thread per open output pipe. drain appends to out_ or err_ under
 * mu_ and signals cv_, which next_line and wait block on. open_streams_ counts readers still
 * running. wait reaps or kills the child, stops and joins the readers, and caches the result in
 * ended_.
 */
#include "bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace bridge_test {

namespace {

void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rc));
}

}  // namespace

// Only sanitizer variables set in this process are copied; unset ones stay absent rather than
// empty.
Env sanitizer_env() {
  Env env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

BridgeProcess::BridgeProcess(const std::string& program, Options options) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the child except the copies dup2 places on 0, 1 and 2,
  // which do not inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  check(posix_spawn_file_actions_init(&actions), "file actions");
  check(posix_spawnattr_init(&attr), "spawn attributes");
  check(posix_spawn_file_actions_adddup2(&actions, in[0], 0), "dup2 stdin");
  check(posix_spawn_file_actions_adddup2(&actions, out[1], 1), "dup2 stdout");
  check(posix_spawn_file_actions_adddup2(&actions, err[1], 2), "dup2 stderr");
  if (!options.cwd.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str()), "chdir");
  }
  // The child gets SIGPIPE at its default action and an empty signal mask, whatever this process
  // ignores or blocks, so writing to a closed output behaves there as usual.
  sigset_t def, mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&mask);
  check(posix_spawnattr_setsigdefault(&attr, &def), "sigdefault");
  check(posix_spawnattr_setsigmask(&attr, &mask), "sigmask");
  check(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK), "flags");

  // The char pointers point into argv_s and env_s, which must outlive the posix_spawn call.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  Env env = sanitizer_env();
  // Entries from options.env override sanitizer values of the same name; nothing else from environ
  // reaches the child.
  for (auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_s;
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the child's ends are already closed, so the readers see end of stream
  // once the child and its descendants close theirs.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("posix_spawn " + program + " failed: " + std::to_string(rc));
  }
  in_ = in[1];
  if (options.close_stdout_at_start) {
    ::close(out[0]);
    out[0] = -1;
  }
  // This is set before any reader starts, so it needs no lock; with stdout closed only the stderr
  // reader counts.
  open_streams_ = out[0] >= 0 ? 2 : 1;
  if (out[0] >= 0) out_reader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
  err_reader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
}

BridgeProcess::~BridgeProcess() {
  // A zero timeout kills a running child at once, then reaps it and joins the readers.
  if (!ended_) (void)wait(std::chrono::milliseconds(0));
}

void BridgeProcess::drain(int fd, std::string& into) {
  char buf[65536];
  const bool output = &into == &out_;
  for (;;) {
    // While output is held, the reader leaves the pipe unread, so it fills and the child's writes
    // block; stop_ still ends the loop.
    if (output && output_held_.load()) {
      if (stop_.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Polled, so that a pipe a grandchild keeps open cannot hold the test.
    pollfd pfd{fd, POLLIN, 0};
    // The 50 ms poll bounds how long the reader takes to notice stop_ when no data arrives.
    int ready = ::poll(&pfd, 1, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (stop_.load()) break;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    into.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  --open_streams_;
  cv_.notify_all();
}

bool BridgeProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void BridgeProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<std::string> BridgeProcess::next_line(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::size_t nl = std::string::npos;
  // Example: with out_ = "a\nb" this returns "a" and sets out_taken_ to 2. The next call waits for
  // a newline after "b" and returns nullopt on timeout or once every stream has closed.
  cv_.wait_for(lock, timeout, [&] {
    nl = out_.find('\n', out_taken_);
    return nl != std::string::npos || open_streams_ == 0;
  });
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out_.substr(out_taken_, nl - out_taken_);
  out_taken_ = nl + 1;
  return line;
}

Ended BridgeProcess::wait(std::chrono::milliseconds timeout, bool close_input) {
  if (ended_) return *ended_;
  if (close_input) close_stdin();
  Ended e;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  for (;;) {
    // WNOHANG polling every 10 ms lets the deadline be enforced.
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      // -1 leaves exited false and status -1, which tells a deadline kill apart from a signal
      // exit, whose status is the signal number.
      wstatus = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close_stdin();  // the child is gone either way
  // Releasing held output lets the reader drain what the child left in the pipe.
  output_held_.store(false);
  if (wstatus != -1 && WIFEXITED(wstatus)) {
    e.exited = true;
    e.status = WEXITSTATUS(wstatus);
  } else if (wstatus != -1 && WIFSIGNALED(wstatus)) {
    e.status = WTERMSIG(wstatus);
  }
  // Children of the child (language servers) may still hold the pipes
  // briefly; give the readers a bounded time to see the end.
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return open_streams_ == 0; });
  }
  // The readers leave within one poll or sleep period, even if a grandchild still holds a pipe
  // open.
  stop_.store(true);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  std::lock_guard<std::mutex> lock(mu_);
  e.out = out_;
  e.err = err_;
  ended_ = e;
  return e;
}

Ended run_to_end(const std::string& program, BridgeProcess::Options options,
                 std::string_view input, std::chrono::milliseconds timeout) {
  BridgeProcess p(program, std::move(options));
  // A failed send is ignored; wait still closes the input and collects the exit.
  p.send(input);
  return p.wait(timeout);
}

}  // namespace bridge_test
