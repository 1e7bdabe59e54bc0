#include "watch/watch.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <future>
#include <set>

#include "fake_lsp.h"

namespace watch {

void PrintTo(const FileEvent& e, std::ostream* out) {
  *out << static_cast<int>(e.type) << ":" << e.path;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_lsp::TempDir;

Json registration(const std::string& id, std::vector<std::pair<std::string, int>> watchers,
                  const std::string& method = "workspace/didChangeWatchedFiles") {
  Json list = Json::array();
  for (const auto& [pattern, kind] : watchers) {
    Json w = Json::object();
    w["globPattern"] = pattern;
    if (kind >= 0) w["kind"] = kind;
    list.push_back(std::move(w));
  }
  Json options = Json::object();
  options["watchers"] = std::move(list);
  Json r = Json::object();
  r["id"] = id;
  r["method"] = method;
  r["registerOptions"] = std::move(options);
  Json params = Json::object();
  params["registrations"] = Json::array({std::move(r)});
  return params;
}

Json unregistration(const std::string& id) {
  Json u = Json::object();
  u["id"] = id;
  u["method"] = "workspace/didChangeWatchedFiles";
  Json params = Json::object();
  params["unregisterations"] = Json::array({std::move(u)});
  return params;
}

// What one family was sent, in order.
class Recorder {
 public:
  Sink sink() {
    return [this](const std::vector<FileEvent>& events, std::optional<Instant>) {
      std::lock_guard<std::mutex> g(mu_);
      batches_.push_back(events);
      cv_.notify_all();
      return Delivery::kDone;
    };
  }
  std::vector<FileEvent> take() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<FileEvent> all;
    for (auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
    batches_.clear();
    return all;
  }
  std::size_t batches() {
    std::lock_guard<std::mutex> g(mu_);
    return batches_.size();
  }
  // Waits (bounded) until some batch has arrived.
  bool wait_for_batch(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return !batches_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<FileEvent>> batches_;
};

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

FileEvent created(const fs::path& p) { return {p.string(), Change::kCreated}; }
FileEvent changed(const fs::path& p) { return {p.string(), Change::kChanged}; }
FileEvent deleted(const fs::path& p) { return {p.string(), Change::kDeleted}; }


void write_file(const fs::path& p, const std::string& text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class WatcherTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.warn = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(warn_mu_);
      warnings_.push_back(line);
    };
    return o;
  }
  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> g(warn_mu_);
    return warnings_;
  }
  fs::path at(const std::string& rel) const { return dir_.path() / rel; }

  TempDir dir_;
  std::mutex warn_mu_;
  std::vector<std::string> warnings_;
};

TEST_F(WatcherTest, NothingIsWatchedUntilAFamilyRegistersWatchedFiles) {
  Watcher watcher(dir_.path(), options());
  Recorder py, ts;
  const auto py_id = watcher.add_family(py.sink());
  const auto ts_id = watcher.add_family(ts.sink());
  write_file(at("a.py"), "x = 1\n");
  watcher.flush(py_id);
  // Another capability registers nothing to watch.
  watcher.server_request(py_id, "client/registerCapability",
                         registration("d", {{"**", 7}}, "textDocument/diagnostic"));
  watcher.flush(py_id);
  EXPECT_EQ(watcher.watched_directories(), 0u);
  EXPECT_TRUE(py.take().empty());

  // The registration alone sets the watching up, on the watcher's thread.
  watcher.server_request(py_id, "client/registerCapability", registration("w", {{"**", -1}}));
  EXPECT_TRUE(wait_until([&] { return watcher.watched_directories() == 1u; }));
  // What the first watch tells of the write before it is for the test of
  // the first watch: taken out here, so the write below stands alone.
  watcher.flush(py_id);
  (void)py.take();
  write_file(at("a.py"), "x = 2\n");
  watcher.flush(py_id);
  watcher.flush(ts_id);
  EXPECT_EQ(py.take(), std::vector<FileEvent>{changed(at("a.py"))});
  // The family that registered nothing hears nothing.
  EXPECT_TRUE(ts.take().empty());
}

