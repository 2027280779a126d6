#include "discovery/watch.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/threads.hpp"

namespace olvio {
namespace {

using Clock = std::chrono::steady_clock;

// The probe of a discovery run against the accepted address alone: the Verifier's
// organisation and the pinned key, as in any run. Steps go nowhere.
bool server_answers(const WatchState& state, const ServerAddress& server) {
  const std::unique_ptr<DiscoveryContext> context = make_silent_discovery_context(state.discovery);
  const std::optional<ServerAddress> answered = probe_server(*context, server.ip, SINGLE_PROBE_LIMIT);
  if (!answered) return false;
  // Back on the other port: the proxy and the bridge follow it.
  if (answered->port != server.port) state.discovery.server_address->set(*answered);
  return true;
}

// Reported under the flag's lock, as "loaded" reads it, so that a page loaded at that
// moment cannot post a banner after the one that takes it away.
void set_lost(const WatchState& state, bool lost) {
  state.lost->with_locked([&](bool& flag) {
    flag = lost;
    state.report.connection(lost);
  });
}

}  // namespace

void watch_server(const WatchState& state) {
  if (!state.discovery.server_address->copy()) return;
  const bool started = state.watching->with_locked([](bool& watching) { return !std::exchange(watching, true); });
  if (!started) return;
  if (auto worker = spawn_detached([state] { run_watch(state); }); !worker) state.watching->set(false);
}

void run_watch(const WatchState& state) {
  const auto every = state.timings.probe_every;
  int failures = 0;
  bool lost = false;
  bool moved = false;
  auto next_probe = Clock::now() + every;
  auto next_discovery = Clock::time_point::max();
  for (;;) {
    std::this_thread::sleep_until(std::min(next_probe, next_discovery));
    const std::optional<ServerAddress> server = state.discovery.server_address->copy();
    if (!server) break;  // nothing accepted any more: nothing to watch
    if (Clock::now() >= next_discovery) {
      const auto started = Clock::now();
      const BackgroundOutcome outcome = run_background_discovery(state.discovery, state.options);
      if (std::holds_alternative<DiscoveryBusy>(outcome)) {
        // The loading page's run has the turn; ask again at the next probe.
        next_discovery = next_probe;
      } else if (const auto& found = std::get<std::optional<ServerAddress>>(outcome)) {
        moved = found->ip != server->ip;
        break;
      } else {
        next_discovery = started + state.timings.discovery_every;
      }
    }
    const auto now = Clock::now();
    if (now < next_probe) continue;
    // A fixed schedule, so that the verdict comes within lost_after intervals plus
    // one probe; only after a background run that outlasted it does it start anew.
    if (now - next_probe > every) next_probe = now;
    next_probe += every;
    if (server_answers(state, *server)) break;
    if (++failures == state.timings.lost_after && !lost) {
      lost = true;
      set_lost(state, true);
      next_discovery = Clock::now();
    }
  }
  if (lost) {
    set_lost(state, false);
  }
  if (state.discovery.server_address->copy()) state.report.back(moved);
  // Last: whoever waits for the watch's end finds everything it reported.
  state.watching->set(false);
}

}  // namespace olvio
