// The fake language server: see fake_lsp.h for its command line and its
// scenario language. Single-threaded: one loop polls standard input and
// runs scheduled actions; all output goes through write(2) unbuffered.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"

namespace {

using tessary::Json;
using Clock = std::chrono::steady_clock;

// Writes straight to fd 2 and leaves through _exit with status 3, which sets script errors apart
// from the 0 of every normal exit.
[[noreturn]] void die(const std::string& why) {
  std::string line = "fake_lsp: " + why + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(3);
}

struct Rule {
  std::string name;
  // find_rule counts this down; at 0 the rule is used up and skipped.
  long remaining = -1;  // -1: never used up
  std::vector<std::string> actions;
};

struct Context {
  Json message;  // null for "start" and "eof"
  // The value of $N: 1, or the repetition number set by "every".
  long n = 1;
};

struct Scheduled {
  Clock::time_point at;
  // Breaks ties between equal times, so actions due together run in the order they were scheduled.
  unsigned long seq;
  std::string action;
  Context ctx;
};

std::vector<Rule> rules;
std::vector<Scheduled> scheduled;
unsigned long next_seq = 0;
// main sets a 120-second default before loading the script, so a "lifetime" line overrides it.
Clock::time_point end_of_life;
int log_fd = -1;
std::string log_path;
// Once set, input is no longer polled, but scheduled actions still run until end_of_life.
bool hanging = false;
// Bytes a second taken from standard input from now on; 0: as fast as it comes.
long read_rate = 0;

// With "keep-documents": the text of every open document, by URI, changed
// the way rust-analyzer changes it.
bool keep_documents = false;
std::map<std::string, std::string> documents;

// Retries after a signal interrupt and after short writes. Because SIGPIPE is ignored, a reader
// that has gone makes write return -1, and the function gives up silently.
void write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader has gone; nothing to do about it
    off += static_cast<std::size_t>(n);
  }
}

void send_message(const Json& message) {
  // The replace handler keeps invalid UTF-8 in strings from throwing, and the length counts the
  // dumped bytes.
  std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  write_all(1, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Indented lines attach to the most recent "on" rule. "lifetime" and "keep-documents" clear the
// current rule, so an indented line right after either of them is an error.
void load_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read script " + path);
  std::string line;
  Rule* current = nullptr;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    // Indentation is judged on the raw line, before trimming removes it.
    const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (indented) {
      if (!current) die("action outside a rule at line " + std::to_string(lineno));
      current->actions.push_back(t);
      continue;
    }
    std::istringstream words(t);
    std::string word;
    words >> word;
    if (word == "lifetime") {
      double seconds = 0;
      if (!(words >> seconds)) die("bad lifetime at line " + std::to_string(lineno));
      // For example, "lifetime 0.5" gives 500 ms; any part of a millisecond is dropped.
      end_of_life = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
      current = nullptr;
    } else if (word == "keep-documents") {
      keep_documents = true;
      current = nullptr;
    } else if (word == "on") {
      Rule r;
      if (!(words >> r.name)) die("rule without a name at line " + std::to_string(lineno));
      std::string count;
      if (words >> count) {
        if (count.size() < 2 || count[0] != 'x') die("bad count at line " + std::to_string(lineno));
        // For example, "x3" sets remaining to 3, so the rule runs three times.
        r.remaining = std::stol(count.substr(1));
      }
      rules.push_back(std::move(r));
      // The pointer is taken again after each push_back, because the push may move the earlier
      // rules.
      current = &rules.back();
    } else {
      die("unknown line " + std::to_string(lineno) + ": " + t);
    }
  }
}

// Returns the first rule with this name that is not used up, and takes one use from it. With "on
// hover x2" followed by "on hover", the third hover goes to the second rule.
Rule* find_rule(const std::string& name) {
  for (auto& r : rules) {
    if (r.name == name && r.remaining != 0) {
      if (r.remaining > 0) --r.remaining;
      return &r;
    }
  }
  return nullptr;
}

