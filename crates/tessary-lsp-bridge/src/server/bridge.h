// The tool server's handle on the three backend families: one LspSession
// each for Python, Rust and JavaScript/TypeScript, built with the family's
// constants; routing of a tool call's file to its family by extension; the
// lsp_status report; backend lookup and the TypeScript command resolution.
//
// It also holds the file watcher that plays the client's part for servers
// that register file watchers: each session hands it its server's
// registrations and asks it to deliver pending changes before a check.
//
// Threads: a Bridge never changes after construction and has no lock of its
// own; session_for and status_report may run on any number of threads at
// once. shutdown_all runs once, at the end of the run, while tool jobs may
// still use the sessions (the sessions' own locks order them); it runs the
// three shutdowns on threads of their own and joins them. Nothing here
// starts a language server, reads a source file or writes anything, except
// shutdown_all, which stops the watcher and ends the servers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/session.h"
#include "support/result.h"
#include "watch/watch.h"

namespace server {

// The quiet period check_file requires of a diagnostics publication, for
// every family.
inline constexpr std::uint64_t kSettleMs = 300;

// The constants of each family.
session::LangSpec py_lang_spec();
session::LangSpec rs_lang_spec();
session::LangSpec ts_lang_spec();

// A tool call's file, routed: the serving session and the file as a path.
struct Routed {
  std::shared_ptr<session::LspSession> session;
  std::filesystem::path path;
};

class Bridge {
 public:
  // Builds the three sessions and the watcher; starts nothing, reads
  // nothing, watches nothing yet.
  Bridge(session::BackendCommand py_command, session::BackendCommand rs_command,
         session::BackendCommand ts_command, std::filesystem::path root,
         watch::Options watch_options = {});
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::shared_ptr<session::LspSession> py;
  const std::shared_ptr<session::LspSession> rs;
  const std::shared_ptr<session::LspSession> ts;
  const std::shared_ptr<watch::Watcher> watcher;

  // The session serving the file's extension, or the unsupported-file text.
  tessary::Result<Routed> session_for(std::string_view file) const;
  // One status line per family (py, rs, ts), joined by line feeds.
  std::string status_report() const;
  // Stops the watcher, then shuts py, rs and ts down at the same time (a
  // thread each) and returns when all three have ended; errors are dropped.
  void shutdown_all(const session::EndOfRun& end = session::EndOfRun()) const;
};

// One line of the status report. Never starts a server or sends anything.
std::string status_line(std::string_view label, const session::LspSession& session);

// True when `program` names an executable regular file that can be found
// now: the program itself when it holds a "/", else through PATH.
bool backend_available(std::string_view program);

// The JavaScript/TypeScript server command: the explicit program, else the
// root's node_modules/.bin server, else the first found in a directory of
// `node_bin_dir` (raw bytes, ':'-separated), else the bare name.
session::BackendCommand resolve_typescript_backend_with(
    std::optional<std::string> explicit_program, const std::filesystem::path& root,
    const std::optional<std::string>& node_bin_dir);
// As above with TESSARY_NODE_BIN_DIR read from the environment.
session::BackendCommand resolve_typescript_backend(std::optional<std::string> explicit_program,
                                                   const std::filesystem::path& root);

}  // namespace server
