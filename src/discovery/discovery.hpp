// One discovery run at a time: start_discovery drops a request while a run is in
// progress, whatever address it carries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "main/app_state.hpp"

namespace olvio {

struct Found { ServerAddress server; };
struct NotFound { std::string details; };
struct NoResponse { std::string address; };
using DiscoveryOutcome = std::variant<Found, NotFound, NoResponse>;

void start_discovery(const std::shared_ptr<AppState>& state, std::optional<Ipv4> manual);
void run_discovery(const std::shared_ptr<AppState>& state, std::optional<Ipv4> manual);

// Shows the outcome: the failure card, or the connection and the move to the app origin.
void finish_discovery(AppState& state, const DiscoveryOutcome& outcome);

}  // namespace olvio
