/*
 * Writes and reads dotted-decimal addresses; the reader makes one pass and must consume the whole
 * text.
 */
#include "base/ipv4.hpp"

namespace olvio {

std::string format_ipv4(const Ipv4& ip) {
  std::string out;
  for (std::size_t i = 0; i < ip.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(ip[i]);
  }
  return out;
}

std::optional<Ipv4> parse_ipv4_strict(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  Ipv4 ip{};
  std::size_t pos = 0;
  for (std::size_t group = 0; group < 4; ++group) {
    if (group) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // Stopping at three digits keeps value at 999 or less. In "1234.5.6.7" the "4" is left over
    // and fails the next dot check.
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9')
      value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
    const std::size_t digits = pos - start;
    // "0" passes, but "01" does not.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    ip[group] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return ip;
}

}  // namespace olvio
