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
// A report that says "ask again" is asked again after this pause, doubled
// each time up to the longest.
constexpr auto kAskAgainPause = 100ms;
constexpr auto kAskAgainLongest = 1000ms;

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
    kNoAnswer,     // it did not, this time: ask again
    kUnsupported,  // the server does not run tsserver commands
  } kind = kNoAnswer;
  Json body;
};

// LSP's error for a method the server does not offer.
constexpr std::int64_t kMethodNotFound = -32601;

// The server's shapes for a tsserver that is gone: its own "noServer" for
// a request made after the exit, and the cancellation of the requests in
// flight when tsserver exits or fails. typescript-language-server does not
// start another one.
bool tsserver_lost(const std::string& type, const Json& result) {
  if (type == "noServer") return true;
  if (type != "cancelled") return false;
  const Json* reason = member(result, "reason");
  if (reason == nullptr || !reason->is_string()) return false;
  const auto& text = reason->get_ref<const std::string&>();
  return text == "server exited" || text == "server errored";
}

// An error only when the server turned out to have lost its tsserver: the
// session is then dead. Only a successful response is an answer; only a
// server's null result (what typescript-language-server gives for a
// command it does not know) or its error for an unknown method says that
// it runs no tsserver commands. Anything else says nothing about the file
// nor the server.
tessary::Result<TsserverAnswer> tsserver_request(LspSession& session, const char* command,
                                                 Json args, Instant until) {
  Json params = Json::object();
  params["command"] = "typescript.tsserverRequest";
  params["arguments"] = Json::array({command, std::move(args)});
  auto outcome = session.call("workspace/executeCommand", std::move(params), until);
  if (!outcome.answered()) {
    if (outcome.end == session::RequestEnd::kDead || session.is_dead())
      return tessary::Err{session.dead_text()};
    if (outcome.end == session::RequestEnd::kServerError && outcome.code == kMethodNotFound)
      return TsserverAnswer{TsserverAnswer::kUnsupported, Json(nullptr)};
    return TsserverAnswer{};
  }
  const Json* result = member(outcome.response, "result");
  if (result == nullptr || result->is_null())
    return TsserverAnswer{TsserverAnswer::kUnsupported, Json(nullptr)};
  const Json* type = member(*result, "type");
  if (type == nullptr || !type->is_string()) return TsserverAnswer{};
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "response") {
    const Json* success = member(*result, "success");
    if (success == nullptr || !success->is_boolean() || !success->get<bool>()) return TsserverAnswer{};
    const Json* body = member(*result, "body");
    return TsserverAnswer{TsserverAnswer::kBody, body ? *body : Json(nullptr)};
  }
  // The server stays up, but can no longer check or hover anything.
  if (tsserver_lost(kind, *result)) {
    session.declare_dead();
    return tessary::Err{session.dead_text()};
  }
  return TsserverAnswer{};
}

// One tsserver diagnostic as typescript-language-server publishes it:
// positions from 0 where tsserver counts from 1, the category as a
// severity, "typescript" as the source when tsserver names none.
Json published_form(const Json& item) {
  auto position = [&](const char* key) {
    const Json* location = member(item, key);
    const std::uint64_t line = as_u64(location ? member(*location, "line") : nullptr);
    const std::uint64_t offset = as_u64(location ? member(*location, "offset") : nullptr);
    Json at = Json::object();
    at["line"] = line > 0 ? line - 1 : 0;
    at["character"] = offset > 0 ? offset - 1 : 0;
    return at;
  };
  Json range = Json::object();
  range["start"] = position("start");
  range["end"] = position("end");
  Json out = Json::object();
  out["range"] = std::move(range);
  const Json* text = member(item, "text");
  out["message"] = text ? *text : Json(nullptr);
  out["severity"] = severity_of_category(member(item, "category"));
  if (const Json* code = member(item, "code")) out["code"] = *code;
  const Json* source = member(item, "source");
  out["source"] = source && source->is_string() ? *source : Json("typescript");
  return out;
}

