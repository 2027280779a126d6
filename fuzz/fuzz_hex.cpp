// Hexadecimal: a success has half as many bytes, and writing them out again gives
// the input with its letters lower-cased.
#include <cctype>
#include <string>

#include "discovery/probe.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = olvio::fuzz::as_text(data, size);
  const auto bytes = olvio::decode_hex(text);
  if (!bytes) return 0;
  FUZZ_CHECK(bytes->size() * 2 == text.size());
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string again;
  for (const char c : *bytes) {
    again += DIGITS[static_cast<unsigned char>(c) >> 4];
    again += DIGITS[static_cast<unsigned char>(c) & 0x0F];
  }
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(again == lowered);
  return 0;
}