// Returns null for non-objects as well as for missing keys, so callers can chain lookups without
// checking types.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Where each line starts: only LF ends a line, as in rust-analyzer's line
// index.
std::vector<std::size_t> line_starts(const std::string& text) {
  // "a\nb" gives {0, 2}; a trailing LF adds a start at text.size(), which makes an empty last
  // line.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') starts.push_back(i + 1);
  return starts;
}

// Line `n` without its LF; null past the last line.
Json kept_line(const std::string& text, std::size_t n) {
  const auto starts = line_starts(text);
  if (n >= starts.size()) return nullptr;
  // The end excludes the LF, and the last line runs to the end of the text.
  std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 1 : text.size();
  return text.substr(starts[n], end - starts[n]);
}

// The byte offset of an LSP position (UTF-16 column, clamped to the line),
// none when its line is past the last one.
std::optional<std::size_t> offset_of(const std::string& text, const Json& position) {
  // A missing, negative or non-integer line or character gives none, and apply_changes then skips
  // that change.
  const Json* line = member(position, "line");
  const Json* character = member(position, "character");
  if (!line || !line->is_number_unsigned() || !character || !character->is_number_unsigned())
    return std::nullopt;
  const auto starts = line_starts(text);
  const auto n = line->get<std::size_t>();
  if (n >= starts.size()) return std::nullopt;
  // This end lies past the LF, so a column beyond a line's length stops at the first byte of the
  // next line; only the last line stops at the end of the text.
  const std::size_t end = n + 1 < starts.size() ? starts[n + 1] : text.size();
  std::size_t at = starts[n];
  for (auto units = character->get<std::size_t>(); units > 0 && at < end;) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the UTF-8 sequence length. Only four-byte sequences count as two UTF-16
    // units, so in "a😀b" character 3 maps to byte offset 5.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t wide = len == 4 ? 2 : 1;
    // A column that falls inside a surrogate pair stops before the character.
    if (wide > units) break;
    units -= wide;
    at = std::min(at + len, end);
  }
  return at;
}

// rust-analyzer's didChange: the version is taken whatever happens; the last
// change without a range replaces the text and the ranged ones after it are
// applied in turn, each skipped without a word when a position does not
// convert.
void apply_changes(std::string& text, const Json& changes) {
  if (!changes.is_array()) return;
  // Ends as the index just after the last change without a range. Ranged changes before that one
  // are not applied, since that change replaces the whole text.
  std::size_t first = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (!member(changes[i], "range")) {
      const Json* whole = member(changes[i], "text");
      // A whole-text change whose text is missing or not a string empties the document.
      text = whole && whole->is_string() ? whole->get<std::string>() : std::string();
      first = i + 1;
    }
  }
  for (std::size_t i = first; i < changes.size(); ++i) {
    const Json* range = member(changes[i], "range");
    const Json* replacement = member(changes[i], "text");
    const Json* start = range ? member(*range, "start") : nullptr;
    const Json* end = range ? member(*range, "end") : nullptr;
    if (!start || !end || !replacement || !replacement->is_string()) continue;
    const auto from = offset_of(text, *start);
    const auto to = offset_of(text, *end);
    // A change whose end comes before its start is skipped.
    if (!from || !to || *to < *from) continue;
    text.replace(*from, *to - *from, replacement->get<std::string>());
  }
}

void keep_document(const std::string& method, const Json& params) {
  const Json* doc = member(params, "textDocument");
  const Json* uri = doc ? member(*doc, "uri") : nullptr;
  if (!uri || !uri->is_string()) return;
  const std::string key = uri->get<std::string>();
  // didOpen stores the text, or replaces it if the URI is already kept. didChange touches only
  // URIs that are already kept, didClose drops the URI, and other methods are ignored.
  if (method == "textDocument/didOpen") {
    const Json* text = member(*doc, "text");
    documents[key] = text && text->is_string() ? text->get<std::string>() : std::string();
  } else if (method == "textDocument/didChange") {
    auto kept = documents.find(key);
    const Json* changes = member(params, "contentChanges");
    if (kept != documents.end() && changes) apply_changes(kept->second, *changes);
  } else if (method == "textDocument/didClose") {
    documents.erase(key);
  }
}