// A server reads files before it registers its watchers, perhaps while
// another program is rewriting one of them: a file changed after the
// watcher was made and before the watch was set is reported by the first
// flush, one left alone since is not.
TEST_F(WatcherTest, TheFirstWatchReportsFilesChangedBeforeIt) {
  write_file(at("old.py"), "x = 0\n");
  write_file(at("rewritten.py"), "x = 0\n");
  Watcher watcher(dir_.path(), options());
  Recorder rec;
  const auto id = watcher.add_family(rec.sink());
  // Past the tick of the clock the kernel stamps files with.
  std::this_thread::sleep_for(50ms);
  write_file(at("rewritten.py"), "");
  write_file(at("rewritten.py"), "x = 1\n");
  write_file(at("new.py"), "y = 1\n");
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**", 7}}));
  EXPECT_TRUE(wait_until([&] { return watcher.watched_directories() == 1u; }));
  watcher.flush(id);
  std::vector<FileEvent> got = rec.take();
  std::sort(got.begin(), got.end(),
            [](const FileEvent& a, const FileEvent& b) { return a.path < b.path; });
  EXPECT_EQ(got, (std::vector<FileEvent>{changed(at("new.py")), changed(at("rewritten.py"))}));
}

TEST_F(WatcherTest, EachFamilyGetsWhatItsPatternsAndKindsAsk) {
  Watcher watcher(dir_.path(), options());
  Recorder py, other;
  const auto py_id = watcher.add_family(py.sink());
  const auto other_id = watcher.add_family(other.sink());
  watcher.server_request(py_id, "client/registerCapability",
                         registration("1", {{"**/*.py", 7}, {"**/pyrightconfig.json", 2}}));
  // Deletions only, by a pattern relative to the root.
  watcher.server_request(other_id, "client/registerCapability", registration("2", {{"*.txt", 4}}));
  write_file(at("keep.txt"), "k\n");
  watcher.flush(py_id);
  watcher.flush(other_id);
  (void)py.take();
  (void)other.take();

  write_file(at("a.py"), "x = 1\n");
  write_file(at("notes.txt"), "n\n");
  write_file(at("pyrightconfig.json"), "{}\n");  // created: not asked for
  watcher.flush(py_id);
  write_file(at("pyrightconfig.json"), "{ }\n");  // changed: asked for
  fs::remove(at("keep.txt"));
  fs::remove(at("a.py"));
  watcher.flush(py_id);
  watcher.flush(other_id);
  EXPECT_EQ(py.take(), (std::vector<FileEvent>{created(at("a.py")), changed(at("pyrightconfig.json")),
                                               deleted(at("a.py"))}));
  EXPECT_EQ(other.take(), std::vector<FileEvent>{deleted(at("keep.txt"))});
}

struct CoalesceCase {
  const char* name;
  std::function<void(const fs::path&)> before;  // run before the watching starts
  std::function<void(const fs::path&)> burst;
  std::vector<std::pair<std::string, Change>> want;
};

TEST_F(WatcherTest, ABurstOnOneFileIsOneChange) {
  const CoalesceCase cases[] = {
      {"twenty writes", [](const fs::path& d) { write_file(d / "b.py", "0"); },
       [](const fs::path& d) {
         for (int i = 0; i < 20; ++i) write_file(d / "b.py", std::to_string(i));
       },
       {{"b.py", Change::kChanged}}},
      {"created then written", nullptr,
       [](const fs::path& d) {
         write_file(d / "b.py", "1");
         write_file(d / "b.py", "2");
       },
       {{"b.py", Change::kCreated}}},
      {"created then deleted", nullptr,
       [](const fs::path& d) {
         write_file(d / "tmp.py", "1");
         fs::remove(d / "tmp.py");
       },
       {}},
      {"deleted then created", [](const fs::path& d) { write_file(d / "b.py", "0"); },
       [](const fs::path& d) {
         fs::remove(d / "b.py");
         write_file(d / "b.py", "1");
       },
       {{"b.py", Change::kChanged}}},
      {"written then deleted", [](const fs::path& d) { write_file(d / "b.py", "0"); },
       [](const fs::path& d) {
         write_file(d / "b.py", "1");
         fs::remove(d / "b.py");
       },
       {{"b.py", Change::kDeleted}}},
      {"renamed into place", [](const fs::path& d) { write_file(d / "b.py", "0"); },
       [](const fs::path& d) {
         write_file(d / "b.py.tmp", "1");
         fs::rename(d / "b.py.tmp", d / "b.py");
       },
       {{"b.py", Change::kCreated}}},
      {"renamed away", [](const fs::path& d) { write_file(d / "b.py", "0"); },
       [](const fs::path& d) { fs::rename(d / "b.py", d / "c.py"); },
       {{"b.py", Change::kDeleted}, {"c.py", Change::kCreated}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.before) c.before(dir.path());
    Watcher watcher(dir.path(), options());
    Recorder rec;
    const auto id = watcher.add_family(rec.sink());
    watcher.server_request(id, "client/registerCapability", registration("w", {{"**", 7}}));
    watcher.flush(id);
    c.burst(dir.path());
    // Delivered by the watcher's own thread once the burst has settled.
    std::vector<FileEvent> want;
    for (const auto& [name, type] : c.want) want.push_back({(dir.path() / name).string(), type});
    if (!want.empty()) {
      ASSERT_TRUE(rec.wait_for_batch());
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(rec.batches(), want.empty() ? 0u : 1u);
    EXPECT_EQ(rec.take(), want);
  }
}

TEST_F(WatcherTest, AFileIsReportedOnceItsWriteIsComplete) {
  Watcher watcher(dir_.path(), options());
  Recorder rec;
  const auto id = watcher.add_family(rec.sink());
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**", 7}}));
  watcher.flush(id);
  const int fd = ::open(at("b.py").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "def f(", 6), 6);
  watcher.flush(id);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rec.take().empty());
  ASSERT_EQ(::write(fd, "): pass\n", 8), 8);
  ::close(fd);
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{created(at("b.py"))});
}

