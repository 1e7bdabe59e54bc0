/*
 * Exercises the freshness check against real git checkouts made in temporary directories.
 * expand_home runs against a table of HOME values, and staleness against commits and edits made
 * after a recorded build revision. installed_staleness runs against where the executable and the
 * checkout sit, and stale_binary_warn's once-flag runs both under racing threads and in a
 * separately run probe executable. Expected warnings are spelled out here rather than built by the
 * library, so any change in wording fails. Checkout wraps git with a fixed identity, and TempDir
 * removes its directory when destroyed.
 */
#include "tessary_freshness/freshness.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "child.h"
#include "freshness_internal.h"

namespace tessary_freshness {
namespace {

namespace fs = std::filesystem;
using internal::CheckEnv;
using internal::run_captured;

// Matches the crate directory that built_checkout creates, so staleness finds crates/<kBin>.
constexpr char kBin[] = "tessary-lsp-bridge";

// The two warnings as a user reads them, spelled out here independently of
// the library.
std::string committed_warning(const std::string& built, const std::string& head,
                              const std::string& repo) {
  // The repo is inserted unquoted, so this matches only paths that shell_word leaves plain, such
  // as the mkdtemp directories used here.
  return "[WARN] installed binary " + built + " != repo HEAD " + head.substr(0, 7) +
         " \u2014 rerun: cmake -S " + repo + "/crates/tessary-lsp-bridge -B " + repo +
         "/build-install -G Ninja -DTESSARY_TESTS=OFF && cmake --build " + repo +
         "/build-install --target install";
}

std::string uncommitted_warning(const std::string& repo) {
  return "[WARN] tessary checkout " + repo +
         " has uncommitted changes under crates/ \u2014 installed binary may lag (commit "
         "triggers auto-reinstall)";
}

// A fresh directory under the system's temporary directory, removed after.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the six X characters in place, so the template must be a writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "freshness-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is written and closed by the end of the statement.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A git checkout with a fixed identity and no dependence on user config
// for anything the tests look at.
class Checkout {
 public:
  explicit Checkout(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    git({"init", "-q"});
  }
  const fs::path& dir() const { return dir_; }
  std::string text() const { return dir_.native(); }

