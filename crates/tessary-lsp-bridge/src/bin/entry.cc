#include "entry.h"

#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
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

std::shared_ptr<SignalWatch> watch_signals() {
  auto watch = std::make_shared<SignalWatch>();
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  try {
    std::thread([watch, ending] {
      int sig = 0;
      while (sigwait(&ending, &sig) != 0) {
      }
      watch->received.store(sig);
      watch->stop->request();
      // Further signals stay blocked and pending: the end is under way, and
      // it is bounded without them.
    }).detach();
  } catch (const std::system_error&) {
    // Nobody to wait for them: the signals keep their default action.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  return watch;
}

tessary::Status run(mcp::Runtime& runtime, const Settings& settings,
                    std::shared_ptr<mcp::ServiceStop> stop) {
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

  mcp::ServeOptions options;
  options.stop = stop;
  tessary::Result<mcp::RunningService> started = mcp::serve(
      runtime, std::make_shared<server::LspBridgeServer>(bridge), mcp::stdio_transport(), options);
  if (!started.ok()) {
    if (stop && stop->requested()) {
      // A request answered during the start may have started a server.
      bridge->shutdown_all();
      return {};
    }
    return tessary::Err{"stdio serve failed: " + started.error()};
  }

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
