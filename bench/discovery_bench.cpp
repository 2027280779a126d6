// Timings of discovery for bench/discovery_bench.py, which starts it only inside the
// client namespace of the simulated restaurant network (testbed/network.py). One
// measurement per process, printed as one JSON line; durations in milliseconds.
//
//   olvio_discovery_bench --ca CA.pem --mode MODE [--cloud-url URL --cloud-ca FILE]
//
// MODE
//   stage1, stage2, stage3, stage4  that stage alone, put together from the same
//           calls and limits as search_networks, on this computer's networks and the
//           client's own cliente.json (under $XDG_CONFIG_HOME; on Windows the roaming
//           application data); stage2 also times its scan and its
//           name branch apart
//   scan2   the stage-2 scan alone, without the name branch (beside a port scanner)
//   search  search_networks, all four stages
//   ready   the page message "ready" through parse_ipc_message and dispatch_ipc with
//           the real start_discovery, as the client's page-message handler does,
//           until the run posts Navigate (or its failure card)
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "discovery/cloud.hpp"
#include "discovery/discovery.hpp"
#include "discovery/mdns.hpp"
#include "discovery/networks.hpp"
#include "janela/ipc.hpp"
#include "main/app_state.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "base/build_settings.hpp"
#include "base/base64.hpp"
#include "tls/tls_config.hpp"
#include "support/files.hpp"

namespace {

using namespace olvio;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// No run waits longer than this for the Navigate of "ready".
constexpr auto READY_LIMIT = std::chrono::seconds(60);

double ms_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

int usage(const std::string& why) {
  std::cerr << "olvio_discovery_bench: " << why << "\n";
  return 2;
}

json server_json(const std::optional<ServerAddress>& server) {
  if (!server) return nullptr;
  return format_ipv4(server->ip) + ":" + std::to_string(server->port);
}

// Events the run posts, each stamped when it was queued.
struct StampedQueue {
  std::mutex mutex;
  std::condition_variable posted;
  std::vector<Clock::time_point> wakes;
};

struct Inputs {
  std::vector<Ipv4> networks;
  std::optional<Ipv4> last_accepted;
  std::vector<Ipv4> stage1;
};

Inputs read_inputs(DiscoveryContext& context) {
  Inputs in;
  in.networks = local_networks();
  in.last_accepted = context.config->with_locked(
      [](const Config& config) { return config.last_ip ? parse_ipv4_strict(*config.last_ip) : std::nullopt; });
  in.stage1 = stage1_candidates(in.networks);
  return in;
}

ServerProbe bound_probe(DiscoveryContext& context, std::chrono::milliseconds limit) {
  return [&context, limit](Ipv4 ip) { return probe_server(context, ip, limit); };
}

json stage1(DiscoveryContext& context, const Inputs& in) {
  const auto start = Clock::now();
  std::optional<ServerAddress> found;
  for (const Ipv4& ip : in.stage1) {
    context.report_step("1 de 4 · Tentando " + format_ipv4(ip) + "…");
    if ((found = probe_server(context, ip, SINGLE_PROBE_LIMIT))) break;
  }
  return {{"ms", ms_since(start)}, {"candidates", in.stage1.size()}, {"server", server_json(found)}};
}

json stage2(DiscoveryContext& context, const Inputs& in, bool with_branch) {
  std::atomic<bool> stop{false};
  ServerSlot slot;
  std::optional<Ipv4> resolved;
  Clock::time_point branch_end;
  const ServerProbe name_probe = bound_probe(context, RESOLVED_PROBE_LIMIT);
  const auto start = Clock::now();
  std::thread resolver;
  if (with_branch)
    resolver = std::thread([&] {
      resolved = resolve_server_name(name_probe, stop, slot);
      branch_end = Clock::now();
    });
  const std::vector<Ipv4> addresses = stage2_addresses(in.networks, in.last_accepted);
  const std::optional<ServerAddress> scanned =
      scan_addresses(bound_probe(context, SCAN_PROBE_LIMIT), addresses,
                     "2 de 4 · Procurando acima do .100 e por " + std::string(MDNS_NAME), context.report_step, stop);
  const auto scan_end = Clock::now();
  if (scanned) {
    slot.with_locked([&](std::optional<ServerAddress>& stored) {
      if (!stored) stored = scanned;
    });
    stop = true;
  }
  json out{{"scan_ms", ms_since(start, scan_end)}, {"addresses", addresses.size()}};
  if (with_branch) {
    resolver.join();
    out["ms"] = ms_since(start);
    out["branch_ms"] = ms_since(start, branch_end);
    out["resolved"] = resolved ? json(format_ipv4(*resolved)) : json(nullptr);
  }
  out["server"] = server_json(with_branch ? slot.copy() : scanned);
  return out;
}

json stage3(DiscoveryContext& context, const Inputs& in, const CloudEndpoint& cloud) {
  const auto org = context.config->with_locked([](const Config& config) { return config.org; });
  if (!org) return {{"error", "cliente.json has no org"}};
  const auto start = Clock::now();
  const CloudAnswer answer = ask_cloud_for_server(context, *org, in.stage1, in.last_accepted, in.networks, cloud);
  json out{{"ms", ms_since(start)}};
  if (const auto* server = std::get_if<ServerAddress>(&answer)) out["server"] = server_json(*server);
  else out["detail"] = std::get<std::string>(answer);
  return out;
}

json stage4(DiscoveryContext& context, const Inputs& in) {
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  const std::vector<Ipv4> addresses = stage4_addresses(in.networks, in.last_accepted);
  const auto found = scan_addresses(bound_probe(context, SCAN_PROBE_LIMIT), addresses,
                                    "4 de 4 · Procurando do .1 ao .100", context.report_step, stop);
  return {{"ms", ms_since(start)}, {"addresses", addresses.size()}, {"server", server_json(found)}};
}

json search(DiscoveryContext& context, const DiscoveryOptions& options) {
  const auto start = Clock::now();
  const DiscoveryOutcome outcome = search_networks(context, options);
  json out{{"ms", ms_since(start)}};
  if (const auto* found = std::get_if<Found>(&outcome)) out["server"] = server_json(found->server);
  else if (const auto* none = std::get_if<NotFound>(&outcome)) out["details"] = none->details;
  return out;
}

// The page's "ready" to the Navigate the run posts, through the same calls as the
// client's page-message handler; the queue's waker stamps every post.
json ready(const std::shared_ptr<AppState>& state, const std::shared_ptr<EventQueue>& queue, StampedQueue& stamps) {
  IpcServices services;
  services.start_discovery = [discovery = discovery_state(*state)](std::optional<Ipv4> manual) {
    start_discovery(discovery, manual);
  };
  const auto message = parse_ipc_message(R"({"t":"ready"})");
  if (!message) return {{"error", "ready did not parse"}};
  const auto start = Clock::now();
  dispatch_ipc(bridge_state(*state), *message, services);
  const auto deadline = start + READY_LIMIT;
  std::size_t steps = 0;
  std::unique_lock lock(stamps.mutex);
  std::size_t seen = 0;
  while (Clock::now() < deadline) {
    stamps.posted.wait_until(lock, deadline, [&] { return stamps.wakes.size() > seen; });
    if (stamps.wakes.size() == seen) break;
    const Clock::time_point woke = stamps.wakes.back();
    seen = stamps.wakes.size();
    lock.unlock();
    for (const AppEvent& event : queue->take()) {
      if (std::holds_alternative<Navigate>(event)) {
        return {{"ms", ms_since(start, woke)}, {"steps", steps}, {"server", server_json(state->server_address->copy())}};
      }
      if (const auto* script = std::get_if<Script>(&event); script && script->text.starts_with("window.__olvioFail"))
        return {{"error", "the run failed"}, {"ms", ms_since(start, woke)}};
      ++steps;
    }
    lock.lock();
  }
  return {{"error", "no Navigate within the limit"}};
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_broken_pipes();
  platform::start_sockets();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string ca_file, mode;
  DiscoveryOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--ca") ca_file = value;
    else if (flag == "--mode") mode = value;
    else if (flag == "--cloud-url") options.cloud.base_url = value;
    else if (flag == "--cloud-ca") options.cloud.ca_file = value;
    else return usage("unknown option " + std::string(flag));
  }
  if (argc % 2 == 0) return usage("options come in pairs");
  const auto pem = test::read_file(ca_file);
  if (!pem) return usage("cannot read --ca");
  auto ca_der = decode_embedded_pem(*pem);
  if (!ca_der) return usage("CA: " + ca_der.error());