  std::string git(const std::vector<std::string>& args) {
    // Each -c pair sets configuration for this one command only, so commits work without a user
    // identity or signing set up.
    std::vector<std::string> argv = {"git",
                                     "-C",
                                     dir_.native(),
                                     "-c",
                                     "user.name=Freshness Test",
                                     "-c",
                                     "user.email=freshness@example.invalid",
                                     "-c",
                                     "commit.gpgsign=false",
                                     "-c",
                                     "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_captured(argv);
    // A failed git step records a test failure but returns an empty string, so the case still runs
    // on and its later expectations show the effect.
    if (!r || !r->exited_zero) {
      ADD_FAILURE() << "git " << testing::PrintToString(args) << " failed: " << (r ? r->err : "");
      return "";
    }
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void write(const std::string& rel, const std::string& text) { write_file(dir_ / rel, text); }
  // Commits everything; returns the new full head.
  std::string commit(const std::string& message) {
    // -A also stages untracked files and deletions, so every file written before is in the commit.
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
    return head();
  }
  std::string head() { return git({"rev-parse", "HEAD"}); }

 private:
  fs::path dir_;
};

// A checkout with the crate committed once: the revision "the build" saw.
Checkout built_checkout(const fs::path& dir) {
  Checkout c(dir);
  // A file outside crates/ gives the cases that must not warn something to edit.
  c.write("README.md", "readme\n");
  c.write("crates/tessary-lsp-bridge/main.cc", "int main() {}\n");
  c.commit("initial");
  return c;
}

// ---------------------------------------------------------------------------

TEST(ExpandHome, Cases) {
  struct Case {
    const char* text;
    std::optional<std::string> home;
    std::string want;
  };
  // Only the two-character prefix "~/" expands. HOME is joined with one separator unless it is
  // empty or already ends in one, so an empty HOME with "~/x" gives join("", "x") = "x".
  const std::vector<Case> cases = {
      {"~/x/y", "/home/u", "/home/u/x/y"},
      {"~/x", "/home/u/", "/home/u/x"},
      {"~/", "/home/u", "/home/u/"},
      {"~/x", "", "x"},
      {"~/x", std::string("/h\xFF"), "/h\xFF/x"},  // raw bytes, whatever they are
      {"~//etc", "/home/u", "/home/u//etc"},       // the rest never replaces HOME
      {"~/x", std::nullopt, "~/x"},
      {"~", "/home/u", "~"},
      {"~user/x", "/home/u", "~user/x"},
      {"/a/~/x", "/home/u", "/a/~/x"},
      {"x/~/", "/home/u", "x/~/"},
      {"", "/home/u", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " with HOME " + testing::PrintToString(c.home));
    // native() compares raw bytes, so the non-UTF-8 HOME must come back byte for byte.
    EXPECT_EQ(internal::expand_home(c.text, c.home).native(), c.want);
  }
}

// ---------------------------------------------------------------------------

enum class Expect { kNothing, kCommitted, kUncommitted };

struct StalenessCase {
  const char* name;
  // Changes to the checkout after the build's revision.
  std::function<void(Checkout&)> change;
  // The build revision handed to the check, from the build's full head.
  std::function<std::string(const std::string&)> built;
  Expect expect;
};

// Seven characters is the short form builds pass; full_id checks that a whole id also passes the
// prefix test.
std::string short_id(const std::string& head) { return head.substr(0, 7); }
std::string full_id(const std::string& head) { return head; }
std::string dirty_id(const std::string& head) { return head.substr(0, 7) + "-dirty"; }

void no_change(Checkout&) {}
void edit_crate(Checkout& c) { c.write("crates/tessary-lsp-bridge/main.cc", "int main() { return 1; }\n"); }
void untracked_in_crate(Checkout& c) { c.write("crates/tessary-lsp-bridge/new.cc", "\n"); }
void edit_readme(Checkout& c) { c.write("README.md", "changed\n"); }
void commit_crate(Checkout& c) {
  edit_crate(c);
  c.commit("change the crate");
}
void commit_readme(Checkout& c) {
  edit_readme(c);
  c.commit("change the readme");
}

TEST(Staleness, AgainstGitCheckouts) {
  // Committed changes come from git diff between the build revision and head, limited to crates/,
  // so a sibling crate counts and the README does not. Uncommitted ones come from git status on
  // crates/, untracked files included. An "unknown" or empty build skips the diff but not the
  // status. "-dirty-dirty" keeps one suffix after stripping, so it neither prefixes head nor
  // resolves, and it counts as changed.
  const std::vector<StalenessCase> cases = {
      {"head equals the full build revision", no_change, full_id, Expect::kNothing},
      {"head begins with the short build revision", no_change, short_id, Expect::kNothing},
      {"uncommitted edit in the crate", edit_crate, short_id, Expect::kUncommitted},
      {"untracked file in the crate", untracked_in_crate, short_id, Expect::kUncommitted},
      {"uncommitted edit outside crates/", edit_readme, short_id, Expect::kNothing},
      {"commit in the crate", commit_crate, short_id, Expect::kCommitted},
      {"commit outside crates/", commit_readme, short_id, Expect::kNothing},
      {"commit in a sibling crate",
       [](Checkout& c) {
         // A new crate directory shows in the diff under crates/ although the built crate itself
         // is unchanged.
         c.write("crates/mcp/lib.cc", "\n");
         c.commit("add a crate");
       },
       short_id, Expect::kCommitted},
      {"crate changed and changed back since the build",
       [](Checkout& c) {
         // git diff compares the two trees, so a change undone by a later commit lists no files
         // and gives no warning.
         commit_crate(c);
         c.write("crates/tessary-lsp-bridge/main.cc", "int main() {}\n");
         c.commit("revert");
       },
       short_id, Expect::kNothing},
      {"committed and uncommitted changes: only the first warning",
       [](Checkout& c) {
         // The committed warning returns before git status runs, so the untracked file adds
         // nothing.
         commit_crate(c);
         untracked_in_crate(c);
       },
       short_id, Expect::kCommitted},
      {"-dirty build, commit in the crate", commit_crate, dirty_id, Expect::kCommitted},
      {"-dirty build at head, clean", no_change, dirty_id, Expect::kNothing},
      {"-dirty build at head, uncommitted edit", edit_crate, dirty_id, Expect::kUncommitted},
      {"only one -dirty is removed",
       no_change, [](const std::string& h) { return dirty_id(h) + "-dirty"; }, Expect::kCommitted},
      {"revision git does not know counts as changed", no_change,
       [](const std::string& h) { return std::string(h[0] == '0' ? "1111111" : "0000000"); },
       Expect::kCommitted},
      {"unknown build, commit in the crate", commit_crate,
       [](const std::string&) { return std::string("unknown"); }, Expect::kNothing},
      {"unknown build, uncommitted edit", edit_crate,
       [](const std::string&) { return std::string("unknown"); }, Expect::kUncommitted},
      {"empty build, commit in the crate", commit_crate,
       [](const std::string&) { return std::string(); }, Expect::kNothing},
      {"empty build, uncommitted edit", edit_crate,
       [](const std::string&) { return std::string(); }, Expect::kUncommitted},
  };
  for (const StalenessCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own checkout, so changes from one case never reach the next.
    TempDir tmp;
    Checkout repo = built_checkout(tmp.path() / "repo");
    const std::string built = c.built(repo.head());
    c.change(repo);
    // The expected committed warning shows built as given, suffix included, and this head cut to
    // seven characters.
    const std::string head = repo.head();

    testing::internal::CaptureStderr();
    const auto got = staleness(kBin, built, repo.dir());
    // Git's own messages go into the captured pipes of run_captured; none may reach this process's
    // standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    switch (c.expect) {
      case Expect::kNothing:
        EXPECT_EQ(got, std::nullopt);
        break;
      case Expect::kCommitted:
        EXPECT_EQ(got, committed_warning(built, head, repo.text()));
        break;
      case Expect::kUncommitted:
        EXPECT_EQ(got, uncommitted_warning(repo.text()));
        break;
    }
  }
}

TEST(Staleness, NothingWithoutTheCrateDirectory) {
  TempDir tmp;
  Checkout repo = built_checkout(tmp.path() / "repo");
  const std::string built = short_id(repo.head());
  commit_crate(repo);
  edit_crate(repo);
  // The checkout has both kinds of change, so the missing crates/other-bin directory alone
  // accounts for the silence.
  EXPECT_EQ(staleness("other-bin", built, repo.dir()), std::nullopt);
  // A checkout path that does not exist yields nothing before any git command runs.
  EXPECT_EQ(staleness(kBin, built, tmp.path() / "missing"), std::nullopt);
}

TEST(Staleness, OutsideAGitCheckoutIsSilent) {
  TempDir tmp;
  write_file(tmp.path() / "crates" / kBin / "main.cc", "\n");
  testing::internal::CaptureStderr();
  // With no head the revision is never compared, and a failing status gives no warning.
  const auto got = staleness(kBin, "abcdef0", tmp.path());
  // git complains about the missing repository; none of it may reach us.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(got, std::nullopt);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A user committing while the program starts must not trip over our
// index.lock: the check only reads the checkout.
TEST(Staleness, LeavesTheIndexAlone) {
  TempDir tmp;
  Checkout repo = built_checkout(tmp.path() / "repo");
  const fs::path file = repo.dir() / "crates" / kBin / "main.cc";
  // Same content, new time stamp: a plain status would refresh the index.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  // A refresh would store the new time stamp, so equal bytes before and after show that the index
  // was never written.
  const std::string before = read_file(repo.dir() / ".git" / "index");
  EXPECT_EQ(staleness(kBin, short_id(repo.head()), repo.dir()), std::nullopt);
  EXPECT_EQ(read_file(repo.dir() / ".git" / "index"), before);
}

TEST(Staleness, NonUtf8CheckoutPathIsShownWithReplacement) {
  TempDir tmp;
  // The 0xFF byte makes the directory name invalid UTF-8. Git and the file system take it as raw
  // bytes, while the warning shows one U+FFFD in its place.
  Checkout repo = built_checkout(tmp.path() / "caf\xFF");
  edit_crate(repo);
  EXPECT_EQ(staleness(kBin, short_id(repo.head()), repo.dir()),
            uncommitted_warning(tmp.path().native() + "/caf\xEF\xBF\xBD"));
}

// The rerun command must survive being pasted into a shell even when the
// checkout path holds blanks or quotes.
TEST(Staleness, RerunCommandQuotesAwkwardPaths) {
  TempDir tmp;
  // The blank and the quote make shell_word wrap the whole word in single quotes and turn each '
  // into '\''.
  Checkout repo = built_checkout(tmp.path() / "my repo's");
  const std::string built = short_id(repo.head());
  commit_crate(repo);
  const auto got = staleness(kBin, built, repo.dir());
  ASSERT_TRUE(got.has_value());

  // quoted opens the quote and ends after the awkward part; want appends the rest of each word and
  // the closing quote.
  const std::string quoted = "'" + tmp.path().native() + "/my repo'\\''s";
  const std::string want = "[WARN] installed binary " + built + " != repo HEAD " +
                           short_id(repo.head()) + " \u2014 rerun: cmake -S " + quoted +
                           "/crates/tessary-lsp-bridge' -B " + quoted +
                           "/build-install' -G Ninja -DTESSARY_TESTS=OFF && cmake --build " +
                           quoted + "/build-install' --target install";
  EXPECT_EQ(*got, want);

  // Run it with a stand-in cmake that prints its arguments one per line.
  const fs::path fake = tmp.path() / "fakebin";
  // Prints each argument on its own line, so the shell's word splitting of the pasted command can
  // be seen.
  write_file(fake / "cmake", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
  // Execute permission lets the PATH lookup inside the shell run it.
  fs::permissions(fake / "cmake", fs::perms::owner_all);
  // 7 is the length of "rerun: "; the rest is the command a user would paste.
  const std::string command = got->substr(got->find("rerun: ") + 7);
  // The directory and the command arrive as $1 and $2, with "sh" as $0, so this call adds no
  // quoting of its own; eval then parses the command as a pasted line.
  auto r = run_captured({"sh", "-c", "PATH=\"$1:$PATH\"; eval \"$2\"", "sh", fake.native(), command});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited_zero) << r->err;
  const std::string dir = repo.text();
  // The second cmake ran because the first exited 0 through &&, and each awkward path arrived as
  // one argument.
  EXPECT_EQ(r->out, "-S\n" + dir + "/crates/tessary-lsp-bridge\n-B\n" + dir +
                        "/build-install\n-G\nNinja\n-DTESSARY_TESTS=OFF\n--build\n" + dir +
                        "/build-install\n--target\ninstall\n");
}

// ---------------------------------------------------------------------------

// Where the check looks for the checkout and the install directory, with a
// checkout that always has something to report.
class InstallLocation : public testing::Test {
 protected:
  // Members are built in declaration order: tmp_ first, so home_ and prefix_ can use its path, and
  // repo_ sits at the default checkout location under home_. The uncommitted edit means every
  // accepted location yields the uncommitted warning.
  InstallLocation()
      : home_(tmp_.path() / "home"),
        prefix_(tmp_.path() / "prefix"),
        repo_(built_checkout(home_ / "Github" / "tessary")) {
    edit_crate(repo_);
    // built_ prefixes head, so no diff runs and only the status warning can appear.
    built_ = short_id(repo_.head());
  }
  std::string home() const { return home_.native(); }
  std::string prefix() const { return prefix_.native(); }
  std::string repo() const { return repo_.text(); }

  TempDir tmp_;
  fs::path home_;
  fs::path prefix_;
  Checkout repo_;
  std::string built_;
};

TEST_F(InstallLocation, OnlyAnExecutableInTheToolHomesBinWarns) {
  struct Case {
    const char* name;
    CheckEnv env;
    std::string exe;
    bool warns;
  };
  const std::string file = tmp_.path().native() + "/a-file";
  // A regular file, for a TESSARY_REPO that names something other than a directory.
  write_file(file, "\n");
  const std::string exe = "/bin/tessary-lsp-bridge";
  // The executable path is matched component by component against <tool home>/bin, so doubled
  // separators, inner "." and a trailing separator do not matter, but bin2 is not bin. An empty
  // tool home gives the relative "bin", which never starts an absolute path. TESSARY_REPO is used
  // as given, without expand_home. HOME unset leaves the literal "~/Github/tessary", which the
  // check does not resolve to this checkout.
  const std::vector<Case> cases = {
      {"in <tool home>/bin", {repo(), home(), prefix()}, prefix() + exe, true},
      {"tool home with a trailing separator", {repo(), home(), prefix() + "/"}, prefix() + exe, true},
      {"doubled separators and dots in the executable path",
       {repo(), home(), prefix()}, prefix() + "//bin/./tessary-lsp-bridge", true},
      {"below <tool home>/bin", {repo(), home(), prefix()}, prefix() + "/bin/sub/x", true},
      {"sibling bin2", {repo(), home(), prefix()}, prefix() + "/bin2/tessary-lsp-bridge", false},
      {"the tool home itself", {repo(), home(), prefix()}, prefix() + "/tessary-lsp-bridge", false},
      {"some other bin directory", {repo(), home(), prefix()}, tmp_.path().native() + exe, false},
      {"build output directory",
       {repo(), home(), prefix()}, repo() + "/build/crates/tessary-lsp-bridge" + exe, false},
      {"executable path unknown", {repo(), home(), prefix()}, "", false},
      {"empty tool home", {repo(), home(), ""}, prefix() + exe, false},
      {"default tool home ~/.local", {repo(), home(), std::nullopt}, home() + "/.local" + exe, true},
      {"default tool home, executable elsewhere",
       {repo(), home(), std::nullopt}, prefix() + exe, false},
      {"default checkout ~/Github/tessary", {std::nullopt, home(), prefix()}, prefix() + exe, true},
      {"checkout and tool home both defaulted",
       {std::nullopt, home(), std::nullopt}, home() + "/.local" + exe, true},
      {"TESSARY_REPO is not expanded", {"~/Github/tessary", home(), prefix()}, prefix() + exe, false},
      {"TESSARY_REPO empty", {"", home(), prefix()}, prefix() + exe, false},
      {"TESSARY_REPO a file", {file, home(), prefix()}, prefix() + exe, false},
      {"HOME unset leaves the default checkout relative",
       {std::nullopt, std::nullopt, prefix()}, prefix() + exe, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = internal::installed_staleness(kBin, built_, c.exe, c.env);
    if (c.warns) {
      EXPECT_EQ(got, uncommitted_warning(repo()));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

// ---------------------------------------------------------------------------

TEST(StaleBinaryWarn, FirstCallClaimsTheFlagEvenWithoutABuildRevision) {
  // WARNED is never cleared, so this holds only in a process where nothing has yet called
  // stale_binary_warn or claim_warned.
  ASSERT_FALSE(WARNED.load());
  // The flag is claimed before the revision is checked, so a call with no revision still uses up
  // the one warning.
  stale_binary_warn(kBin, std::nullopt);
  EXPECT_TRUE(WARNED.load());
  EXPECT_FALSE(internal::claim_warned());
}

TEST(StaleBinaryWarn, ExactlyOneRacingCallerClaimsTheFlag) {
  constexpr int kThreads = 16;
  // go holds every thread at the start line so their claims overlap as much as possible.
  std::atomic<bool> go{false};
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // exchange hands the old false to exactly one thread, provided WARNED was clear when the
      // threads started.
      if (internal::claim_warned()) winners.fetch_add(1);
      stale_binary_warn(kBin, "abcdef0");  // must return at once, flag taken
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(WARNED.load());
}

// The real entry point, run as an installed executable: the probe calls
// stale_binary_warn twice with argv[1] and argv[2].
TEST(StaleBinaryWarn, InstalledExecutableWarnsOnce) {
  TempDir tmp;
  Checkout repo = built_checkout(tmp.path() / "repo");
  const std::string built = short_id(repo.head());
  commit_crate(repo);

  const fs::path prefix = tmp.path() / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "bin2");
  const fs::path installed = prefix / "bin" / kBin;
  const fs::path beside = prefix / "bin2" / kBin;
  // The probe copied under bin and under bin2 makes current_exe report a path inside <prefix>/bin
  // and one beside it.
  fs::copy_file(FRESHNESS_PROBE, installed);
  fs::copy_file(FRESHNESS_PROBE, beside);

  struct Case {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    std::string want_err;
  };
  // Only the copy under <prefix>/bin given a revision warns, and only once with one line feed,
  // although the probe calls the check twice. From bin2, with no revision, or from where it was
  // built, the probe writes nothing.
  const std::vector<Case> cases = {
      {"installed", installed.native(), {kBin, built},
       committed_warning(built, repo.head(), repo.text()) + "\n"},
      {"installed, no build revision", installed.native(), {kBin}, ""},
      {"in bin2", beside.native(), {kBin, built}, ""},
      {"where it was built", FRESHNESS_PROBE, {kBin, built}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // env sets TESSARY_REPO and CMAKE_INSTALL_PREFIX for the child alone, so the check uses this
    // checkout and prefix instead of the defaults under HOME.
    std::vector<std::string> argv = {"env", "TESSARY_REPO=" + repo.text(),
                                     "CMAKE_INSTALL_PREFIX=" + prefix.native(), c.exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_captured(argv);
    ASSERT_TRUE(r.has_value());
    // The probe exits 0 whenever WARNED is set, which the first call does even without a revision.
    EXPECT_TRUE(r->exited_zero);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, c.want_err);
  }
}

}  // namespace
}  // namespace tessary_freshness