// Whether an item of a *DiagnosticsSync body has the shape of tsserver's
// diagnostic: its text, and where it starts (line and offset, counted
// from 1).
bool is_tsserver_diagnostic(const Json& item) {
  const Json* text = member(item, "text");
  if (text == nullptr || !text->is_string()) return false;
  const Json* start = member(item, "start");
  if (start == nullptr) return false;
  for (const char* coordinate : {"line", "offset"}) {
    const Json* value = member(*start, coordinate);
    if (value == nullptr || !value->is_number_integer() || as_u64(value) < 1) return false;
  }
  return true;
}

// tsserver's report for the text it holds now: its *DiagnosticsSync
// commands, which answer once it has checked that text. The server
// publishes the union of the kinds tsserver reported, in the order in which
// they first came (syntactic, semantic, then suggestion, as tsserver sends
// them), each in tsserver's own order; so that union, converted as the
// server converts it, is the publication the server settles on, and no
// publication needs to be waited for.
struct TsReport {
  TsserverAnswer::Kind kind = TsserverAnswer::kNoAnswer;
  std::vector<Json> diagnostics;
};

tessary::Result<TsReport> tsserver_report(LspSession& session, const std::string& file,
                                          Instant until) {
  static constexpr const char* kKinds[] = {"syntacticDiagnosticsSync", "semanticDiagnosticsSync",
                                           "suggestionDiagnosticsSync"};
  TsReport report;
  for (const char* kind : kKinds) {
    Json file_args = Json::object();
    file_args["file"] = file;
    auto answer = tsserver_request(session, kind, std::move(file_args), until);
    if (!answer.ok()) return std::move(answer).take_error();
    if (answer.value().kind != TsserverAnswer::kBody) return TsReport{answer.value().kind, {}};
    const Json& body = answer.value().body;
    if (!body.is_array()) return TsReport{};
    for (const Json& item : body) {
      // Not a diagnostic: the answer says nothing about the file.
      if (!is_tsserver_diagnostic(item)) return TsReport{};
      report.diagnostics.push_back(published_form(item));
    }
  }
  report.kind = TsserverAnswer::kBody;
  return report;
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

// When the document was last sent: by the call itself (at `own`) or by any
// call since.
std::optional<Instant> last_sent(const LspSession& session, const std::filesystem::path& path,
                                 std::optional<Instant> own) {
  if (auto overlay = session.overlay_state(path)) return later(own, overlay->synced_at);
  return own;
}

// A document closed to make room meanwhile gets no more answers from the
// server: it is opened again at once rather than waited on, at most this
// many times (more checks in flight than open documents would otherwise
// close each other's documents for ever).
constexpr int kClosedReopens = 2;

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

// Where a check takes its answer from. A family's facts decide the first
// choice; what a server shows it cannot do moves it down, for the session
// (the learned flags) or for this check.
enum class Evidence {
  kTsserver,      // tsserver's own report, through typescript-language-server
  kPull,          // the server's textDocument/diagnostic report
  kPublications,  // publishDiagnostics, once it stands for the current text
};

Evidence evidence_for(const LspSession& session) {
  if (session.lang.tsserver_diagnostics && !session.no_tsserver_diagnostics.load())
    return Evidence::kTsserver;
  if (session.lang.pull_diagnostics && !session.no_pull_diagnostics.load()) return Evidence::kPull;
  return Evidence::kPublications;
}

// What the document is in the server: a change, close or reopen of it
// changes this, a change of another document or of a watched file does not.
struct DocumentState {
  bool open = false;
  std::int64_t version = 0;
  Instant synced_at{};
  friend bool operator==(const DocumentState&, const DocumentState&) = default;
};

// One check_file: one loop, one deadline, reopening in one place; each
// pass takes what its source of evidence says.
class Check {
 public:
  Check(LspSession& session, std::filesystem::path path, std::string uri, Instant start,
        std::optional<Instant> sync_instant)
      : session_(session),
        path_(std::move(path)),
        uri_(std::move(uri)),
        start_(start),
        half_(std::chrono::milliseconds(session.lang.diag_deadline_ms / 2)),
        deadline_(start + std::chrono::milliseconds(session.lang.diag_deadline_ms)),
        reopen_point_(deadline_ - half_),
        sync_instant_(sync_instant) {
    if (auto overlay = session_.overlay_state(path_)) expected_ = overlay->version;
    choose(evidence_for(session_));
  }

  tessary::Result<std::string> run();

 private:
  // What one pass came to.
  struct Pass {
    enum What {
      kWait,    // nothing yet: look again after a pause
      kAgain,   // look again at once (asked again, or another source)
      kAnswer,  // `text` is the answer for the text sent
    } what = kWait;
    std::string text;
  };
  using PassResult = tessary::Result<Pass>;

  PassResult from_tsserver();
  PassResult from_pull();
  PassResult from_publications();
  // What the store holds for the document, and whether it answers for the
  // text sent.
  struct Publication {
    std::optional<DiagEntry> entry;
    std::optional<Instant> reference;  // when the document was last sent
    bool fresh = false;                // received after that
    std::optional<std::string> answer;
  };
  Publication publication();
  // Sends the document again after its file changed on disk; false when
  // it had not.
  tessary::Result<bool> resync_if_changed();
  tessary::Result<Instant> reopen();
  void choose(Evidence evidence);
  DocumentState document_state() const;
  std::string at_deadline() const;
  // When the document was last sent, by this check or by any call since.
  std::optional<Instant> last_sent() const;
  // A step that fails once the deadline has passed (a request or a reopen
  // cut short by it) only means that the answer is not known: the deadline
  // text says so. A dead server is still an error.
  tessary::Result<std::string> give_up(std::string error) const;

  LspSession& session_;
  const std::filesystem::path path_;
  const std::string uri_;
  const Instant start_;
  const std::chrono::milliseconds half_;
  const Instant deadline_;
  // Past it, a server that has not answered gets the document closed and
  // opened again, once: one that lost track of it answers a fresh open.
  const Instant reopen_point_;
  std::optional<Instant> sync_instant_;  // the check's own last sending of the document
  std::int64_t expected_ = 1;            // the version a publication must reach
  bool reopened_ = false;
  int closed_reopens_ = kClosedReopens;
  Evidence evidence_ = Evidence::kPublications;
  // Once the report has said "ask again": when to ask it next, and the
  // pause that led there.
  std::optional<Instant> ask_again_at_;
  Clock::duration ask_again_pause_{};
  // The family's last change when publications became the source: changes
  // that other calls make while this one waits are not waited for.
  Instant changes_before_{};
};

void Check::choose(Evidence evidence) {
  evidence_ = evidence;
  if (evidence == Evidence::kPublications) changes_before_ = session_.last_document_change();
}

DocumentState document_state_of(const LspSession& session, const std::filesystem::path& path) {
  DocumentState state;
  state.open = session.is_open(path);
  if (auto overlay = session.overlay_state(path)) {
    state.version = overlay->version;
    state.synced_at = overlay->synced_at;
  }
  return state;
}

DocumentState Check::document_state() const { return document_state_of(session_, path_); }

std::optional<Instant> Check::last_sent() const {
  return server::last_sent(session_, path_, sync_instant_);
}

std::string Check::at_deadline() const { return deadline_text(session_, uri_, last_sent()); }

tessary::Result<std::string> Check::give_up(std::string error) const {
  if (session_.is_dead() || Clock::now() < deadline_) return tessary::Err{std::move(error)};
  return at_deadline();
}

tessary::Result<Instant> Check::reopen() {
  auto reopened_at = session_.force_reopen(path_, deadline_);
  if (!reopened_at.ok()) return reopened_at;
  sync_instant_ = reopened_at.value();
  // A reopen carries a version above every one sent before it: what the
  // server publishes late for the text before it is told apart.
  if (auto overlay = session_.overlay_state(path_)) expected_ = overlay->version;
  return reopened_at;
}

tessary::Result<bool> Check::resync_if_changed() {
  if (!session_.disk_changed(path_)) return false;
  auto synced = session_.sync_open(path_, deadline_);
  if (!synced.ok()) return std::move(synced).take_error();
  if (synced.value()) sync_instant_ = synced.value();
  if (auto overlay = session_.overlay_state(path_)) expected_ = overlay->version;
  return true;
}

tessary::Result<std::string> Check::run() {
  for (;;) {
    if (session_.is_dead()) return tessary::Err{session_.dead_text()};
    if (Clock::now() >= deadline_) return at_deadline();
    // A document closed to make room meanwhile gets no more answers.
    // The report answers a closed document as if empty, so it is always
    // opened again for it.
    if (!session_.is_open(path_) && (closed_reopens_ > 0 || evidence_ == Evidence::kPull)) {
      --closed_reopens_;
      if (auto reopened_at = reopen(); !reopened_at.ok()) return give_up(reopened_at.error());
    }
    // Answers are for a text on disk: one read while the file was being
    // rewritten is sent again as it is now.
    auto resynced = resync_if_changed();
    if (!resynced.ok()) return give_up(resynced.error());

    PassResult pass = evidence_ == Evidence::kTsserver ? from_tsserver()
                      : evidence_ == Evidence::kPull   ? from_pull()
                                                       : from_publications();
    if (!pass.ok()) return give_up(pass.error());
    if (pass.value().what == Pass::kAnswer) {
      auto moved = resync_if_changed();
      if (!moved.ok()) return give_up(moved.error());
      if (!moved.value()) return std::move(pass.value().text);
      continue;
    }
    if (pass.value().what == Pass::kAgain) continue;

    if (Clock::now() >= deadline_) return at_deadline();
    std::this_thread::sleep_for(kDiagPollPause);
  }
}

Check::PassResult Check::from_tsserver() {
  // Asked at every check, also for an unchanged text: a file it imports
  // may have changed on disk since, which tsserver sees by itself and the
  // bridge does not.
  const std::uint64_t generation = session_.document_generation();
  auto report = tsserver_report(session_, path_.string(), deadline_);
  if (!report.ok()) return std::move(report).take_error();
  switch (report.value().kind) {
    case TsserverAnswer::kUnsupported:
      // Remembered for the session: such a server will not start to.
      session_.no_tsserver_diagnostics.store(true);
      choose(evidence_for(session_));
      return Pass{Pass::kAgain, {}};
    case TsserverAnswer::kNoAnswer: {
      // No answer says nothing about the file, least of all that it is
      // clean: ask again after a pause. A server that lost track of the
      // document may answer a fresh open.
      const Instant now = Clock::now();
      if (!reopened_ && now >= reopen_point_ && now < deadline_) {
        reopened_ = true;
        if (auto reopened_at = reopen(); !reopened_at.ok()) return std::move(reopened_at).take_error();
        return Pass{Pass::kAgain, {}};
      }
      return Pass{};
    }
    case TsserverAnswer::kBody:
      break;
  }
  // A change between the three requests mixes two states: ask again.
  if (session_.document_generation() != generation) return Pass{Pass::kAgain, {}};
  return Pass{Pass::kAnswer, format_diags(report.value().diagnostics)};
}

// pyright answers textDocument/diagnostic by checking the document there
// and then against everything it holds, including changes its own analysis
// (and so its publications) has not reached yet.
Check::PassResult Check::from_pull() {
  if (ask_again_at_) {
    // The report said "ask again": a publication for the text sent answers
    // meanwhile, and from half the deadline on, publications alone do, as
    // for a report that goes unanswered.
    if (auto answer = publication().answer) return Pass{Pass::kAnswer, std::move(*answer)};
    const Instant now = Clock::now();
    if (now >= reopen_point_) {
      choose(Evidence::kPublications);
      return Pass{Pass::kAgain, {}};
    }
    if (now < *ask_again_at_) return Pass{};
  }
  const DocumentState before = document_state();
  Json text_document = Json::object();
  text_document["uri"] = uri_;
  Json params = Json::object();
  params["textDocument"] = std::move(text_document);
  // A server that never answers the report leaves this check half its time
  // for the publications.
  const Instant until = Clock::now() < reopen_point_ ? reopen_point_ : deadline_;
  auto answer = session_.call("textDocument/diagnostic", std::move(params), until);
  if (!answer.answered()) {
    if (session_.is_dead()) return tessary::Err{session_.dead_text()};
    switch (answer.end) {
      case session::RequestEnd::kCallerDeadline:
      case session::RequestEnd::kServerTimeout:
        // This check waits for publications. A server that published for
        // the text while its report went unanswered does not answer
        // reports: the family waits for publications from now on. One
        // merely slow (cold, or on a loaded machine) keeps the report.
        if (auto entry = session_.diag_entry(uri_);
            entry && (!last_sent() || entry->received_at > *last_sent()))
          session_.no_pull_diagnostics.store(true);
        choose(Evidence::kPublications);
        return Pass{Pass::kAgain, {}};
      case session::RequestEnd::kBusy:
        // Failed at once behind a request that timed out: this time the
        // answer comes from the server's publications.
        choose(Evidence::kPublications);
        return Pass{Pass::kAgain, {}};
      case session::RequestEnd::kServerError:
        // "Ask again", in LSP's words: after a pause, and the publications
        // are looked at meanwhile (from the family's changes so far).
        if (answer.code == session::kContentModified || answer.code == session::kServerCancelled) {
          if (!ask_again_at_) changes_before_ = session_.last_document_change();
          ask_again_pause_ =
              ask_again_at_ ? std::min<Clock::duration>(2 * ask_again_pause_, kAskAgainLongest)
                            : Clock::duration(kAskAgainPause);
          ask_again_at_ = Clock::now() + ask_again_pause_;
          return Pass{};
        }
        // The server does not offer the request.
        session_.no_pull_diagnostics.store(true);
        choose(evidence_for(session_));
        return Pass{Pass::kAgain, {}};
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
      session_.no_pull_diagnostics.store(true);
    choose(session_.no_pull_diagnostics.load() ? evidence_for(session_) : Evidence::kPublications);
    return Pass{Pass::kAgain, {}};
  }
  // A change, close or reopen of this document sent while the answer was
  // on its way may not be in it: ask again. Other documents' changes and
  // watched files are as concurrent with the check as they would be a
  // moment later.
  if (document_state() != before) return Pass{Pass::kAgain, {}};
  return Pass{Pass::kAnswer, format_diags(items->get<std::vector<Json>>())};
}

Check::Publication Check::publication() {
  const bool versioned = session_.lang.versioned_diagnostics;
  Publication out;
  out.reference = sync_instant_;
  if (auto overlay = session_.overlay_state(path_))
    out.reference = later(out.reference, overlay->synced_at);

  out.entry = session_.diag_entry(uri_);
  const std::optional<DiagEntry>& entry = out.entry;
  out.fresh = entry && (!out.reference || entry->received_at > *out.reference);
  if (entry) {
    // Read after the entry: a version past the one last sent is not for a
    // text this session sent.
    const auto overlay = session_.overlay_state(path_);
    const bool version_ok =
        !versioned || (entry->version && *entry->version >= expected_ &&
                       (!overlay || *entry->version <= overlay->version));
    const Instant now = Clock::now();
    const bool settled =
        (entry->received_at > now ? Clock::duration::zero() : now - entry->received_at) >=
        session_.settle;
    if (out.fresh && version_ok && settled &&
        (!versioned || family_settled(session_, *entry, now, changes_before_)))
      out.answer = format_diags(entry->diagnostics);
  }
  return out;
}

Check::PassResult Check::from_publications() {
  const bool versioned = session_.lang.versioned_diagnostics;
  Publication seen = publication();
  if (seen.answer) return Pass{Pass::kAnswer, std::move(*seen.answer)};
  const std::optional<DiagEntry>& entry = seen.entry;
  const bool fresh = seen.fresh;
  const std::optional<Instant>& reference = seen.reference;

  const Instant now = Clock::now();
  if (!reopened_ && now >= reopen_point_ && now < deadline_) {
    bool reopen_now;
    if (!entry) {
      reopen_now = true;
    } else if (!entry->version) {
      reopen_now = versioned;
    } else if (fresh) {
      reopen_now = false;
    } else {
      reopen_now = now >= reference.value_or(start_) + half_;
    }
    if (reopen_now) {
      reopened_ = true;
      if (auto reopened_at = reopen(); !reopened_at.ok()) return std::move(reopened_at).take_error();
      return Pass{Pass::kAgain, {}};
    }
  }
  return Pass{};
}

}  // namespace

tessary::Result<std::string> hover_impl(LspSession& session, std::string_view file,
                                        std::uint32_t line, std::uint32_t character) {
  // The whole call, its sync included, ends by the retry window plus one
  // request time-out from its start.
  const auto window = std::chrono::milliseconds(session.lang.hover_warmup_ms);
  const Instant call_deadline = Clock::now() + window + session.request_timeout();
  const std::filesystem::path path = document_path(file);
  session.flush_watched_files(call_deadline);
  // Held open until answered: a document closed meanwhile would be answered
  // from the disk, or not at all.
  const LspSession::Hold held(session, path);
  if (auto synced = session.sync_open(path, call_deadline); !synced.ok())
    return std::move(synced).take_error();
  if (auto st = session.refresh_open(call_deadline); !st.ok()) return std::move(st).take_error();
  // The types shown may come from a module changed on disk unseen.
  if (auto reopened = session.reopen_beyond_watching(path, call_deadline); !reopened.ok())
    return std::move(reopened).take_error();
  const std::string uri = session::file_uri(path);
  const Instant deadline = std::min(Clock::now() + window, call_deadline);
  const bool ts = session.lang.family == session::BackendFamily::Ts;
  for (;;) {
    const DocumentState before = document_state_of(session, path);
    // Closed to make room for a call that waited before this one held it:
    // a server answers nothing for a document it does not hold.
    if (!before.open && Clock::now() < call_deadline) {
      if (auto synced = session.sync_open(path, call_deadline); !synced.ok())
        return std::move(synced).take_error();
      continue;
    }
    auto answer =
        session.call("textDocument/hover", hover_params(uri, line, character), call_deadline);
    // Closed meanwhile, or sent again: the answer may be for another text.
    // Sent again as it is now, and asked again.
    if (document_state_of(session, path) != before && Clock::now() < call_deadline) {
      if (auto synced = session.sync_open(path, call_deadline); !synced.ok())
        return std::move(synced).take_error();
      continue;
    }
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
  // The deadline counts from the call's start: sending the document is part
  // of the check.
  const Instant start = Clock::now();
  const Instant deadline = start + std::chrono::milliseconds(session.lang.diag_deadline_ms);
  const std::filesystem::path path = document_path(file);
  const std::string uri = session::file_uri(path);

  // Disk changes seen until now reach the server before the check, so a
  // write just before the call counts whatever the debounce.
  session.flush_watched_files(deadline);
  const LspSession::Hold held(session, path);
  auto synced = session.sync_open(path, deadline);
  if (!synced.ok()) return std::move(synced).take_error();
  std::optional<Instant> sync_instant = synced.value();
  // Once the document is sent, a later step cut short by the deadline (a
  // server busy with a large text) only means the answer is not known.
  auto give_up = [&](std::string error) -> tessary::Result<std::string> {
    if (session.is_dead() || Clock::now() < deadline) return tessary::Err{std::move(error)};
    return deadline_text(session, uri, last_sent(session, path, sync_instant));
  };
  if (auto st = session.refresh_open(deadline); !st.ok()) return give_up(st.error());
  // Nothing reports changes to the modules a document beyond the watching
  // imports: it is opened afresh, and they are read as they are now.
  auto reopened = session.reopen_beyond_watching(path, deadline);
  if (!reopened.ok()) return give_up(reopened.error());
  if (reopened.value()) sync_instant = reopened.value();
  auto resent = session.resend_after_watched_files(path, deadline);
  if (!resent.ok()) return give_up(resent.error());
  if (resent.value()) sync_instant = resent.value();

  Check check(session, path, uri, start, sync_instant);
  return check.run();
}

tessary::Result<std::string> edit_file_impl(LspSession& session, std::string_view file,
                                            std::string content) {
  if (auto st = session::check_document_size(content, "content"); !st.ok())
    return std::move(st).take_error();
  // A server that takes none of the edit within the request time-out is
  // given up then, which the call reports; one busy working takes it late,
  // and the call answers just after the time-out.
  const Instant deadline = Clock::now() + session.request_timeout() + std::chrono::seconds(1);
  const std::filesystem::path path = document_path(file);
  const std::size_t bytes = content.size();
  if (auto edited = session.open_and_edit(path, std::move(content), deadline); !edited.ok())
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
