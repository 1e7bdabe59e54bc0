#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <functional>
#include <regex>
#include <thread>

#include "fake_lsp.h"
#include "framing/framing.h"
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

  // The session's copy of a document's text; none without an overlay.
  std::optional<std::string> copy_of(const std::filesystem::path& p) {
    std::lock_guard<std::mutex> g(s_->overlays.mu);
    auto it = s_->overlays.value.find(normalise_path(p).native());
    if (it == s_->overlays.value.end()) return std::nullopt;
    return it->second.text;
  }

  TempDir dir_;
  FakeServer fake_;
  std::shared_ptr<LspSession> s_;
};

// A reopen carries the version after the last one sent for the document.
Json did_open(const std::filesystem::path& p, const std::string& language, const std::string& text,
              std::int64_t version = 1) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "textDocument/didOpen"},
              {"params",
               {{"textDocument",
                 {{"uri", file_uri(p)}, {"languageId", language}, {"version", version}, {"text", text}}}}}};
}

Json did_close(const std::filesystem::path& p) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "textDocument/didClose"},
              {"params", {{"textDocument", {{"uri", file_uri(p)}}}}}};
}

Json did_change(const std::filesystem::path& p, std::int64_t version, const std::string& new_text) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "textDocument/didChange"},
              {"params", full_change(file_uri(p), version, new_text)}};
}

// ---------------------------------------------------------------------------
// Pure helpers

TEST(DocumentIdentityTest, OneDocumentPerNormalisedPath) {
  auto same_document = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return normalise_path(a) == normalise_path(b);
  };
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
      {"./x.py", "x.py", true},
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
  EXPECT_EQ(normalise_path("/w/dir/"), std::filesystem::path("/w/dir"));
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

// Bytes this process has taken in through read(2) and its kin.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Makes `p` a sparse file of `size` bytes ending in a byte that is not
// UTF-8, so that a read of it all fails without sending anything.
void make_sparse(const std::filesystem::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  EXPECT_EQ(::pwrite(fd, "\xFF", 1, static_cast<off_t>(size - 1)), 1);
  ::close(fd);
}

// A file past the bound is refused after reading no more than the bound,
// also when it grows past it between the open and the read.
TEST_F(DocumentsTest, FileLargerThanTheBoundIsNotRead) {
  struct Case {
    const char* name;
    std::uint64_t size_at_open;  // 0: left as written
    std::uint64_t size_when_read;
  } cases[] = {
      {"larger when opened", kMaxDocumentBytes + 1, 0},
      {"grows past the bound while read", 0, 64u << 20},
  };
  struct Unhook {
    ~Unhook() { set_before_read_hook(nullptr); }
  } unhook;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir_.write(std::string(c.name) + ".py", "x = 1\n");
    if (c.size_at_open != 0) make_sparse(p, c.size_at_open);
    set_before_read_hook([&](const std::filesystem::path&) {
      if (c.size_when_read != 0) make_sparse(p, c.size_when_read);
    });
    const std::uint64_t before = bytes_read();
    auto r = s_->sync_open(p);
    const std::uint64_t read = bytes_read() - before;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot read " + p.string() +
                             ": file is larger than 48 MiB — the file must exist on disk "
                             "(absolute path)");
    EXPECT_LE(read, kMaxDocumentBytes + (1u << 20));
    EXPECT_EQ(copy_of(p), std::nullopt);
  }
  EXPECT_TRUE(fake_.pids().empty());
}

