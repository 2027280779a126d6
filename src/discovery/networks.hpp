// The computer's local networks and the addresses each search stage probes, plus
// scan_addresses, the worker pool that probes a list in order. Everything but
// local_networks and scan_addresses is a pure function of its arguments.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.hpp"

namespace olvio {

// Judges one candidate address; the caller binds the probe and its limit.
using ServerProbe = std::function<std::optional<ServerAddress>(Ipv4)>;
using StepReporter = std::function<void(const std::string&)>;

inline constexpr std::size_t MAX_SCAN_WORKERS = 64;
inline constexpr std::chrono::milliseconds SCAN_PROBE_LIMIT{400};
inline constexpr std::size_t SCAN_PROGRESS_EVERY = 16;

// 10/8, 172.16/12 or 192.168/16.
bool is_private_ipv4(const Ipv4& ip);

// From the interface addresses in the system's order: the private ones outside
// 127/8 and 169.254/16, the first of each /24 only. Each entry stands for its /24.
std::vector<Ipv4> local_networks_from(std::span<const Ipv4> addresses);
// local_networks_from the computer's own addresses (platform/networks.hpp).
std::vector<Ipv4> local_networks();

// `networks` below is what local_networks returned: the own addresses.

// a.b.c.3 of each network unless it is the own address.
std::vector<Ipv4> stage1_candidates(std::span<const Ipv4> networks);
// The last accepted address first (unless it is a stage-1 candidate, even outside
// every network), then .101 to .254 of each network without the own address, the
// stage-1 candidates and the last accepted address.
std::vector<Ipv4> stage2_addresses(std::span<const Ipv4> networks, const std::optional<Ipv4>& last_accepted);
// .1 to .100 of each network with the same three exclusions; nothing placed first.
std::vector<Ipv4> stage4_addresses(std::span<const Ipv4> networks, const std::optional<Ipv4>& last_accepted);
// Whether stage 2 covered the address as part of a network: same /24 as an own
// address and a last octet above 100.
bool in_upper_range(std::span<const Ipv4> networks, const Ipv4& ip);

// Probes the list in order with min(n, 64) workers until one is accepted or the
// stop flag is set (here or by the caller), reporting "{step_text} ({k} de {n})…"
// after every 16th completed probe and after the n-th. Returns once every worker
// has ended; the first worker to store its server wins.
std::optional<ServerAddress> scan_addresses(const ServerProbe& probe, std::span<const Ipv4> addresses,
                                            std::string_view step_text, const StepReporter& report_step,
                                            std::atomic<bool>& stop);

}  // namespace olvio
