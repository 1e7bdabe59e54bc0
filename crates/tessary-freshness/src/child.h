// Runs a program to completion with empty standard input and both output
// streams captured, for the short git queries of the freshness check.
// Thread rules: run_captured blocks the calling thread until the child has
// ended and been reaped; calls on different threads are independent.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessary_freshness::internal {

struct ChildOutput {
  bool exited_zero = false;  // ended normally with exit code 0
  std::string out;
  std::string err;
};

// argv[0] is looked up through PATH; environment and working directory are
// inherited. nullopt when the child could not be started.
std::optional<ChildOutput> run_captured(const std::vector<std::string>& argv);

}  // namespace tessary_freshness::internal