// What is sent is bounded, not only what is read: a text within 48 MiB
// whose escapes would take its didOpen or didChange past the 64 MiB cap
// (six bytes for each control character, two for a quote) is refused
// before anything is built or sent, and one just within the bound goes out
// whole within the cap.
TEST_F(DocumentsTest, ATextWhoseMessageWouldPassTheCapIsRefused) {
  const std::size_t at_bound = kMaxEscapedDocumentBytes / 6;
  struct Case {
    const char* name;
    std::string text;  // empty: a sparse file of 40 MiB, NUL bytes all
    bool fits;
  };
  const Case cases[] = {
      {"47 MiB of \\x01", std::string(47u << 20, '\x01'), false},
      {"40 MiB of NUL bytes", "", false},
      {"quotes one past the bound", std::string(kMaxEscapedDocumentBytes / 2 + 1, '"'), false},
      {"one control character past the bound", std::string(at_bound + 1, '\x1f'), false},
      {"control characters up to the bound", std::string(at_bound, '\x1f'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir_.write(std::to_string(&c - cases) + ".py", c.text);
    std::size_t escaped = framing::json_escaped_size(c.text);
    if (c.text.empty()) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::ftruncate(fd, off_t{40} << 20), 0);
      ::close(fd);
      escaped = std::size_t{6} * (40u << 20);
    }
    const std::size_t before = sent().size();
    const std::size_t log_before = fake_.raw_log().size();
    auto r = s_->sync_open(p);
    if (!c.fits) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "cannot read " + p.string() + ": file takes " + std::to_string(escaped) +
                               " bytes escaped as JSON, more than the 64 MiB cap of an LSP message "
                               "allows — the file must exist on disk (absolute path)");
      EXPECT_EQ(copy_of(p), std::nullopt);
      EXPECT_TRUE(sent_since(before).empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    auto framed = framing::frame_message(did_open(p, "python", c.text));
    ASSERT_TRUE(framed.ok()) << framed.error();
    // Compared as bytes (parsing 64 MiB of escapes back would take long),
    // once the log has grown to hold it.
    const auto deadline = Clock::now() + 60s;
    while (std::filesystem::file_size(fake_.log_path()) < log_before + framed->size() &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_NE(fake_.raw_log().find(*framed), std::string::npos);
  }
}

// An edit is held to the same bounds as a file, and a refused one leaves
// the document as it was.
TEST_F(DocumentsTest, AnEditPastTheBoundsIsRefused) {
  auto p = dir_.write("a.py", "x = 1\n");
  ASSERT_TRUE(s_->sync_open(p).ok());
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  const std::string control(12u << 20, '\x01');
  const Case cases[] = {
      {"past 48 MiB", std::string((48u << 20) + 1, 'a'), "content is larger than 48 MiB"},
      {"past the cap once escaped", control,
       "content takes " + std::to_string(control.size() * 6) +
           " bytes escaped as JSON, more than the 64 MiB cap of an LSP message allows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sent().size();
    auto r = s_->apply_edit(p, c.content);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(sent_since(before).empty());
    EXPECT_EQ(copy_of(p), "x = 1\n");
    EXPECT_EQ(version(p), 1);
  }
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
  EXPECT_EQ(msgs[0].dump(), did_change(a, 2, "two\nlines\n").dump());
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

  // The evicted document is closed before the new one is opened: a server
  // may hold the new one in the old one's project and never check it when
  // the close comes second.
  ASSERT_TRUE(s_->sync_open(files[8]).ok());
  auto msgs = sent_since(n);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].dump(), did_close(files[0]).dump());
  EXPECT_EQ(msgs[1].dump(), did_open(files[8], "python", "v8").dump());
  EXPECT_EQ(s_->open_count(), 8u);
  EXPECT_EQ(s_->diag_entry(file_uri(files[0])), std::nullopt);
  EXPECT_EQ(version(files[0]), 2) << "the overlay outlives the eviction";

  // The reopen sends the session's copy, not the disk's text.
  const std::size_t m = sent().size();
  auto r = s_->sync_open(files[0]);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r.value().has_value());
  msgs = sent_since(m);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].dump(), did_close(files[1]).dump());
  EXPECT_EQ(msgs[1].dump(), did_open(files[0], "python", "edited in memory", 3).dump());
  EXPECT_EQ(version(files[0]), 3);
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
  EXPECT_EQ(msgs[0]["method"], "textDocument/didClose");
  EXPECT_EQ(msgs[1].dump(), did_open(target, "python", "new text", 2).dump());
  EXPECT_EQ(version(target), 2);
}

// A rewrite that keeps the size and puts the modification time back, as
// cp -p, rsync -t and tar do, is a change all the same.
TEST_F(DocumentsTest, RewritesKeepingSizeAndModificationTimeAreSeen) {
  auto restore_mtime = [](const std::filesystem::path& p, const struct timespec& mtime) {
    struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&, const struct timespec&)> rewrite;
  } cases[] = {
      {"in place",
       [&](const std::filesystem::path& p, const struct timespec& mtime) {
         {
           std::ofstream out(p, std::ios::binary | std::ios::trunc);
           out << "KEPT";
         }
         restore_mtime(p, mtime);
       }},
      {"renamed over",
       [&](const std::filesystem::path& p, const struct timespec& mtime) {
         const std::filesystem::path temp = p.string() + ".tmp";
         {
           std::ofstream out(temp, std::ios::binary | std::ios::trunc);
           out << "KEPT";
         }
         restore_mtime(temp, mtime);
         std::filesystem::rename(temp, p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = dir_.write(c.name + ".py", "kept");
    ASSERT_TRUE(s_->sync_open(a).ok());
    struct stat before;
    ASSERT_EQ(::stat(a.c_str(), &before), 0);
    // The inode change time has the file system's clock tick; the rewrite
    // comes at a later one, as it does in any real use.
    std::this_thread::sleep_for(20ms);
    c.rewrite(a, before.st_mtim);
    struct stat after;
    ASSERT_EQ(::stat(a.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    const std::size_t n = sent().size();
    auto r = s_->sync_open(a);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value().has_value());
    auto msgs = sent_since(n);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].dump(), did_change(a, 2, "KEPT").dump());
    EXPECT_EQ(copy_of(a), "KEPT");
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

// Every spelling of one file is one document, known to the server under
// the URI of its normalised path, the one a server publishes under.
TEST_F(DocumentsTest, SpellingsOfOnePathAreOneDocumentUnderOneUri) {
  auto a = dir_.write("sub/a.py", "same");
  const std::string sub = dir_.path().string() + "/sub";
  const std::filesystem::path spellings[] = {
      sub + "//a.py", sub + "/./a.py", sub + "/../sub/a.py", sub + "/a.py/", sub + "/a.py/.",
  };
  ASSERT_TRUE(s_->sync_open(spellings[0]).ok());
  for (const auto& spelled : spellings) {
    SCOPED_TRACE(spelled.string());
    auto again = s_->sync_open(spelled);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(again.value().has_value()) << "open and unchanged";
  }
  EXPECT_EQ(s_->open_count(), 1u);
  EXPECT_EQ(s_->overlays.value.size(), 1u);
  rewrite(a, "changed");
  ASSERT_TRUE(s_->sync_open(spellings[1]).ok());
  ASSERT_TRUE(s_->apply_edit(spellings[2], "edited").ok());
  ASSERT_TRUE(s_->force_reopen(spellings[3]).ok());
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].dump(), did_open(a, "python", "same").dump());
  EXPECT_EQ(msgs[1].dump(), did_change(a, 2, "changed").dump());
  EXPECT_EQ(msgs[2].dump(), did_change(a, 3, "edited").dump());
  EXPECT_EQ(msgs[3].dump(), did_close(a).dump());
  EXPECT_EQ(msgs[4].dump(), did_open(a, "python", "edited", 4).dump());
  EXPECT_EQ(file_uri(a), "file://" + dir_.path().string() + "/sub/a.py");
  std::lock_guard<std::mutex> g(s_->open_docs.mu);
  ASSERT_EQ(s_->open_docs.value.size(), 1u);
  EXPECT_EQ(s_->open_docs.value[0], a);
}

// An eviction closes the document under the URI it was opened with, so the
// server's count of open documents keeps the bound.
TEST_F(DocumentsTest, EvictionClosesTheUriThatWasOpened) {
  auto a = dir_.write("a.py", "a");
  ASSERT_TRUE(s_->sync_open(dir_.path().string() + "/./a.py").ok());
  ASSERT_TRUE(s_->sync_open(dir_.path().string() + "//a.py").ok());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s_->sync_open(dir_.write("o" + std::to_string(i) + ".py", "o")).ok());
  std::vector<std::string> opened, closed;
  for (const Json& m : sent()) {
    const std::string uri = m["params"]["textDocument"]["uri"];
    if (m["method"] == "textDocument/didOpen") opened.push_back(uri);
    if (m["method"] == "textDocument/didClose") closed.push_back(uri);
  }
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], file_uri(a));
  EXPECT_EQ(std::count(opened.begin(), opened.end(), file_uri(a)), 1);
  EXPECT_EQ(opened.size(), 9u);
}

