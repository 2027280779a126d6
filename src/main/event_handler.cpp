/*
 * Decides what the window does for each event and tells the loop whether to wait for more or to
 * end. Window events record the focus; application events read it to turn a tick into a background
 * poll or drop it, and to hold back notifications while the window is in front. Both work on one
 * shared EventHandler that has no lock.
 */
#include "main/event_handler.hpp"

#include <memory>

#include "base/overloaded.hpp"
#include "janela/script.hpp"

namespace olvio {
LoopControl handle_app_event(EventHandler& handler, const AppEvent& event) {
  return std::visit(
      Overloaded{
          [&](const Script& script) {
            // Only the start is compared, so a script that merely mentions the name further on is
            // evaluated as it stands.
            if (script.text.starts_with(POLL_TICK_PREFIX)) {
              // A tick is never evaluated as itself: in the background it becomes the
              // page's background poll, in front it is dropped.
              if (!handler.window_focused) handler.ui.evaluate_script(std::string(BACKGROUND_POLL_SCRIPT));
            } else {
              handler.ui.evaluate_script(script.text);
            }
            return LoopControl::Wait;
          },
          [&](const Navigate& navigate) {
            handler.ui.navigate(navigate.url);
            return LoopControl::Wait;
          },
          [&](const Notify& notify) {
            if (!handler.window_focused) {
              handler.ui.show_call_notification(notify.text);
              handler.ui.request_attention();
            }
            return LoopControl::Wait;
          },
          [&](const Restart&) {
            // The loop ends only once the new process has started; with no path or a failed start,
            // this client keeps running.
            if (!handler.exe_path || !handler.ui.start_process(*handler.exe_path)) return LoopControl::Wait;
            return LoopControl::Exit;
          },
          [&](const Exit&) { return LoopControl::Exit; },
      },
      event);
}

LoopControl handle_window_event(EventHandler& handler, const WindowEvent& event) {
  if (std::holds_alternative<CloseRequested>(event)) return LoopControl::Exit;
  handler.window_focused = std::get<FocusChanged>(event).focused;
  return LoopControl::Wait;
}

platform::LoopHandler loop_handler(EventHandler handler) {
  // Both closures hold the same object: with a copy each, a focus change recorded by one would
  // never be seen by the other.
  auto shared = std::make_shared<EventHandler>(std::move(handler));
  return {[shared](const AppEvent& event) { return handle_app_event(*shared, event); },
          [shared](const WindowEvent& event) { return handle_window_event(*shared, event); }};
}

}  // namespace olvio
