// What the window (ui.cpp) and the webview host (webview.cpp) share. The window
// owns the message loop; the host plugs into it through these fields, all of them
// used on the UI thread only.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ui.hpp"

namespace olvio::platform {

// The window's background before the page paints, 0xRRGGBB, for each theme: the
// window's brush and the runtime's default background are both made from these.
constexpr std::uint32_t DARK_BACKGROUND = 0x161412;
constexpr std::uint32_t LIGHT_BACKGROUND = 0xF6F3EE;

constexpr COLORREF colorref_of(std::uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// Opaque ARGB in hex, "FF161412", as WEBVIEW2_DEFAULT_BACKGROUND_COLOR takes it.
constexpr std::array<wchar_t, 9> argb_text_of(std::uint32_t rgb) {
  constexpr const wchar_t* DIGITS = L"0123456789ABCDEF";
  std::array<wchar_t, 9> text{L'F', L'F'};
  for (int i = 0; i < 6; ++i) text[2 + i] = DIGITS[(rgb >> (20 - 4 * i)) & 0xF];
  return text;  // the last stays L'\0'
}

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
