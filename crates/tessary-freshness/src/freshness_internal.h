// Seams of the freshness check: the same logic as the public entry points,
// with the environment and the executable's path passed in, so tests never
// touch the real process environment. Pure apart from the git children.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary_freshness::internal {

// The environment values the check reads; nullopt means unset.
struct CheckEnv {
  std::optional<std::string> repo;       // TESSARY_REPO
  std::optional<std::string> home;       // HOME
  std::optional<std::string> tool_home;  // CMAKE_INSTALL_PREFIX
};

inline constexpr char kDefaultRepo[] = "~/Github/tessary";
inline constexpr char kDefaultToolHome[] = "~/.local";

std::filesystem::path expand_home(std::string_view text, const std::optional<std::string>& home);

// Everything stale_binary_warn does once the once-flag is claimed and a
// build revision is known: resolves the checkout and the install directory,
// and returns the warning for an executable installed there.
std::optional<std::string> installed_staleness(std::string_view bin, std::string_view built,
                                               const std::filesystem::path& exe,
                                               const CheckEnv& env);

// True for exactly one caller per process: the one that set WARNED.
bool claim_warned();

}  // namespace tessary_freshness::internal
