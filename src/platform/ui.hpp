// The window shell and the webview. Everything here runs on the UI thread except
// the waker, which any thread may call through an EventQueue, and a Responder. What
// the window should do comes in as values (WebViewOptions, LoopHandler): nothing
// here knows the app's rules.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/app_event.hpp"

// The plain types the program hands to the seam and gets back from it.
namespace olvio {

// The answer to one request under the app origin.
struct AppResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One-shot; callable from any thread (the platform carries it to the UI thread).
using Responder = std::function<void(AppResponse)>;

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, rows top to bottom
};

// Where a navigation the page starts may go: stay in the view, go to the desktop's
// default handler (only after a user's gesture), or nowhere.
enum class NavigationVerdict { Allow, OpenOutside, Cancel };

// What the window and the webview can do, for the UI thread's event handler.
struct UiPort {
  std::function<void(const std::string& script)> evaluate_script;  // fire and forget
  std::function<void(const std::string& url)> navigate;
  std::function<void(const std::string& text)> show_call_notification;
  std::function<void()> request_attention;  // no-op while the window is active and not minimised
  std::function<bool(const std::filesystem::path& exe)> start_process;  // no arguments, no wait
};

struct CloseRequested {};
struct FocusChanged { bool focused = false; };
using WindowEvent = std::variant<CloseRequested, FocusChanged>;

enum class LoopControl { Wait, Exit };

}  // namespace olvio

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
  bool dark = false;  // the window's own background, painted before the webview's first frame
};
std::expected<MainWindow*, std::string> create_window(const WindowOptions& options);

struct WebViewOptions {
  std::string first_address;
  std::string app_scheme;  // its requests go to on_app_request
  std::string app_origin;  // the one origin whose pages may post messages
  // Where a navigation or a request for a new window may go; an empty one cancels.
  std::function<NavigationVerdict(std::string_view uri)> decide_navigation;
  std::function<NavigationVerdict(std::string_view uri)> decide_new_window;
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

// The program's side of the loop, called on the UI thread while it runs.
struct LoopHandler {
  std::function<LoopControl(const AppEvent& event)> on_app_event;
  std::function<LoopControl(const WindowEvent& event)> on_window_event;
};

// Runs the loop until the handler says exit; returns the exit status. Events posted
// while no handler runs (before the loop starts, or while a dialog runs its own loop)
// are kept, never dropped, and reach the handler in order once it runs again.
int run_event_loop(MainWindow& window, LoopHandler handler, const std::shared_ptr<EventQueue>& queue);

// The UiPort over the real window and webview.
UiPort make_ui_port(MainWindow& window);

}  // namespace olvio::platform