TEST_F(WatcherTest, DirectoriesAreWatchedAsTheyComeAndDroppedAsTheyGo) {
  Watcher watcher(dir_.path(), options());
  Recorder rec;
  const auto id = watcher.add_family(rec.sink());
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**/*.py", 7}}));
  watcher.flush(id);
  ASSERT_EQ(watcher.watched_directories(), 1u);

  // Written at once, before the watcher can have seen the directories.
  fs::create_directories(at("pkg/deep"));
  write_file(at("pkg/deep/m.py"), "x = 1\n");
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{created(at("pkg/deep/m.py"))});
  EXPECT_EQ(watcher.watched_directories(), 3u);
  write_file(at("pkg/deep/m.py"), "x = 2\n");
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{changed(at("pkg/deep/m.py"))});

  // Moved out of the tree: its watches go, and the files last seen in it
  // are deleted ("pkg" itself is no *.py), though the kernel tells only of
  // the directory.
  TempDir outside;
  fs::rename(at("pkg"), outside.path() / "pkg");
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{deleted(at("pkg/deep/m.py"))});
  EXPECT_TRUE(wait_until([&] { return watcher.watched_directories() == 1u; }));
  write_file(outside.path() / "pkg/deep/m.py", "x = 3\n");
  watcher.flush(id);
  EXPECT_TRUE(rec.take().empty());

  // Moved back in, under another name: what it holds is created.
  fs::rename(outside.path() / "pkg", at("lib"));
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{created(at("lib/deep/m.py"))});
  EXPECT_EQ(watcher.watched_directories(), 3u);
  fs::remove_all(at("lib"));
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{deleted(at("lib/deep/m.py"))});
  EXPECT_TRUE(wait_until([&] { return watcher.watched_directories() == 1u; }));
}

TEST_F(WatcherTest, GitInternalsAreNotWatched) {
  fs::create_directories(at(".git/objects/ab"));
  fs::create_directories(at("src"));
  Watcher watcher(dir_.path(), options());
  Recorder rec;
  const auto id = watcher.add_family(rec.sink());
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**", 7}}));
  watcher.flush(id);
  EXPECT_EQ(watcher.watched_directories(), 2u);  // the root and src
  write_file(at(".git/index"), "i");
  write_file(at("src/a.py"), "a");
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{created(at("src/a.py"))});
}

TEST_F(WatcherTest, UnregisteringTheLastWatcherStopsWatching) {
  Watcher watcher(dir_.path(), options());
  Recorder rec;
  const auto id = watcher.add_family(rec.sink());
  // pyright registers anew and then drops its first registration.
  watcher.server_request(id, "client/registerCapability", registration("first", {{"**", 7}}));
  watcher.server_request(id, "client/registerCapability", registration("second", {{"**/*.py", 7}}));
  watcher.server_request(id, "client/unregisterCapability", unregistration("first"));
  watcher.flush(id);  // the tree is watched from here on
  write_file(at("a.txt"), "t");
  write_file(at("a.py"), "p");
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{created(at("a.py"))});

  watcher.server_request(id, "client/unregisterCapability", unregistration("second"));
  EXPECT_TRUE(wait_until([&] { return watcher.watched_directories() == 0u; }));
  write_file(at("a.py"), "q");
  watcher.flush(id);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rec.take().empty());

  // A new registration watches again.
  watcher.server_request(id, "client/registerCapability", registration("third", {{"**", 7}}));
  watcher.flush(id);
  EXPECT_EQ(watcher.watched_directories(), 1u);
  write_file(at("a.py"), "r");
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{changed(at("a.py"))});
}

