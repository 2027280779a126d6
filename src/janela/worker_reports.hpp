// The window's side of what the workers below it report: discovery's progress,
// failure card and accepted server, and the update worker's banner and restart, each
// posted to the page as a Script built in script.cpp (or as a Navigate, a Restart).
#pragma once

#include <memory>

#include "atualizacao/update.hpp"
#include "discovery/discovery.hpp"
#include "discovery/watch.hpp"
#include "janela/bridge_state.hpp"

namespace olvio {

DiscoveryReporter discovery_reporter(const std::shared_ptr<BridgeState>& state);
UpdateHooks update_hooks(const std::shared_ptr<BridgeState>& state);
// The banner while the server is lost; once it answers again, the page that could not
// be fetched meanwhile, or a reload when the server has moved.
WatchReporter watch_reporter(const std::shared_ptr<BridgeState>& state);

}  // namespace olvio
