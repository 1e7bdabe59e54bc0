#include "mcp/json_text.h"

#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/surrogates.h"

namespace mcp {

std::string compact_json(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only a value built by hand could get here (the replace handler covers
    // bad UTF-8); answer null rather than tear the connection down.
    return "null";
  }
}

namespace {

// Refuses text nested deeper than kMaxNestingDepth before the parser (and
// later the writer, which recurses) ever sees it. Brackets inside strings do
// not count.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxNestingDepth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// Builds the value from parser events. The library's own builder looks every
// key up in the ordered object before adding it, which makes an object of n
// members cost n^2; a hostile line of a few megabytes would hold the reader
// for minutes. Here a large object gets a hash index of its keys instead. A
// repeated key keeps its first place and takes the last value, as before.
class OrderedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json take() { return std::move(root_); }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    open_.push_back(Open{place(Json::object()), {}});
    return true;
  }
  bool key(string_t& k) {
    Open& o = open_.back();
    Members& members = o.value->get_ref<Json::object_t&>();
    std::size_t at = members.size();
    if (!o.index.empty()) {
      auto [it, fresh] = o.index.try_emplace(k, at);
      if (!fresh) at = it->second;
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) {
          at = i;
          break;
        }
      }
      if (at == members.size() && members.size() + 1 >= kIndexFrom) {
        for (std::size_t i = 0; i < members.size(); ++i) o.index.emplace(members[i].first, i);
        o.index.emplace(k, at);
      }
    }
    if (at == members.size()) members.emplace_back(std::move(k), Json());
    slot_ = &members[at].second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(Open{place(Json::array()), {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // The object's members as a plain vector: appending skips the key search.
  using Members = Json::object_t::Container;
  static constexpr std::size_t kIndexFrom = 32;

  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // large objects only
  };

  // Where the next value goes; containers being filled never move.
  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = open_.back().value;
    if (parent->is_array()) {
      Json::array_t& items = parent->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }

  Json root_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;
};

}  // namespace

std::optional<Json> parse_json_text(std::string_view text) {
  // The library's lexer takes a NUL byte for the end of the text, which would
  // accept whatever follows it, and skips a leading byte-order mark; neither
  // belongs to a JSON text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!nesting_within_limit(text)) return std::nullopt;
  // A request whose text holds a lone surrogate escape would otherwise be
  // dropped as not JSON and its caller would wait for an answer forever.
  std::string mended;
  if (std::size_t at = tessary::next_lone_surrogate(text); at != std::string_view::npos) {
    mended.assign(text);
    tessary::mend_lone_surrogates(mended.data() + at, mended.size() - at);
    text = mended;
  }
  try {
    OrderedBuilder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return std::nullopt;
    }
    return builder.take();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace mcp
