// The UI thread's handling of AppEvents and window events, as plain decisions over
// a UiPort (what the window and the webview can do), so tests drive it with fakes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "main/app_event.hpp"

namespace olvio {

struct UiPort {
  std::function<void(const std::string& script)> evaluate_script;  // fire and forget
  std::function<void(const std::string& url)> navigate;
  std::function<void(const std::string& text)> show_call_notification;
  std::function<void()> request_attention;  // no-op while the window is active and not minimised
  std::function<bool(const std::filesystem::path& exe)> start_process;  // no arguments, no wait
};

struct EventHandler {
  UiPort ui;
  std::optional<std::filesystem::path> exe_path;
  bool window_focused = true;
};

struct CloseRequested {};
struct FocusChanged { bool focused = false; };
using WindowEvent = std::variant<CloseRequested, FocusChanged>;

enum class LoopControl { Wait, Exit };

LoopControl handle_app_event(EventHandler& handler, const AppEvent& event);
LoopControl handle_window_event(EventHandler& handler, const WindowEvent& event);

}  // namespace olvio
