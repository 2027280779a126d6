// The watch of the accepted server: started when a request to it failed below HTTP,
// it probes the server's address every PROBE_EVERY, calls the server lost after
// LOST_AFTER failed probes in a row and then also searches the networks in the
// background every DISCOVERY_EVERY; one accepted probe, or a background run that
// finds the server, ends it. At most one watch runs; watch_server drops the request
// while one does, so a page failing many requests at once costs one watch.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/guarded.hpp"
#include "discovery/discovery.hpp"

namespace olvio {

inline constexpr std::chrono::seconds PROBE_EVERY{5};
inline constexpr int LOST_AFTER = 3;
inline constexpr std::chrono::seconds DISCOVERY_EVERY{60};

// What a watch tells the window; any thread, never waits for the page.
struct WatchReporter {
  std::function<void(bool lost)> connection;  // the lost banner shown or taken away
  // The server answers again; moved: a background run found it at another address.
  std::function<void(bool moved)> back;
};

// Timings a test may shorten; the client uses the defaults.
struct WatchTimings {
  std::chrono::milliseconds probe_every = PROBE_EVERY;
  int lost_after = LOST_AFTER;
  std::chrono::milliseconds discovery_every = DISCOVERY_EVERY;
};

struct WatchState {
  DiscoveryState discovery;  // its server_address, trust and run flag are the client's own
  std::shared_ptr<Guarded<bool>> watching = std::make_shared<Guarded<bool>>(false);
  // True from the LOST_AFTER-th failed probe until the server answers again.
  std::shared_ptr<Guarded<bool>> lost = std::make_shared<Guarded<bool>>(false);
  WatchReporter report;
  WatchTimings timings;
  DiscoveryOptions options;
};

// Starts a watch unless one runs or no server is accepted; returns at once.
void watch_server(const WatchState& state);
// The watch itself, blocking until the server answers again; watching must be set.
void run_watch(const WatchState& state);

}  // namespace olvio
