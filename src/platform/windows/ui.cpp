// Placeholders until the Win32 window exists: creating the window fails with a text
// that says so, so start-up ends through its failure path; everything else does
// nothing. The webview is webview.cpp's.
#include "platform/ui.hpp"

#include "platform/windows/main_window.hpp"

namespace olvio::platform {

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

bool ask_yes_no(std::string_view, std::string_view) { return false; }

int run_event_loop(MainWindow&, LoopHandler, const std::shared_ptr<EventQueue>&) { return 0; }

UiPort make_ui_port(MainWindow&) { return {}; }

bool post_to_ui_thread(std::function<void()>) { return false; }

}  // namespace olvio::platform
