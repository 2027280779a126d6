// How often the webview may lose its web process and be brought back in place
// before the client gives up on the page and goes back to the loading page (which
// searches for the server again). Both webviews count the same way:
//   if (note_recovery(limit, std::chrono::steady_clock::now())) reload(); else go_to_loading_page();
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace olvio::platform {

constexpr std::size_t MAX_RECOVERIES = 3;
constexpr std::chrono::seconds RECOVERY_WINDOW{60};

struct RecoveryLimit {
  std::array<std::chrono::steady_clock::time_point, MAX_RECOVERIES> recent{};  // oldest first
  std::size_t count = 0;
};

// Records one failure at `now`; true while it is at most the MAX_RECOVERIES-th
// within RECOVERY_WINDOW, so the page may be brought back in place. A false answer
// starts the count again.
inline bool note_recovery(RecoveryLimit& limit, std::chrono::steady_clock::time_point now) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < limit.count; ++i)
    if (now - limit.recent[i] < RECOVERY_WINDOW) limit.recent[kept++] = limit.recent[i];
  limit.count = kept;
  if (limit.count == MAX_RECOVERIES) {
    limit.count = 0;
    return false;
  }
  limit.recent[limit.count++] = now;
  return true;
}

}  // namespace olvio::platform
