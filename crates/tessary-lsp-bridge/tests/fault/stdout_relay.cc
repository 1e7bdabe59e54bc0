// A language server that closes its standard output but keeps running:
//
//   stdout_relay MARKER PIDFILE PROGRAM [ARGS...]
//
// Starts PROGRAM (normally the fake language server) with our standard
// input and error and its output piped to us, and copies that output to our
// standard output until MARKER appears in it. Then it closes its standard
// output, goes on draining PROGRAM's output, and stays alive (at most a
// minute) until it is killed. Its process id goes to PIDFILE. When it is
// killed, PROGRAM sees its input end once our parent closes the pipe.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: stdout_relay MARKER PIDFILE PROGRAM [ARGS...]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string marker = argv[1];
  {
    const std::string pid = std::to_string(::getpid()) + "\n";
    int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || !write_all(fd, pid.data(), pid.size())) return 3;
    ::close(fd);
  }

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 3;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  sigset_t def, mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, argv[3], &actions, &attr, argv + 3, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) return 3;

  std::string held;  // bytes that may be the start of the marker
  bool closed = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (closed) continue;
    held.append(buf, static_cast<std::size_t>(n));
    const std::size_t at = held.find(marker);
    if (at != std::string::npos) {
      write_all(1, held.data(), at);
      ::close(1);
      closed = true;
      held.clear();
      continue;
    }
    // Hold back only a tail that could be the marker's beginning.
    std::size_t keep = std::min(held.size(), marker.size() - 1);
    while (keep > 0 && held.compare(held.size() - keep, keep, marker, 0, keep) != 0) --keep;
    write_all(1, held.data(), held.size() - keep);
    held.erase(0, held.size() - keep);
  }
  ::close(out[0]);
  // Still running, output closed, until someone kills us.
  ::sleep(60);
  return 0;
}
