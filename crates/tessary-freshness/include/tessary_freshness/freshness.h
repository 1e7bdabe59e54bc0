// Start-up freshness check: when the running executable was installed into
// the CMake install prefix's "bin" directory, compares its build revision
// with the head of its source checkout (through git) and warns once on
// standard error when the checkout holds changes under "crates/" that the
// build may lack. Every failure inside the check is silent.
//
// Thread rules: stale_binary_warn may be called from any thread; the atomic
// once-flag lets exactly one call in the process go on, and that call blocks
// while its git children run. staleness and expand_home keep no state.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary_freshness {

// Set by the first stale_binary_warn call, whatever that call then does;
// never cleared.
extern std::atomic<bool> WARNED;

// The check as the executable runs it at start. `bin` is the executable's
// name and its directory under "crates/"; `built` the build revision (a
// short id, optionally ending in "-dirty", or "unknown"). Reads
// TESSARY_REPO, HOME, CMAKE_INSTALL_PREFIX and the executable's own path;
// writes at most one "[WARN] " line to standard error, once per process.
void stale_binary_warn(std::string_view bin, std::optional<std::string_view> built);

// Compares the checkout `repo` with `built` and returns the warning line
// (without a line feed), or nullopt when there is nothing to say or git
// cannot tell.
std::optional<std::string> staleness(std::string_view bin, std::string_view built,
                                     const std::filesystem::path& repo);

// A leading "~/" becomes the value of HOME; anything else, or any text
// while HOME is unset, is returned unchanged.
std::filesystem::path expand_home(std::string_view text);

}  // namespace tessary_freshness
