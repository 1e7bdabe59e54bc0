// A scriptable fake language server for the test suites, and the helpers
// that run it and read what it received.
//
// The executable (`fake_lsp`, path in TESSARY_FAKE_LSP_PATH) speaks LSP
// framing on its standard input and output:
//
//   fake_lsp [--script FILE] [--log FILE] [--stdio]
//
// (without --script / --log it reads the environment variables
// TESSARY_FAKE_LSP_SCRIPT / TESSARY_FAKE_LSP_LOG; "--stdio" is ignored).
// It appends every byte it receives, exactly as received, to the log, and
// appends its process id and a line feed to "<log>.pid" when it starts.
//
// Scenario language (the script file), one item per line; "#" starts a
// comment line, blank lines are ignored:
//
//   lifetime SECONDS     exit after this long whatever happens (default 120)
//   keep-documents       keep the text of every open document as
//                        rust-analyzer does: a change without a range
//                        replaces the text, a ranged change is applied
//                        through a line index where only LF ends a line, and
//                        one whose position lies on a line past the last one
//                        is skipped without a word (its didChange's version,
//                        $VERSION, stands all the same)
//   on NAME [xCOUNT]     a rule; the indented lines below it are its actions
//
// NAME is a method ("initialize", "textDocument/hover", "exit", ...) or one
// of the pseudo-names "start" (run once before anything is read) and "eof"
// (standard input ended). When a message arrives, the first rule for its
// method that is not used up runs; "xCOUNT" uses a rule up after COUNT runs.
// A request whose params.arguments begins with a string S (a command and its
// arguments, as workspace/executeCommand carries them) first looks for a
// rule named "METHOD:S".
// A matching rule replaces the default answer. Without a rule:
//   initialize  -> result {"capabilities":{},"serverInfo":{"name":"fake-lsp","version":"1.0"}}
//   any other request (shutdown included) -> result null
//   exit        -> the process exits with status 0
//   eof         -> the process exits with status 0
//   notifications and responses -> nothing
//
// Actions, run in order (JSON arguments are one value each, after the
// substitutions below):
//   reply JSON              answer the request: {"jsonrpc","id","result":JSON}
//   error JSON              answer the request: {"jsonrpc","id","error":JSON}
//   default                 what would happen without a rule
//   send JSON               write JSON as one framed message
//   publish URI VERSION DIAGS
//                           a textDocument/publishDiagnostics notification;
//                           VERSION null leaves the "version" member out
//   raw JSONSTRING          write the string's bytes unframed
//   rawhex HEX              write the bytes given in hexadecimal unframed
//   flood BYTES             write a window/logMessage with a BYTES-long
//                           message, blocking until it is all read
//   sleep MS                block (nothing is read meanwhile)
//   exit CODE               exit at once with that status
//   hang                    stop reading and wait for the lifetime to end
//   close-input             close standard input, then as hang
//   busy MS                 use the processor for MS ms, reading nothing
//   read-rate BYTES         from now on take at most about BYTES bytes a
//                           second of standard input, a little at a time
//                           (0: as fast as it comes)
//   flood-requests COUNT    write COUNT workspace/configuration requests
//                           (ids "cfg-1", "cfg-2", ...) back to back,
//                           reading nothing until all are written
//   child MS                fork a helper that stays in the server's process
//                           group for MS ms (its id appended to "<log>.child")
//   hold-output MS          fork a helper that keeps standard output open
//                           for MS ms, so the end of this server's output is
//                           seen only then, even if the server is killed
//   after MS ACTION         run ACTION MS milliseconds from now, without
//                           blocking (messages go on being read)
//   every MS COUNT ACTION   run ACTION COUNT times, MS apart, the first MS
//                           from now, without blocking
//
// Substitutions in action arguments, each the JSON text of a value of the
// message that triggered the rule (null when absent):
//   $ID       its "id"              $METHOD   its "method"
//   $PARAMS   its "params"          $URI      params.textDocument.uri
//   $VERSION  params.textDocument.version
//   $TEXT     params.textDocument.text, else the text of the last element
//             of params.contentChanges
//   $N        1, or the repetition number (1-based) inside "every"
//   $DOCTEXT  the kept text of the document named by
//             params.textDocument.uri (null when none is kept), as it is
//             when the action runs
//   $DOCLINE  its line params.position.line, without the LF (null past
//             the last line)
//   $FILE{PATH}  the bytes of the file at PATH as they are on disk when
//             the action runs (null when it cannot be read): with "after",
//             what a server checking a document reads of a module it imports
//
// Example: a server that publishes the version of every open and change.
//   on textDocument/didOpen
//     after 100 publish $URI $VERSION []
//   on textDocument/didChange
//     after 100 publish $URI $VERSION []
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace fake_lsp {

using tessary::Json;

// The fake server executable.
std::string executable();

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` inside the directory and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// One scripted fake server: its script, its log and what it received.
class FakeServer {
 public:
  explicit FakeServer(const std::string& script);

  // The program and arguments that start it.
  std::string program() const { return executable(); }
  std::vector<std::string> args() const;
  // An executable shell script that starts it with its arguments (and any
  // arguments it is given), for callers that take a bare program.
  std::filesystem::path wrapper() const;

  const std::filesystem::path& log_path() const { return log_; }
  // Every byte received so far, by every process started with this script.
  std::string raw_log() const;
  // The message bodies received so far, parsed, in order.
  std::vector<Json> messages() const;
  // Messages with this method (requests and notifications), in order.
  std::vector<Json> messages_with_method(const std::string& method) const;
  // Polls messages() until `done` holds or the timeout ends; the last list.
  std::vector<Json> wait_for(const std::function<bool(const std::vector<Json>&)>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Process ids of every start, in order.
  std::vector<pid_t> pids() const;

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path script_;
  std::filesystem::path log_;
};

// Splits raw framed bytes (our own writer's format) into parsed bodies.
std::vector<Json> parse_framed(const std::string& bytes);

// The state letter of a process in /proc ('Z' for a zombie), none when the
// process is gone (reaped).
std::optional<char> process_state(pid_t pid);

// Script fragments for common servers.
// Publishes `diags` with the version of each didOpen/didChange after `delay_ms`.
std::string versioned_server(int delay_ms, const std::string& diags = "[]");
// The same without a version member.
std::string unversioned_server(int delay_ms, const std::string& diags = "[]");

}  // namespace fake_lsp
