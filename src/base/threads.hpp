// Workers are detached and never joined: the process ends with the UI loop,
// whatever they are doing. A thread that cannot start (a page flooding requests up
// to the process limit) is the caller's failure to answer like any other; only
// start-up treats it as fatal. Every kind of thread, and the few that are joined:
// README.md, "Threads and locks".
#pragma once

#include <expected>
#include <optional>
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

// The exception: a thread its starter waits for, as a discovery stage waits for its
// scan workers. Joined when the std::jthread goes, if not before; none when it
// cannot start, and the caller goes on with the threads it has.
template <class F>
[[nodiscard]] std::optional<std::jthread> start_joinable(F&& body) {
  try {
    return std::jthread(std::forward<F>(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace olvio
