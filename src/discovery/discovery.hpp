// One discovery run at a time: start_discovery drops a request while a run is in
// progress, whatever address it carries.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "discovery/cloud.hpp"
#include "discovery/probe.hpp"
#include "main/app_state.hpp"

namespace olvio {

struct Found { ServerAddress server; };
struct NotFound { std::string details; };
struct NoResponse { std::string address; };
using DiscoveryOutcome = std::variant<Found, NotFound, NoResponse>;

inline constexpr std::chrono::milliseconds SINGLE_PROBE_LIMIT{1500};

// What a run takes from the build settings; tests point the cloud elsewhere.
struct DiscoveryOptions {
  CloudEndpoint cloud;
};

void start_discovery(const std::shared_ptr<AppState>& state, std::optional<Ipv4> manual);
// The same, with the options a test gives run_discovery.
void start_discovery_with(const std::shared_ptr<AppState>& state, std::optional<Ipv4> manual,
                          const DiscoveryOptions& options);
void run_discovery(const std::shared_ptr<AppState>& state, std::optional<Ipv4> manual);
void run_discovery(const std::shared_ptr<AppState>& state, std::optional<Ipv4> manual,
                   const DiscoveryOptions& options);

// The context of one run: the state's trust and configuration, steps posted to the page.
std::unique_ptr<DiscoveryContext> make_discovery_context(const std::shared_ptr<AppState>& state);

// The four stages of an automatic run; never NoResponse.
DiscoveryOutcome search_networks(DiscoveryContext& context, const DiscoveryOptions& options = {});

// "• {address}: é outro servidor…" per rejected address, in numeric order, once each.
std::vector<std::string> rejected_server_lines(DiscoveryContext& context);

// Shows the outcome: the failure card, or the connection (pinning the key the
// accepted server proved this run) and the move to the app origin.
void finish_discovery(AppState& state, DiscoveryContext& context, const DiscoveryOutcome& outcome);

}  // namespace olvio
