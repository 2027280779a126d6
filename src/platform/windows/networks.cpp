/*
 * Collects IPv4 addresses from the machine's own adapters and from the system's name resolver,
 * skipping entries of other families. Failure is not told apart from finding nothing: both give an
 * empty result. GetAddrInfoW needs Winsock, so WSAStartup must have run before a name is resolved.
 */
#include "platform/networks.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/socket_address.hpp"
#include "platform/windows/wide.hpp"

namespace olvio::platform {
namespace {

struct FreeAddrinfo {
  void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};


}  // namespace

std::vector<Ipv4> interface_ipv4_addresses() {
  // All families, as the system lists its adapters; only preferred addresses count
  // (a tentative or duplicate one cannot be used yet), whatever the adapter's state.
  constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                          GAA_FLAG_INCLUDE_PREFIX;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  // Starting from the overflow code lets the first pass run. If the list needs 20000 bytes, the
  // call fails at 16384 and sets size to 20000, and the second pass fits unless the list has grown
  // again.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(AF_UNSPEC, FLAGS, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                    &size);
  }
  if (result != NO_ERROR) return {};
  std::vector<Ipv4> addresses;
  // The nodes and the addresses they point to lie inside buffer, so it must not be resized during
  // the walk.
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET ||
          unicast->Address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in)))
        continue;
      if (unicast->DadState != IpDadStatePreferred) continue;
      addresses.push_back(ipv4_of<sockaddr_in>(address));
    }
  }
  return addresses;
}

std::optional<Ipv4> resolve_ipv4(std::string_view name) {
  const std::wstring wide_name = to_wide(name);
  if (wide_name.empty()) return std::nullopt;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* raw = nullptr;
  if (::GetAddrInfoW(wide_name.c_str(), L"443", &hints, &raw) != 0) return std::nullopt;
  // Owned from here on, so the list is freed whether or not an address is found.
  const std::unique_ptr<ADDRINFOW, FreeAddrinfo> list(raw);
  for (const ADDRINFOW* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    // The first IPv4 entry in the resolver's order wins; a name with only IPv6 addresses gives
    // nullopt.
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    return ipv4_of<sockaddr_in>(entry->ai_addr);
  }
  return std::nullopt;
}

}  // namespace olvio::platform
