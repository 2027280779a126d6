// BridgeState: what the window and its bridge share with the rest of the client, the
// pieces of AppState (src/main) they read and write. Each changeable piece is shared
// on its own and has its own mutex; AppState holds the very same pieces.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/app_event.hpp"
#include "base/guarded.hpp"
#include "base/ipv4.hpp"
#include "config/config.hpp"

namespace olvio {

struct ServerAgent;  // src/tls

struct UpdateNotice {
  std::string version;
  bool ready = false;
};

using SharedServerAddress = std::shared_ptr<Guarded<std::optional<ServerAddress>>>;

struct BridgeState {
  SharedConfig config;
  std::shared_ptr<ServerAgent> agent;
  std::shared_ptr<Guarded<EventProxy>> proxy = std::make_shared<Guarded<EventProxy>>();
  std::shared_ptr<Guarded<std::optional<UpdateNotice>>> update_notice =
      std::make_shared<Guarded<std::optional<UpdateNotice>>>();
  SharedServerAddress server_address = std::make_shared<Guarded<std::optional<ServerAddress>>>();
};

// Hands the event to the UI loop without waiting; dropped silently once the loop is gone.
void post_to_ui(const BridgeState& state, AppEvent event);

}  // namespace olvio