TEST(NormalisePathTest, WithoutDotDotResolvedByTextAgainstTheCurrentDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/w/x.py", "/w/x.py"},
      {"/w//x.py", "/w/x.py"},
      {"//w/x.py", "/w/x.py"},
      {"/w/./x.py", "/w/x.py"},
      {"/w/x.py/", "/w/x.py"},
      {"/w/x.py/.", "/w/x.py"},
      {"/..", "/"},
      {"/../w/x.py", "/w/x.py"},
      {"/", "/"},
      {"//", "/"},
      {"/w/X.py", "/w/X.py"},
      {"/w/x.py ", "/w/x.py "},
      {"/w/...", "/w/..."},
      {"x.py", cwd + "/x.py"},
      {"./x.py", cwd + "/x.py"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalise_path(c.path).native(), c.want);
  }
  EXPECT_EQ(file_uri(normalise_path("/tmp/a b/./ü.py")), "file:///tmp/a%20b/%C3%BC.py");
}

// A ".." names what the OS reaches: the parent of the directory before it,
// which for a link is its target's parent; where the OS would fail, the
// ".." stays and the read fails as the OS does.
TEST(NormalisePathTest, DotDotResolvedWhereTheOsResolvesIt) {
  TempDir dir;
  const std::string d = std::filesystem::canonical(dir.path()).string();
  dir.write("proj/a.ts", "proj");
  dir.write("proj/sub/x.ts", "x");
  dir.write("other/a.ts", "other");
  dir.write("other/dir/inner/y.ts", "y");
  std::filesystem::create_directory_symlink(d + "/other/dir", d + "/proj/link");
  std::filesystem::create_directory_symlink("link", d + "/proj/chain");
  std::filesystem::create_symlink(d + "/other/a.ts", d + "/proj/filelink");
  struct Case {
    std::string path, want;
  } cases[] = {
      {d + "/proj/sub/../a.ts", d + "/proj/a.ts"},
      {d + "/proj/sub/x.ts/../../a.ts", d + "/proj/sub/x.ts/../../a.ts"},
      {d + "/proj/missing/../a.ts", d + "/proj/missing/../a.ts"},
      {d + "/proj/link/../a.ts", d + "/other/a.ts"},
      {d + "/proj/link/./../a.ts", d + "/other/a.ts"},
      {d + "/proj/link//..//a.ts", d + "/other/a.ts"},
      {d + "/proj/link/..", d + "/other"},
      {d + "/proj/chain/../a.ts", d + "/other/a.ts"},
      {d + "/proj/link/../../proj/a.ts", d + "/proj/a.ts"},
      {d + "/proj/link/inner/../a.ts", d + "/proj/link/a.ts"},
      {d + "/proj/filelink/../a.ts", d + "/proj/filelink/../a.ts"},
      {"proj/link/../a.ts", d + "/other/a.ts"},
  };
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::filesystem::path got = normalise_path(c.path);
    EXPECT_EQ(got.native(), c.want);
    EXPECT_EQ(normalise_path(got), got) << "normalising twice changes nothing";
    // The name read is the file the OS opens, or fails where the OS fails.
    std::error_code as_given, as_named;
    const bool opens = std::filesystem::exists(c.path, as_given);
    EXPECT_EQ(std::filesystem::exists(got, as_named), opens);
    if (opens) {
      EXPECT_TRUE(std::filesystem::equivalent(c.path, got));
    }
  }
  std::filesystem::current_path(cwd);
}

// A link is not followed: its own path is the document.
TEST_F(DocumentsTest, LinkIsNotResolved) {
  auto target = dir_.write("real/t.py", "t");
  std::filesystem::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  const std::filesystem::path through = dir_.path() / "link" / "t.py";
  ASSERT_TRUE(s_->sync_open(through).ok());
  ASSERT_TRUE(s_->sync_open(target).ok());
  EXPECT_EQ(s_->open_count(), 2u);
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["params"]["textDocument"]["uri"], file_uri(through));
  EXPECT_EQ(msgs[1]["params"]["textDocument"]["uri"], file_uri(target));
}

