#include "child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessary_freshness::internal {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    close_read();
    close_write();
  }
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
  bool init(const Pipe& out, const Pipe& err) {
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    actions_ready = true;
    if (posix_spawnattr_init(&attr) != 0) return false;
    attr_ready = true;
    if (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, out.write_end, 1) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, err.write_end, 2) != 0) {
      return false;
    }
    // We ignore SIGPIPE ourselves; the child must not inherit that, nor any
    // signal mask of the calling thread.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    return posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
           posix_spawnattr_setsigmask(&attr, &empty) == 0 &&
           posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  }
};

// Reads both pipes until both reach end of file; polling both keeps a child
// that fills one pipe while we wait on the other from stalling.
void drain(Pipe& out, Pipe& err, ChildOutput& result) {
  pollfd fds[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n;
      do {
        n = ::read(fds[i].fd, buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;  // end of file or a read error: stop watching it
        --open;
      }
    }
  }
}

}  // namespace

std::optional<ChildOutput> run_captured(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  Pipe out, err;
  if (!out.open() || !err.open()) return std::nullopt;
  SpawnSetup setup;
  if (!setup.init(out, err)) return std::nullopt;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  // Our copies of the write ends must go, or the reads below never see EOF.
  out.close_write();
  err.close_write();
  if (rc != 0) return std::nullopt;

  ChildOutput result;
  drain(out, err, result);
  // Closing first lets a child still writing (if draining stopped early)
  // fail its write instead of blocking our wait forever.
  out.close_read();
  err.close_read();

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  result.exited_zero = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace tessary_freshness::internal
