#include "session/session.h"

#include <cstdio>

#include "support/os_error.h"

namespace session {

// ---------------------------------------------------------------------------
// Commands and families

BackendCommand BackendCommand::typescript(std::string program) {
  return BackendCommand{std::move(program), {"--stdio"}};
}

std::string BackendCommand::display() const {
  std::string out = program;
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const BackendCommand& command) {
  out << command.program;
  for (const auto& a : command.args) {
    if (!out) break;
    out << ' ' << a;
  }
  return out;
}

std::string_view default_language_id(BackendFamily family) {
  switch (family) {
    case BackendFamily::Py:
      return "python";
    case BackendFamily::Rs:
      return "rust";
    case BackendFamily::Ts:
      return "typescript";
  }
  return "python";
}

std::optional<std::string_view> LangSpec::language_id(std::string_view extension) const {
  bool listed = false;
  for (auto e : extensions) listed = listed || e == extension;
  if (!listed) return std::nullopt;
  if (extension == "py") return "python";
  if (extension == "rs") return "rust";
  if (extension == "js" || extension == "mjs" || extension == "cjs") return "javascript";
  if (extension == "jsx") return "javascriptreact";
  if (extension == "ts") return "typescript";
  if (extension == "tsx") return "typescriptreact";
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Reply channel

std::pair<ReplySender, ReplyReceiver> reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot>();
  ReplySender s;
  ReplyReceiver r;
  s.slot_ = slot;
  r.slot_ = std::move(slot);
  return {std::move(s), std::move(r)};
}

void ReplySender::close() {
  if (!slot_) return;
  {
    std::lock_guard<std::mutex> g(slot_->mu);
    slot_->sender_gone = true;
  }
  slot_->cv.notify_all();
  slot_.reset();
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

bool ReplySender::send(Json value) {
  if (!slot_) return false;
  bool delivered = false;
  {
    std::lock_guard<std::mutex> g(slot_->mu);
    if (!slot_->receiver_gone && !slot_->value) {
      slot_->value = std::move(value);
      delivered = true;
    }
  }
  close();
  return delivered;
}

void ReplyReceiver::close() {
  if (!slot_) return;
  {
    std::lock_guard<std::mutex> g(slot_->mu);
    slot_->receiver_gone = true;
    slot_->value.reset();
  }
  slot_.reset();
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplyReceiver::~ReplyReceiver() { close(); }

std::optional<Json> ReplyReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!slot_) return std::nullopt;
  std::unique_lock<std::mutex> g(slot_->mu);
  slot_->cv.wait_for(g, timeout, [&] { return slot_->value.has_value() || slot_->sender_gone; });
  if (!slot_->value) return std::nullopt;
  std::optional<Json> v = std::move(slot_->value);
  slot_->value.reset();
  return v;
}

// ---------------------------------------------------------------------------
// Free helpers

std::string err_str(int errnum) { return tessary::os_error_text(errnum); }

std::string err_str(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return tessary::os_error_text(error.value());
  return error.message();
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Consume the longest valid prefix; an incomplete one becomes a single
    // replacement character.
    std::size_t j = 1;
    while (j < len && i + j < n) {
      unsigned char b = p[i + j];
      unsigned char l = j == 1 ? lo : 0x80;
      unsigned char h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++j;
    }
    if (j == len) {
      out.append(bytes.data() + i, len);
    } else {
      out += kReplacement;
    }
    i += j;
  }
  return out;
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string text = lossy_utf8(path.native());
  std::string out = "file://";
  out.reserve(out.size() + text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case '-': case '.': case '/': case ':': case ';': case '=': case '@':
      case '_': case '~':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Json full_change(std::string_view uri, std::int64_t version, std::string_view old_text,
                 std::string_view new_text) {
  std::int64_t end_line = 0;
  if (!old_text.empty()) {
    end_line = 1;
    for (char c : old_text) end_line += c == '\n';
  }
  Json text_document = Json::object();
  text_document["uri"] = std::string(uri);
  text_document["version"] = version;
  Json start = Json::object();
  start["line"] = 0;
  start["character"] = 0;
  Json end = Json::object();
  end["line"] = end_line;
  end["character"] = 0;
  Json range = Json::object();
  range["start"] = std::move(start);
  range["end"] = std::move(end);
  Json change = Json::object();
  change["range"] = std::move(range);
  change["text"] = std::string(new_text);
  Json params = Json::object();
  params["textDocument"] = std::move(text_document);
  params["contentChanges"] = Json::array({std::move(change)});
  return params;
}

std::string document_key(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::string key;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    key = "/";
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  bool need_sep = false;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view comp(s.data() + i, j - i);
    // "." only counts as the first component of a relative path.
    bool keep = !comp.empty() && (comp != "." || (first && key.empty()));
    if (!comp.empty()) first = false;
    if (keep) {
      if (need_sep) key += '/';
      key.append(comp);
      need_sep = true;
    }
    i = j + 1;
  }
  return key;
}

bool same_document(const std::filesystem::path& a, const std::filesystem::path& b) {
  return document_key(a) == document_key(b);
}

// ---------------------------------------------------------------------------
// Construction and simple reads

LspSession::LspSession(BackendCommand command_, std::filesystem::path root_,
                       std::uint64_t settle_ms, LangSpec lang_, SessionTimings timings)
    : command(std::move(command_)),
      root(std::move(root_)),
      settle(std::chrono::milliseconds(settle_ms)),
      lang(std::move(lang_)),
      backend(std::make_shared<BackendCell>()),
      pending(std::make_shared<PendingSlot>()),
      diags(std::make_shared<DiagStore>()),
      dead(std::make_shared<DeadFlag>(false)),
      timings_(timings) {}

std::string LspSession::server_info() const {
  std::lock_guard<std::mutex> g(server_label.mu);
  return server_label.value ? *server_label.value : std::string("not-spawned-yet");
}

bool LspSession::is_dead() const { return dead->load(std::memory_order_acquire); }

std::size_t LspSession::open_count() const {
  std::lock_guard<std::mutex> g(open_docs.mu);
  return open_docs.value.size();
}

std::optional<LspSession::OverlayState> LspSession::overlay_state(
    const std::filesystem::path& path) const {
  std::lock_guard<std::mutex> g(overlays.mu);
  auto it = overlays.value.find(document_key(path));
  if (it == overlays.value.end()) return std::nullopt;
  return OverlayState{it->second.version, it->second.synced_at};
}

std::optional<DiagEntry> LspSession::diag_entry(const std::string& uri) const {
  std::lock_guard<std::mutex> g(diags->mu);
  auto it = diags->value.find(uri);
  if (it == diags->value.end()) return std::nullopt;
  return it->second;
}

}  // namespace session
