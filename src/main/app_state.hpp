// AppState: the one shared application state, built once at start-up and shared by
// every thread through std::shared_ptr. Each changeable field has its own mutex;
// no code holds two of these locks at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "base/app_event.hpp"
#include "base/guarded.hpp"
#include "base/ipv4.hpp"

namespace olvio {

struct TlsConfig;    // src/tls
struct ServerAgent;  // src/tls

struct UpdateNotice {
  std::string version;
  bool ready = false;
};

struct AppState {
  std::optional<std::filesystem::path> exe_path;
  SharedConfig config;
  std::shared_ptr<TlsConfig> tls_config;
  std::shared_ptr<ServerAgent> agent;
  Guarded<EventProxy> proxy;
  Guarded<std::optional<UpdateNotice>> update_notice;
  Guarded<std::optional<ServerAddress>> server_address;
  Guarded<bool> discovery_running{false};
  std::atomic<bool> connected{false};
};

// Hands the event to the UI loop without waiting; dropped silently once the loop is gone.
void post_to_ui(AppState& state, AppEvent event);

}  // namespace olvio