// A ".." after a link is the file the OS opens, under that file's name,
// and one document with every other spelling of it.
TEST_F(DocumentsTest, DotDotAfterALinkIsTheFileTheOsOpens) {
  const std::filesystem::path d = std::filesystem::canonical(dir_.path());
  dir_.write("proj/a.py", "proj");
  auto target = dir_.write("other/a.py", "other");
  dir_.write("other/dir/keep", "");
  std::filesystem::create_directory_symlink(d / "other" / "dir", d / "proj" / "link");
  const std::filesystem::path through = d / "proj" / "link" / ".." / "a.py";
  ASSERT_TRUE(s_->sync_open(through).ok());
  auto again = s_->sync_open(d / "other" / "a.py");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again.value().has_value()) << "the same document";
  EXPECT_EQ(s_->open_count(), 1u);
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].dump(), did_open(d / "other" / "a.py", "python", "other").dump());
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
// The diagnostics store

class FloodingServerTest : public DocumentsTest {
 protected:
  // Publishes each open at once, and on custom/flood a thousand times for
  // files the session never opened.
  FloodingServerTest()
      : DocumentsTest(fake_lsp::versioned_server(0, R"([{"message":"m"}])") +
                      "on custom/flood\n"
                      "  every 0 1000 publish \"file:///elsewhere/$N.py\" 1 []\n") {}
};

// Publications for documents not open in the server are kept up to a
// bound, the oldest dropped first; those of the open documents stay,
// however old.
TEST_F(FloodingServerTest, StoreKeepsTheOpenDocumentsAndABoundOfOthers) {
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 9; ++i) {
    files.push_back(dir_.write("f" + std::to_string(i) + ".py", "v"));
    ASSERT_TRUE(s_->sync_open(files.back()).ok());
    ASSERT_TRUE(wait_diag(file_uri(files.back())));
  }
  ASSERT_TRUE(s_->notify("custom/flood", nullptr).ok());
  sent();  // every publication has been stored once this returns
  for (std::size_t i = 1; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    EXPECT_TRUE(s_->diag_entry(file_uri(files[i])).has_value());
  }
  EXPECT_FALSE(s_->diag_entry(file_uri(files[0])).has_value()) << "evicted";
  EXPECT_TRUE(s_->diag_entry("file:///elsewhere/1000.py").has_value());
  EXPECT_FALSE(s_->diag_entry("file:///elsewhere/1.py").has_value());
  std::lock_guard<std::mutex> g(s_->diags->mu);
  EXPECT_EQ(s_->diags->value.size(), 8 + kMaxClosedDiagnostics);
}

// ---------------------------------------------------------------------------
// Changes on a server that keeps its documents as rust-analyzer does

class KeptTextTest : public DocumentsTest {
 protected:
  KeptTextTest()
      : DocumentsTest("keep-documents\non custom/text\n  reply $DOCTEXT\n", BackendFamily::Rs) {}

  // The text the server holds for the document; none when it holds none.
  std::optional<std::string> server_text(const std::filesystem::path& p) {
    auto r = s_->request("custom/text", Json{{"textDocument", {{"uri", file_uri(p)}}}});
    if (!r.ok() || !r.value()["result"].is_string()) return std::nullopt;
    return r.value()["result"].get<std::string>();
  }

  void change(const std::filesystem::path& p, const Json& range, const std::string& text) {
    Json params = full_change(file_uri(p), version(p) + 1, text);
    params["contentChanges"][0]["range"] = range;
    ASSERT_TRUE(s_->notify("textDocument/didChange", params).ok());
  }
};

Json range(int start_line, int start_character, int end_line, int end_character) {
  return Json{{"start", {{"line", start_line}, {"character", start_character}}},
              {"end", {{"line", end_line}, {"character", end_character}}}};
}

