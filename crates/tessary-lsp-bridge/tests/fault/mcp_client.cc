/*
 * Runs the built bridge as a child and speaks MCP to it over its standard streams. A reader thread
 * started by the constructor parses each output line and files JSON answers by integer id with
 * their arrival time, keeping other lines as strays. The sending methods record each id's send
 * time in sent_at_ under mu_. await and wait_below sleep on cv_ until an answer arrives, the
 * output ends or time runs out. finish must run before destruction to stop and join the reader;
 * its result is cached. The file also has helpers that read /proc and flatten answers.
 */
#include "mcp_client.h"

#include <csignal>

#include <fstream>
#include <sstream>

#include "fake_lsp.h"

namespace fault {

// Every test of this suite writes to a bridge's input; one that has gone
// must fail the write, not end the test process.
namespace {
// Runs during static initialization, before any test can start a bridge.
const struct IgnoreSigpipe {
  IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe;

// Uses id 0, which call() never hands out because next_id_ starts at 1.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"fault-client","version":"1"}}})";

}  // namespace

bridge_test::BridgeProcess::Options bridge_options(const std::string& py, const std::string& rs,
                                                   const std::string& ts,
                                                   const std::filesystem::path& home,
                                                   const std::filesystem::path& project) {
  bridge_test::BridgeProcess::Options o;
  o.args = {"--lsp-command", py, "--rust-backend", rs, "--typescript-backend", ts};
  o.env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", home.string()},
           {"CMAKE_INSTALL_PREFIX", (home / "prefix").string()}};
  o.cwd = project;
  return o;
}

McpClient::McpClient(const std::string& binary, bridge_test::BridgeProcess::Options options)
    : process_(binary, std::move(options)) {
  // Started in the body so process_ is fully built before read_loop touches it.
  reader_ = std::thread([this] { read_loop(); });
}

// Returns the cached result if finish already ran; otherwise it kills at once and joins the
// reader, since destroying a joinable std::thread would terminate.
McpClient::~McpClient() { (void)finish(std::chrono::seconds(0)); }

void McpClient::send_line(const std::string& line) { (void)process_.send_line(line); }

// next_line waits at most 100 ms, so a stop_ set by finish is seen within about one poll.
void McpClient::read_loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) return;
    }
    const auto asked = Clock::now();
    std::optional<std::string> line = process_.next_line(std::chrono::milliseconds(100));
    if (!line) {
      // An immediate empty answer means the output has ended for good.
      if (Clock::now() - asked < std::chrono::milliseconds(50)) {
        std::lock_guard<std::mutex> g(mu_);
        output_ended_ = true;
        cv_.notify_all();
        return;
      }
      continue;
    }
    // Parsing without exceptions yields a discarded value for bad lines, which fails is_object and
    // lands in stray_.
    Json message = Json::parse(*line, nullptr, false);
    std::lock_guard<std::mutex> g(mu_);
    if (message.is_object() && message.contains("id") && message["id"].is_number_integer()) {
      const std::int64_t id = message["id"].get<std::int64_t>();
      // Every answer per id is kept, so a doubled answer shows in answer_counts.
      answers_[id].push_back(std::move(message));
      // try_emplace keeps the first arrival time, matching the front() answer that await reports.
      answered_at_.try_emplace(id, Clock::now());
    } else {
      stray_.push_back(*line);
    }
    cv_.notify_all();
  }
}

bool McpClient::initialize(std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Lets await(0) report elapsed time and lets unanswered() count the initialize request.
    sent_at_[0] = Clock::now();
  }
  send_line(kInitialize);
  Outcome o = await(0, timeout);
  if (!o.answered) return false;
  send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return true;
}

