// Reads messages from the fuzz input until its end or the first error,
// twice: once with the whole input at hand and once handed out in small
// pieces. How the bytes arrive must not change what is read. Every message
// read must also survive write and read back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framing/framing.h"

namespace {

class PieceSource : public framing::ByteSource {
 public:
  PieceSource(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}

  tessary::Result<std::size_t> read_some(char* buf, std::size_t len) override {
    std::size_t n = std::min({len, piece_, size_ - pos_});
    if (n > 0) std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// One line per outcome: a message's compact text, "end", or "error: ...".
std::vector<std::string> read_all(framing::Reader& reader) {
  std::vector<std::string> out;
  for (;;) {
    auto m = framing::read_message(reader);
    if (!m.ok()) {
      out.push_back("error: " + m.error());
      return out;
    }
    if (!m->has_value()) {
      out.push_back("end");
      return out;
    }
    out.push_back((*m)->dump());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  framing::Reader whole(
      framing::memory_source(std::string(reinterpret_cast<const char*>(data), size)));
  std::vector<std::string> a = read_all(whole);

  std::size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 13;
  framing::Reader pieces(std::make_unique<PieceSource>(data, size, piece));
  std::vector<std::string> b = read_all(pieces);
  if (a != b) std::abort();

  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    const std::string& text = a[i];
    framing::Reader again(framing::memory_source(
        "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text));
    auto m = framing::read_message(again);
    if (!m.ok() || !m->has_value() || (*m)->dump() != text) std::abort();
  }
  return 0;
}
