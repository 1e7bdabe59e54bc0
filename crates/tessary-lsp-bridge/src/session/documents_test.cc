#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <functional>
#include <thread>

#include "fake_lsp.h"
#include "session/session.h"

namespace session {
namespace {

using namespace std::chrono_literals;
using fake_lsp::FakeServer;
using fake_lsp::TempDir;

const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

LangSpec spec_for(BackendFamily family) {
  LangSpec spec;
  spec.install_hint = "install the fake";
  spec.family = family;
  switch (family) {
    case BackendFamily::Py:
      spec.extensions = {"py"};
      break;
    case BackendFamily::Rs:
      spec.extensions = {"rs"};
      break;
    case BackendFamily::Ts:
      spec.extensions = {"js", "jsx", "mjs", "cjs", "ts", "tsx"};
      break;
  }
  return spec;
}

// Gives a file new content with a modification time that surely differs.
void rewrite(const std::filesystem::path& p, const std::string& content) {
  struct stat before;
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 5, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class DocumentsTest : public ::testing::Test {
 protected:
  // A server that publishes each open and change (versioned) at once.
  explicit DocumentsTest(std::string script = fake_lsp::versioned_server(0, R"([{"message":"m"}])"),
                         BackendFamily family = BackendFamily::Py)
      : fake_(script),
        s_(std::make_shared<LspSession>(BackendCommand{fake_.program(), fake_.args()}, dir_.path(),
                                        300, spec_for(family),
                                        SessionTimings{2000ms, 500ms, 50ms})) {}

  ~DocumentsTest() override { (void)s_->shutdown(); }

  // Every message after the handshake, once a request round trip has shown
  // that everything written before it has arrived.
  std::vector<Json> sent() {
    EXPECT_TRUE(s_->request("custom/barrier", nullptr).ok());
    auto all = fake_.messages();
    std::vector<Json> out;
    for (auto& m : all) {
      const std::string method = m.value("method", "");
      if (method == "initialize" || method == "initialized" || method == "custom/barrier") continue;
      if (!m.contains("method")) continue;  // our replies to the server
      out.push_back(m);
    }
    return out;
  }

  std::vector<Json> sent_since(std::size_t n) {
    auto all = sent();
    return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())),
                             all.end());
  }

  bool wait_diag(const std::string& uri) {
    const auto deadline = Clock::now() + 10s;
    while (!s_->diag_entry(uri)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::int64_t version(const std::filesystem::path& p) { return s_->overlay_state(p).value().version; }

  TempDir dir_;
  FakeServer fake_;
  std::shared_ptr<LspSession> s_;
};

Json did_open(const std::filesystem::path& p, const std::string& language, const std::string& text) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "textDocument/didOpen"},
              {"params",
               {{"textDocument",
                 {{"uri", file_uri(p)}, {"languageId", language}, {"version", 1}, {"text", text}}}}}};
}

Json did_close(const std::filesystem::path& p) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "textDocument/didClose"},
              {"params", {{"textDocument", {{"uri", file_uri(p)}}}}}};
}

Json did_change(const std::filesystem::path& p, std::int64_t version, const std::string& old_text,
                const std::string& new_text) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "textDocument/didChange"},
              {"params", full_change(file_uri(p), version, old_text, new_text)}};
}

// ---------------------------------------------------------------------------
// Pure helpers

TEST(DocumentKeyTest, ComponentEquality) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"/w/x.py", "/w//x.py", true},
      {"/w/x.py", "/w/./x.py", true},
      {"/w/x.py", "//w/x.py", true},
      {"/w/dir", "/w/dir/", true},
      {"/w/dir", "/w/dir/.", true},
      {"/w/x.py", "/w/x.py/./", true},
      {"./x.py", "././x.py", true},
      {"a/./b", "a/b", true},
      {"./x.py", "x.py", false},  // a leading "." counts
      {"/w/../x.py", "/x.py", false},
      {"/w/X.py", "/w/x.py", false},
      {"/w/x.py", "w/x.py", false},
      {"/", "//", true},
      {"", ".", false},
      {"/w/x.py ", "/w/x.py", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(same_document(c.a, c.b), c.same);
    EXPECT_EQ(same_document(c.b, c.a), c.same);
  }
  // std::filesystem::path differs here, which is why identity has its own rule.
  EXPECT_NE(std::filesystem::path("/w/dir"), std::filesystem::path("/w/dir/"));
}

