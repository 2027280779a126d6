/*
 * Turns this computer's own addresses into ordered lists of addresses to probe, and probes such a
 * list with several threads. local_networks keeps one own address per private network, and that
 * address stands for the network in the other functions. The stage functions replace its last
 * octet to build their ranges, leaving out what another stage covers. scan_addresses then hands a
 * list out to workers through a shared index and ends them early through the caller's stop flag.
 */
#include "discovery/networks.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "base/guarded.hpp"
#include "base/threads.hpp"
#include "platform/networks.hpp"

namespace olvio {
namespace {

bool same_network(const Ipv4& a, const Ipv4& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

bool contains(std::span<const Ipv4> list, const Ipv4& ip) { return std::find(list.begin(), list.end(), ip) != list.end(); }

// One host range of every network, in network order, without the own addresses,
// the stage-1 candidates and the last accepted address.
void append_range(std::vector<Ipv4>& out, std::span<const Ipv4> networks, const std::optional<Ipv4>& last_accepted,
                  int first_host, int last_host) {
  const std::vector<Ipv4> stage1 = stage1_candidates(networks);
  for (const Ipv4& own : networks) {
    for (int host = first_host; host <= last_host; ++host) {
      const Ipv4 ip{own[0], own[1], own[2], static_cast<std::uint8_t>(host)};
      // An empty last_accepted equals no address, so nothing is left out on its account.
      if (ip == own || contains(stage1, ip) || ip == last_accepted) continue;
      out.push_back(ip);
    }
  }
}

}  // namespace

bool is_private_ipv4(const Ipv4& ip) {
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) || (ip[0] == 192 && ip[1] == 168);
}

std::vector<Ipv4> local_networks_from(std::span<const Ipv4> addresses) {
  std::vector<Ipv4> networks;
  for (const Ipv4& ip : addresses) {
    if (ip[0] == 127 || (ip[0] == 169 && ip[1] == 254) || !is_private_ipv4(ip)) continue;
    // The first address seen on a network represents it, so interface order decides the order of
    // all later lists.
    const bool seen = std::any_of(networks.begin(), networks.end(), [&](const Ipv4& kept) { return same_network(kept, ip); });
    if (!seen) networks.push_back(ip);
  }
  return networks;
}

std::vector<Ipv4> local_networks() { return local_networks_from(platform::interface_ipv4_addresses()); }

std::vector<Ipv4> stage1_candidates(std::span<const Ipv4> networks) {
  std::vector<Ipv4> candidates;
  for (const Ipv4& own : networks) {
    const Ipv4 ip{own[0], own[1], own[2], 3};
    // When this computer itself holds .3, its network has no candidate.
    if (!contains(networks, ip)) candidates.push_back(ip);
  }
  return candidates;
}

std::vector<Ipv4> stage2_addresses(std::span<const Ipv4> networks, const std::optional<Ipv4>& last_accepted) {
  std::vector<Ipv4> addresses;
  // Goes first, even when it lies outside the current networks, so this list can have an entry
  // when there is no network at all.
  if (last_accepted && !contains(stage1_candidates(networks), *last_accepted)) addresses.push_back(*last_accepted);
  append_range(addresses, networks, last_accepted, 101, 254);
  return addresses;
}

std::vector<Ipv4> stage4_addresses(std::span<const Ipv4> networks, const std::optional<Ipv4>& last_accepted) {
  std::vector<Ipv4> addresses;
  append_range(addresses, networks, last_accepted, 1, 100);
  return addresses;
}

bool in_upper_range(std::span<const Ipv4> networks, const Ipv4& ip) {
  // The same boundary as between stages 2 and 4: .101 counts, .100 does not.
  return ip[3] > 100 && std::any_of(networks.begin(), networks.end(), [&](const Ipv4& own) { return same_network(own, ip); });
}

std::optional<ServerAddress> scan_addresses(const ServerProbe& probe, std::span<const Ipv4> addresses,
                                            std::string_view step_text, const StepReporter& report_step,
                                            std::atomic<bool>& stop) {
  const std::size_t total = addresses.size();
  if (total == 0) return std::nullopt;
  std::atomic<std::size_t> next_index{0};
  Guarded<std::size_t> done{0};
  Guarded<std::optional<ServerAddress>> result;

  const auto work = [&] {
    // The flag may be set before this worker starts, by another worker or by the name lookup in
    // stage 2.
    if (stop) return;
    for (;;) {
      // Each index goes to exactly one worker; those past the end tell the workers to leave.
      const std::size_t index = next_index.fetch_add(1);
      if (index >= total) return;
      if (const std::optional<ServerAddress> found = probe(addresses[index])) {
        // Other workers finish the probe they are in, so several may find a server; the first
        // stored is kept.
        stop = true;
        result.with_locked([&](std::optional<ServerAddress>& slot) {
          if (!slot) slot = found;
        });
      }
      // Counted and reported under one lock: a worker that counted earlier cannot
      // report after one that counted later, so the line never goes back.
      done.with_locked([&](std::size_t& completed) {
        ++completed;
        if (completed % SCAN_PROGRESS_EVERY == 0 || completed == total)
          report_step(std::string(step_text) + " (" + std::to_string(completed) + " de " + std::to_string(total) + ")…");
      });
      if (stop) return;
    }
  };
  {
    // The workers use the locals above by reference, so this inner block must join them before
    // result is read.
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(total, MAX_SCAN_WORKERS);
    workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<std::jthread> worker = start_joinable(work);
      if (!worker) break;  // the process is out of threads: fewer workers share the list
      workers.push_back(std::move(*worker));
    }
    // Without a single thread, the caller scans the whole list itself, one address at a time.
    if (workers.empty()) work();
  }  // the jthreads join here
  return result.copy();
}

}  // namespace olvio
