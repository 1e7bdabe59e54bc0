#include "entry.h"

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "build_commit.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "server/bridge.h"
#include "server/lsp_bridge_server.h"
#include "session/session.h"

namespace entry {

std::string version_text() { return std::string("0.9.3+") + kBuildCommit; }

namespace {

EarlyEnd fail(std::string line) { return EarlyEnd{2, "", "[FAIL] " + std::move(line) + "\n"}; }

}  // namespace

std::variant<Settings, EarlyEnd> read_command_line(const std::vector<std::string>& args) {
  Settings settings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Arguments are read as UTF-8 text; a path in another encoding cannot
    // be passed on faithfully, so it is refused rather than mangled.
    if (!session::is_utf8(arg)) return fail("argument is not valid UTF-8: " + session::lossy_utf8(arg));
    if (arg == "--stdio") continue;
    if (arg == "--version" || arg == "-V") return EarlyEnd{0, version_text() + "\n", ""};
    std::string* target = nullptr;
    if (arg == "--lsp-command") {
      target = &settings.lsp_command;
    } else if (arg == "--rust-backend") {
      target = &settings.rust_backend;
    } else if (arg == "--typescript-backend") {
      settings.typescript_backend.emplace();
      target = &*settings.typescript_backend;
    } else {
      return fail("unrecognized argument " + arg);
    }
    if (i + 1 == args.size()) return fail(arg + " requires a value");
    const std::string& value = args[++i];
    if (!session::is_utf8(value)) {
      return fail("argument is not valid UTF-8: " + session::lossy_utf8(value));
    }
    *target = value;
  }
  return settings;
}

tessary::Status run(mcp::Runtime& runtime, const Settings& settings) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::current_path(ec);
  if (ec) root.clear();

  session::BackendCommand ts =
      settings.typescript_backend
          ? session::BackendCommand::typescript(*settings.typescript_backend)
          : server::resolve_typescript_backend(std::nullopt, root);
  auto bridge = std::make_shared<server::Bridge>(session::BackendCommand{settings.lsp_command, {}},
                                                 session::BackendCommand{settings.rust_backend, {}},
                                                 std::move(ts), std::move(root));

  tessary::Result<mcp::RunningService> started = mcp::serve(
      runtime, std::make_shared<server::LspBridgeServer>(bridge), mcp::stdio_transport());
  if (!started.ok()) return tessary::Err{"stdio serve failed: " + started.error()};

  tessary::Result<mcp::StopReason> ended = tessary::Err{""};
  {
    // The service's handle, and with it its reference to the server object,
    // goes before the sessions are shut down.
    mcp::RunningService service = std::move(started).value();
    ended = service.wait();
  }
  bridge->shutdown_all();
  if (!ended.ok()) return tessary::Err{"stdio session ended: " + ended.error()};
  return {};
}

}  // namespace entry
