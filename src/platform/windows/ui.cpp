// Placeholders until the Win32 window and the WebView2 shell exist: creating the
// window or the webview fails with a text that says so, so start-up ends through
// its failure path; everything else does nothing.
#include "platform/ui.hpp"

namespace olvio::platform {

struct MainWindow {};

namespace {
constexpr std::string_view NOT_YET = "esta versão para Windows ainda não tem janela";
}

std::expected<void, std::string> init_ui() { return {}; }

EventQueue::Waker make_ui_waker(const std::shared_ptr<EventQueue>&) {
  return [] { return false; };
}

std::expected<MainWindow*, std::string> create_window(const WindowOptions&) {
  return std::unexpected(std::string(NOT_YET));
}

std::expected<void, std::string> create_webview(MainWindow&, WebViewOptions) {
  return std::unexpected(std::string(NOT_YET));
}

bool ask_yes_no(std::string_view, std::string_view) { return false; }

int run_event_loop(MainWindow&, LoopHandler, const std::shared_ptr<EventQueue>&) { return 0; }

UiPort make_ui_port(MainWindow&) { return {}; }

}  // namespace olvio::platform