// The fake's model of rust-analyzer: only LF ends a line, and a ranged
// change that reaches past the last line is dropped.
TEST_F(KeptTextTest, FakeAppliesRangedChangesAsRustAnalyzerDoes) {
  struct Case {
    const char* name;
    std::string old_text;
    Json range;
    std::string text;
    std::string want;
  } cases[] = {
      {"inside a line", "abc", range(0, 1, 0, 2), "X", "aXc"},
      {"second line", "a\nb", range(1, 0, 1, 1), "B", "a\nB"},
      {"a lone CR ends no line", "a\rb\nc", range(1, 0, 1, 1), "C", "a\rb\nC"},
      {"UTF-16 column", "\xF0\x9F\x98\x80x", range(0, 2, 0, 3), "y", "\xF0\x9F\x98\x80y"},
      {"empty line after the last LF", "a\nb\n", range(0, 0, 2, 0), "x", "x"},
      {"one line past the last LF", "a\nb\n", range(0, 0, 3, 0), "x", "a\nb\n"},
      {"one line past a text without LF", "abc", range(0, 0, 1, 0), "x", "abc"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir_.write("r" + std::to_string(round++) + ".rs", c.old_text);
    ASSERT_TRUE(s_->sync_open(p).ok());
    change(p, c.range, c.text);
    EXPECT_EQ(server_text(p), c.want);
  }
}

// Whatever the old text's line ends, an edit and a change on disk both
// replace the whole text the server holds.
TEST_F(KeptTextTest, EveryChangeReplacesTheWholeText) {
  struct Case {
    const char* name;
    std::string old_text;
  } cases[] = {
      {"empty", ""},
      {"one line, no end", "abc"},
      {"LF", "a\nb\n"},
      {"LF, no final end", "a\nb"},
      {"only LF", "\n"},
      {"CR LF", "a\r\nb"},
      {"CR LF, final end", "a\r\nb\r\n"},
      {"lone CR", "a\rb\rc"},
      {"lone CR, final end", "a\r"},
      {"mixed", "a\r\nb\rc\nd"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir_.write("k" + std::to_string(round++) + ".rs", c.old_text);
    ASSERT_TRUE(s_->sync_open(p).ok());
    ASSERT_EQ(server_text(p), c.old_text);
    ASSERT_TRUE(s_->apply_edit(p, "edited\nin memory\n").ok());
    EXPECT_EQ(server_text(p), "edited\nin memory\n");
    rewrite(p, "from\ndisk");
    ASSERT_TRUE(s_->sync_open(p).ok());
    EXPECT_EQ(server_text(p), "from\ndisk");
    EXPECT_EQ(version(p), 3);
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
  EXPECT_EQ(msgs[0].dump(), did_change(a, 2, "same\n").dump());
  EXPECT_EQ(msgs[1].dump(), did_change(a, 3, "other").dump());
  EXPECT_EQ(version(a), 3);
  EXPECT_EQ(s_->overlay_state(a)->synced_at, r2.value());
  std::ifstream in(a);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "same\n") << "disk untouched";

  // The disk's text replaces the edit once the file changes.
  rewrite(a, "from disk");
  ASSERT_TRUE(s_->sync_open(a).ok());
  EXPECT_EQ(sent().back().dump(), did_change(a, 4, "from disk").dump());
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
  EXPECT_TRUE(fake_.pids().empty()) << "force_reopen sends nothing either";
}

// A document dropped because its file was deleted was closed then; a
// reopen afterwards must not close it a second time.
TEST_F(DocumentsTest, ForceReopenOfADroppedDocumentSendsNothing) {
  auto a = dir_.write("a.py", "a");
  ASSERT_TRUE(s_->sync_open(a).ok());
  std::filesystem::remove(a);
  ASSERT_FALSE(s_->sync_open(a).ok());
  const std::size_t n = sent().size();
  auto reopen = s_->force_reopen(a);
  ASSERT_FALSE(reopen.ok());
  EXPECT_EQ(reopen.error(), "file not opened: " + a.string());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sent_since(n).size(), 0u);
  std::size_t closes = 0;
  for (const auto& m : sent()) closes += m.dump() == did_close(a).dump();
  EXPECT_EQ(closes, 1u);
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
  EXPECT_EQ(msgs[0].dump(), did_close(a).dump());
  EXPECT_EQ(msgs[1].dump(), did_open(a, "python", "memory", 3).dump());
  EXPECT_EQ(version(a), 3);
  EXPECT_EQ(s_->overlay_state(a)->synced_at, r.value());
  EXPECT_EQ(s_->open_count(), 1u);
}

// The server does not hold an evicted document: a reopen opens it as
// sync_open would, in the open list and within the bound.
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
  EXPECT_FALSE(again.value().has_value()) << "already open";
  auto msgs = sent_since(n);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].dump(), did_close(others[0]).dump());
  EXPECT_EQ(msgs[1].dump(), did_open(target, "python", "t", 2).dump());
  EXPECT_EQ(version(target), 2);
  EXPECT_EQ(s_->overlay_state(target)->synced_at, r.value());
}

class SlowCloseTest : public DocumentsTest {
 protected:
  // The server stops reading for a while after each didClose.
  SlowCloseTest() : DocumentsTest("on textDocument/didClose\n  sleep 900\n") {}
};

// An edit that comes while a reopen is under way follows the reopen: the
// session's copy, its version and the server's copy stay one document.
TEST_F(SlowCloseTest, ReopenNeverOverwritesANewerEdit) {
  // More than a pipe holds, so the reopen's didOpen waits in its write
  // while the server sleeps.
  const std::string big(1 << 20, 'x');
  auto a = dir_.write("a.py", big);
  ASSERT_TRUE(s_->sync_open(a).ok());
  auto reopening = std::async(std::launch::async, [&] { return s_->force_reopen(a); });
  fake_.wait_for([](const std::vector<Json>& m) {
    return std::any_of(m.begin(), m.end(), [](const Json& j) {
      return j.value("method", "") == "textDocument/didClose";
    });
  });
  std::this_thread::sleep_for(200ms);
  auto edited = s_->apply_edit(a, "edited");
  ASSERT_TRUE(edited.ok()) << edited.error();
  auto reopened = reopening.get();
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(copy_of(a), "edited");
  EXPECT_EQ(version(a), 3);
  EXPECT_EQ(s_->overlay_state(a)->synced_at, edited.value());
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].dump(), did_close(a).dump());
  EXPECT_EQ(msgs[2].dump(), did_open(a, "python", big, 2).dump());
  EXPECT_EQ(msgs[3].dump(), did_change(a, 3, "edited").dump());
}

// A reopen with a time of its own ends by then (the time-out text) even when
// another reopen's write waits for the server ahead of its own. What it
// queued is sent all the same, after the first, so the server's copy and the
// session's stay one document.
TEST_F(SlowCloseTest, ReopenEndsByItsOwnTime) {
  const std::string big(1 << 20, 'x');
  auto a = dir_.write("a.py", big);
  ASSERT_TRUE(s_->sync_open(a).ok());
  auto reopening = std::async(std::launch::async, [&] { return s_->force_reopen(a); });
  fake_.wait_for([](const std::vector<Json>& m) {
    return std::any_of(m.begin(), m.end(), [](const Json& j) {
      return j.value("method", "") == "textDocument/didClose";
    });
  });
  const auto start = Clock::now();
  auto late = s_->force_reopen(a, start + 300ms);
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(late.ok());
  // The server took part of the first reopen before it slept: the text
  // counts what it has not taken yet, and says the close still goes out.
  std::smatch m;
  const std::string error = late.error();
  ASSERT_TRUE(std::regex_match(error, m,
                               std::regex("timeout writing `textDocument/didClose`: it waits behind "
                                          "([0-9]+) bytes the language server has not read yet, "
                                          "and is written after them as it reads")))
      << error;
  const std::size_t ahead = std::stoul(m[1]);
  EXPECT_GT(ahead, 0u);
  EXPECT_LT(ahead, big.size());
  auto reopened = reopening.get();
  EXPECT_TRUE(reopened.ok()) << reopened.error();
  auto msgs = fake_.wait_for([](const std::vector<Json>& m) {
    return std::count_if(m.begin(), m.end(), [](const Json& j) {
             return j.value("method", "") == "textDocument/didOpen";
           }) == 3;
  });
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2].dump(), did_close(a).dump());
  EXPECT_EQ(msgs.back().dump(), did_open(a, "python", big, 3).dump());
  EXPECT_EQ(fake_.messages_with_method("textDocument/didClose").size(), 2u);
  EXPECT_EQ(version(a), 3);
}

