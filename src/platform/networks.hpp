// The computer's own IPv4 addresses and the system's name resolver, for discovery.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/ipv4.hpp"

namespace olvio::platform {

// Every IPv4 address of every interface (up or not) in the order the system lists
// them; empty when the enumeration fails.
std::vector<Ipv4> interface_ipv4_addresses();
// The first IPv4 address the system resolver gives for name; no limit of its own.
std::optional<Ipv4> resolve_ipv4(std::string_view name);

}  // namespace olvio::platform
