// Workers are detached and never joined: the process ends with the UI loop,
// whatever they are doing. A thread that cannot start is fatal.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace olvio {

template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "olvio-garcom: thread: %s\n", e.what());
    std::abort();
  }
}

// The exception: a thread its starter waits for, as a discovery stage waits for its
// scan workers. Joined when the std::jthread goes, if not before; fatal as above.
template <class F>
std::jthread start_joinable(F&& body) {
  try {
    return std::jthread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "olvio-garcom: thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace olvio