TEST(FullChangeTest, RangeEndsPastTheOldText) {
  struct Case {
    std::string old_text;
    std::int64_t end_line;
  } cases[] = {
      {"", 0}, {"abc", 1}, {"a\nb\n", 3}, {"a\r\nb", 2}, {"\n", 2}, {"\r\r", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_text);
    Json params = full_change("file:///x.py", 4, c.old_text, "new");
    EXPECT_EQ(params["contentChanges"][0]["range"]["end"]["line"], c.end_line);
  }
  EXPECT_EQ(full_change("file:///x.py", 7, "a\n", "b").dump(),
            R"({"textDocument":{"uri":"file:///x.py","version":7},"contentChanges":[{"range":)"
            R"({"start":{"line":0,"character":0},"end":{"line":2,"character":0}},"text":"b"}]})");
}

// ---------------------------------------------------------------------------
// sync_open

TEST_F(DocumentsTest, FirstOpenStartsServerBeforeDidOpen) {
  auto p = dir_.write("a.py", "x = 1\n");
  const auto before = Clock::now();
  auto r = s_->sync_open(p);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r.value().has_value());
  EXPECT_GE(*r.value(), before);
  auto all = fake_.wait_for([](const auto& m) { return m.size() >= 3; });
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0]["method"], "initialize");
  EXPECT_EQ(all[1]["method"], "initialized");
  EXPECT_EQ(all[2].dump(), did_open(p, "python", "x = 1\n").dump());
  auto state = s_->overlay_state(p);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->version, 1);
  EXPECT_EQ(state->synced_at, *r.value());
  EXPECT_EQ(s_->open_count(), 1u);
}

TEST_F(DocumentsTest, UnreadableFileStartsNothing) {
  auto not_utf8 = dir_.write("bad.py", "ok\xFF\xFE");
  std::filesystem::create_directory(dir_.path() / "dir.py");
  // Names an existing file up to the NUL; that file must not be opened.
  auto readable = dir_.write("notes.txt", "secret");
  std::filesystem::path with_nul(readable.string() + std::string(1, '\0') + ".py");
  // Reading a FIFO would wait for a writer, holding the document locks.
  const auto fifo = dir_.path() / "pipe.py";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::string reason;
  } cases[] = {
      {dir_.path() / "missing.py", "No such file or directory (os error 2)"},
      {not_utf8, "stream did not contain valid UTF-8"},
      {dir_.path() / "dir.py", "Is a directory (os error 21)"},
      {with_nul, "file name contained an unexpected NUL byte"},
      {fifo, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto opening = std::async(std::launch::async, [&] { return s_->sync_open(c.path); });
    if (opening.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "sync_open blocked";
      // A writer that comes and goes releases a read blocked on the FIFO.
      const int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    auto r = opening.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot read " + c.path.string() + ": " + c.reason +
                             " — the file must exist on disk (absolute path)");
  }
  EXPECT_TRUE(fake_.pids().empty());
  EXPECT_EQ(s_->open_count(), 0u);
  EXPECT_TRUE(s_->overlays.value.empty());
}

TEST_F(DocumentsTest, UnchangedRefreshSendsNothing) {
  auto a = dir_.write("a.py", "a");
  auto b = dir_.write("b.py", "b");
  ASSERT_TRUE(s_->sync_open(a).ok());
  ASSERT_TRUE(s_->sync_open(b).ok());
  const auto synced = s_->overlay_state(a)->synced_at;
  const std::size_t n = sent().size();
  auto r = s_->sync_open(a);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().has_value());
  EXPECT_TRUE(sent_since(n).empty());
  EXPECT_EQ(s_->overlay_state(a)->synced_at, synced);
  EXPECT_EQ(s_->overlay_state(a)->version, 1);
  std::lock_guard<std::mutex> g(s_->open_docs.mu);
  EXPECT_EQ(s_->open_docs.value.back(), a) << "moved to the most recently used end";
}

