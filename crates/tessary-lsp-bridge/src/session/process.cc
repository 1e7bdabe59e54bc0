#include "session/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "support/os_error.h"

extern char** environ;

namespace session {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // close is not retried on EINTR on Linux
  fd_ = fd;
}

namespace {

// The processes spawn_piped started and nobody has collected: what
// kill_all_spawned reaches. An id leaves the list before its status is
// collected, so the list never names an id the system may have reused.
struct Started {
  std::mutex mu;
  std::set<pid_t> pids;
};

// Never destroyed: detached threads collect servers until the process ends.
Started& started() {
  static Started* list = new Started;
  return *list;
}

}  // namespace

void kill_all_spawned() {
  Started& list = started();
  std::lock_guard<std::mutex> g(list.mu);
  for (pid_t pid : list.pids) {
    (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);
  }
}

struct ChildProcess::State {
  explicit State(pid_t p) : pid(p) {}
  const pid_t pid;
  std::mutex mu;
  std::optional<int> status;  // set once, under mu, by the one waitpid that collected it
};

ChildProcess::ChildProcess(pid_t pid) : state_(std::make_shared<State>(pid)) {}

ChildProcess ChildProcess::share() const {
  ChildProcess other;
  other.state_ = state_;
  return other;
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

std::optional<int> ChildProcess::wait_status() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->status;
}

tessary::Result<bool> ChildProcess::try_wait() {
  if (!state_ || state_->pid <= 0) return tessary::Err{tessary::os_error_text(ECHILD)};
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->status) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return tessary::Err{tessary::os_error_text(errno)};
  if (info.si_pid == 0) return false;
  // Ended, and not yet collected, so its id still names its process group:
  // whatever it started and left behind (a wrapper's server, a helper) goes
  // with it.
  (void)::kill(-state_->pid, SIGKILL);
  {
    Started& list = started();
    std::lock_guard<std::mutex> l(list.mu);
    list.pids.erase(state_->pid);
  }
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(state_->pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return tessary::Err{tessary::os_error_text(errno)};
  state_->status = status;
  return true;
}

tessary::Status ChildProcess::kill() {
  if (!state_ || state_->pid <= 0) return tessary::Err{tessary::os_error_text(ESRCH)};
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->status) return {};
  // The whole group: a server started through a wrapper that does not exec
  // it, and a server's own children (tsserver), end with it.
  (void)::kill(-state_->pid, SIGKILL);
  if (::kill(state_->pid, SIGKILL) != 0) return tessary::Err{tessary::os_error_text(errno)};
  return {};
}

void ChildProcess::collect() {
  if (!state_ || state_->pid <= 0) return;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->status) return;
  }
  // Wait without collecting, so the status is only ever taken under the
  // lock: a kill through another handle can then never hit a reused id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  (void)try_wait();
}

void kill_and_reap(ChildProcess child) {
  if (child.pid() <= 0 || child.wait_status()) return;
  (void)child.kill();
  try {
    // A killed process normally ends at once, but one stuck in the kernel
    // may take long; nobody should block on that, so the wait runs apart.
    std::thread([child = std::move(child)]() mutable { child.collect(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the process stays a zombie until the run ends.
  }
}

namespace {

// Owns the spawn attribute objects for the length of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

tessary::Result<SpawnedProcess> spawn_piped(const std::string& program,
                                            const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return tessary::Err{tessary::os_error_text(errno)};
  UniqueFd in_read(in[0]), in_write(in[1]);
  // Our end only (the child's read end is a file description of its own):
  // writes to a server that stops reading then wait in poll() with a
  // deadline instead of blocking for good.
  if (int fl = ::fcntl(in_write.get(), F_GETFL);
      fl < 0 || ::fcntl(in_write.get(), F_SETFL, fl | O_NONBLOCK) != 0)
    return tessary::Err{tessary::os_error_text(errno)};
  if (::pipe2(out, O_CLOEXEC) != 0) return tessary::Err{tessary::os_error_text(errno)};
  UniqueFd out_read(out[0]), out_write(out[1]);

  SpawnSetup s;
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return tessary::Err{tessary::os_error_text(rc)};
  s.actions_ok = true;
  rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return tessary::Err{tessary::os_error_text(rc)};
  s.attr_ok = true;

  // dup2 onto 0 and 1 clears close-on-exec on the child's copies only.
  if ((rc = posix_spawn_file_actions_adddup2(&s.actions, in_read.get(), STDIN_FILENO)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&s.actions, out_write.get(), STDOUT_FILENO)) != 0)
    return tessary::Err{tessary::os_error_text(rc)};

  sigset_t defaults;
  sigset_t empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  if ((rc = posix_spawnattr_setsigdefault(&s.attr, &defaults)) != 0 ||
      (rc = posix_spawnattr_setsigmask(&s.attr, &empty)) != 0 ||
      // A group of its own, so that killing the server reaches what it starts.
      (rc = posix_spawnattr_setpgroup(&s.attr, 0)) != 0 ||
      (rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETPGROUP)) != 0)
    return tessary::Err{tessary::os_error_text(rc)};

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    // Listed under the same lock as the spawn, so kill_all_spawned never
    // misses a server that was just started.
    Started& list = started();
    std::lock_guard<std::mutex> g(list.mu);
    rc = posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
    if (rc == 0) list.pids.insert(pid);
  }
  if (rc != 0) return tessary::Err{tessary::os_error_text(rc)};

  SpawnedProcess p;
  p.child = ChildProcess(pid);
  p.stdin_pipe = std::move(in_write);
  p.stdout_pipe = std::move(out_read);
  return p;  // in_read and out_write close here: only the child holds them
}

}  // namespace session
