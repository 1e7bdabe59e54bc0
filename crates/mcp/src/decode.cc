/*
 * Converts a JSON object of named arguments into typed variables, and words the errors for values
 * that do not fit. Fields holds one entry per registered name. Each entry is a closure that
 * converts a member and writes it into a caller-owned variable by reference, so those variables
 * must outlive the Fields object. decode walks the object's members, runs the matching closure and
 * marks it given, then reports the first required entry never seen. Failures read "invalid type"
 * or "invalid value" followed by describe_unexpected, which spells floats through float_text and
 * strings through quoted.
 */
#include "mcp/decode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <limits>

namespace mcp {

namespace {

// The shortest digits that read back as the same double, written out without
// an exponent (100000.0, not 1e+05); a whole number keeps ".0" so it never
// reads as an integer.
std::string float_text(double d) {
  char buf[64];
  // Without a precision, to_chars writes the shortest round-trip digits, here in scientific form:
  // "1e+05" for 100000.0, "2.5e-03" for 0.0025.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-1.2345e+05"
  const std::size_t e = sci.find('e');
  // Infinities and NaN are returned as to_chars wrote them, as is any text without an exponent.
  if (!std::isfinite(d) || e == std::string::npos) return sci;
  std::string sign;
  std::string digits;
  // Splits the mantissa into sign and bare digits: "-1.2345e+05" gives sign "-" and digits
  // "12345", and the exponent plus one gives point 6.
  for (char c : sci.substr(0, e)) {
    if (c == '-') {
      sign = "-";
    } else if (c != '.') {
      digits += c;
    }
  }
  // Digits before the decimal point.
  const long point = std::strtol(sci.c_str() + e + 1, nullptr, 10) + 1;
  const long n = static_cast<long>(digits.size());
  // Below one: 1e-7 has digits "1" and point -6, so six zeros follow "0.", giving 0.0000001.
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  // Whole number: 1e5 has point 6 and n 1, so five zeros are padded and ".0" is appended, giving
  // 100000.0. "-0e+00" gives -0.0.
  if (point >= n) return sign + digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
  // The point falls inside the digits: "-1.275e+01" splits after two digits into -12.75.
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
         digits.substr(static_cast<std::size_t>(point));
}

// A string as a debug literal: quotes, backslashes and control characters
// (C1 ones included) escaped, everything else as is.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // U+0080..U+009F arrive as 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

// For a wrong JSON kind. invalid_value is for the right kind out of range.
tessary::Err invalid_type(const Json& v, const char* expected) {
  return tessary::Err{"invalid type: " + describe_unexpected(v) + ", expected " + expected};
}

tessary::Err invalid_value(const Json& v, const char* expected) {
  return tessary::Err{"invalid value: " + describe_unexpected(v) + ", expected " + expected};
}

tessary::Result<std::string> take_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

tessary::Result<bool> take_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// Integers of every width go through the widest form of their sign.
template <typename T>
tessary::Result<T> take_integer(const Json& v, const char* expected) {
  // A float is refused as a type even when whole, so 1.0 fails u32 as "floating point `1.0`".
  if (!v.is_number_integer()) return invalid_type(v, expected);
  // Values stored as unsigned need only an upper check. 4294967296 fails u32, and
  // 9223372036854775808 fails i64, as invalid values.
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(v, expected);
    return static_cast<T>(u);
  }
  std::int64_t i = v.get<std::int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    // Any negative value fails an unsigned type, e.g. -1 for u32. The widening cast happens only
    // once i is known to be non-negative.
    if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
      return invalid_value(v, expected);
    }
  } else {
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
      return invalid_value(v, expected);
    }
  }
  return static_cast<T>(i);
}

// Writes out only on success and leaves it untouched on error. out is captured by reference.
template <typename T, typename Take>
std::function<tessary::Status(const Json&)> into(T& out, Take take) {
  return [&out, take](const Json& v) -> tessary::Status {
    auto r = take(v);
    if (!r.ok()) return std::move(r).take_error();
    out = std::move(r).value();
    return {};
  };
}

template <typename T, typename Take>
std::function<tessary::Status(const Json&)> into_optional(std::optional<T>& out, Take take) {
  return [&out, take](const Json& v) -> tessary::Status {
    // An explicit null clears the optional and still counts as given.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto r = take(v);
    if (!r.ok()) return std::move(r).take_error();
    out = std::move(r).value();
    return {};
  };
}

}  // namespace

// Arrays and objects are only named, never shown. Floats go through float_text, so 1e0 reads 1.0.
std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quoted(value.get<std::string>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown";
  }
}

void Fields::add_field(std::string_view name, bool required,
                       std::function<tessary::Status(const Json&)> take) {
  // Registration order decides which missing field is reported first. given starts false.
  fields_.push_back(Field{std::string(name), required, false, std::move(take)});
}

void Fields::add(std::string_view name, std::string& out) { add_field(name, true, into(out, take_string)); }
void Fields::add(std::string_view name, bool& out) { add_field(name, true, into(out, take_bool)); }
void Fields::add(std::string_view name, std::uint32_t& out) {
  add_field(name, true, into(out, [](const Json& v) { return take_integer<std::uint32_t>(v, "u32"); }));
}
void Fields::add(std::string_view name, std::uint64_t& out) {
  add_field(name, true, into(out, [](const Json& v) { return take_integer<std::uint64_t>(v, "u64"); }));
}
void Fields::add(std::string_view name, std::int64_t& out) {
  add_field(name, true, into(out, [](const Json& v) { return take_integer<std::int64_t>(v, "i64"); }));
}
// Optional outputs are not required, so an absent member leaves the variable as it was.
void Fields::add(std::string_view name, std::optional<std::string>& out) {
  add_field(name, false, into_optional(out, take_string));
}
void Fields::add(std::string_view name, std::optional<bool>& out) {
  add_field(name, false, into_optional(out, take_bool));
}
void Fields::add(std::string_view name, std::optional<std::uint32_t>& out) {
  add_field(name, false,
            into_optional(out, [](const Json& v) { return take_integer<std::uint32_t>(v, "u32"); }));
}
void Fields::add(std::string_view name, std::optional<std::uint64_t>& out) {
  add_field(name, false,
            into_optional(out, [](const Json& v) { return take_integer<std::uint64_t>(v, "u64"); }));
}
void Fields::add(std::string_view name, std::optional<std::int64_t>& out) {
  add_field(name, false,
            into_optional(out, [](const Json& v) { return take_integer<std::int64_t>(v, "i64"); }));
}

// Members are visited in the object's own order and matched by exact, linear name search, so
// "File" does not satisfy "file". Unregistered members are ignored.
tessary::Status Fields::decode(const Json& args) {
  if (!args.is_object()) return invalid_type(args, "a map");
  for (auto it = args.begin(); it != args.end(); ++it) {
    for (Field& f : fields_) {
      if (f.name != it.key()) continue;
      tessary::Status st = f.take(it.value());
      // The first failing member ends decoding before any missing-field check. Outputs set by
      // earlier members stay written.
      if (!st.ok()) return st;
      f.given = true;
      break;
    }
  }
  // Reported in registration order: `{}` for file, line, character names file.
  for (const Field& f : fields_) {
    if (f.required && !f.given) return tessary::Err{"missing field `" + f.name + "`"};
  }
  return {};
}

}  // namespace mcp
