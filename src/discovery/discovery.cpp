/*
 * Carries one search for the server from claiming the running flag to reporting or storing its
 * result. A visible run starts in start_discovery_with, which claims the flag and moves the work
 * to a detached thread; there a typed address is probed alone, or search_networks goes through its
 * stages, and finish_discovery reports the outcome. A background run uses the same flag and stages
 * but blocks its caller and goes straight to accept_server. The runs share DiscoveryState, while
 * each has its own DiscoveryContext, whose rejected addresses and keys are read once the probing
 * is over.
 */
#include "discovery/discovery.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/mdns.hpp"
#include "discovery/networks.hpp"
#include "base/build_settings.hpp"
#include "base/overloaded.hpp"
#include "base/threads.hpp"

namespace olvio {
namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::string network_prefix(const Ipv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]);
}

// The stage's stop flag goes into every probe, so that a host which paces its bytes
// cannot keep a worker once the stage has its server.
ServerProbe bound_probe(DiscoveryContext& context, std::chrono::milliseconds limit, const std::atomic<bool>& stop) {
  // The probe keeps references to context and stop, so both must outlive every thread that calls
  // it. search_networks declares stop ahead of those threads and joins them before its scope ends.
  return [&context, limit, &stop](Ipv4 ip) { return probe_server(context, ip, limit, &stop); };
}

}  // namespace

void start_discovery(const DiscoveryState& state, std::optional<Ipv4> manual) {
  start_discovery_with(state, manual, DiscoveryOptions{});
}

void start_discovery_with(const DiscoveryState& state, std::optional<Ipv4> manual, const DiscoveryOptions& options) {
  // Test and claim happen under one lock: exchange returns the old value, so of two simultaneous
  // requests only one sees false and goes on.
  const bool started = state.running->with_locked([](bool& running) { return !std::exchange(running, true); });
  // From here this call owns the flag. The worker gives it back at the end of run_discovery; its
  // closure copies state, so the caller's object may go away meanwhile.
  if (!started) return;
  // Without a worker there is no run: the card comes back, so the user can try again.
  if (auto worker = spawn_detached([state, manual, options] { run_discovery(state, manual, options); }); !worker) {
    // No thread exists to clear the flag, so it is released here, before the card invites a retry.
    state.running->set(false);
    state.report.failure(worker.error());
  }
}

std::unique_ptr<DiscoveryContext> make_discovery_context(const DiscoveryState& state) {
  auto context = std::make_unique<DiscoveryContext>();
  context->tls_config = state.tls_config;
  context->config = state.config;
  // The reporter's own copy holds what it posts through, so scan workers may report
  // at any moment of the run.
  context->report_step = state.report.step;
  return context;
}

std::unique_ptr<DiscoveryContext> make_silent_discovery_context(const DiscoveryState& state) {
  auto context = make_discovery_context(state);
  // A function that does nothing rather than none at all: search_networks and scan_addresses call
  // report_step without testing it.
  context->report_step = [](const std::string&) {};
  return context;
}

void run_discovery(const DiscoveryState& state, std::optional<Ipv4> manual) {
  run_discovery(state, manual, DiscoveryOptions{});
}

void run_discovery(const DiscoveryState& state, std::optional<Ipv4> manual, const DiscoveryOptions& options) {
  const std::unique_ptr<DiscoveryContext> context = make_discovery_context(state);
  DiscoveryOutcome outcome;
  // A typed address is tried alone: if it fails, the run ends without falling back to the stages.
  if (manual) {
    const std::string address = format_ipv4(*manual);
    context->report_step("Tentando " + address + "…");
    if (auto server = probe_server(*context, *manual, SINGLE_PROBE_LIMIT)) {
      // Kept only after an accepted probe, so a mistyped address never becomes a background run's
      // first candidate.
      state.typed_address->set(*manual);
      outcome = Found{*server};
    } else if (auto lines = rejected_server_lines(*context); !lines.empty()) {
      // A server that answered but was rejected is reported as such; NoResponse would wrongly
      // suggest silence.
      outcome = NotFound{join_lines(lines)};
    } else {
      outcome = NoResponse{address};
    }
  } else {
    outcome = search_networks(*context, options);
  }
  // Cleared before the outcome is shown, so a retry from the failure card starts a new run.
  state.running->set(false);
  finish_discovery(state, *context, outcome);
}

