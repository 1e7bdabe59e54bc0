// The program's MCP server object: the shared Bridge and a router of the
// four tools (lsp_status, hover, check_file, edit_file) with their
// descriptions, input schemas and argument records. A call is routed to its
// family's session on the request task, then its body runs as a blocking
// job; the job's end becomes a text result or an MCP error.
//
// Threads: built once on the main thread before serving; afterwards it is
// read-only and its operations run on many worker threads at once. Routing
// never blocks. A job holds its own reference to the session (lsp_status:
// to the Bridge), so it may outlive the server object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/decode.h"
#include "mcp/pending.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "mcp/tool_router.h"
#include "server/bridge.h"
#include "session/session.h"
#include "support/json.h"
#include "support/result.h"

namespace server {

struct HoverParams {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t character = 0;

  void fields(mcp::Fields& f) {
    f.add("file", file);
    f.add("line", line);
    f.add("character", character);
  }
};

struct FileParams {
  std::string file;

  void fields(mcp::Fields& f) { f.add("file", file); }
};

struct EditParams {
  std::string file;
  std::string content;

  void fields(mcp::Fields& f) {
    f.add("file", file);
    f.add("content", content);
  }
};

// The work behind each tool, run as a blocking job. standard() is the real
// work; tests put in bodies that fail to see how a broken job is answered.
struct ToolBodies {
  std::function<std::string(const Bridge&)> status_report;
  std::function<tessary::Result<std::string>(session::LspSession&, std::string_view file,
                                             std::uint32_t line, std::uint32_t character)>
      hover;
  std::function<tessary::Result<std::string>(session::LspSession&, std::string_view file)>
      check_file;
  std::function<tessary::Result<std::string>(session::LspSession&, std::string_view file,
                                             std::string content)>
      edit_file;

  static ToolBodies standard();
};

class LspBridgeServer : public mcp::ServerHandler {
 public:
  explicit LspBridgeServer(std::shared_ptr<Bridge> bridge);
  LspBridgeServer(std::shared_ptr<Bridge> bridge, ToolBodies bodies);
  LspBridgeServer(const LspBridgeServer&) = delete;
  LspBridgeServer& operator=(const LspBridgeServer&) = delete;

  // Protocol "2025-11-25", the tools capability only, the MCP layer's own
  // name and version, no instructions.
  mcp::ServerInfo get_info() const override;
  mcp::Json list_tools(const mcp::ListParams& params, const mcp::RequestContext& ctx) const override;
  mcp::Pending<mcp::CallOutcome> call_tool(const mcp::CallToolParams& params,
                                           const mcp::RequestContext& ctx) const override;

  // The tool operations, arguments already decoded. An unsupported file is
  // -32602 with the routing text; a body's error text is -32603; a job that
  // failed or never ran is -32603 with the job-failure text.
  mcp::Pending<mcp::CallOutcome> lsp_status(const mcp::RequestContext& ctx) const;
  mcp::Pending<mcp::CallOutcome> hover(HoverParams params, const mcp::RequestContext& ctx) const;
  mcp::Pending<mcp::CallOutcome> check_file(FileParams params, const mcp::RequestContext& ctx) const;
  mcp::Pending<mcp::CallOutcome> edit_file(EditParams params, const mcp::RequestContext& ctx) const;

  const mcp::ToolRouter& tool_router() const { return tool_router_; }

 private:
  std::shared_ptr<Bridge> bridge_;
  ToolBodies bodies_;
  mcp::ToolRouter tool_router_;
};

}  // namespace server
