// IPv4 socket addresses, written once for both systems' sockaddr_in: both have
// sin_family, sin_port and sin_addr, the port and the address in network order,
// which is octet order. Each system's sockets.cpp and networks.cpp instantiate these
// with the sockaddr_in and AF_INET of their own headers; nothing here includes one.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/ipv4.hpp"

namespace olvio::platform {

template <class SocketAddress, class Family>
SocketAddress ipv4_socket_address(Family family, const Ipv4& ip, std::uint16_t port) {
  SocketAddress address{};
  address.sin_family = static_cast<decltype(address.sin_family)>(family);
  const std::uint8_t port_octets[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF)};
  static_assert(sizeof address.sin_port == sizeof port_octets);
  std::memcpy(&address.sin_port, port_octets, sizeof port_octets);
  static_assert(sizeof address.sin_addr == Ipv4{}.size());
  std::memcpy(&address.sin_addr, ip.data(), ip.size());
  return address;
}

// The address of a socket address the system says is IPv4 (any pointer to its
// start: a sockaddr of an interface or a name's answer).
template <class SocketAddress>
Ipv4 ipv4_of(const void* address) {
  SocketAddress in;
  std::memcpy(&in, address, sizeof in);
  Ipv4 ip;
  std::memcpy(ip.data(), &in.sin_addr, ip.size());
  return ip;
}

template <class SocketAddress>
std::uint16_t port_of(const SocketAddress& address) {
  std::uint8_t port_octets[2];
  static_assert(sizeof address.sin_port == sizeof port_octets);
  std::memcpy(port_octets, &address.sin_port, sizeof port_octets);
  return static_cast<std::uint16_t>(port_octets[0] << 8 | port_octets[1]);
}

}  // namespace olvio::platform
