/*
 * Decodes base64 four characters at a time through a table built at compile time, and reports the
 * first problem as text. The PEM function only strips line ends, marker lines and outer white
 * space, then relies on the strict decoder for everything else.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace olvio {
namespace {

// Characters outside the alphabet stay at -1, "=" among them, so a "=" anywhere but in the final
// padding is refused as an invalid character.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto TABLE = make_table();

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Only the last group may be padded. "TQ==" has pad 2 and gives group 0x4D0000, so one byte,
    // "M", comes out; "TR==" gives 0x4D1000, whose leftover bits are not zero, and is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int j = 0; j < 4; ++j) {
      std::int8_t v = 0;
      if (j < 4 - pad) {
        v = TABLE[static_cast<unsigned char>(text[i + j])];
        if (v < 0) return std::unexpected("base64: invalid character at " + std::to_string(i + j));
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Canonical form: the bits that padding leaves unused must be zero.
    if ((pad == 1 && (group & 0xFF)) || (pad == 2 && (group & 0xFFFF)))
      return std::unexpected("base64: non-canonical padding");
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::expected<std::string, std::string> decode_embedded_pem(std::string_view pem) {
  std::string joined;
  while (!pem.empty()) {
    std::size_t end = pem.find('\n');
    std::string_view line = pem.substr(0, end);
    pem = end == std::string_view::npos ? std::string_view{} : pem.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("-----")) continue;
    joined += line;
  }
  // Only the ends are trimmed: a space inside the joined text still fails in the decoder.
  std::string_view body = joined;
  while (!body.empty() && is_white(body.front())) body.remove_prefix(1);
  while (!body.empty() && is_white(body.back())) body.remove_suffix(1);
  // Tested here because the strict decoder accepts empty text and returns an empty result.
  if (body.empty()) return std::unexpected("PEM: no base64 content");
  return decode_base64_strict(body);
}

}  // namespace olvio
