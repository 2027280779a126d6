// Finding the server by its multicast-DNS name during stage 2: the query bytes and
// the answer parser (pure), query_mdns (one socket, four queries), and the branch
// resolve_server_name that asks the system resolver and query_mdns at once and
// probes what they answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "discovery/networks.hpp"
#include "base/ipv4.hpp"
#include "base/guarded.hpp"

namespace olvio {

inline constexpr Ipv4 MDNS_GROUP{224, 0, 0, 251};
inline constexpr std::uint16_t MDNS_PORT = 5353;
inline constexpr int MDNS_ATTEMPTS = 4;
inline constexpr std::chrono::seconds MDNS_LISTEN_PER_ATTEMPT{1};
inline constexpr std::size_t MDNS_RECEIVE_BYTES = 1500;
// Labels and compression pointers one name may take before it is refused.
inline constexpr int MDNS_NAME_STEPS = 63;

inline constexpr std::chrono::seconds RESOLVE_DEADLINE{5};
inline constexpr int RESOLVE_MAX_ANSWERS = 2;
// The limit the probe given to resolve_server_name should apply.
inline constexpr std::chrono::milliseconds RESOLVED_PROBE_LIMIT{1500};

// Low 16 bits of the nanoseconds within the current second; 0 before 1970.
std::uint16_t mdns_transaction_id(std::chrono::system_clock::time_point now);
// The A/IN question for `name`, uncompressed, no unicast-response bit. None when a
// label is empty or longer than 63 bytes.
std::optional<std::vector<std::uint8_t>> build_mdns_query(std::string_view name, std::uint16_t id);
// The address of the first A record owned by `name` (ASCII case ignored) in any
// section of a response; none for anything malformed or without such a record. A
// record naming 0/8, 127/8, 224/4 or 255.255.255.255 is passed over like one for
// another name.
std::optional<Ipv4> parse_mdns_answer(std::span<const std::uint8_t> datagram, std::string_view name);

// Blocking, at most about four seconds: four queries to 224.0.0.251:5353 one
// second apart from a socket on 0.0.0.0:0; the first matching answer that came from
// port 5353 wins.
std::optional<Ipv4> query_mdns(std::string_view name);
// The first IPv4 address the system resolver gives for `name`; no limit of its own.
std::optional<Ipv4> resolve_with_system(std::string_view name);

struct NameResolvers {
  std::function<std::optional<Ipv4>()> system;
  std::function<std::optional<Ipv4>()> multicast;
};
NameResolvers server_name_resolvers(std::string_view name);

using ServerSlot = Guarded<std::optional<ServerAddress>>;

// The stage-2 branch for MDNS_NAME. Runs both resolvers on detached threads and
// probes up to two answers until RESOLVE_DEADLINE or until `stop` is seen. An
// accepted server goes into `slot` if it is still empty, then `stop` is set.
// Returns the accepted address, else the first one resolved, else none.
std::optional<Ipv4> resolve_server_name(const ServerProbe& probe, std::atomic<bool>& stop, ServerSlot& slot);
std::optional<Ipv4> resolve_server_name_with(const NameResolvers& resolvers, std::chrono::steady_clock::duration limit,
                                             const ServerProbe& probe, std::atomic<bool>& stop, ServerSlot& slot);

}  // namespace olvio
