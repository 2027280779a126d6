// IPv4 addresses as four octets in network order, and a server's address with its
// port. Written and read in dotted-decimal form only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace olvio {

using Ipv4 = std::array<std::uint8_t, 4>;

struct ServerAddress {
  Ipv4 ip{};
  std::uint16_t port = 0;
  bool operator==(const ServerAddress&) const = default;
};

// The dotted-decimal form, "192.168.0.3".
std::string format_ipv4(const Ipv4& ip);
// Exactly four groups 0-255 of one to three digits, no leading zeros, nothing else.
std::optional<Ipv4> parse_ipv4_strict(std::string_view text);

}  // namespace olvio