// Each name maps to a value of the triggering message, and a missing value gives null. A name not
// listed here ends the process through die.
Json substitution(const std::string& name, const Context& ctx) {
  const Json& m = ctx.message;
  const Json* params = member(m, "params");
  const Json* doc = params ? member(*params, "textDocument") : nullptr;
  auto or_null = [](const Json* v) { return v ? *v : Json(nullptr); };
  if (name == "ID") return or_null(member(m, "id"));
  if (name == "METHOD") return or_null(member(m, "method"));
  if (name == "PARAMS") return or_null(params);
  if (name == "URI") return or_null(doc ? member(*doc, "uri") : nullptr);
  if (name == "VERSION") return or_null(doc ? member(*doc, "version") : nullptr);
  if (name == "N") return ctx.n;
  if (name == "DOCTEXT" || name == "DOCLINE") {
    const Json* uri = doc ? member(*doc, "uri") : nullptr;
    auto kept = uri && uri->is_string() ? documents.find(uri->get<std::string>()) : documents.end();
    if (kept == documents.end()) return nullptr;
    if (name == "DOCTEXT") return kept->second;
    const Json* position = params ? member(*params, "position") : nullptr;
    const Json* line = position ? member(*position, "line") : nullptr;
    return kept_line(kept->second, line && line->is_number_unsigned() ? line->get<std::size_t>() : 0);
  }
  if (name == "TEXT") {
    // textDocument.text, as a didOpen carries it, is preferred over the last element of
    // contentChanges.
    if (const Json* text = doc ? member(*doc, "text") : nullptr) return *text;
    const Json* changes = params ? member(*params, "contentChanges") : nullptr;
    if (changes && changes->is_array() && !changes->empty())
      return or_null(member(changes->back(), "text"));
    return nullptr;
  }
  die("unknown substitution $" + name);
}

// $FILE{PATH}: the file's bytes as they are on disk now, as a server that
// reads a module when it checks a document importing it; null when the
// file cannot be read.
Json disk_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A '$' followed by uppercase letters names a substitution that runs to the first non-uppercase
// character, so "$VERSION," uses VERSION. A lone '$' or a '$' before a lowercase letter is copied
// as it is. With uri "u" and version 3, "$URI $VERSION []" becomes "\"u\" 3 []".
std::string substitute(const std::string& text, const Context& ctx) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '$' && i + 1 < text.size() && std::isupper(static_cast<unsigned char>(text[i + 1]))) {
      std::size_t j = i + 1;
      while (j < text.size() && std::isupper(static_cast<unsigned char>(text[j]))) ++j;
      const std::string name = text.substr(i + 1, j - i - 1);
      if (name == "FILE") {
        const std::size_t close = text.find('}', j);
        if (j >= text.size() || text[j] != '{' || close == std::string::npos)
          die("$FILE without {PATH}: " + text);
        // The file is read each time the action runs, and its bytes become a JSON string, with
        // invalid UTF-8 replaced.
        out += disk_text(text.substr(j + 1, close - j - 1))
                   .dump(-1, ' ', false, Json::error_handler_t::replace);
        i = close + 1;
        continue;
      }
      out += substitution(name, ctx).dump();
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Reads `count` JSON values separated by white space.
std::vector<Json> json_args(const std::string& text, std::size_t count) {
  // Values are read one after another from a stream, so any text after `count` values is ignored,
  // and a value that does not parse ends the process.
  std::istringstream in(text);
  std::vector<Json> values;
  try {
    for (std::size_t k = 0; k < count; ++k) {
      Json v;
      in >> v;
      values.push_back(std::move(v));
    }
  } catch (const std::exception& e) {
    die("bad JSON argument \"" + text + "\": " + e.what());
  }
  return values;
}

void default_behaviour(const Context& ctx) {
  const Json& m = ctx.message;
  const Json* method = member(m, "method");
  const Json* id = member(m, "id");
  // Only a notification "exit" ends the process; an "exit" that carries an id is answered like any
  // other request.
  if (method && method->is_string() && *method == "exit" && !id) ::_exit(0);
  // Only requests, which carry both a method and an id, get an answer.
  if (!method || !id) return;
  Json result = nullptr;
  if (*method == "initialize") {
    result = Json::parse(R"({"capabilities":{},"serverInfo":{"name":"fake-lsp","version":"1.0"}})");
  }
  send_message(Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(result)}});
}

