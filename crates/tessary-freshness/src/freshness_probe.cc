// Test helper: runs the start-up check twice with argv[1] as the executable
// name and argv[2] (if given) as the build revision.
#include <optional>
#include <string_view>

#include "tessary_freshness/freshness.h"

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::optional<std::string_view> built;
  if (argc > 2) built = argv[2];
  tessary_freshness::stale_binary_warn(argv[1], built);
  tessary_freshness::stale_binary_warn(argv[1], built);
  return tessary_freshness::WARNED.load() ? 0 : 1;
}
