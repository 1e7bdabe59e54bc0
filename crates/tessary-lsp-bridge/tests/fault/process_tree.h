// The processes below a process, found through the parent links in /proc,
// so a test can tell that nothing a bridge started (language servers and
// whatever they started in turn) is left once the bridge has gone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace fault {

// A process as seen at one moment: its id and its start time, so a later
// process that reuses the id is not mistaken for it.
struct ProcessRef {
  pid_t pid = -1;
  unsigned long long start = 0;
};

// The process, if it exists now (zombies included).
std::optional<ProcessRef> process_ref(pid_t pid);

// Every descendant of `root` now: children, grandchildren and so on.
std::vector<ProcessRef> descendants(pid_t root);

// True while that very process exists and is not a zombie.
bool still_running(const ProcessRef& process);

}  // namespace fault