TEST_F(WatcherTest, TheDirectoryBoundWarnsOnceAndTheRestIsStillWatched) {
  for (const char* d : {"a", "b", "c", "a/x", "b/y"}) fs::create_directories(at(d));
  Options o = options();
  // The root and the three directories next to it, whatever order they
  // are read in.
  o.max_directories = 4;
  Watcher watcher(dir_.path(), o);
  Recorder rec;
  const auto id = watcher.add_family(rec.sink());
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**", 7}}));
  watcher.flush(id);
  EXPECT_EQ(watcher.watched_directories(), 4u);
  fs::create_directories(at("c/z"));  // over the bound as well
  write_file(at("a/new.py"), "1");    // nearest the root: watched
  write_file(at("a/x/deep.py"), "1");  // beyond the bound: not
  watcher.flush(id);
  EXPECT_EQ(rec.take(), (std::vector<FileEvent>{created(at("c/z")), created(at("a/new.py"))}));
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[WARN] ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("4 directories of " + dir_.path().string()), std::string::npos) << lines[0];
}

TEST_F(WatcherTest, StopEndsTheThreadAndLaterCallsDoNothing) {
  Watcher watcher(dir_.path(), options());
  Recorder rec;
  const auto id = watcher.add_family(rec.sink());
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**", 7}}));
  watcher.flush(id);
  watcher.stop();
  write_file(at("a.py"), "1");
  watcher.flush(id);
  watcher.server_request(id, "client/registerCapability", registration("v", {{"**", 7}}));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rec.take().empty());
}

// A sink stuck on its server (a request holding the session) must not hold
// up the end of the run.
TEST_F(WatcherTest, StopDoesNotWaitLongForASinkThatHangs) {
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto open = std::make_shared<bool>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  Watcher watcher(dir_.path(), options());
  const auto id = watcher.add_family([gate, open, entered](const std::vector<FileEvent>&,
                                                            std::optional<Instant>) {
    entered->store(true);
    std::unique_lock<std::mutex> g(gate->first);
    gate->second.wait_for(g, 10s, [&] { return *open; });
    return Delivery::kDone;
  });
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**", 7}}));
  ASSERT_TRUE(wait_until([&] { return watcher.watched_directories() == 1u; }));
  write_file(at("a.py"), "1");
  ASSERT_TRUE(wait_until([&] { return entered->load(); }));
  const auto begin = std::chrono::steady_clock::now();
  watcher.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  {
    std::lock_guard<std::mutex> g(gate->first);
    *open = true;
  }
  gate->second.notify_all();
}


// A sink whose server can be made to take nothing: `hold` keeps a call
// waiting (whatever its deadline) until released; `refuse` lets a call wait
// for its deadline and send nothing.
class Gate {
 public:
  enum class Mode { kAccept, kHold, kRefuse };
  explicit Gate(Mode mode) : mode_(mode) {}
  Sink sink() {
    return [this](const std::vector<FileEvent>& events, std::optional<Instant> until) {
      std::unique_lock<std::mutex> g(mu_);
      ++calls_;
      cv_.notify_all();
      if (mode_ == Mode::kHold) cv_.wait_for(g, 20s, [&] { return mode_ != Mode::kHold; });
      if (mode_ == Mode::kRefuse) {
        if (until) cv_.wait_until(g, *until, [&] { return mode_ == Mode::kAccept; });
        if (mode_ == Mode::kRefuse) return Delivery::kLater;
      }
      sent_.insert(sent_.end(), events.begin(), events.end());
      cv_.notify_all();
      return Delivery::kDone;
    };
  }
  void set(Mode mode) {
    std::lock_guard<std::mutex> g(mu_);
    mode_ = mode;
    cv_.notify_all();
  }
  bool wait_for_call(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return calls_ > 0; });
  }
  std::vector<FileEvent> sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_;
  int calls_ = 0;
  std::vector<FileEvent> sent_;
};

// The last change reported for each path.
std::map<std::string, Change> last_changes(const std::vector<FileEvent>& events) {
  std::map<std::string, Change> out;
  for (const auto& e : events) out[e.path] = e.type;
  return out;
}

std::size_t max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  std::size_t n = 0;
  in >> n;
  return n > 0 ? n : 16384;
}

