#include "main/app_state.hpp"

#include "janela/worker_reports.hpp"

namespace olvio {

std::shared_ptr<BridgeState> bridge_state(const AppState& state) {
  auto bridge = std::make_shared<BridgeState>();
  bridge->config = state.config;
  bridge->agent = state.agent;
  bridge->proxy = state.proxy;
  bridge->update_notice = state.update_notice;
  bridge->server_address = state.server_address;
  bridge->connection_lost = state.connection_lost;
  bridge->page_navigations = state.page_navigations;
  bridge->failed_page = state.failed_page;
  return bridge;
}

DiscoveryState discovery_state(const AppState& state) {
  DiscoveryState discovery;
  discovery.config = state.config;
  discovery.tls_config = state.tls_config;
  discovery.server_address = state.server_address;
  discovery.running = state.discovery_running;
  discovery.connected = state.connected;
  discovery.typed_address = state.typed_address;
  discovery.report = discovery_reporter(bridge_state(state));
  return discovery;
}

WatchState watch_state(const AppState& state) {
  WatchState watch;
  watch.discovery = discovery_state(state);
  watch.watching = state.watching;
  watch.lost = state.connection_lost;
  watch.report = watch_reporter(bridge_state(state));
  return watch;
}

UpdateOptions update_options(const AppState& state) {
  UpdateOptions options;
  options.exe_path = state.exe_path;
  options.connected = state.connected;
  return options;
}

}  // namespace olvio
