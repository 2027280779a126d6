// One discovery run at a time: start_discovery drops a request while a run is in
// progress, whatever address it carries. A run reaches the page only through the
// DiscoveryReporter it is given (src/janela implements it).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/guarded.hpp"
#include "base/ipv4.hpp"
#include "config/config.hpp"
#include "discovery/cloud.hpp"
#include "discovery/probe.hpp"

namespace olvio {

// What a run tells the user; any thread, never waits for the page.
struct DiscoveryReporter {
  std::function<void(const std::string& text)> step;  // a progress line
  std::function<void(const std::string& msg)> failure;  // the failure card, with msg as its text
  // The accepted server, whose dotted address is given: the last step, then its page.
  std::function<void(const std::string& address)> found;
};

// What discovery shares with the rest of the client: AppState (src/main) holds the
// same pieces. Copied into each run; the pieces stay shared.
struct DiscoveryState {
  SharedConfig config;
  std::shared_ptr<TlsConfig> tls_config;
  std::shared_ptr<Guarded<std::optional<ServerAddress>>> server_address =
      std::make_shared<Guarded<std::optional<ServerAddress>>>();
  std::shared_ptr<Guarded<bool>> running = std::make_shared<Guarded<bool>>(false);
  // Set once a run has sent the window to a server; never reset.
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  // The last address the user typed that connected: a background run tries it first.
  std::shared_ptr<Guarded<std::optional<Ipv4>>> typed_address = std::make_shared<Guarded<std::optional<Ipv4>>>();
  DiscoveryReporter report;
};

struct Found { ServerAddress server; };
struct NotFound { std::string details; };
struct NoResponse { std::string address; };
using DiscoveryOutcome = std::variant<Found, NotFound, NoResponse>;

inline constexpr std::chrono::milliseconds SINGLE_PROBE_LIMIT{1500};

// What a run takes from the build settings; tests point the cloud elsewhere.
struct DiscoveryOptions {
  CloudEndpoint cloud;
  // Probed before the .3 addresses in stage 1 (a background run's typed address).
  std::optional<Ipv4> first_candidate;
};

void start_discovery(const DiscoveryState& state, std::optional<Ipv4> manual);
// The same, with the options a test gives run_discovery.
void start_discovery_with(const DiscoveryState& state, std::optional<Ipv4> manual, const DiscoveryOptions& options);
void run_discovery(const DiscoveryState& state, std::optional<Ipv4> manual);
void run_discovery(const DiscoveryState& state, std::optional<Ipv4> manual, const DiscoveryOptions& options);

// A run nobody sees: no steps, no failure card, no move of the window. It takes its
// turn like any other run (none while another runs: Busy) and, on success, stores
// the server and pins its key as a visible run does. Blocking.
struct DiscoveryBusy {};
using BackgroundOutcome = std::variant<DiscoveryBusy, std::optional<ServerAddress>>;
BackgroundOutcome run_background_discovery(const DiscoveryState& state, const DiscoveryOptions& options = {});

// The context of one run: the state's trust and configuration, steps to the reporter.
std::unique_ptr<DiscoveryContext> make_discovery_context(const DiscoveryState& state);
// The same for a run nobody sees: its steps go nowhere.
std::unique_ptr<DiscoveryContext> make_silent_discovery_context(const DiscoveryState& state);

// The four stages of an automatic run; never NoResponse.
DiscoveryOutcome search_networks(DiscoveryContext& context, const DiscoveryOptions& options = {});

// "• {address}: é outro servidor…" per rejected address, in numeric order, once each.
std::vector<std::string> rejected_server_lines(DiscoveryContext& context);

// Shows the outcome: the failure card, or the connection (pinning the key the
// accepted server proved this run) and the move to the server's page.
void finish_discovery(const DiscoveryState& state, DiscoveryContext& context, const DiscoveryOutcome& outcome);
// The accepted server in server_address, its address in last_ip and the key it
// proved this run pinned, cliente.json saved.
void accept_server(const DiscoveryState& state, DiscoveryContext& context, const ServerAddress& server);

}  // namespace olvio