TEST_F(WatcherTest, AfterTheKernelsQueueOverflowsTheTreeIsScannedAgain) {
  write_file(at("changed.py"), "x = 1\n");
  write_file(at("gone.py"), "x = 1\n");
  fs::create_directories(at("old/deep"));
  write_file(at("old/deep/o.py"), "x = 1\n");
  fs::create_directories(at("many"));
  Options o = options();
  Watcher watcher(dir_.path(), o);
  Gate gate(Gate::Mode::kHold);
  const auto id = watcher.add_family(gate.sink());
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**", 7}}));
  ASSERT_TRUE(wait_until([&] { return watcher.watched_directories() == 4u; }));

  // The watcher's thread is held in its delivery, so nobody reads the
  // kernel's queue while more files are made than it holds.
  write_file(at("first.py"), "1");
  ASSERT_TRUE(gate.wait_for_call());
  const std::size_t many = max_queued_events() + 100;
  for (std::size_t i = 0; i < many; ++i) write_file(at("many/f" + std::to_string(i) + ".py"), "1");
  // Changes after the overflow: their events are lost for good.
  fs::create_directories(at("new/deeper"));
  write_file(at("new/deeper/n.py"), "n = 1\n");
  write_file(at("changed.py"), "x = 22\n");
  fs::remove(at("gone.py"));
  fs::remove_all(at("old"));
  gate.set(Gate::Mode::kAccept);

  std::map<std::string, Change> want;
  want[at("first.py")] = Change::kCreated;
  for (std::size_t i = 0; i < many; ++i) want[at("many/f" + std::to_string(i) + ".py")] = Change::kCreated;
  want[at("new")] = Change::kCreated;
  want[at("new/deeper")] = Change::kCreated;
  want[at("new/deeper/n.py")] = Change::kCreated;
  want[at("changed.py")] = Change::kChanged;
  want[at("gone.py")] = Change::kDeleted;
  want[at("old")] = Change::kDeleted;
  want[at("old/deep")] = Change::kDeleted;
  want[at("old/deep/o.py")] = Change::kDeleted;
  // The watcher's thread delivers what it found by itself.
  EXPECT_TRUE(wait_until([&] { return last_changes(gate.sent()).size() >= want.size(); }, 30s));
  watcher.flush(id);
  EXPECT_EQ(last_changes(gate.sent()), want);
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("overflowed"), std::string::npos) << lines[0];

  // A directory made during the overflow is watched from then on.
  const std::size_t before = gate.sent().size();
  write_file(at("new/deeper/later.py"), "l = 1\n");
  watcher.flush(id);
  const auto all = gate.sent();
  EXPECT_EQ(std::vector<FileEvent>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            std::vector<FileEvent>{created(at("new/deeper/later.py"))});
  EXPECT_EQ(watcher.watched_directories(), 4u);  // the root, many, new, new/deeper
}

// The rescan tells a file rewritten in place from one left alone by its
// change time as well: cp -p, rsync -t and tar put size and modification
// time back.
TEST_F(WatcherTest, AfterAnOverflowARewriteThatKeepsSizeAndTimeIsReported) {
  write_file(at("kept.py"), "x = 1\n");
  write_file(at("same.py"), "y = 1\n");
  fs::create_directories(at("many"));
  struct stat before;
  ASSERT_EQ(::stat(at("kept.py").c_str(), &before), 0);
  Watcher watcher(dir_.path(), options());
  Gate gate(Gate::Mode::kHold);
  const auto id = watcher.add_family(gate.sink());
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**/*.py", 7}}));
  ASSERT_TRUE(wait_until([&] { return watcher.watched_directories() == 2u; }));

  write_file(at("first.py"), "1");
  ASSERT_TRUE(gate.wait_for_call());
  const std::size_t many = max_queued_events() + 100;
  for (std::size_t i = 0; i < many; ++i) write_file(at("many/f" + std::to_string(i) + ".py"), "1");
  write_file(at("kept.py"), "x = 2\n");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("kept.py").c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(::stat(at("kept.py").c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  gate.set(Gate::Mode::kAccept);

  ASSERT_TRUE(wait_until([&] { return warnings().size() == 1u; }, 30s));
  watcher.flush(id);
  const auto last = last_changes(gate.sent());
  ASSERT_EQ(last.count(at("kept.py")), 1u) << "the rewrite was not reported";
  EXPECT_EQ(last.at(at("kept.py")), Change::kChanged);
  EXPECT_EQ(last.count(at("same.py")), 0u) << "a file left alone was reported";
}

// What a directory held is remembered compactly; what it holds when it is
// moved away is reported as deleted, however it came to hold it.
TEST_F(WatcherTest, ADirectoryMovedAwayReportsWhatItLastHeld) {
  struct Case {
    std::size_t before;  // files there when the watch is set
    std::size_t made;    // files made while watched
    std::size_t every;   // of all these, every `every`th is removed
  };
  const Case cases[] = {{0, 3, 0}, {2, 300, 3}, {500, 3000, 2}, {3000, 100, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " before, " + std::to_string(c.made) + " made, every " +
                 std::to_string(c.every));
    TempDir root, away;
    fs::create_directories(root.path() / "pkg");
    const auto name = [&](std::size_t i) { return root.path() / "pkg" / ("m" + std::to_string(i) + ".py"); };
    for (std::size_t i = 0; i < c.before; ++i) write_file(name(i), "x");
    Watcher watcher(root.path(), options());
    Recorder rec;
    const auto id = watcher.add_family(rec.sink());
    watcher.server_request(id, "client/registerCapability", registration("w", {{"**/*.py", 4}}));
    watcher.flush(id);
    ASSERT_EQ(watcher.watched_directories(), 2u);
    for (std::size_t i = c.before; i < c.before + c.made; ++i) write_file(name(i), "x");
    std::set<std::string> want;
    for (std::size_t i = 0; i < c.before + c.made; ++i) {
      if (c.every != 0 && i % c.every == 0) {
        fs::remove(name(i));
      } else {
        want.insert(name(i).string());
      }
    }
    watcher.flush(id);
    (void)rec.take();
    fs::rename(root.path() / "pkg", away.path() / "pkg");
    watcher.flush(id);
    std::set<std::string> got;
    for (const FileEvent& e : rec.take()) {
      EXPECT_EQ(e.type, Change::kDeleted) << e.path;
      EXPECT_TRUE(got.insert(e.path).second) << "reported twice: " << e.path;
    }
    EXPECT_EQ(got, want);
  }
}