  auto config = std::make_shared<Guarded<Config>>(load_config());
  auto tls_config = create_local_tls_config(std::move(*ca_der), config);
  if (!tls_config) return usage("TLS: " + tls_config.error());

  StampedQueue stamps;
  // Only stamps and wakes the waiting thread; take() schedules the next wake.
  auto queue = std::make_shared<EventQueue>([&stamps] {
    {
      std::lock_guard lock(stamps.mutex);
      stamps.wakes.push_back(Clock::now());
    }
    stamps.posted.notify_one();
    return true;
  });
  auto state = std::make_shared<AppState>();
  state->config = config;
  state->tls_config = *tls_config;
  state->proxy->set(EventProxy{queue});

  json out;
  if (mode == "ready") {
    out = ready(state, queue, stamps);
  } else {
    const auto context = make_discovery_context(discovery_state(*state));
    const Inputs in = read_inputs(*context);
    if (mode == "stage1") out = stage1(*context, in);
    else if (mode == "stage2") out = stage2(*context, in, true);
    else if (mode == "scan2") out = stage2(*context, in, false);
    else if (mode == "stage3") out = stage3(*context, in, options.cloud);
    else if (mode == "stage4") out = stage4(*context, in);
    else if (mode == "search") out = search(*context, options);
    else return usage("unknown mode " + mode);
  }
  out["mode"] = mode;
  std::cout << out.dump() << std::endl;
  // Resolver threads of the run may still be winding down.
  std::fflush(stdout);
  std::_Exit(0);
}
