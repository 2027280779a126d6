// The window shell and the webview. Everything here runs on the UI thread except
// the waker, which any thread may call through an EventQueue.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "janela/app_request.hpp"
#include "janela/icon.hpp"
#include "main/app_event.hpp"
#include "main/event_handler.hpp"

namespace olvio::platform {

struct MainWindow;  // the one window and its webview; lives until the process ends

// Step 5 of start-up: the toolkit and its main loop on this thread. The command
// line is not the toolkit's: its own options (--display, --class, --gtk-module, …)
// are ignored like any other argument.
std::expected<void, std::string> init_ui();

// Schedules a drain of the queue on the UI thread; safe from any thread.
EventQueue::Waker make_ui_waker(const std::shared_ptr<EventQueue>& queue);

struct WindowOptions {
  std::optional<RgbaImage> icon;
};
std::expected<MainWindow*, std::string> create_window(const WindowOptions& options);

struct WebViewOptions {
  std::string first_address;
  std::string bridge_script;  // injected into the top frame before any page script
  bool dark = false;          // background colour before the page paints
  // Text a page posted, delivered only when the top document posted it, that
  // document is under the app origin, and so is the page the view shows.
  std::function<void(std::string text)> on_message;
  // Every request under the app origin; answer through the responder, once.
  std::function<void(std::string uri, Responder respond)> on_app_request;
  // The web process could not start, or died before the first page had loaded.
  std::function<void(std::string error)> on_runtime_failure;
};
std::expected<void, std::string> create_webview(MainWindow& window, WebViewOptions options);

// A modal warning with Yes and No, owned by no window; true for Yes. Runs its own
// loop, so it may be called before or during run_event_loop.
bool ask_yes_no(std::string_view caption, std::string_view text);

// Runs the loop until the handler says exit; returns the exit status.
int run_event_loop(MainWindow& window, EventHandler handler, const std::shared_ptr<EventQueue>& queue);

// The UiPort over the real window and webview.
UiPort make_ui_port(MainWindow& window);

}  // namespace olvio::platform