// A scan of a large tree holds the watch state for long: a flush with a
// deadline gives up on it by then, and what the scan found comes later.
TEST_F(WatcherTest, AFlushWithADeadlineDoesNotWaitForAScan) {
  fs::create_directories(at("slow"));
  auto hold = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = hold->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> scan_held = entered->get_future();
  Options o = options();
  const std::string slow = at("slow").string();
  o.on_read_dir = [slow, released, entered](const std::string& path) {
    if (path != slow) return;
    entered->set_value();
    released.wait();
  };
  Watcher watcher(dir_.path(), o);
  Recorder rec;
  const auto id = watcher.add_family(rec.sink());
  // Written before the watch: the first scan reports it.
  std::this_thread::sleep_for(50ms);  // past the tick of the kernel's file clock
  write_file(at("slow/s.py"), "s = 1\n");
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**", 7}}));
  ASSERT_EQ(scan_held.wait_for(10s), std::future_status::ready) << "the scan never reached slow/";

  auto flushed = std::async(std::launch::async, [&] {
    watcher.flush(id, std::chrono::steady_clock::now() + 100ms);
  });
  const bool returned = flushed.wait_for(10s) == std::future_status::ready;
  hold->set_value();
  flushed.wait();
  EXPECT_TRUE(returned) << "a flush with a deadline waited for the scan of the tree";
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{changed(at("slow/s.py"))});
}

