/*
 * Keeps a registry of named tools and their handlers. It lists the tools sorted by name for a
 * tools-list reply and dispatches each call by exact name match. Adding a tool under an existing
 * name replaces that entry, so names stay unique. call turns a handler exception or an unknown
 * name into a ready error outcome instead of letting it propagate. run_text_job runs a blocking
 * body that produces text on the request's runtime, then maps job failure or an error result to an
 * internal error and success to a text result.
 */
#include "mcp/tool_router.h"

#include <algorithm>
#include <exception>

namespace mcp {

Json Tool::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  if (description) j["description"] = *description;
  // inputSchema is always emitted; a null schema becomes an empty object.
  j["inputSchema"] = input_schema ? *input_schema : Json::object();
  return j;
}

void ToolRouter::add(Tool tool, ToolHandler handler) {
  for (Entry& e : entries_) {
    if (e.tool.name == tool.name) {
      // Replacement keeps the entry's original position, which only affects call's scan order
      // because list sorts anyway.
      e = Entry{std::move(tool), std::move(handler)};
      return;
    }
  }
  entries_.push_back(Entry{std::move(tool), std::move(handler)});
}

bool ToolRouter::has(const std::string& name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.tool.name == name; });
}

std::vector<Tool> ToolRouter::list() const {
  std::vector<Tool> tools;
  tools.reserve(entries_.size());
  for (const Entry& e : entries_) tools.push_back(e.tool);
  // std::string's < compares bytes, so uppercase names come before lowercase ones, e.g. "Alpha"
  // before "greet".
  std::stable_sort(tools.begin(), tools.end(),
                   [](const Tool& a, const Tool& b) { return a.name < b.name; });
  return tools;
}

Json ToolRouter::list_result(const RequestContext& ctx) const {
  Json r = Json::object();
  // When result_type_shown is false, the result holds only the "tools" key.
  if (ctx.result_type_shown) {
    r["resultType"] = "complete";
    r["cacheScope"] = "public";
  }
  Json tools = Json::array();
  for (const Tool& t : list()) tools.push_back(t.to_json());
  r["tools"] = std::move(tools);
  return r;
}

Pending<CallOutcome> ToolRouter::call(const CallToolParams& params, const RequestContext& ctx) const {
  for (const Entry& e : entries_) {
    if (e.tool.name != params.name) continue;
    try {
      // Only exceptions thrown while the handler builds its Pending are caught here; failures
      // inside an asynchronous job arrive through the returned Pending instead.
      return e.handler(params.arguments, ctx);
    } catch (const std::exception& ex) {
      return Pending<CallOutcome>::ready(
          ErrorData{kInternalError, "tool `" + params.name + "` failed: " + ex.what(), std::nullopt});
    } catch (...) {
      return Pending<CallOutcome>::ready(
          ErrorData{kInternalError, "tool `" + params.name + "` failed", std::nullopt});
    }
  }
  // Matching is case-sensitive, and an unknown name is reported as invalid params rather than an
  // internal error.
  return Pending<CallOutcome>::ready(ErrorData{kInvalidParams, "tool not found", std::nullopt});
}

Pending<CallOutcome> run_text_job(const RequestContext& ctx,
                                  std::function<tessary::Result<std::string>()> body) {
  // Without a runtime the body is never run.
  if (ctx.runtime == nullptr) {
    return Pending<CallOutcome>::ready(
        ErrorData{kInternalError, "no run time for blocking jobs", std::nullopt});
  }
  return ctx.runtime->spawn_blocking(std::move(body))
      .then([](JobResult<tessary::Result<std::string>> job) -> CallOutcome {
        // A job that did not complete, for example because the body threw, reports the job's own
        // error text.
        if (!job.ok()) return ErrorData{kInternalError, job.error(), std::nullopt};
        tessary::Result<std::string>& text = job.value();
        if (!text.ok()) return ErrorData{kInternalError, text.error(), std::nullopt};
        return CallToolResult::text(std::move(text).value());
      });
}

}  // namespace mcp
