// The HTTP bridge: one worker per "http" page message, answering with exactly one
// __olvioHttpDone call.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "janela/bridge_state.hpp"

namespace olvio {

void run_http_request(const nlohmann::json& message, BridgeState& state);
// Starts the worker; when none can start, the reply is status 0 with that failure.
void start_http_request(const std::shared_ptr<BridgeState>& state, std::shared_ptr<const nlohmann::json> message);

}  // namespace olvio