// A write that lands just after the bytes were read must still be seen as
// a change by the next call.
TEST_F(DocumentsTest, StampDescribesTheBytesRead) {
  auto a = dir_.write("a.py", "first");
  std::vector<std::string> writes = {"second", "third text"};
  std::size_t next = 0;
  set_after_read_hook([&](const std::filesystem::path&) {
    if (next < writes.size()) rewrite(a, writes[next++]);
  });
  struct Unhook {
    ~Unhook() { set_after_read_hook(nullptr); }
  } unhook;
  ASSERT_TRUE(s_->sync_open(a).ok());   // reads "first", then "second" is written
  ASSERT_TRUE(s_->sync_open(a).ok());   // reads "second", then "third text" is written
  auto r = s_->sync_open(a);            // reads "third text"
  ASSERT_TRUE(r.ok()) << r.error();
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].dump(), did_open(a, "python", "first").dump());
  EXPECT_EQ(msgs[1].dump(), did_change(a, 2, "second").dump());
  EXPECT_EQ(msgs[2].dump(), did_change(a, 3, "third text").dump());
  EXPECT_EQ(copy_of(a), "third text");
}

// Every open document whose file changed is brought up to date, whichever
// document the call names; the order of the open list stays as it was.
TEST_F(DocumentsTest, RefreshBringsEveryOpenDocumentUpToDate) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;  // none: left alone
    std::function<Json(const std::filesystem::path&)> want;    // none: nothing sent
    std::optional<std::string> copy;                           // the session's copy afterwards
  };
  const std::vector<Case> cases = {
      {"unchanged", nullptr, nullptr, "old\n"},
      {"rewritten", [](const auto& p) { rewrite(p, "new\n"); },
       [](const auto& p) { return did_change(p, 2, "new\n"); }, "new\n"},
      {"edited in memory, disk unchanged",
       [this](const auto& p) { ASSERT_TRUE(s_->apply_edit(p, "edit\n").ok()); }, nullptr, "edit\n"},
      {"edited in memory, then rewritten",
       [this](const auto& p) {
         ASSERT_TRUE(s_->apply_edit(p, "edit\n").ok());
         rewrite(p, "disk\n");
       },
       [](const auto& p) { return did_change(p, 3, "disk\n"); }, "disk\n"},
      {"deleted", [](const auto& p) { std::filesystem::remove(p); },
       [](const auto& p) { return did_close(p); }, std::nullopt},
      {"no longer UTF-8", [](const auto& p) { rewrite(p, "\xff\n"); }, nullptr, "old\n"},
  };
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    files.push_back(dir_.write("r" + std::to_string(i) + ".py", "old\n"));
    ASSERT_TRUE(s_->sync_open(files.back()).ok());
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].change) cases[i].change(files[i]);
  std::vector<std::filesystem::path> order;
  {
    std::lock_guard<std::mutex> g(s_->open_docs.mu);
    order = s_->open_docs.value;
  }
  const std::size_t n = sent().size();
  ASSERT_TRUE(s_->refresh_open().ok());
  const auto msgs = sent_since(n);

  std::vector<std::string> want;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].want) want.push_back(cases[i].want(files[i]).dump());
    EXPECT_EQ(copy_of(files[i]), cases[i].copy);
    EXPECT_EQ(s_->is_open(files[i]), cases[i].copy.has_value());
  }
  std::vector<std::string> got;
  for (const auto& m : msgs) got.push_back(m.dump());
  EXPECT_EQ(got, want);
  order.erase(std::remove(order.begin(), order.end(), files[4]), order.end());
  std::lock_guard<std::mutex> g(s_->open_docs.mu);
  EXPECT_EQ(s_->open_docs.value, order);
}

// A file that is gone answers as one never opened, and its document leaves
// the server and the session, edits and all.
TEST_F(DocumentsTest, DeletedFileClosesItsDocument) {
  struct Case {
    const char* name;
    bool edit;
    bool evict;
  } cases[] = {
      {"open", false, false},
      {"open, edited", true, false},
      {"evicted", false, true},
      {"evicted, edited", true, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = dir_.write(std::string("gone") + std::to_string(round) + ".py", "text");
    ASSERT_TRUE(s_->sync_open(a).ok());
    ASSERT_TRUE(wait_diag(file_uri(a)));
    if (c.edit) {
      ASSERT_TRUE(s_->apply_edit(a, "edited").ok());
    }
    if (c.evict) {
      for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(s_->sync_open(dir_.write("r" + std::to_string(round) + "_" + std::to_string(i) + ".py", "o")).ok());
    }
    const std::size_t open_before = s_->open_count();
    std::filesystem::remove(a);
    const std::size_t n = sent().size();
    auto r = s_->sync_open(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot read " + a.string() +
                             ": No such file or directory (os error 2) — the file must exist on "
                             "disk (absolute path)");
    auto msgs = sent_since(n);
    if (c.evict) {
      EXPECT_TRUE(msgs.empty());
      EXPECT_EQ(s_->open_count(), open_before);
    } else {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0].dump(), did_close(a).dump());
      EXPECT_EQ(s_->open_count(), open_before - 1);
    }
    EXPECT_EQ(copy_of(a), std::nullopt);
    EXPECT_EQ(s_->diag_entry(file_uri(a)), std::nullopt);
    auto edit = s_->apply_edit(a, "x");
    ASSERT_FALSE(edit.ok());
    EXPECT_EQ(edit.error(), "file not opened: " + a.string());

    // Written again, it is a new document, at a version above the one it
    // was closed at (a late publication for the old one stays apart).
    dir_.write(a.filename().string(), "back");
    const std::size_t m = sent().size();
    ASSERT_TRUE(s_->sync_open(a).ok());
    msgs = sent_since(m);
    ASSERT_FALSE(msgs.empty());
    const std::int64_t reopened = c.edit ? 3 : 2;
    EXPECT_EQ(msgs.back().dump(), did_open(a, "python", "back", reopened).dump());
    EXPECT_EQ(version(a), reopened);
    ++round;
  }
}

