// The HTTP bridge: one worker per "http" page message, answering with exactly one
// __olvioHttpDone call.
#pragma once

#include <memory>

#include "janela/bridge_state.hpp"
#include "janela/ipc.hpp"

namespace olvio {

void run_http_request(const IpcHttp& message, BridgeState& state);
// Starts the worker; when none can start, the reply is status 0 with that failure.
void start_http_request(const std::shared_ptr<BridgeState>& state, IpcHttp message);

}  // namespace olvio