TEST_F(DocumentsTest, DiskChangeSendsFullChangeWithNextVersion) {
  auto a = dir_.write("a.py", "one\n");
  ASSERT_TRUE(s_->sync_open(a).ok());
  const std::size_t n = sent().size();
  rewrite(a, "two\nlines\n");
  auto r = s_->sync_open(a);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r.value().has_value());
  auto msgs = sent_since(n);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].dump(), did_change(a, 2, "one\n", "two\nlines\n").dump());
  EXPECT_EQ(version(a), 2);
  EXPECT_EQ(s_->overlay_state(a)->synced_at, *r.value());
}

TEST_F(DocumentsTest, NinthDocumentEvictsLeastRecentlyUsed) {
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 9; ++i) files.push_back(dir_.write("f" + std::to_string(i) + ".py", "v" + std::to_string(i)));
  ASSERT_TRUE(s_->sync_open(files[0]).ok());
  ASSERT_TRUE(wait_diag(file_uri(files[0])));
  ASSERT_TRUE(s_->apply_edit(files[0], "edited in memory").ok());
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(s_->sync_open(files[i]).ok());
  EXPECT_EQ(s_->open_count(), 8u);
  const std::size_t n = sent().size();

  ASSERT_TRUE(s_->sync_open(files[8]).ok());
  auto msgs = sent_since(n);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].dump(), did_open(files[8], "python", "v8").dump());
  EXPECT_EQ(msgs[1].dump(), did_close(files[0]).dump());
  EXPECT_EQ(s_->open_count(), 8u);
  EXPECT_EQ(s_->diag_entry(file_uri(files[0])), std::nullopt);
  EXPECT_EQ(version(files[0]), 2) << "the overlay outlives the eviction";

  // The reopen sends the session's copy; the file is not even there.
  std::filesystem::remove(files[0]);
  const std::size_t m = sent().size();
  auto r = s_->sync_open(files[0]);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r.value().has_value());
  msgs = sent_since(m);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].dump(), did_open(files[0], "python", "edited in memory").dump());
  EXPECT_EQ(msgs[1].dump(), did_close(files[1]).dump());
  EXPECT_EQ(version(files[0]), 1);
  EXPECT_EQ(s_->open_count(), 8u);
}

TEST_F(DocumentsTest, DiskChangeWhileEvicted) {
  auto target = dir_.write("target.py", "old");
  ASSERT_TRUE(s_->sync_open(target).ok());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s_->sync_open(dir_.write("o" + std::to_string(i) + ".py", "o")).ok());
  rewrite(target, "new text");
  const std::size_t n = sent().size();
  auto reopened = s_->sync_open(target);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  ASSERT_TRUE(reopened.value().has_value());
  auto r = s_->sync_open(target);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r.value().has_value()) << "the reopen took the disk's stamp";
  auto msgs = sent_since(n);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].dump(), did_open(target, "python", "new text").dump());
  EXPECT_EQ(msgs[1]["method"], "textDocument/didClose");
  EXPECT_EQ(version(target), 1);
}

// Only the stamp is looked at: what leaves no stamp, or the same one, is
// not a change.
TEST_F(DocumentsTest, DiskChangesNotSeen) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
      {"same size and modification time",
       [](const std::filesystem::path& p) {
         struct stat before;
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         {
           std::ofstream out(p, std::ios::binary | std::ios::trunc);
           out << "KEPT";
         }
         struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = dir_.write(c.name + ".py", "kept");
    ASSERT_TRUE(s_->sync_open(a).ok());
    c.change(a);
    const std::size_t n = sent().size();
    auto r = s_->sync_open(a);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r.value().has_value());
    EXPECT_TRUE(sent_since(n).empty());
    std::lock_guard<std::mutex> g(s_->overlays.mu);
    EXPECT_EQ(s_->overlays.value.at(document_key(a)).text, "kept");
  }
}

