#include "entry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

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

int SignalWatch::settle(int status) {
  std::lock_guard<std::mutex> g(mu_);
  if (!settled_) settled_ = first_ != 0 ? 128 + first_ : status;
  return *settled_;
}

std::optional<int> SignalWatch::receive(int sig) {
  std::lock_guard<std::mutex> g(mu_);
  if (settled_) return settled_;
  if (first_ == 0) first_ = sig;
  return std::nullopt;
}

namespace {

// The next of the blocked `signals`, or 0 once `until` has passed.
int next_signal(const sigset_t& signals, std::optional<std::chrono::steady_clock::time_point> until) {
  for (;;) {
    if (!until) {
      int sig = 0;
      if (sigwait(&signals, &sig) == 0) return sig;
      continue;
    }
    const auto left = *until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto secs = std::chrono::floor<std::chrono::seconds>(left);
    timespec wait{static_cast<time_t>(secs.count()),
                  static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
    const int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig > 0) return sig;
    if (errno == EAGAIN) return 0;
  }
}

}  // namespace

std::shared_ptr<SignalWatch> watch_signals() {
  auto watch = std::make_shared<SignalWatch>();
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  try {
    std::thread([watch, ending] {
      const int sig = next_signal(ending, std::nullopt);
      // The run is over and nothing is owed: no reason to linger.
      if (std::optional<int> settled = watch->receive(sig)) ::_exit(*settled);
      const auto signalled = std::chrono::steady_clock::now();
      watch->end->cut_short(signalled + kSignalGrace);
      watch->stop->request();
      // The end normally comes well within the bound. Past it, or on a
      // second signal, nothing is waited for: not the servers, nor a write
      // to a client that stopped reading, nor a tool job.
      (void)next_signal(ending, signalled + kSignalBound);
      session::kill_all_spawned();
      ::_exit(watch->settle(128 + sig));
    }).detach();
  } catch (const std::system_error&) {
    // Nobody to wait for them: the signals keep their default action.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  return watch;
}

tessary::Status run(mcp::Runtime& runtime, const Settings& settings,
                    std::shared_ptr<mcp::ServiceStop> stop,
                    std::shared_ptr<const session::EndOfRun> end) {
  const session::EndOfRun orderly;
  const session::EndOfRun& ending = end ? *end : orderly;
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
      bridge->shutdown_all(ending);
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
  bridge->shutdown_all(ending);
  if (!ended.ok()) return tessary::Err{"stdio session ended: " + ended.error()};
  return {};
}

}  // namespace entry
