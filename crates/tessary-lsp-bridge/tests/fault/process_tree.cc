/*
 * Reads each process's state, parent id and start time from /proc/<pid>/stat. descendants takes
 * one snapshot of every process, indexes it by parent and walks down from the root. process_ref
 * and still_running pair a pid with its start time, so a reused pid counts as a different process.
 */
#include "process_tree.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fault {

namespace {

// Defaults mark "not read"; start is the raw stat starttime value.
struct Stat {
  char state = '?';
  pid_t ppid = -1;
  unsigned long long start = 0;
};

std::optional<Stat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (comm) S ppid ...": the name may hold blanks and parentheses, so
  // the fields are counted from the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // After the ')', f[0] is stat field 3 (state), f[1] field 4 (ppid) and f[19] field 22, so fewer
  // than 20 words means a truncated line.
  if (f.size() < 20) return std::nullopt;
  Stat s;
  s.state = f[0][0];
  s.ppid = static_cast<pid_t>(std::atol(f[1].c_str()));
  s.start = std::strtoull(f[19].c_str(), nullptr, 10);  // field 22, starttime
  return s;
}

}  // namespace

std::optional<ProcessRef> process_ref(pid_t pid) {
  std::optional<Stat> s = read_stat(pid);
  if (!s) return std::nullopt;
  return ProcessRef{pid, s->start};
}

std::vector<ProcessRef> descendants(pid_t root) {
  std::multimap<pid_t, ProcessRef> children;  // by parent
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Skips entries that are not all digits, such as "self".
      if (end == e->d_name || *end != '\0') continue;
      // A process that exits between the listing and this read is left out.
      if (std::optional<Stat> s = read_stat(static_cast<pid_t>(pid))) {
        children.emplace(s->ppid, ProcessRef{static_cast<pid_t>(pid), s->start});
      }
    }
    ::closedir(dir);
  }
  std::vector<ProcessRef> found;
  std::vector<pid_t> parents{root};
  // Depth-first walk; the root itself is never added, only processes present in the one snapshot.
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      parents.push_back(it->second.pid);
    }
  }
  return found;
}

bool still_running(const ProcessRef& process) {
  std::optional<Stat> s = read_stat(process.pid);
  // A differing start means the pid was reused by another process.
  return s && s->start == process.start && s->state != 'Z';
}

}  // namespace fault