TEST_F(DocumentsTest, ChangedFileThatCannotBeReadAgain) {
  auto a = dir_.write("a.py", "fine");
  auto b = dir_.write("b.py", "b");
  ASSERT_TRUE(s_->sync_open(a).ok());
  ASSERT_TRUE(s_->sync_open(b).ok());
  rewrite(a, "bad \xC0");
  const std::size_t n = sent().size();
  auto r = s_->sync_open(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot read " + a.string() + ": stream did not contain valid UTF-8");
  EXPECT_TRUE(sent_since(n).empty());
  EXPECT_EQ(version(a), 1);
  std::lock_guard<std::mutex> g(s_->open_docs.mu);
  EXPECT_EQ(s_->open_docs.value.back(), a);
}

TEST_F(DocumentsTest, TwoSpellingsShareOneEntry) {
  auto a = dir_.write("a.py", "same");
  const std::filesystem::path doubled = dir_.path().string() + "//a.py";
  const std::filesystem::path dotted = dir_.path().string() + "/./a.py";
  ASSERT_TRUE(s_->sync_open(doubled).ok());
  auto again = s_->sync_open(a);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().has_value());
  EXPECT_EQ(s_->open_count(), 1u);
  EXPECT_EQ(s_->overlays.value.size(), 1u);
  rewrite(a, "changed");
  const std::size_t n = sent().size();
  ASSERT_TRUE(s_->sync_open(dotted).ok());
  auto msgs = sent_since(n);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["params"]["textDocument"]["uri"], file_uri(dotted));
  EXPECT_NE(file_uri(dotted), file_uri(a));
  std::lock_guard<std::mutex> g(s_->open_docs.mu);
  ASSERT_EQ(s_->open_docs.value.size(), 1u);
  EXPECT_EQ(s_->open_docs.value[0], dotted) << "the list keeps the latest written form";
}

TEST_F(DocumentsTest, OpenUnchangedDocumentNeedsNoLiveServer) {
  auto a = dir_.write("a.py", "a");
  ASSERT_TRUE(s_->sync_open(a).ok());
  ASSERT_TRUE(s_->notify("exit", nullptr).ok());  // the fake ends at once
  const auto deadline = Clock::now() + 10s;
  while (!s_->is_dead() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(s_->is_dead());
  auto r = s_->sync_open(a);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r.value().has_value());

  // A change now fails and is stored nowhere, so the next call sees it again.
  rewrite(a, "changed");
  const std::string dead = "language server backend died (command: " +
                           BackendCommand{fake_.program(), fake_.args()}.display() +
                           ") — restart the bridge to recover";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto failed = s_->sync_open(a);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), dead);
    EXPECT_EQ(version(a), 1);
  }
  std::lock_guard<std::mutex> g(s_->overlays.mu);
  EXPECT_EQ(s_->overlays.value.begin()->second.text, "a");
}

class TsDocumentsTest : public DocumentsTest {
 protected:
  TsDocumentsTest() : DocumentsTest("", BackendFamily::Ts) {}
};

TEST_F(TsDocumentsTest, LanguageIdFromExtension) {
  struct Case {
    std::string name;
    std::string language;
  } cases[] = {
      {"a.js", "javascript"},     {"a.mjs", "javascript"},      {"a.jsx", "javascriptreact"},
      {"a.ts", "typescript"},     {"a.tsx", "typescriptreact"}, {"a.d.ts", "typescript"},
      {"a.TS", "typescript"},     {"Makefile", "typescript"},   {".tsx", "typescript"},
      {"a.py", "typescript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir_.write(c.name, "x");
    const std::size_t n = fake_.messages_with_method("textDocument/didOpen").size();
    ASSERT_TRUE(s_->sync_open(p).ok());
    fake_.wait_for([&](const auto&) {
      return fake_.messages_with_method("textDocument/didOpen").size() > n;
    });
    auto last = fake_.messages_with_method("textDocument/didOpen");
    ASSERT_GT(last.size(), n);
    EXPECT_EQ(last.back()["params"]["textDocument"]["languageId"], c.language);
  }
}

// ---------------------------------------------------------------------------
// apply_edit and force_reopen

TEST_F(DocumentsTest, ApplyEditSendsFullTextEvenWhenEqual) {
  auto a = dir_.write("a.py", "same\n");
  ASSERT_TRUE(s_->sync_open(a).ok());
  const std::size_t n = sent().size();
  auto r = s_->apply_edit(a, "same\n");
  ASSERT_TRUE(r.ok()) << r.error();
  auto r2 = s_->apply_edit(a, "other");
  ASSERT_TRUE(r2.ok()) << r2.error();
  auto msgs = sent_since(n);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].dump(), did_change(a, 2, "same\n", "same\n").dump());
  EXPECT_EQ(msgs[1].dump(), did_change(a, 3, "same\n", "other").dump());
  EXPECT_EQ(version(a), 3);
  EXPECT_EQ(s_->overlay_state(a)->synced_at, r2.value());
  std::ifstream in(a);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "same\n") << "disk untouched";

  // The disk's text replaces the edit once the file changes.
  rewrite(a, "from disk");
  ASSERT_TRUE(s_->sync_open(a).ok());
  EXPECT_EQ(sent().back().dump(), did_change(a, 4, "other", "from disk").dump());
}

