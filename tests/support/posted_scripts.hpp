// The scripts the code under test posted for the page, read back from its queue.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/app_event.hpp"

namespace olvio::test {

// Takes every event waiting in the queue and keeps the scripts' texts, in order;
// the other events are dropped.
inline std::vector<std::string> take_scripts(EventQueue& queue) {
  std::vector<std::string> texts;
  for (auto& event : queue.take())
    if (auto* script = std::get_if<Script>(&event)) texts.push_back(std::move(script->text));
  return texts;
}

}  // namespace olvio::test
