#include "server/tools.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/utf8.h"

namespace server {

using session::Clock;
using session::DiagEntry;
using session::Instant;
using session::LspSession;
using tessary::Json;

namespace {

using namespace std::chrono_literals;

constexpr auto kHoverRetryPause = 100ms;
constexpr auto kDiagPollPause = 50ms;

// Member `key` of an object, else null.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The value at /result/contents/value when it is a non-blank string.
std::optional<std::string> hover_text(const Json& response) {
  const Json* result = member(response, "result");
  const Json* contents = result ? member(*result, "contents") : nullptr;
  const Json* value = contents ? member(*contents, "value") : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  // Parsed JSON strings are valid UTF-8.
  if (tessary::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

Json hover_params(const std::string& uri, std::uint32_t line, std::uint32_t character) {
  Json text_document = Json::object();
  text_document["uri"] = uri;
  Json position = Json::object();
  position["line"] = line;
  position["character"] = character;
  Json params = Json::object();
  params["textDocument"] = std::move(text_document);
  params["position"] = std::move(position);
  return params;
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::int64_t as_i64(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : 0;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

std::uint64_t as_u64(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    return v >= 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;
}

constexpr const char* kNotConverged = "\n[WARN] not converged within the deadline";

// The document's one spelling, under which every message names it and the
// servers publish: absolute ("file://src/x.py" would make "src" a host) and
// lexically normalised, as the servers normalise the URIs they publish.
std::filesystem::path document_path(std::string_view file) {
  return session::normalise_path(std::filesystem::path{std::string(file)});
}

}  // namespace

namespace {

// One diagnostic as check_file compares it: code, severity, start position
// and text.
std::string diag_key(const Json* code, std::int64_t severity, std::uint64_t line,
                     std::uint64_t character, const Json* message) {
  std::string key = code ? compact(*code) : std::string("-");
  key += '\n' + std::to_string(severity);
  key += '\n' + std::to_string(line) + ':' + std::to_string(character) + '\n';
  if (message != nullptr && message->is_string()) key += message->get_ref<const std::string&>();
  return key;
}

std::vector<std::string> published_keys(const std::vector<Json>& diagnostics) {
  std::vector<std::string> keys;
  for (const Json& item : diagnostics) {
    const Json* range = member(item, "range");
    const Json* start = range ? member(*range, "start") : nullptr;
    keys.push_back(diag_key(member(item, "code"), as_i64(member(item, "severity")),
                            as_u64(start ? member(*start, "line") : nullptr),
                            as_u64(start ? member(*start, "character") : nullptr),
                            member(item, "message")));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The severity typescript-language-server publishes for a tsserver category.
std::int64_t severity_of_category(const Json* category) {
  if (category != nullptr && category->is_string()) {
    const auto& text = category->get_ref<const std::string&>();
    if (text == "warning") return 2;
    if (text == "suggestion") return 4;
  }
  return 1;
}

// What one tsserver command run through typescript-language-server's
// typescript.tsserverRequest command came to.
struct TsserverAnswer {
  enum Kind {
    kBody,         // tsserver answered: `body` holds its body
    kNoAnswer,     // it did not (failed, timed out, or the server erred)
    kUnsupported,  // the server does not run tsserver commands
  } kind = kNoAnswer;
  Json body;
};

// An error only when the server turned out to have lost its tsserver: the
// session is then dead. Nothing else a tsserver request returns says
// anything about the file.
tessary::Result<TsserverAnswer> tsserver_request(LspSession& session, const char* command,
                                                 Json args, Instant until) {
  Json params = Json::object();
  params["command"] = "typescript.tsserverRequest";
  params["arguments"] = Json::array({command, std::move(args)});
  auto answer = session.request("workspace/executeCommand", std::move(params), until);
  if (!answer.ok()) {
    if (session.is_dead()) return tessary::Err{session.dead_text()};
    return TsserverAnswer{};
  }
  const Json* result = member(answer.value(), "result");
  const Json* type = result ? member(*result, "type") : nullptr;
  if (type != nullptr && type->is_string()) {
    const auto& kind = type->get_ref<const std::string&>();
    // The server's own answer once its tsserver has exited: it stays up
    // but can no longer check or hover anything.
    if (kind == "noServer") {
      session.declare_dead();
      return tessary::Err{session.dead_text()};
    }
    if (kind == "response") {
      const Json* success = member(*result, "success");
      if (success == nullptr || !success->is_boolean() || !success->get<bool>())
        return TsserverAnswer{};
      const Json* body = member(*result, "body");
      return TsserverAnswer{TsserverAnswer::kBody, body ? *body : Json(nullptr)};
    }
  }
  return TsserverAnswer{TsserverAnswer::kUnsupported, Json(nullptr)};
}

// typescript-language-server publishes the union of the syntactic, semantic
// and suggestion diagnostics tsserver last reported, without a version, and
// publishes nothing when an edit leaves every kind empty; its first
// publication after a change is often the syntactic kind alone. So the
// publication cannot tell by itself whether it answers the current text.
// tsserver can: its *DiagnosticsSync commands answer for the text it holds
// now, once it has checked it. A publication that equals their union is the
// server's settled answer.
tessary::Result<TsserverAnswer> tsserver_keys(LspSession& session, const std::string& file,
                                              Instant until) {
  static constexpr const char* kKinds[] = {"syntacticDiagnosticsSync", "semanticDiagnosticsSync",
                                           "suggestionDiagnosticsSync"};
  std::vector<std::string> keys;
  for (const char* kind : kKinds) {
    Json file_args = Json::object();
    file_args["file"] = file;
    auto answer = tsserver_request(session, kind, std::move(file_args), until);
    if (!answer.ok() || answer.value().kind != TsserverAnswer::kBody) return answer;
    const Json& body = answer.value().body;
    if (!body.is_array()) return TsserverAnswer{TsserverAnswer::kUnsupported, Json(nullptr)};
    for (const Json& item : body) {
      // tsserver counts lines and characters from 1, LSP from 0.
      const Json* start = member(item, "start");
      const std::uint64_t line = as_u64(start ? member(*start, "line") : nullptr);
      const std::uint64_t offset = as_u64(start ? member(*start, "offset") : nullptr);
      keys.push_back(diag_key(member(item, "code"), severity_of_category(member(item, "category")),
                              line > 0 ? line - 1 : 0, offset > 0 ? offset - 1 : 0,
                              member(item, "text")));
    }
  }
  std::sort(keys.begin(), keys.end());
  Json sorted = Json::array();
  for (auto& key : keys) sorted.push_back(std::move(key));
  return TsserverAnswer{TsserverAnswer::kBody, std::move(sorted)};
}

// The answer at the deadline: only a publication received since the
// document was last sent belongs to it (a close, for one, is answered with
// an empty publication that says nothing about the text reopened after it).
std::string deadline_text(LspSession& session, const std::string& uri,
                          std::optional<Instant> reference) {
  std::string body = "no diagnostics received yet";
  if (auto entry = session.diag_entry(uri); entry && (!reference || entry->received_at > *reference))
    body = format_diags(entry->diagnostics);
  return body + kNotConverged;
}

std::optional<Instant> later(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// deadline_text for the document as last sent: by the check itself (at
// `sync_instant`) or by any call since.
std::string deadline_text_for(LspSession& session, const std::filesystem::path& path,
                              const std::string& uri, std::optional<Instant> sync_instant) {
  std::optional<Instant> reference = sync_instant;
  if (auto overlay = session.overlay_state(path)) reference = later(reference, overlay->synced_at);
  return deadline_text(session, uri, reference);
}

// A document closed to make room meanwhile gets no more answers from the
// server: it is opened again at once rather than waited on. The instant of
// that open, none when the document is open.
tessary::Result<std::optional<Instant>> reopen_if_closed(LspSession& session,
                                                         const std::filesystem::path& path,
                                                         Instant until, int& reopens_left) {
  // Bounded: more checks in flight than open documents would otherwise
  // close each other's documents for ever.
  if (reopens_left <= 0 || session.is_open(path)) return std::optional<Instant>();
  --reopens_left;
  auto reopened = session.force_reopen(path, until);
  if (!reopened.ok()) return std::move(reopened).take_error();
  return std::optional<Instant>(reopened.value());
}

// Holds a document open for as long as a check waits on it.
class HeldOpen {
 public:
  HeldOpen(LspSession& session, std::filesystem::path path)
      : session_(session), path_(std::move(path)) {
    session_.hold_open(path_);
  }
  ~HeldOpen() { session_.release_open(path_); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

 private:
  LspSession& session_;
  const std::filesystem::path path_;
};

constexpr int kClosedReopens = 2;

struct CheckClock {
  Instant start;
  Instant deadline;
  Instant reopen_point;
};

// check_file for typescript-language-server: answers with the publication
// that equals what tsserver reports for the current text, or an empty list
// when there is none and tsserver reports nothing; at the deadline with the
// deadline text. None when the server runs no tsserver commands; the caller
// then waits as for the other families.
tessary::Result<std::optional<std::string>> check_against_tsserver(
    LspSession& session, const std::filesystem::path& path, const std::string& uri,
    std::optional<Instant> sync_instant, const CheckClock& clock) {
  using Answer = std::optional<std::string>;
  std::optional<std::vector<std::string>> want;
  std::optional<Instant> compared_received_at;
  bool reopened = false;
  int closed_reopens = kClosedReopens;
  std::optional<std::uint64_t> want_generation;
  for (;;) {
    if (session.is_dead()) return tessary::Err{session.dead_text()};
    const auto overlay = session.overlay_state(path);
    const std::optional<Instant> synced_at =
        overlay ? std::optional<Instant>(overlay->synced_at) : std::nullopt;
    auto closed = reopen_if_closed(session, path, clock.deadline, closed_reopens);
    if (!closed.ok()) return std::move(closed).take_error();
    if (closed.value()) sync_instant = closed.value();
    // Asked at every check, also for an unchanged text: a file it
    // imports may have changed on disk since, which tsserver sees by itself
    // and the bridge does not.
    const std::uint64_t generation = session.document_generation();
    std::optional<DiagEntry> entry = session.diag_entry(uri);

    const bool stale = !want || generation != want_generation ||
                       (entry && entry->received_at != compared_received_at);
    if (stale) {
      auto report = tsserver_keys(session, path.string(), clock.deadline);
      if (!report.ok()) return std::move(report).take_error();
      if (report.value().kind == TsserverAnswer::kUnsupported) {
        // Remembered for the session: such a server will not start to.
        session.no_tsserver_diagnostics.store(true);
        return Answer();
      }
      // No answer says nothing about the file, least of all that it is
      // clean: ask again after a pause, up to the deadline.
      if (report.value().kind == TsserverAnswer::kNoAnswer) {
        want.reset();
      } else {
        std::vector<std::string> keys;
        for (const Json& key : report.value().body) keys.push_back(key.get<std::string>());
        // A change between the three requests mixes two states: ask again.
        if (session.document_generation() != generation) {
          if (Clock::now() >= clock.deadline)
            return Answer(deadline_text(session, uri, later(sync_instant, synced_at)));
          continue;
        }
        want = std::move(keys);
        want_generation = generation;
        entry = session.diag_entry(uri);
      }
    }
    compared_received_at = entry ? std::optional<Instant>(entry->received_at) : std::nullopt;
    if (want && (entry ? published_keys(entry->diagnostics) == *want : want->empty())) {
      if (!entry) return Answer(format_diags({}));
      return Answer(format_diags(entry->diagnostics));
    }

    // A server that lost track of the document publishes afresh for a
    // close followed by an open.
    if (!reopened && Clock::now() >= clock.reopen_point && Clock::now() < clock.deadline) {
      auto reopened_at = session.force_reopen(path, clock.deadline);
      if (!reopened_at.ok()) return std::move(reopened_at).take_error();
      sync_instant = reopened_at.value();
      reopened = true;
      continue;
    }
    if (Clock::now() >= clock.deadline)
      return Answer(deadline_text(session, uri, later(sync_instant, synced_at)));
    std::this_thread::sleep_for(kDiagPollPause);
  }
}

// A versioned publication only says that it answers its own document's
// text; a server checks that document against every other it holds, and
// republishes it after a change to another one only when it depends on it
// (pyright: about 270 ms later, with the version unchanged). So one that
// predates `last_change`, the family's last change when the check began,
// counts only once the server has been quiet for the settle time since its
// latest publication after that change. A server may also publish nothing
// at all for a change that leaves every document's diagnostics as they were
// (rust-analyzer): that, and a server kept busy by calls made during the
// check, counts as settled after twice the settle time, which pyright's
// first publication after a change (about 270 ms) stays well inside.
bool family_settled(const LspSession& session, const DiagEntry& entry, Instant now,
                    Instant last_change) {
  if (entry.received_at > last_change) return true;
  if (now >= last_change && now - last_change >= 2 * session.settle) return true;
  const std::optional<Instant> latest = session.latest_publication();
  return latest && *latest > last_change && now >= *latest && now - *latest >= session.settle;
}

// pyright answers textDocument/diagnostic by checking the document there
// and then against everything it holds, including changes its own analysis
// (and so its publications) has not reached yet. None when the server does
// not answer with a report; the caller then waits for publications.
tessary::Result<std::optional<std::string>> check_by_pull(LspSession& session,
                                                          const std::filesystem::path& path,
                                                          const std::string& uri,
                                                          std::optional<Instant> sync_instant,
                                                          const CheckClock& clock) {
  using Answer = std::optional<std::string>;
  auto at_deadline = [&] { return Answer(deadline_text_for(session, path, uri, sync_instant)); };
  for (;;) {
    if (session.is_dead()) return tessary::Err{session.dead_text()};
    if (Clock::now() >= clock.deadline) return at_deadline();
    const std::uint64_t generation = session.document_generation();
    // A document another call evicted meanwhile would be answered as closed:
    // with nothing.
    if (!session.is_open(path)) {
      if (auto synced = session.sync_open(path); !synced.ok()) return std::move(synced).take_error();
      continue;
    }
    Json text_document = Json::object();
    text_document["uri"] = uri;
    Json params = Json::object();
    params["textDocument"] = std::move(text_document);
    auto answer = session.call("textDocument/diagnostic", std::move(params), clock.deadline);
    if (!answer.answered()) {
      if (session.is_dead()) return tessary::Err{session.dead_text()};
      switch (answer.end) {
        case session::RequestEnd::kCallerDeadline:
        case session::RequestEnd::kServerTimeout:
        case session::RequestEnd::kBusy:
          if (Clock::now() >= clock.deadline) return at_deadline();
          // Failed at once behind a request that timed out: this time the
          // answer comes from the server's publications.
          return Answer();
        case session::RequestEnd::kServerError:
          // The server does not offer the request.
          session.no_pull_diagnostics.store(true);
          return Answer();
        default:
          return tessary::Err{std::move(answer.text)};
      }
    }
    const Json* result = member(answer.response, "result");
    const Json* kind = result ? member(*result, "kind") : nullptr;
    const Json* items = result ? member(*result, "items") : nullptr;
    if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "full" ||
        items == nullptr || !items->is_array()) {
      // "unchanged" needs a result id we never send: this time only.
      if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "unchanged")
        session.no_pull_diagnostics.store(true);
      return Answer();
    }
    // A notification written while the answer was on its way may not be in
    // it (and a close of this document empties it): ask again.
    if (session.document_generation() != generation) continue;
    return Answer(format_diags(items->get<std::vector<Json>>()));
  }
}

}  // namespace

tessary::Result<std::string> hover_impl(LspSession& session, std::string_view file,
                                        std::uint32_t line, std::uint32_t character) {
  // The whole call, its sync included, ends by the retry window plus one
  // request time-out from its start.
  const auto window = std::chrono::milliseconds(session.lang.hover_warmup_ms);
  const Instant call_deadline = Clock::now() + window + session.request_timeout();
  const std::filesystem::path path = document_path(file);
  session.flush_watched_files();
  // Held open until answered: a document closed meanwhile would be answered
  // from the disk, or not at all.
  const LspSession::Hold held(session, path);
  if (auto synced = session.sync_open(path, call_deadline); !synced.ok())
    return std::move(synced).take_error();
  if (auto st = session.refresh_open(call_deadline); !st.ok()) return std::move(st).take_error();
  const std::string uri = session::file_uri(path);
  const Instant deadline = std::min(Clock::now() + window, call_deadline);
  const bool ts = session.lang.family == session::BackendFamily::Ts;
  for (;;) {
    auto answer =
        session.call("textDocument/hover", hover_params(uri, line, character), call_deadline);
    if (!answer.answered()) {
      // A hover asked while the server reworked the document: ask again.
      if (answer.end != session::RequestEnd::kServerError ||
          answer.code != session::kContentModified || Clock::now() >= deadline)
        return tessary::Err{std::move(answer.text)};
    } else if (auto text = hover_text(answer.response)) {
      return std::move(*text);
    } else if (Clock::now() >= deadline) {
      return "no hover at " + std::to_string(line) + ":" + std::to_string(character);
    } else if (ts && !session.no_tsserver_diagnostics.load()) {
      // The window is for a server still loading the project. The server
      // is started with one tsserver (no syntax-only one answering during
      // the load), so once that tsserver answers for the file's project,
      // its empty hover is final.
      Json args = Json::object();
      args["file"] = path.string();
      args["needFileNameList"] = false;
      auto probe = tsserver_request(session, "projectInfo", std::move(args), deadline);
      if (!probe.ok()) return std::move(probe).take_error();
      if (probe.value().kind == TsserverAnswer::kBody)
        return "no hover at " + std::to_string(line) + ":" + std::to_string(character);
      if (probe.value().kind == TsserverAnswer::kUnsupported) session.no_tsserver_diagnostics.store(true);
    }
    std::this_thread::sleep_for(kHoverRetryPause);
  }
}

tessary::Result<std::string> check_file_impl(LspSession& session, std::string_view file) {
  const std::filesystem::path path = document_path(file);
  const std::string uri = session::file_uri(path);

  // Disk changes seen until now reach the server before the check, so a
  // write just before the call counts whatever the debounce.
  session.flush_watched_files();
  const HeldOpen held(session, path);
  auto synced = session.sync_open(path);
  if (!synced.ok()) return std::move(synced).take_error();
  std::optional<Instant> sync_instant = synced.value();
  if (auto st = session.refresh_open(); !st.ok()) return std::move(st).take_error();
  auto resent = session.resend_after_watched_files(path);
  if (!resent.ok()) return std::move(resent).take_error();
  if (resent.value()) sync_instant = resent.value();

  std::int64_t expected = 1;
  if (auto overlay = session.overlay_state(path)) expected = overlay->version;

  const auto window = std::chrono::milliseconds(session.lang.diag_deadline_ms);
  const auto half = std::chrono::milliseconds(session.lang.diag_deadline_ms / 2);
  CheckClock clock;
  clock.start = Clock::now();
  clock.deadline = clock.start + window;
  clock.reopen_point = clock.deadline - half;
  const Instant start = clock.start;
  const Instant deadline = clock.deadline;
  const Instant reopen_point = clock.reopen_point;
  const bool versioned = session.lang.versioned_diagnostics;
  bool reopened = false;
  int closed_reopens = kClosedReopens;
  // A step that fails once the deadline has passed (a request or a reopen
  // cut short by it) only means that the answer is not known: the deadline
  // text says so. A dead server is still an error.
  auto give_up = [&](std::string error) -> tessary::Result<std::string> {
    if (session.is_dead() || Clock::now() < deadline) return tessary::Err{std::move(error)};
    return deadline_text_for(session, path, uri, sync_instant);
  };

  if (session.lang.family == session::BackendFamily::Ts && !session.no_tsserver_diagnostics.load()) {
    auto answer = check_against_tsserver(session, path, uri, sync_instant, clock);
    if (!answer.ok()) return give_up(answer.error());
    if (answer.value()) return std::move(*answer.value());
  }

  if (session.lang.pull_diagnostics && !session.no_pull_diagnostics.load()) {
    auto answer = check_by_pull(session, path, uri, sync_instant, clock);
    if (!answer.ok()) return give_up(answer.error());
    if (answer.value()) return std::move(*answer.value());
  }

  // Changes that other calls make while this one waits are not waited for.
  const Instant changes_before = session.last_document_change();
  for (;;) {
    if (session.is_dead()) return tessary::Err{session.dead_text()};
    auto closed = reopen_if_closed(session, path, deadline, closed_reopens);
    if (!closed.ok()) return give_up(closed.error());
    if (closed.value()) {
      sync_instant = closed.value();
      expected = 1;
    }
    std::optional<Instant> reference = sync_instant;
    if (auto overlay = session.overlay_state(path)) {
      reference = later(reference, overlay->synced_at);
      // Another call reopened the document (after an eviction) since the
      // expected version was read: the server restarted it at version 1 and
      // will never reach the old number.
      if (overlay->version < expected) expected = overlay->version;
    }

    const std::optional<DiagEntry> entry = session.diag_entry(uri);
    const bool fresh = entry && (!reference || entry->received_at > *reference);
    if (entry) {
      const bool version_ok = !versioned || (entry->version && *entry->version >= expected);
      const Instant now = Clock::now();
      const bool settled =
          (entry->received_at > now ? Clock::duration::zero() : now - entry->received_at) >=
          session.settle;
      if (fresh && version_ok && settled &&
          (!versioned || family_settled(session, *entry, now, changes_before)))
        return format_diags(entry->diagnostics);
    }

    if (!reopened) {
      const Instant now = Clock::now();
      if (now >= reopen_point && now < deadline) {
        bool reopen;
        if (!entry) {
          reopen = true;
        } else if (!entry->version) {
          reopen = versioned;
        } else if (fresh) {
          reopen = false;
        } else {
          reopen = now >= reference.value_or(start) + half;
        }
        if (reopen) {
          auto reopened_at = session.force_reopen(path, deadline);
          if (!reopened_at.ok()) return give_up(reopened_at.error());
          sync_instant = reopened_at.value();
          expected = 1;
          reopened = true;
          continue;
        }
      }
    }

    if (Clock::now() >= deadline) return deadline_text(session, uri, reference);
    std::this_thread::sleep_for(kDiagPollPause);
  }
}

tessary::Result<std::string> edit_file_impl(LspSession& session, std::string_view file,
                                            std::string content) {
  const std::filesystem::path path = document_path(file);
  if (auto synced = session.sync_open(path); !synced.ok()) return std::move(synced).take_error();
  const std::size_t bytes = content.size();
  if (auto edited = session.apply_edit(path, std::move(content)); !edited.ok())
    return std::move(edited).take_error();
  return "edited, " + std::to_string(bytes) + " bytes — run check_file for updated diagnostics";
}

std::string format_diags(const std::vector<Json>& diagnostics) {
  std::string out = "count=" + std::to_string(diagnostics.size()) + "\n";
  for (const Json& item : diagnostics) {
    const Json* code = member(item, "code");
    const Json* range = member(item, "range");
    const Json* start = range ? member(*range, "start") : nullptr;
    const Json* message = member(item, "message");
    out += "sev=" + std::to_string(as_i64(member(item, "severity")));
    out += " code=";
    if (code == nullptr)
      out += "-";
    else if (code->is_string())
      out += code->get_ref<const std::string&>();
    else
      out += compact(*code);
    out += " " + std::to_string(as_u64(start ? member(*start, "line") : nullptr)) + ":" +
           std::to_string(as_u64(start ? member(*start, "character") : nullptr)) + " ";
    if (message != nullptr && message->is_string()) out += message->get_ref<const std::string&>();
    out += "\n";
  }
  return out;
}

}  // namespace server
