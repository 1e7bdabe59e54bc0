/*
 * Test-side helpers around the fake server executable. A self-removing temporary directory holds
 * each FakeServer's scenario file and the log that the server appends to, and the FakeServer
 * methods read that log back. Reading goes raw_log, then parse_framed, then messages, and
 * messages_with_method and wait_for build on that chain, so every call rereads the whole log from
 * disk and sees what every process started with this script has written so far. pids reads the
 * "<log>.pid" file that the server appends to when it starts.
 */
#include "fake_lsp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fake_lsp {

std::string executable() { return TESSARY_FAKE_LSP_PATH; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessary-test-XXXXXX").string();
  // mkdtemp replaces the trailing six X's in place, so it needs the string's own writable buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = path_ / name;
  // Creating the parent directories lets `name` contain subdirectories.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open or a failed write both leave the stream failed, so one check covers both.
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened, such as a log the server has not created yet, gives an empty
  // string.
  s << in.rdbuf();
  return s.str();
}

}  // namespace

FakeServer::FakeServer(const std::string& script) {
  script_ = dir_.write("scenario.txt", script);
  // Only the path is chosen here; the server creates the file when it starts.
  log_ = dir_.path() / "received.log";
}

std::vector<std::string> FakeServer::args() const {
  return {"--script", script_.string(), "--log", log_.string()};
}

std::filesystem::path FakeServer::wrapper() const {
  std::string body = "#!/bin/sh\nexec '" + executable() + "'";
  for (const auto& a : args()) body += " '" + a + "'";
  // "$@" passes on whatever the caller adds, such as --stdio, after the fixed arguments.
  body += " \"$@\"\n";
  auto p = dir_.write("fake-lsp-wrapper", body);
  // The owner's read, write and execute bits are added and the other bits are kept.
  std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  return p;
}

std::string FakeServer::raw_log() const { return slurp(log_); }

std::vector<Json> FakeServer::messages() const { return parse_framed(raw_log()); }

std::vector<Json> FakeServer::messages_with_method(const std::string& method) const {
  std::vector<Json> out;
  for (auto& m : messages())
    if (m.is_object() && m.value("method", Json()) == method) out.push_back(m);
  return out;
}

std::vector<Json> FakeServer::wait_for(const std::function<bool(const std::vector<Json>&)>& done,
                                       std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = messages();
    // `done` is checked before the deadline, so on a timeout the last list is still returned and
    // the caller must judge it.
    if (done(got) || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<pid_t> FakeServer::pids() const {
  std::vector<pid_t> out;
  std::istringstream in(slurp(log_.string() + ".pid"));
  long pid;
  while (in >> pid) out.push_back(static_cast<pid_t>(pid));
  return out;
}

std::vector<Json> parse_framed(const std::string& bytes) {
  std::vector<Json> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // For "Content-Length: 2\r\n\r\n{}", end is 17, the body starts at 21 and pos moves to 23.
    std::size_t end = bytes.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    std::string header = bytes.substr(pos, end - pos);
    std::string lower;
    for (char c : header) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("content-length:");
    // The search runs on a lowercased copy, and the number is read from the original at the same
    // offset; 15 is the length of "content-length:".
    if (at == std::string::npos) break;
    std::size_t length = std::stoul(header.substr(at + 15));
    // A message that is only partly in the log ends parsing, and only the complete ones are
    // returned.
    if (end + 4 + length > bytes.size()) break;  // still arriving
    // With exceptions off, a body that does not parse still adds an entry instead of throwing.
    out.push_back(Json::parse(bytes.substr(end + 4, length), nullptr, /*allow_exceptions=*/false));
    pos = end + 4 + length;
  }
  return out;
}

std::optional<char> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (comm) S ...": the state follows the last ')'.
  std::size_t close = stat.rfind(')');
  // A space follows the ')', so the state letter is two characters after it.
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

namespace {

std::string publishing_server(int delay_ms, const std::string& version, const std::string& diags) {
  // $URI and $VERSION are left as they are, for the server to substitute from each message.
  std::string action = "  after " + std::to_string(delay_ms) + " publish $URI " + version + " " + diags + "\n";
  return "on textDocument/didOpen\n" + action + "on textDocument/didChange\n" + action;
}

}  // namespace

std::string versioned_server(int delay_ms, const std::string& diags) {
  return publishing_server(delay_ms, "$VERSION", diags);
}

std::string unversioned_server(int delay_ms, const std::string& diags) {
  return publishing_server(delay_ms, "null", diags);
}

}  // namespace fake_lsp
