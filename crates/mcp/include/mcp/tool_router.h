// Tools by name: registration (name, description, input schema, handler),
// the tools/list result sorted by name, and tools/call dispatch.
//
// Thread rules: fill the router before serving starts; afterwards it is
// read-only and shared by all request tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/decode.h"
#include "mcp/pending.h"
#include "mcp/protocol.h"
#include "mcp/runtime.h"
#include "support/json.h"
#include "support/result.h"

namespace mcp {

struct Tool {
  std::string name;
  std::optional<std::string> description;
  // Built once and shared by every listing.
  std::shared_ptr<const Json> input_schema;

  // {"name":..,"description":..,"inputSchema":..}
  Json to_json() const;
};

// Carries out one call: the arguments are always an object.
using ToolHandler =
    std::function<Pending<CallOutcome>(const Json& arguments, const RequestContext& ctx)>;

class ToolRouter {
 public:
  // A later registration of the same name replaces the earlier one.
  void add(Tool tool, ToolHandler handler);

  // Decodes the arguments into P (see decode.h) before calling fn; a
  // decoding failure is answered as decode_failure(message) without
  // calling fn.
  template <typename P>
  void add_typed(Tool tool,
                 std::function<Pending<CallOutcome>(P params, const RequestContext& ctx)> fn) {
    add(std::move(tool), [fn = std::move(fn)](const Json& args, const RequestContext& ctx) {
      tessary::Result<P> params = decode_record<P>(args);
      if (!params.ok()) return Pending<CallOutcome>::ready(decode_failure(params.error()));
      return fn(std::move(params).value(), ctx);
    });
  }

  bool has(const std::string& name) const;
  // Registered tools sorted by name (byte order, stable).
  std::vector<Tool> list() const;

  // The tools/list result: "resultType" "complete" and "cacheScope"
  // "public" when ctx.result_type_shown, then "tools".
  Json list_result(const RequestContext& ctx) const;

  // Exact, case-sensitive lookup; an unknown name gives -32602 "tool not
  // found"; a handler that throws gives -32603.
  Pending<CallOutcome> call(const CallToolParams& params, const RequestContext& ctx) const;

 private:
  struct Entry {
    Tool tool;
    ToolHandler handler;
  };
  std::vector<Entry> entries_;  // registration order
};

// Runs body as a blocking job on ctx's run time and maps its end:
//   a text        -> a result with one text item, "isError" false
//   an error text -> error -32603 with that text
//   a failed job  -> error -32603 with the job-failure text
Pending<CallOutcome> run_text_job(const RequestContext& ctx,
                                  std::function<tessary::Result<std::string>()> body);

}  // namespace mcp