void run_action(const std::string& action, const Context& ctx) {
  std::istringstream words(action);
  std::string verb;
  words >> verb;
  std::string rest;
  std::getline(words, rest);
  rest = trim(rest);

  // The inner action is stored unsubstituted with a copy of the context, so $DOCTEXT and $FILE are
  // read when it fires, not when it is scheduled.
  if (verb == "after" || verb == "every") {
    std::istringstream args(rest);
    long ms = 0, count = 1;
    if (!(args >> ms) || (verb == "every" && !(args >> count))) die("bad " + verb + ": " + action);
    std::string inner;
    std::getline(args, inner);
    inner = trim(inner);
    const auto now = Clock::now();
    for (long k = 1; k <= count; ++k) {
      Context c = ctx;
      // "every" numbers its repetitions, while "after" keeps the outer n, so an "after" nested in
      // an "every" keeps the same repetition number.
      c.n = verb == "every" ? k : ctx.n;
      // "every 50 3 ACTION" at time t schedules it for t+50, t+100 and t+150 ms.
      scheduled.push_back({now + std::chrono::milliseconds(ms * k), next_seq++, inner, std::move(c)});
    }
    return;
  }
  // Substitution happens before the JSON arguments are parsed, so a substituted value takes the
  // place of a JSON argument.
  const std::string arg = substitute(rest, ctx);
  const Json* id = member(ctx.message, "id");
  if (verb == "reply" || verb == "error") {
    // Without an id in the context, as in the "start" and "eof" rules, the answer's id is null.
    Json value = json_args(arg, 1)[0];
    send_message(Json{{"jsonrpc", "2.0"},
                      {"id", id ? *id : Json(nullptr)},
                      {verb == "reply" ? "result" : "error", std::move(value)}});
  } else if (verb == "default") {
    default_behaviour(ctx);
  } else if (verb == "send") {
    send_message(json_args(arg, 1)[0]);
  } else if (verb == "publish") {
    auto v = json_args(arg, 3);
    Json params = Json::object();
    params["uri"] = v[0];
    // A null VERSION leaves out the version member instead of sending null.
    if (!v[1].is_null()) params["version"] = v[1];
    params["diagnostics"] = v[2];
    send_message(Json{{"jsonrpc", "2.0"},
                      {"method", "textDocument/publishDiagnostics"},
                      {"params", std::move(params)}});
  } else if (verb == "raw") {
    Json s = json_args(arg, 1)[0];
    if (!s.is_string()) die("raw needs a JSON string: " + action);
    write_all(1, s.get<std::string>());
  } else if (verb == "rawhex") {
    std::string bytes;
    std::string hex;
    // Characters that are not hexadecimal digits are dropped first, so bytes may be separated by
    // spaces.
    for (char c : arg)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    if (hex.size() % 2) die("odd hex: " + action);
    for (std::size_t i = 0; i < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    write_all(1, bytes);
  } else if (verb == "flood") {
    // One window/logMessage whose text is BYTES long: more than a pipe
    // holds, so this blocks until the client reads it.
    send_message(Json{{"jsonrpc", "2.0"},
                      {"method", "window/logMessage"},
                      {"params", {{"type", 4}, {"message", std::string(std::stoul(arg), 'f')}}}});
  } else if (verb == "sleep") {
    // Blocks the whole loop, so nothing is read and no scheduled action runs meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
  } else if (verb == "exit") {
    ::_exit(std::stoi(arg));
  } else if (verb == "hold-output") {
    const long ms = std::stol(arg);
    // Out of the server's process group, as a daemon would be, so that
    // killing the server's group leaves the output held. Both sides set it:
    // the server may be killed before the helper first runs.
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::setpgid(0, 0);
      ::close(0);
      if (log_fd >= 0) ::close(log_fd);
      ::usleep(static_cast<useconds_t>(ms) * 1000);
      ::_exit(0);
    }
    // If the helper has already run setpgid itself, this repeats it; if the server is killed
    // first, the helper's own call still moves it out.
    if (helper > 0) ::setpgid(helper, helper);
  } else if (verb == "flood-requests") {
    // Back to back, reading nothing meanwhile, as a server that asks from
    // the thread that also reads would.
    const long count = std::stol(arg);
    for (long k = 1; k <= count; ++k)
      send_message(Json{{"jsonrpc", "2.0"},
                        {"id", "cfg-" + std::to_string(k)},
                        {"method", "workspace/configuration"},
                        {"params", {{"items", Json::array()}}}});
  } else if (verb == "busy") {
    // Works on the processor without reading, as a server checking a
    // large file does.
    const auto until = Clock::now() + std::chrono::milliseconds(std::stol(arg));
    // volatile keeps the busy loop from being optimised away.
    volatile unsigned long spin = 0;
    while (Clock::now() < until)
      for (int k = 0; k < 100000; ++k) spin = spin + 1;
  } else if (verb == "child") {
    // A helper in the server's own process group (as tsserver is), its id
    // appended to "<log>.child".
    const long ms = std::stol(arg);
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::close(0);
      ::close(1);
      // The helper closes input, output and the log, so it holds none of the server's pipes open;
      // only its process group ties it to the server.
      if (log_fd >= 0) ::close(log_fd);
      ::usleep(static_cast<useconds_t>(ms) * 1000);
      ::_exit(0);
    }
    // The helper's id is recorded only when a log is configured, since the file name comes from
    // the log's path.
    if (helper > 0 && !log_path.empty()) {
      const int fd =
          ::open((log_path + ".child").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        write_all(fd, std::to_string(helper) + "\n");
        ::close(fd);
      }
    }
  } else if (verb == "read-rate") {
    // Takes effect from the next read in main's loop.
    read_rate = std::stol(arg);
  } else if (verb == "hang") {
    hanging = true;
  } else if (verb == "close-input") {
    ::close(0);
    // After input is closed, the loop stops polling it; without hanging set, a later read would
    // see the closed descriptor.
    hanging = true;
  } else {
    die("unknown action: " + action);
  }
}