// Only open and edited documents keep their text: an evicted document's
// reopen reads the disk.
TEST_F(DocumentsTest, EvictedDocumentsKeepACopyOnlyWhenEdited) {
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 20; ++i) {
    files.push_back(dir_.write("m" + std::to_string(i) + ".py", std::string(4096, static_cast<char>('a' + i))));
    ASSERT_TRUE(s_->sync_open(files.back()).ok());
    if (i == 2 || i == 5) {
      ASSERT_TRUE(s_->apply_edit(files.back(), "edited " + std::to_string(i)).ok());
    }
  }
  {
    std::lock_guard<std::mutex> g(s_->overlays.mu);
    std::size_t holding = 0;
    for (const auto& [key, entry] : s_->overlays.value) {
      if (entry.text.capacity() > std::string().capacity()) ++holding;
    }
    EXPECT_EQ(holding, 8u + 2u) << "eight open, two edited";
  }
  EXPECT_EQ(copy_of(files[2]), "edited 2");
  EXPECT_EQ(copy_of(files[5]), "edited 5");
  EXPECT_EQ(copy_of(files[0]), "");

  // An evicted document reads the disk when it is opened again, whatever
  // the stamp says.
  struct stat before;
  ASSERT_EQ(::stat(files[0].c_str(), &before), 0);
  dir_.write("m0.py", std::string(4096, 'Z'));
  struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, files[0].c_str(), times, 0), 0);
  ASSERT_TRUE(s_->sync_open(files[0]).ok());
  EXPECT_EQ(sent().back().dump(), did_open(files[0], "python", std::string(4096, 'Z'), 2).dump());
  ASSERT_TRUE(s_->sync_open(files[2]).ok());
  EXPECT_EQ(sent().back().dump(), did_open(files[2], "python", "edited 2", 3).dump());
}

// lsp_status reads the count while a document operation may hold the
// session's locks for as long as its server takes.
TEST_F(DocumentsTest, OpenCountDoesNotWaitForTheDocumentLocks) {
  ASSERT_TRUE(s_->sync_open(dir_.write("a.py", "a")).ok());
  std::unique_lock<std::mutex> held(s_->open_docs.mu);
  std::lock_guard<std::mutex> held_too(s_->overlays.mu);
  auto count = std::async(std::launch::async, [&] { return s_->open_count(); });
  const bool answered = count.wait_for(5s) == std::future_status::ready;
  held.unlock();
  EXPECT_TRUE(answered);
  EXPECT_EQ(count.get(), 1u);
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

namespace session {
namespace {

// A server that takes a large edit and then stops reading: hung (idle),
// asleep, or busy on the processor. A second large edit is then stuck in its
// write, with no time of its own.
struct StoppedServer {
  const char* name;
  const char* action;
};

class StoppedServerTest : public ::testing::TestWithParam<StoppedServer> {
 protected:
  StoppedServerTest()
      : fake_(std::string("on textDocument/didChange x1\n  ") + GetParam().action + "\n"),
        s_(std::make_shared<LspSession>(BackendCommand{fake_.program(), fake_.args()},
                                        fake_.dir().path(), 300, spec_for(BackendFamily::Py),
                                        SessionTimings{5000ms, 500ms, 50ms})) {}
  ~StoppedServerTest() override {
    for (auto& pid : fake_.pids()) ::kill(pid, SIGKILL);
    if (stuck_.joinable()) stuck_.join();
    (void)s_->shutdown();
  }

  // Opens `a` and `others`, sends the edit after which the server stops
  // reading, and starts the stuck one.
  void stop_the_server(const std::filesystem::path& a, const std::vector<std::filesystem::path>& others) {
    ASSERT_TRUE(s_->sync_open(a).ok());
    for (const auto& p : others) ASSERT_TRUE(s_->sync_open(p).ok());
    ASSERT_TRUE(s_->apply_edit(a, std::string(1 << 20, 'x')).ok());
    fake_.wait_for([](const std::vector<Json>& m) {
      return std::any_of(m.begin(), m.end(), [](const Json& j) {
        return j.value("method", "") == "textDocument/didChange";
      });
    });
    stuck_ = std::thread([this, a] { stuck_result_ = s_->apply_edit(a, std::string(1 << 20, 'y')); });
    // Until its write has filled the pipe.
    std::this_thread::sleep_for(300ms);
  }

  FakeServer fake_;
  std::shared_ptr<LspSession> s_;
  std::thread stuck_;
  tessary::Result<Instant> stuck_result_ = tessary::Err{"not run"};
};

// Every document operation with a time of its own ends by then, whatever
// write waits ahead of it: the time-out text when its own frames are not
// written by then, at once when it has nothing to send. The document locks
// stay free meanwhile. Then the server is lost: the stuck write ends with
// the dead-server text at once.
TEST_P(StoppedServerTest, DocumentOperationsEndByTheirOwnTime) {
  const auto a = fake_.dir().write("a.py", "a");
  const auto b = fake_.dir().write("b.py", "b");
  const auto c = fake_.dir().write("c.py", "c");
  const auto d = fake_.dir().write("d.py", "d");
  stop_the_server(a, {c, d});
  rewrite(d, "d changed");

  struct Op {
    const char* name;
    std::function<tessary::Status(Instant)> run;
    bool sends;  // else it has nothing to send and answers at once
  };
  auto status_of = [](auto result) -> tessary::Status {
    if (result.ok()) return {};
    return tessary::Err{result.error()};
  };
  const std::vector<Op> ops = {
      {"sync_open of a new document", [&](Instant u) { return status_of(s_->sync_open(b, u)); }, true},
      {"sync_open of an unchanged one", [&](Instant u) { return status_of(s_->sync_open(c, u)); }, false},
      {"apply_edit", [&](Instant u) { return status_of(s_->apply_edit(c, "edit", u)); }, true},
      {"force_reopen", [&](Instant u) { return status_of(s_->force_reopen(c, u)); }, true},
      {"refresh_open after a disk change", [&](Instant u) { return s_->refresh_open(u); }, true},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    const Instant start = Clock::now();
    const tessary::Status st = op.run(start + 300ms);
    const auto elapsed = Clock::now() - start;
    EXPECT_LT(elapsed, 1500ms);
    if (op.sends) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().rfind("timeout", 0), 0u) << st.error();
      EXPECT_GE(elapsed, 300ms);
    } else {
      EXPECT_TRUE(st.ok()) << st.error();
    }
  }
  // Calls that only look never wait for a write.
  const Instant start = Clock::now();
  EXPECT_TRUE(s_->is_open(a));
  s_->hold_open(a);
  s_->release_open(a);
  EXPECT_TRUE(s_->overlay_state(a).has_value());
  EXPECT_LT(Clock::now() - start, 100ms);

  // Lost mid-call.
  for (auto& pid : fake_.pids()) ::kill(pid, SIGKILL);
  const Instant lost = Clock::now();
  stuck_.join();
  EXPECT_LT(Clock::now() - lost, 2s);
  ASSERT_FALSE(stuck_result_.ok());
  EXPECT_EQ(stuck_result_.error(), s_->dead_text());
  auto after = s_->sync_open(fake_.dir().write("e.py", "e"), Clock::now() + 300ms);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), s_->dead_text());
}