TEST_F(WatcherTest, AFlushWaitsOnlyUntilItsDeadlineAndWhatWasNotSentIsSentLater) {
  Options o = options();
  o.delivery_slice = 100ms;
  o.retry_pause = 50ms;
  Watcher watcher(dir_.path(), o);
  Gate gate(Gate::Mode::kHold);
  const auto id = watcher.add_family(gate.sink());
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**/*.py", 7}}));
  ASSERT_TRUE(wait_until([&] { return watcher.watched_directories() == 1u; }));

  // The thread's delivery is stuck on the server: a flush does not wait
  // for it past its deadline.
  write_file(at("a.py"), "1");
  ASSERT_TRUE(gate.wait_for_call());
  write_file(at("b.py"), "1");
  auto begin = std::chrono::steady_clock::now();
  watcher.flush(id, begin + 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);

  // Nothing is taken by the server: neither batch is lost, the flush's
  // own send gives up by its deadline too.
  gate.set(Gate::Mode::kRefuse);
  write_file(at("c.py"), "1");
  begin = std::chrono::steady_clock::now();
  watcher.flush(id, begin + 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  std::this_thread::sleep_for(300ms);  // the thread tries again meanwhile
  EXPECT_TRUE(gate.sent().empty());

  gate.set(Gate::Mode::kAccept);
  const std::vector<FileEvent> want{created(at("a.py")), created(at("b.py")), created(at("c.py"))};
  EXPECT_TRUE(wait_until([&] { return gate.sent().size() >= want.size(); }));
  watcher.flush(id);
  EXPECT_EQ(gate.sent(), want);
}

struct RootCase {
  const char* name;
  // Takes the root away and makes it again; `away` is outside the tree.
  std::function<void(const fs::path& root, const fs::path& away)> change;
  std::vector<std::string> present;  // last reported as there
  std::vector<std::string> deleted;  // last reported as gone
};

TEST_F(WatcherTest, ARootThatGoesIsWatchedAgainWhenItComesBack) {
  const RootCase cases[] = {
      {"removed and made again",
       [](const fs::path& root, const fs::path&) {
         fs::remove_all(root);
         fs::create_directories(root / "sub");
         write_file(root / "a.py", "a = 2\n");
       },
       {"a.py"},
       {"sub/b.py"}},
      {"moved away and another made",
       [](const fs::path& root, const fs::path& away) {
         fs::rename(root, away / "old");
         fs::create_directories(root);
         write_file(root / "a.py", "a = 2\n");
       },
       {"a.py"},
       {"sub/b.py"}},
      {"moved away and back",
       [](const fs::path& root, const fs::path& away) {
         fs::rename(root, away / "old");
         write_file(away / "old/sub/b.py", "b = 2\n");
         fs::rename(away / "old", root);
       },
       {"a.py", "sub/b.py"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top, away;
    const fs::path root = top.path() / "ws";
    fs::create_directories(root / "sub");
    write_file(root / "a.py", "a = 1\n");
    write_file(root / "sub/b.py", "b = 1\n");
    Watcher watcher(root, options());
    Recorder rec;
    const auto id = watcher.add_family(rec.sink());
    watcher.server_request(id, "client/registerCapability", registration("w", {{"**/*.py", 7}}));
    watcher.flush(id);
    ASSERT_EQ(watcher.watched_directories(), 2u);

    c.change(root, away.path());
    watcher.flush(id);
    // Watched again: what is written in it from now on is reported.
    write_file(root / "probe.py", "p = 1\n");
    fs::create_directories(root / "sub");
    write_file(root / "sub/probe.py", "p = 1\n");
    watcher.flush(id);
    const auto last = last_changes(rec.take());
    for (const auto& name : c.present) {
      SCOPED_TRACE(name);
      ASSERT_EQ(last.count((root / name).string()), 1u);
      EXPECT_NE(last.at((root / name).string()), Change::kDeleted);
    }
    for (const auto& name : c.deleted) {
      SCOPED_TRACE(name);
      ASSERT_EQ(last.count((root / name).string()), 1u);
      EXPECT_EQ(last.at((root / name).string()), Change::kDeleted);
    }
    for (const char* name : {"probe.py", "sub/probe.py"}) {
      SCOPED_TRACE(name);
      ASSERT_EQ(last.count((root / name).string()), 1u);
      EXPECT_EQ(last.at((root / name).string()), Change::kCreated);
    }
    for (const auto& [path, type] : last) EXPECT_EQ(path.rfind(root.string() + "/", 0), 0u) << path;
    EXPECT_EQ(watcher.watched_directories(), 2u);
  }
}

// An MCP client starts the bridge in the project, so the root is the
// process's working directory, which keeps a removed root's inode alive:
// the kernel says nothing on the root's own watch.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

struct WorkingRootCase {
  const char* name;
  // Takes the root away and makes it again, flushing in between or not.
  std::function<void(const fs::path& root, Watcher&, std::size_t id)> change;
  Change a;  // last reported for a.py, which was there before and after
};