std::vector<std::string> rejected_server_lines(DiscoveryContext& context) {
  std::vector<Ipv4> rejected = context.rejected_servers.copy();
  // Array order is octet by octet, first octet most significant.
  std::ranges::sort(rejected);
  // unique drops only neighbouring repeats, which is why the sort comes first: .9, .3, .9 becomes
  // .3, .9, .9 and then .3, .9.
  const auto repeats = std::ranges::unique(rejected);
  rejected.erase(repeats.begin(), repeats.end());
  std::vector<std::string> lines;
  for (const Ipv4& ip : rejected)
    lines.push_back("• " + format_ipv4(ip) +
                    ": é outro servidor do Olvio, ignorado (este computador só entra no servidor da primeira conexão)");
  return lines;
}

// The first accepted server ends the search at once. Until then each failed stage adds its lines
// to details, in stage order, and they are used only when all four have failed.
DiscoveryOutcome search_networks(DiscoveryContext& context, const DiscoveryOptions& options) {
  const std::string mdns_name(MDNS_NAME);
  std::vector<std::string> details;

  const std::vector<Ipv4> networks = local_networks();
  // A missing last_ip and one that does not parse both mean no last address.
  const std::optional<Ipv4> last_accepted = context.config->with_locked(
      [](const Config& config) { return config.last_ip ? parse_ipv4_strict(*config.last_ip) : std::nullopt; });
  std::vector<Ipv4> stage1 = stage1_candidates(networks);
  // The extra candidate goes to the front; if it is already a .3 candidate it keeps its place and
  // is not probed twice.
  if (options.first_candidate && std::ranges::find(stage1, *options.first_candidate) == stage1.end())
    stage1.insert(stage1.begin(), *options.first_candidate);

  // Probed one after another, so silent hosts add up: with the 1500 ms limit, two of them take
  // about 3 seconds.
  for (const Ipv4& ip : stage1) {
    const std::string address = format_ipv4(ip);
    context.report_step("1 de 4 · Tentando " + address + "…");
    if (auto server = probe_server(context, ip, SINGLE_PROBE_LIMIT)) return Found{*server};
    details.push_back("• " + address + ": não respondeu");
  }
  if (stage1.empty()) details.push_back("• Sem rede local (Wi-Fi ou cabo)");

  {
    // Both searches of this stage share these three by reference: the scan of addresses here and
    // the name lookup on its own thread. Whichever finds a server first sets stop, which ends the
    // other early.
    std::atomic<bool> stop{false};
    ServerSlot slot;
    std::optional<Ipv4> resolved;
    const ServerProbe name_probe = bound_probe(context, RESOLVED_PROBE_LIMIT, stop);
    // Joined below: the branch ends by itself within its deadline plus one probe. A
    // process out of threads goes without it, as if the name had no answer.
    std::optional<std::jthread> resolver =
        start_joinable([&] { resolved = resolve_server_name(name_probe, stop, slot); });
    const std::vector<Ipv4> addresses = stage2_addresses(networks, last_accepted);
    const std::optional<ServerAddress> scanned =
        scan_addresses(bound_probe(context, SCAN_PROBE_LIMIT, stop), addresses,
                       "2 de 4 · Procurando acima do .100 e por " + mdns_name, context.report_step, stop);
    if (scanned) {
      // The name lookup may have stored a server already; the first one stays.
      slot.with_locked([&](std::optional<ServerAddress>& stored) {
        if (!stored) stored = scanned;
      });
      stop = true;
    }
    // resolved is a plain variable written by the other thread, so it may be read only after this
    // join.
    if (resolver) resolver->join();
    if (auto winner = slot.copy()) return Found{*winner};
    // An address without a winner means the name resolved but no server was accepted there.
    details.push_back(resolved ? "• " + mdns_name + " (" + format_ipv4(*resolved) + "): não respondeu"
                               : "• " + mdns_name + ": não encontrado");
    for (const Ipv4& network : networks) details.push_back("• " + network_prefix(network) + ".101 a 254: nenhum servidor");
  }

  // Copied out so that the Config lock is not held during the cloud request.
  const std::optional<std::string> org = context.config->with_locked([](const Config& config) { return config.org; });
  if (!org) {
    details.push_back("• Nuvem: o app ainda não conectou a um servidor desta organização");
  } else {
    // stage1 includes the extra candidate here, so the cloud stage knows every address stage 1
    // probed.
    CloudAnswer answer = ask_cloud_for_server(context, *org, stage1, last_accepted, networks, options.cloud);
    if (auto* server = std::get_if<ServerAddress>(&answer)) return Found{*server};
    details.push_back(std::move(std::get<std::string>(answer)));
  }

  {
    // A fresh flag, used by this scan alone.
    std::atomic<bool> stop{false};
    const std::vector<Ipv4> addresses = stage4_addresses(networks, last_accepted);
    if (auto server = scan_addresses(bound_probe(context, SCAN_PROBE_LIMIT, stop), addresses,
                                     "4 de 4 · Procurando do .1 ao .100", context.report_step, stop))
      return Found{*server};
    for (const Ipv4& network : networks) details.push_back("• " + network_prefix(network) + ".1 a 100: nenhum servidor");
  }

  // Rejections are gathered across the whole run, so they can be listed only after the last stage.
  for (std::string& line : rejected_server_lines(context)) details.push_back(std::move(line));
  return NotFound{join_lines(details)};
}

