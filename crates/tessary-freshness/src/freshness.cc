#include "tessary_freshness/freshness.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "child.h"
#include "freshness_internal.h"
#include "support/utf8.h"

namespace tessary_freshness {

std::atomic<bool> WARNED{false};

namespace internal {
namespace {

namespace fs = std::filesystem;

// One separator between the parts, unless `base` is empty or has one.
std::string join(std::string base, std::string_view rest) {
  if (!base.empty() && base.back() != '/') base += '/';
  base += rest;
  return base;
}

// Path components: a root, then the names; repeated separators and "."
// inside the path do not count, a leading "." of a relative path does.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(start, end - start);
    if (!part.empty() && (part != "." || start == 0)) out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool starts_with_components(std::string_view path, std::string_view base) {
  const auto p = components(path);
  const auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The argument as one POSIX shell word, quoted only when it needs to be, so
// the usual rerun command stays plain but any checkout path pastes safely.
std::string shell_word(std::string_view s) {
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789_@%+=:,./-") == std::string_view::npos;
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Configure, build and install the crate into the prefix its CMake rules
// default to. The build directory sits at the checkout's top level, outside
// "crates/", so it never shows up as a change there.
std::string install_command(const std::string& repo, std::string_view bin) {
  const std::string source = shell_word(repo + "/crates/" + std::string(bin));
  const std::string build = shell_word(repo + "/build-install");
  return "cmake -S " + source + " -B " + build + " -G Ninja -DTESSARY_TESTS=OFF && cmake --build " +
         build + " --target install";
}

std::string first_warning(std::string_view built, std::string_view head, const std::string& repo,
                          std::string_view bin) {
  return "[WARN] installed binary " + std::string(built) + " != repo HEAD " +
         std::string(tessary::utf8_prefix(head, 7)) + " \u2014 rerun: " + install_command(repo, bin);
}

std::string second_warning(const std::string& repo) {
  return "[WARN] tessary checkout " + repo +
         " has uncommitted changes under crates/ \u2014 installed binary may lag (commit triggers "
         "auto-reinstall)";
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The running executable's path as the system reports it; empty when it
// cannot be had.
fs::path current_exe() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) return {};
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  return fs::path(buf);
#else
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);  // possibly cut short: try a larger buffer
  }
#endif
}

void write_stderr_line(const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::filesystem::path expand_home(std::string_view text, const std::optional<std::string>& home) {
  if (text.starts_with("~/") && home) return fs::path(join(*home, text.substr(2)));
  return fs::path(std::string(text));
}

std::optional<std::string> installed_staleness(std::string_view bin, std::string_view built,
                                               const fs::path& exe, const CheckEnv& env) {
  const fs::path repo = env.repo ? fs::path(*env.repo) : expand_home(kDefaultRepo, env.home);
  if (!is_dir(repo)) return std::nullopt;
  const std::string tool_home =
      env.tool_home ? *env.tool_home : expand_home(kDefaultToolHome, env.home).native();
  if (!starts_with_components(exe.native(), join(tool_home, "bin"))) return std::nullopt;
  return staleness(bin, built, repo);
}

bool claim_warned() { return !WARNED.exchange(true); }

}  // namespace internal

std::filesystem::path expand_home(std::string_view text) {
  return internal::expand_home(text, internal::env_value("HOME"));
}

std::optional<std::string> staleness(std::string_view bin, std::string_view built,
                                     const std::filesystem::path& repo) {
  using tessary::lossy_utf8;
  using internal::run_captured;

  const std::string& dir = repo.native();
  if (!internal::is_dir(internal::join(internal::join(dir, "crates"), bin))) return std::nullopt;
  const std::string repo_text = lossy_utf8(dir);

  // The exit status of rev-parse does not matter: an empty head does.
  std::string head;
  if (auto rev = run_captured({"git", "-C", dir, "rev-parse", "HEAD"})) {
    head = std::string(tessary::trim_white_space(lossy_utf8(rev->out)));
  }
  if (!head.empty()) {
    std::string_view b = built;
    if (b.ends_with("-dirty")) b.remove_suffix(6);
    if (!b.empty() && b != "unknown" && !head.starts_with(b)) {
      auto diff = run_captured(
          {"git", "-C", dir, "diff", "--name-only", std::string(b) + ".." + head, "--", "crates/"});
      // A revision git cannot compare counts as changed.
      const bool changed =
          !diff || !diff->exited_zero || !tessary::trim_white_space(lossy_utf8(diff->out)).empty();
      if (changed) return internal::first_warning(built, head, repo_text, bin);
    }
  }

  // Without --no-optional-locks, status refreshes and rewrites the index
  // under index.lock, which can make the user's own git command fail.
  auto status = run_captured(
      {"git", "--no-optional-locks", "-C", dir, "status", "--porcelain", "--", "crates/"});
  if (status && status->exited_zero && !status->out.empty()) {
    return internal::second_warning(repo_text);
  }
  return std::nullopt;
}

void stale_binary_warn(std::string_view bin, std::optional<std::string_view> built) {
  if (!internal::claim_warned()) return;
  if (!built) return;
  try {
    const internal::CheckEnv env{internal::env_value("TESSARY_REPO"), internal::env_value("HOME"),
                                 internal::env_value("CMAKE_INSTALL_PREFIX")};
    if (auto warning = internal::installed_staleness(bin, *built, internal::current_exe(), env)) {
      internal::write_stderr_line(*warning);
    }
  } catch (...) {
    // Out of memory at worst; the check never stops the program.
  }
}

}  // namespace tessary_freshness