TEST_F(WatcherTest, ARootRemovedWhileItIsTheWorkingDirectoryIsWatchedAgain) {
  const WorkingRootCase cases[] = {
      {"removed and made again at once",
       [](const fs::path& root, Watcher&, std::size_t) {
         fs::remove_all(root);
         fs::create_directories(root / "sub");
         write_file(root / "a.py", "a = 2\n");
       },
       Change::kChanged},
      {"removed, seen gone, then made again",
       [](const fs::path& root, Watcher& watcher, std::size_t id) {
         fs::remove_all(root);
         watcher.flush(id);
         fs::create_directories(root / "sub");
         write_file(root / "a.py", "a = 2\n");
       },
       Change::kCreated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    const fs::path root = top.path() / "ws";
    fs::create_directories(root / "sub");
    write_file(root / "a.py", "a = 1\n");
    write_file(root / "sub/b.py", "b = 1\n");
    WorkingDirectory cwd(root);
    Watcher watcher(root, options());
    Recorder rec;
    const auto id = watcher.add_family(rec.sink());
    watcher.server_request(id, "client/registerCapability", registration("w", {{"**/*.py", 7}}));
    watcher.flush(id);
    ASSERT_EQ(watcher.watched_directories(), 2u);

    c.change(root, watcher, id);
    watcher.flush(id);
    write_file(root / "sub/probe.py", "p = 1\n");
    watcher.flush(id);
    const auto last = last_changes(rec.take());
    const std::map<std::string, Change> want{{(root / "a.py").string(), c.a},
                                             {(root / "sub/b.py").string(), Change::kDeleted},
                                             {(root / "sub/probe.py").string(), Change::kCreated}};
    EXPECT_EQ(last, want);
    EXPECT_EQ(watcher.watched_directories(), 2u);
  }
}

// A root that is not there when the first watcher registers is watched
// once it is made, its contents reported as created.
TEST_F(WatcherTest, ARootMadeLaterIsWatchedWhenItComes) {
  const fs::path root = at("later/ws");
  Watcher watcher(root, options());
  Recorder rec;
  const auto id = watcher.add_family(rec.sink());
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**/*.py", 7}}));
  watcher.flush(id);
  EXPECT_EQ(watcher.watched_directories(), 0u);
  fs::create_directories(root);
  write_file(root / "a.py", "a = 1\n");
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{created(root / "a.py")});
  EXPECT_EQ(watcher.watched_directories(), 1u);
}

TEST_F(WatcherTest, AChangeWithoutACloseIsReportedOnceTheFileIsQuiet) {
  write_file(at("t.py"), "x = 1\n");
  Options o = options();
  o.close_wait = 300ms;
  Watcher watcher(dir_.path(), o);
  Recorder rec;
  const auto id = watcher.add_family(rec.sink());
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**", 7}}));
  watcher.flush(id);

  // truncate(2) opens nothing, so nothing is ever closed.
  ASSERT_EQ(::truncate(at("t.py").c_str(), 2), 0);
  ASSERT_TRUE(rec.wait_for_batch(3s));
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{changed(at("t.py"))});

  // A writer that pauses for less than the wait, then closes: reported
  // once, complete, at its close.
  const int fd = ::open(at("t.py").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "def f(", 6), 6);
  std::this_thread::sleep_for(100ms);
  watcher.flush(id);
  EXPECT_TRUE(rec.take().empty());
  ASSERT_EQ(::write(fd, "): pass\n", 8), 8);
  ::close(fd);
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{changed(at("t.py"))});

  // A writer that keeps the file open: reported once it has been quiet.
  const int kept = ::open(at("t.py").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(::write(kept, "y = 2\n", 6), 6);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(rec.wait_for_batch(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{changed(at("t.py"))});
  ::close(kept);
}

// pyright replaces its registration by unregistering first: changes made
// in between, and those pending when it unregistered, reach the new one.
TEST_F(WatcherTest, ChangesWhileARegistrationIsReplacedReachTheNewOne) {
  Watcher watcher(dir_.path(), options());
  Recorder rec;
  const auto id = watcher.add_family(rec.sink());
  watcher.server_request(id, "client/registerCapability", registration("r0", {{"**", 7}}));
  watcher.flush(id);
  std::vector<FileEvent> want;
  for (int i = 1; i <= 40; ++i) {
    write_file(at("f" + std::to_string(i) + ".py"), "x");
    want.push_back(created(at("f" + std::to_string(i) + ".py")));
    watcher.server_request(id, "client/unregisterCapability", unregistration("r" + std::to_string(i - 1)));
    std::this_thread::sleep_for(i % 4 == 0 ? 60ms : 1ms);  // past the debounce now and then
    write_file(at("g" + std::to_string(i) + ".py"), "x");
    want.push_back(created(at("g" + std::to_string(i) + ".py")));
    watcher.server_request(id, "client/registerCapability",
                           registration("r" + std::to_string(i), {{"**", 7}}));
  }
  EXPECT_TRUE(wait_until([&] { return rec.batches() > 0; }));
  watcher.flush(id);
  auto got = rec.take();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(got, want);
}

// Drops the permission checks' override for the calling thread and the
// threads it starts (capabilities are per thread), so a test run as root
// meets unreadable directories as anyone else does.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutPermissionOverride() {
    if (ok_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

TEST_F(WatcherTest, ADirectoryThatBecomesReadableIsWatched) {
  fs::create_directories(at("locked/inner"));
  write_file(at("locked/x.py"), "x = 1\n");
  fs::permissions(at("locked"), fs::perms::none);
  WithoutPermissionOverride guard;
  ASSERT_TRUE(guard.ok());
  Watcher watcher(dir_.path(), options());
  Recorder rec;
  const auto id = watcher.add_family(rec.sink());
  watcher.server_request(id, "client/registerCapability", registration("w", {{"**", 7}}));
  watcher.flush(id);
  EXPECT_EQ(watcher.watched_directories(), 1u);

  fs::permissions(at("locked"), fs::perms::owner_all);
  watcher.flush(id);
  auto got = rec.take();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(got, (std::vector<FileEvent>{created(at("locked/inner")), created(at("locked/x.py"))}));
  write_file(at("locked/inner/y.py"), "y = 1\n");
  watcher.flush(id);
  EXPECT_EQ(rec.take(), std::vector<FileEvent>{created(at("locked/inner/y.py"))});
  EXPECT_EQ(watcher.watched_directories(), 3u);
}
}  // namespace
}  // namespace watch
