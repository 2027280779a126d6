// Placeholder until the WebView2 host exists: creating the webview fails with a
// text that says so, so start-up ends through the runtime prompt.
#include "platform/windows/main_window.hpp"

namespace olvio::platform {

namespace {
constexpr std::string_view NOT_YET = "esta versão para Windows ainda não tem janela";
}

std::expected<void, std::string> create_webview(MainWindow&, WebViewOptions) {
  return std::unexpected(std::string(NOT_YET));
}

}  // namespace olvio::platform
