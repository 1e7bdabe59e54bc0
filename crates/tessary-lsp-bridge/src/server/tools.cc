#include "server/tools.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

tessary::Result<std::string> hover_impl(LspSession& session, std::string_view file,
                                        std::uint32_t line, std::uint32_t character) {
  const std::filesystem::path path = document_path(file);
  if (auto synced = session.sync_open(path); !synced.ok()) return std::move(synced).take_error();
  const std::string uri = session::file_uri(path);
  const Instant deadline = Clock::now() + std::chrono::milliseconds(session.lang.hover_warmup_ms);
  for (;;) {
    auto answer = session.request("textDocument/hover", hover_params(uri, line, character));
    if (!answer.ok()) {
      if (answer.error().find("content modified") == std::string::npos || Clock::now() >= deadline)
        return std::move(answer).take_error();
    } else if (auto text = hover_text(answer.value())) {
      return std::move(*text);
    } else if (Clock::now() >= deadline) {
      return "no hover at " + std::to_string(line) + ":" + std::to_string(character);
    }
    std::this_thread::sleep_for(kHoverRetryPause);
  }
}

tessary::Result<std::string> check_file_impl(LspSession& session, std::string_view file) {
  const std::filesystem::path path = document_path(file);
  const std::string uri = session::file_uri(path);

  auto synced = session.sync_open(path);
  if (!synced.ok()) return std::move(synced).take_error();
  std::optional<Instant> sync_instant = synced.value();

  std::int64_t expected = 1;
  if (auto overlay = session.overlay_state(path)) expected = overlay->version;

  const auto window = std::chrono::milliseconds(session.lang.diag_deadline_ms);
  const auto half = std::chrono::milliseconds(session.lang.diag_deadline_ms / 2);
  const Instant start = Clock::now();
  const Instant deadline = start + window;
  const Instant reopen_point = deadline - half;
  const bool versioned = session.lang.versioned_diagnostics;
  bool reopened = false;

  for (;;) {
    std::optional<Instant> reference = sync_instant;
    if (auto overlay = session.overlay_state(path)) {
      reference = reference ? std::max(*reference, overlay->synced_at) : overlay->synced_at;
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
      if (fresh && version_ok && settled) return format_diags(entry->diagnostics);
    }

    if (!reopened) {
      const Instant now = Clock::now();
      if (now >= reopen_point) {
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
          auto reopened_at = session.force_reopen(path);
          if (!reopened_at.ok()) return std::move(reopened_at).take_error();
          sync_instant = reopened_at.value();
          expected = 1;
          reopened = true;
          continue;
        }
      }
    }

    if (Clock::now() >= deadline) {
      std::string body;
      {
        std::lock_guard<std::mutex> store(session.diags->mu);
        auto it = session.diags->value.find(uri);
        body = it == session.diags->value.end() ? "no diagnostics received yet"
                                                : format_diags(it->second.diagnostics);
      }
      return body + kNotConverged;
    }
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