TEST_F(DocumentsTest, NeverOpenedPath) {
  auto a = dir_.write("a.py", "a");
  auto edit = s_->apply_edit(a, "x");
  ASSERT_FALSE(edit.ok());
  EXPECT_EQ(edit.error(), "file not opened: " + a.string());
  EXPECT_TRUE(fake_.pids().empty()) << "apply_edit sends nothing";

  auto reopen = s_->force_reopen(a);
  ASSERT_FALSE(reopen.ok());
  EXPECT_EQ(reopen.error(), "file not opened: " + a.string());
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].dump(), did_close(a).dump()) << "the didClose has gone out";
}

TEST_F(DocumentsTest, ForceReopenSendsCloseThenCopy) {
  auto a = dir_.write("a.py", "disk");
  ASSERT_TRUE(s_->sync_open(a).ok());
  ASSERT_TRUE(s_->apply_edit(a, "memory").ok());
  ASSERT_TRUE(wait_diag(file_uri(a)));
  const std::filesystem::path spelled = dir_.path().string() + "//a.py";
  const std::size_t n = sent().size();
  const auto before = Clock::now();
  auto r = s_->force_reopen(spelled);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GE(r.value(), before);
  auto msgs = sent_since(n);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].dump(), did_close(spelled).dump());
  EXPECT_EQ(msgs[1].dump(), did_open(spelled, "python", "memory").dump());
  EXPECT_EQ(version(a), 1);
  EXPECT_EQ(s_->overlay_state(a)->synced_at, r.value());
  EXPECT_EQ(s_->open_count(), 1u);
}

// The server holds the document again, the open list does not: the next
// sync_open opens it once more and evicts to make room.
TEST_F(DocumentsTest, ForceReopenOfEvictedDocument) {
  auto target = dir_.write("target.py", "t");
  ASSERT_TRUE(s_->sync_open(target).ok());
  std::vector<std::filesystem::path> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(dir_.write("o" + std::to_string(i) + ".py", "o"));
    ASSERT_TRUE(s_->sync_open(others.back()).ok());
  }
  const std::size_t n = sent().size();
  auto r = s_->force_reopen(target);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(s_->open_count(), 8u);
  auto again = s_->sync_open(target);
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(again.value().has_value());
  auto msgs = sent_since(n);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].dump(), did_close(target).dump());
  EXPECT_EQ(msgs[1].dump(), did_open(target, "python", "t").dump());
  EXPECT_EQ(msgs[2].dump(), did_open(target, "python", "t").dump());
  EXPECT_EQ(msgs[3].dump(), did_close(others[0]).dump());
  EXPECT_EQ(version(target), 1);
  EXPECT_EQ(s_->open_count(), 8u);
}

// Many jobs on one session at once: the locks must keep their order (the
// thread sanitizer build checks it) and every operation must complete.
TEST_F(DocumentsTest, ConcurrentJobsOnOneSession) {
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 12; ++i) files.push_back(dir_.write("c" + std::to_string(i) + ".py", "c"));
  std::vector<std::thread> jobs;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    jobs.emplace_back([&, t] {
      for (int k = 0; k < 15; ++k) {
        const auto& p = files[(t * 5 + k) % files.size()];
        if (!s_->sync_open(p).ok()) ++failures;
        if (k % 3 == 0 && !s_->apply_edit(p, "edit " + std::to_string(k)).ok()) ++failures;
        if (k % 5 == 0 && !s_->force_reopen(p).ok()) ++failures;
        (void)s_->diag_entry(file_uri(p));
        (void)s_->open_count();
      }
    });
  }
  for (auto& j : jobs) j.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(s_->open_count(), 8u);
  EXPECT_EQ(fake_.pids().size(), 1u);
}

}  // namespace
}  // namespace session