// Without a rule, "eof" exits with status 0, "start" does nothing, and any other name gets the
// default answer.
void run_rule_or_default(const std::string& name, const Context& ctx) {
  if (Rule* r = find_rule(name)) {
    for (const auto& a : r->actions) run_action(a, ctx);
  } else if (name == "eof") {
    ::_exit(0);
  } else if (name != "start") {
    default_behaviour(ctx);
  }
}

void handle_body(const std::string& body) {
  Context ctx;
  try {
    ctx.message = Json::parse(body);
  } catch (const std::exception&) {
    // A body that does not parse is dropped without an answer; its bytes are already in the log.
    return;  // not ours to judge; the log has it
  }
  const Json* method = member(ctx.message, "method");
  std::string name = method && method->is_string() ? method->get<std::string>() : std::string();
  if (name.empty()) return;  // a response to one of our own requests
  // Documents are updated before any rule runs, so $DOCTEXT and $DOCLINE in a didChange rule see
  // the changed text.
  if (keep_documents) {
    if (const Json* params = member(ctx.message, "params")) keep_document(name, *params);
  }
  // A command runs the rules written for it, "METHOD:COMMAND", first.
  const Json* params = member(ctx.message, "params");
  const Json* arguments = params ? member(*params, "arguments") : nullptr;
  if (arguments && arguments->is_array() && !arguments->empty() && arguments->front().is_string()) {
    const std::string command = name + ":" + arguments->front().get<std::string>();
    // Looking up the command rule takes one of its uses. If it is missing or used up, the method's
    // own rule or the default runs.
    if (Rule* r = find_rule(command)) {
      for (const auto& a : r->actions) run_action(a, ctx);
      return;
    }
  }
  run_rule_or_default(name, ctx);
}

void run_due_events();