std::int64_t McpClient::call(const std::string& tool, const Json& arguments) {
  // next_id_ is not guarded by mu_, so only the driving thread may call this.
  const std::int64_t id = next_id_++;
  Json request = {{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", arguments}}}};
  {
    std::lock_guard<std::mutex> g(mu_);
    // Recorded before the write, so the answer's arrival time can never precede it.
    sent_at_[id] = Clock::now();
  }
  send_line(request.dump());
  return id;
}

void McpClient::cancel(std::int64_t id) {
  Json note = {{"jsonrpc", "2.0"},
               {"method", "notifications/cancelled"},
               {"params", {{"requestId", id}, {"reason", "soak"}}}};
  send_line(note.dump());
}

Outcome McpClient::await(std::int64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // End of output wakes waiters at once instead of letting them sit out the timeout.
  cv_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0 || output_ended_; });
  auto it = answers_.find(id);
  // No answer yields a default Outcome with answered false.
  if (it == answers_.end()) return Outcome{};
  // Only the first answer is reported; later ones appear only in answer_counts.
  Outcome o = outcome_of(it->second.front());
  auto sent = sent_at_.find(id);
  if (sent != sent_at_.end()) {
    o.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(answered_at_[id] - sent->second);
  }
  return o;
}

Outcome McpClient::call_sync(const std::string& tool, const Json& arguments,
                             std::chrono::milliseconds timeout) {
  return await(call(tool, arguments), timeout);
}

std::map<std::int64_t, int> McpClient::answer_counts() const {
  std::lock_guard<std::mutex> g(mu_);
  std::map<std::int64_t, int> counts;
  for (const auto& [id, list] : answers_) counts[id] = static_cast<int>(list.size());
  return counts;
}

std::size_t McpClient::unanswered() const {
  std::lock_guard<std::mutex> g(mu_);
  std::size_t n = 0;
  for (const auto& [id, at] : sent_at_) n += answers_.count(id) == 0;
  return n;
}

bool McpClient::wait_below(std::size_t limit, const std::vector<std::int64_t>& ignored,
                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& [id, at] : sent_at_) n += answers_.count(id) == 0;
    for (std::int64_t id : ignored) n -= sent_at_.count(id) && answers_.count(id) == 0;
    // An ended output also ends the wait with true, not false.
    return n < limit || output_ended_;
  });
}

std::vector<std::string> McpClient::stray_lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return stray_;
}

bridge_test::Ended McpClient::finish(std::chrono::milliseconds timeout, bool close_input) {
  if (ended_) return *ended_;
  if (close_input) process_.close_stdin();
  bridge_test::Ended e = process_.wait(timeout, close_input);
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set only after the process has ended, so the reader can drain its last lines first.
    stop_ = true;
  }
  if (reader_.joinable()) reader_.join();
  ended_ = e;
  return e;
}

Outcome outcome_of(const Json& answer) {
  Outcome o;
  o.answered = true;
  auto text_of = [](const Json& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto error = answer.find("error"); error != answer.end() && error->is_object()) {
    o.mcp_error = true;
    auto code = error->find("code");
    // Code is 0 when absent or not an integer.
    o.code = code != error->end() && code->is_number_integer() ? code->get<int>() : 0;
    o.text = text_of(*error, "message");
    return o;
  }
  auto result = answer.find("result");
  // A result that is not an object still counts as answered, with empty text.
  if (result == answer.end() || !result->is_object()) return o;
  auto is_error = result->find("isError");
  o.is_error = is_error != result->end() && is_error->is_boolean() && is_error->get<bool>();
  auto content = result->find("content");
  if (content != result->end() && content->is_array() && !content->empty() &&
      content->front().is_object()) {
    // Only the first content item's text is taken.
    o.text = text_of(content->front(), "text");
  }
  return o;
}

std::optional<long> proc_status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    // A prefix test. For "VmRSS:   12345 kB" the stream reads 12345 and stops at " kB".
    if (line.rfind(prefix, 0) == 0) {
      std::istringstream value(line.substr(prefix.size()));
      long kb = 0;
      if (value >> kb) return kb;
    }
  }
  return std::nullopt;
}

bool running(pid_t pid) {
  std::optional<char> state = fake_lsp::process_state(pid);
  // A zombie, or a process with no readable state, counts as not running.
  return state.has_value() && *state != 'Z';
}

}  // namespace fault