// Calls waiting on one family are bounded: beyond the bound they fail at
// once with the time-out text rather than take a thread each for their
// whole time.
TEST_P(StoppedServerTest, WaitingCallsAreBounded) {
  const auto a = fake_.dir().write("a.py", "a");
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 6; ++i) files.push_back(fake_.dir().write("f" + std::to_string(i) + ".py", "f"));
  stop_the_server(a, files);
  constexpr int kCalls = 200;
  const Instant until = Clock::now() + 3s;
  std::vector<std::future<std::pair<Clock::duration, std::string>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      const Instant start = Clock::now();
      auto r = s_->apply_edit(files[i % files.size()], "edit " + std::to_string(i), until);
      return std::make_pair(Clock::now() - start, r.ok() ? std::string() : r.error());
    }));
  }
  int at_once = 0;
  for (auto& call : calls) {
    auto [elapsed, error] = call.get();
    EXPECT_EQ(error.rfind("timeout", 0), 0u) << error;
    EXPECT_LT(elapsed, 4500ms);
    if (elapsed < 1s) ++at_once;
  }
  EXPECT_GE(at_once, kCalls - static_cast<int>(kMaxWaitingCalls));
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedServerTest,
                         ::testing::Values(StoppedServer{"Hung", "hang"},
                                           StoppedServer{"Asleep", "sleep 20000"},
                                           StoppedServer{"Busy", "busy 20000"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A held document is never closed to make room: with every open document
// held, an open of another one waits for a release (within its own time)
// instead of closing one.
TEST_F(DocumentsTest, OpenWaitsForRoomWhenEveryDocumentIsHeld) {
  std::vector<std::filesystem::path> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(dir_.write("h" + std::to_string(i) + ".py", "h"));
    s_->hold_open(held.back());
    ASSERT_TRUE(s_->sync_open(held.back()).ok());
  }
  const auto ninth = dir_.write("ninth.py", "n");
  const Instant start = Clock::now();
  auto refused = s_->sync_open(ninth, start + 300ms);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 1500ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "timeout waiting for room among the open documents: all 8 are held by calls in "
            "flight; " + ninth.string() + " was not sent to the language server");
  auto closes_of = [this] {
    std::vector<Json> closes;
    for (const Json& m : sent())
      if (m.value("method", "") == "textDocument/didClose") closes.push_back(m);
    return closes;
  };
  EXPECT_TRUE(closes_of().empty());
  for (const auto& p : held) EXPECT_TRUE(s_->is_open(p));

  // A release lets the waiting open in, in place of the released document.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    s_->release_open(held[5]);
  });
  auto opened = s_->sync_open(ninth, Clock::now() + 5s);
  release.join();
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(s_->is_open(ninth));
  EXPECT_FALSE(s_->is_open(held[5]));
  const auto closes = closes_of();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["params"]["textDocument"]["uri"], file_uri(held[5]));
  for (std::size_t i = 0; i < held.size(); ++i)
    if (i != 5) s_->release_open(held[i]);
}

}  // namespace
}  // namespace session