// Extracts complete framed messages from the front of `buf`. Actions that
// fell due meanwhile run before each message, so output keeps the order in
// which it was scheduled relative to the answers.
void drain(std::string& buf) {
  // Header names are matched without regard to case, and a header block without Content-Length
  // ends the process. A body that is not complete yet stays in `buf` until more bytes arrive.
  for (;;) {
    std::size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::size_t length = std::string::npos;
    std::istringstream headers(buf.substr(0, end));
    std::string line;
    while (std::getline(headers, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = trim(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (name == "content-length") length = std::stoul(trim(line.substr(colon + 1)));
    }
    if (length == std::string::npos) die("message without Content-Length");
    if (buf.size() < end + 4 + length) return;
    std::string body = buf.substr(end + 4, length);
    buf.erase(0, end + 4 + length);
    // Events are due in time order, so they run before this message's answer, and an earlier
    // "after" is written before a later reply.
    run_due_events();
    handle_body(body);
  }
}

// Takes the earliest due event again and again. An action scheduled during this pass that is
// already due, such as "after 0", also runs before the function returns.
void run_due_events() {
  for (;;) {
    auto it = std::min_element(scheduled.begin(), scheduled.end(), [](const auto& a, const auto& b) {
      return a.at != b.at ? a.at < b.at : a.seq < b.seq;
    });
    if (it == scheduled.end() || it->at > Clock::now()) return;
    Scheduled ev = std::move(*it);
    scheduled.erase(it);
    run_action(ev.action, ev.ctx);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string script, log;
  if (const char* s = std::getenv("TESSARY_FAKE_LSP_SCRIPT")) script = s;
  if (const char* l = std::getenv("TESSARY_FAKE_LSP_LOG")) log = l;
  // Command-line options override the environment, and unknown arguments such as --stdio are
  // ignored.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--script" && i + 1 < argc) script = argv[++i];
    else if (a == "--log" && i + 1 < argc) log = argv[++i];
  }
  end_of_life = Clock::now() + std::chrono::seconds(120);
  if (!script.empty()) load_script(script);
  // The script is loaded before the log is opened, so a script error leaves no pid line behind.
  log_path = log;
  if (!log.empty()) {
    log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int pid_fd = ::open((log + ".pid").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0 || pid_fd < 0) die("cannot open log " + log);
    write_all(pid_fd, std::to_string(::getpid()) + "\n");
    ::close(pid_fd);
  }

  // The "start" rule runs once, before any input is read.
  run_rule_or_default("start", Context{});
  std::string buf;
  bool input_open = true;
  for (;;) {
    run_due_events();
    const auto now = Clock::now();
    if (now >= end_of_life) ::_exit(0);
    // Input closed, not hanging and nothing scheduled: nothing could ever happen again.
    if (!input_open && !hanging && scheduled.empty()) ::_exit(0);
    auto wake = end_of_life;
    for (const auto& ev : scheduled) wake = std::min(wake, ev.at);
    int timeout = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
    struct pollfd pfd {0, POLLIN, 0};
    // With no descriptors, poll only sleeps until the next event or the end of life.
    int ready = ::poll(&pfd, input_open && !hanging ? 1 : 0, std::max(timeout, 0));
    if (ready < 0 && errno != EINTR) die("poll failed");
    // A timeout or an interrupt goes back to the top of the loop to run due events and check the
    // lifetime.
    if (ready <= 0) continue;
    char chunk[65536];
    // A reader held to a rate takes a small piece, then waits its time.
    const std::size_t piece = read_rate > 0 ? std::min<std::size_t>(sizeof chunk, 4096) : sizeof chunk;
    ssize_t n = ::read(0, chunk, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && read_rate > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000L / read_rate));
    // End of input or a read error runs the "eof" rule once; input_open then stops further
    // polling.
    if (n <= 0) {
      input_open = false;
      run_rule_or_default("eof", Context{});
      continue;
    }
    // Bytes are logged exactly as read, before any framing or parsing, so malformed input is also
    // recorded.
    if (log_fd >= 0) write_all(log_fd, std::string(chunk, static_cast<std::size_t>(n)));
    buf.append(chunk, static_cast<std::size_t>(n));
    drain(buf);
  }
}
