// Typed decoding of a tool's arguments into its parameter record. Failures
// read like these:
//   missing field `file`
//   invalid type: floating point `1.0`, expected u32
//   invalid value: integer `-1`, expected u32
//   invalid type: string "3", expected u32
//
// A record lists its fields in declaration order:
//   struct HoverParams {
//     std::string file; std::uint32_t line = 0;
//     void fields(mcp::Fields& f) { f.add("file", file); f.add("line", line); }
//   };
//   tessary::Result<HoverParams> p = mcp::decode_record<HoverParams>(args);
//
// Members are decoded in the order of the object; the first that fails ends
// the decoding; members that are no field are ignored; then the first
// required field not given is reported as missing.
//
// Stateless apart from the Fields being filled; use one per decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace mcp {

using tessary::Json;

// How a received value is named in messages: "null", "boolean `true`",
// "integer `-1`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& value);

class Fields {
 public:
  void add(std::string_view name, std::string& out);    // expected "a string"
  void add(std::string_view name, bool& out);           // expected "a boolean"
  void add(std::string_view name, std::uint32_t& out);  // expected "u32"
  void add(std::string_view name, std::uint64_t& out);  // expected "u64"
  void add(std::string_view name, std::int64_t& out);   // expected "i64"
  // Optional fields: absent or null leave std::nullopt.
  void add(std::string_view name, std::optional<std::string>& out);
  void add(std::string_view name, std::optional<bool>& out);
  void add(std::string_view name, std::optional<std::uint32_t>& out);
  void add(std::string_view name, std::optional<std::uint64_t>& out);
  void add(std::string_view name, std::optional<std::int64_t>& out);

  // Decodes args into the fields; the error is the decoder's message.
  tessary::Status decode(const Json& args);

 private:
  struct Field {
    std::string name;
    bool required = true;
    bool given = false;
    std::function<tessary::Status(const Json&)> take;
  };
  void add_field(std::string_view name, bool required,
                 std::function<tessary::Status(const Json&)> take);
  std::vector<Field> fields_;
};

template <typename P>
tessary::Result<P> decode_record(const Json& args) {
  P record{};
  Fields fields;
  record.fields(fields);
  tessary::Status st = fields.decode(args);
  if (!st.ok()) return std::move(st).take_error();
  return record;
}

}  // namespace mcp
