/*
 * Sends each event while holding the proxy's own mutex, so senders take turns.
 */
#include "janela/bridge_state.hpp"

namespace olvio {

void post_to_ui(const BridgeState& state, AppEvent event) {
  state.proxy->with_locked([&](EventProxy& proxy) { proxy.send(std::move(event)); });
}

}  // namespace olvio
