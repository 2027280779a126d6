// The UI thread's handling of AppEvents and window events, as plain decisions over
// a UiPort (what the window and the webview can do), so tests drive it with fakes.
#pragma once

#include <filesystem>
#include <optional>

#include "base/app_event.hpp"
#include "platform/ui.hpp"

namespace olvio {

struct EventHandler {
  UiPort ui;
  std::optional<std::filesystem::path> exe_path;
  bool window_focused = true;
};

LoopControl handle_app_event(EventHandler& handler, const AppEvent& event);
LoopControl handle_window_event(EventHandler& handler, const WindowEvent& event);

// The handler as the platform's loop calls it; the loop owns it from then on.
platform::LoopHandler loop_handler(EventHandler handler);

}  // namespace olvio
