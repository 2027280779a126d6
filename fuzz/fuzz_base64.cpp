// Strict base64: whatever decodes must encode back to exactly the same text, since
// only canonical, padded input is accepted.
#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "base/base64.hpp"

namespace {

std::string encode(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? ALPHABET[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = olvio::fuzz::as_text(data, size);
  const auto decoded = olvio::decode_base64_strict(text);
  if (decoded) {
    FUZZ_CHECK(encode(*decoded) == text);
  }
  // Every sequence of bytes has its one encoding, and that encoding is accepted.
  const auto again = olvio::decode_base64_strict(encode(text));
  FUZZ_CHECK(again && *again == text);
  return 0;
}
