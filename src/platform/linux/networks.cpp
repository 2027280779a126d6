/*
 * Asks the system for IPv4 addresses: those of the machine's own interfaces, and the first one a
 * host name resolves to. Both functions walk a linked list that the C library allocated, held by a
 * unique_ptr so that each return frees it, and skip entries of other families.
 */
#include "platform/networks.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "platform/socket_address.hpp"

namespace olvio::platform {
namespace {

struct FreeIfaddrs {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

struct FreeAddrinfo {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};


}  // namespace

std::vector<Ipv4> interface_ipv4_addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return {};
  const std::unique_ptr<ifaddrs, FreeIfaddrs> list(raw);
  std::vector<Ipv4> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    addresses.push_back(ipv4_of<sockaddr_in>(entry->ifa_addr));
  }
  return addresses;
}

std::optional<Ipv4> resolve_ipv4(std::string_view name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or each address would come back once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(std::string(name).c_str(), "443", &hints, &raw) != 0) return std::nullopt;
  const std::unique_ptr<addrinfo, FreeAddrinfo> list(raw);
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    return ipv4_of<sockaddr_in>(entry->ai_addr);
  }
  // A name with only IPv6 addresses ends here, with the same result as a failed lookup.
  return std::nullopt;
}

}  // namespace olvio::platform
