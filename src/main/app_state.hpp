// AppState: the one shared application state, built once at start-up. Each
// changeable field is a piece shared on its own, with its own mutex (or atomic). The
// subsystems below main declare the share they need (BridgeState, DiscoveryState,
// the update worker's options), and the functions here hand them the very same
// pieces. Which thread may touch which piece, and the order of the locks: README.md,
// "Threads and locks".
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atualizacao/update.hpp"
#include "base/app_event.hpp"
#include "base/guarded.hpp"
#include "base/ipv4.hpp"
#include "config/config.hpp"
#include "discovery/discovery.hpp"
#include "discovery/watch.hpp"
#include "janela/bridge_state.hpp"

namespace olvio {

struct TlsConfig;    // src/tls
struct ServerAgent;  // src/tls

struct AppState {
  std::optional<std::filesystem::path> exe_path;
  SharedConfig config;
  std::shared_ptr<TlsConfig> tls_config;
  std::shared_ptr<ServerAgent> agent;
  std::shared_ptr<Guarded<EventProxy>> proxy = std::make_shared<Guarded<EventProxy>>();
  std::shared_ptr<Guarded<std::optional<UpdateNotice>>> update_notice =
      std::make_shared<Guarded<std::optional<UpdateNotice>>>();
  SharedServerAddress server_address = std::make_shared<Guarded<std::optional<ServerAddress>>>();
  std::shared_ptr<Guarded<bool>> discovery_running = std::make_shared<Guarded<bool>>(false);
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<std::optional<Ipv4>>> typed_address = std::make_shared<Guarded<std::optional<Ipv4>>>();
  std::shared_ptr<Guarded<bool>> watching = std::make_shared<Guarded<bool>>(false);
  std::shared_ptr<Guarded<bool>> connection_lost = std::make_shared<Guarded<bool>>(false);
  std::shared_ptr<Guarded<std::vector<std::string>>> page_navigations =
      std::make_shared<Guarded<std::vector<std::string>>>();
  std::shared_ptr<Guarded<std::optional<std::string>>> failed_page =
      std::make_shared<Guarded<std::optional<std::string>>>();
};

std::shared_ptr<BridgeState> bridge_state(const AppState& state);
// Reports to the page through a BridgeState of the same state.
DiscoveryState discovery_state(const AppState& state);
// The server's watch over the same pieces, reporting through a BridgeState of them.
WatchState watch_state(const AppState& state);
// The build settings, with the executable path and the connected flag.
UpdateOptions update_options(const AppState& state);

}  // namespace olvio
