// What the window (ui.cpp) and the webview host (webview.cpp) share. The window
// owns the message loop; the host plugs into it through these fields, all of them
// used on the UI thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "platform/ui.hpp"

namespace olvio::platform {

struct MainWindow {
  HWND hwnd = nullptr;
  // Filled in by create_webview; empty until then.
  std::function<void(const RECT& client_area)> resize_webview;  // on every WM_SIZE
  std::function<void()> focus_webview;  // on WM_SETFOCUS: keys go to the page, not the frame
  std::function<void(const std::string& script)> evaluate_script;
  std::function<void(const std::string& url)> navigate;
  std::function<void()> window_moved;    // on WM_MOVE and WM_MOVING: popups follow the window
  std::function<void()> close_webview;   // before a restart or an exit: the browser is let go of
  std::function<void()> reopen_webview;  // the restart did not happen after all
};

// Runs task on the UI thread at the loop's next turn (also inside a modal loop such
// as a message box); callable from any thread. False when it cannot be posted: the
// task is then dropped without running.
bool post_to_ui_thread(std::function<void()> task);

}  // namespace olvio::platform