void finish_discovery(const DiscoveryState& state, DiscoveryContext& context, const DiscoveryOutcome& outcome) {
  std::visit(Overloaded{
                 [&](const NotFound& none) {
                   state.report.failure("Não foi possível encontrar o servidor:\n" + none.details +
                                        "\n\nVerifique se o computador está na rede do restaurante e se o "
                                        "servidor está ligado, ou digite o IP dele abaixo.");
                 },
                 [&](const NoResponse& silent) {
                   state.report.failure("O servidor não respondeu em " + silent.address +
                                        ".\n\nConfira o IP e se o computador está na mesma rede do servidor.");
                 },
                 [&](const Found& found) {
                   // The address and key are stored before found is reported, so they are in place
                   // when the window moves.
                   accept_server(state, context, found.server);
                   // Set before the window moves: from then on an installed update
                   // waits for a restart rather than ending the server's page.
                   *state.connected = true;
                   state.report.found(format_ipv4(found.server.ip));
                 },
             },
             outcome);
}

void accept_server(const DiscoveryState& state, DiscoveryContext& context, const ServerAddress& server) {
  state.server_address->set(server);
  state.config->with_locked([&](Config& config) {
    config.last_ip = format_ipv4(server.ip);
    // The Config lock before the key map's (README.md, "Threads and locks").
    context.keys_by_ip.with_locked([&](const std::map<Ipv4, std::string>& keys) {
      // Looked up by the accepted address, since the map is keyed by address. Without an entry,
      // the key already in the configuration stays.
      if (auto key = keys.find(server.ip); key != keys.end()) config.server_key = key->second;
    });
    // Written while the Config lock is still held, so no other holder can change it between update
    // and save.
    save_config(config);
  });
}

BackgroundOutcome run_background_discovery(const DiscoveryState& state, const DiscoveryOptions& options) {
  // The same flag as a visible run: while this one works, start_discovery requests are dropped.
  const bool started = state.running->with_locked([](bool& running) { return !std::exchange(running, true); });
  if (!started) return DiscoveryBusy{};
  const std::unique_ptr<DiscoveryContext> context = make_silent_discovery_context(state);
  DiscoveryOptions own = options;
  // A candidate given by the caller wins over the typed address.
  if (!own.first_candidate) own.first_candidate = state.typed_address->copy();
  const DiscoveryOutcome outcome = search_networks(*context, own);
  std::optional<ServerAddress> found;
  if (const auto* server = std::get_if<Found>(&outcome)) {
    // finish_discovery is bypassed because it would report to the page and set connected.
    accept_server(state, *context, server->server);
    found = server->server;
  }
  // Cleared only after the server is stored, so the next run reads the new last_ip.
  state.running->set(false);
  // An empty optional means the search ran and found nothing, unlike DiscoveryBusy.
  return found;
}

}  // namespace olvio
