// Workers are detached and never joined: the process ends with the UI loop,
// whatever they are doing. A thread that cannot start (a page flooding requests up
// to the process limit) is the caller's failure to answer like any other; only
// start-up treats it as fatal.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace olvio {

// NB: on failure the body has been destroyed unrun, along with everything it
// captured by move; keep what the failure answer needs outside it.
template <class F>
[[nodiscard]] std::expected<void, std::string> spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("não foi possível iniciar uma thread: ") + e.what());
  }
}

}  // namespace olvio
