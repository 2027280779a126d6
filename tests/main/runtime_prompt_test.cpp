#include "main/runtime_prompt.hpp"

#include <gtest/gtest.h>

#include "base/build_settings.hpp"

namespace olvio {
namespace {

TEST(RuntimePrompt, TextEndsWithTheFailureInParentheses) {
  const std::string text = runtime_prompt_text("não encontrado: /usr/lib/x/WebKitWebProcess");
  const auto last_line = text.substr(text.rfind('\n') + 1);
  EXPECT_EQ(last_line, "(não encontrado: /usr/lib/x/WebKitWebProcess)");
  // One sentence, an empty line, the question, an empty line, the error.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_NE(text.find("\n\nAbrir a página"), std::string::npos);
}

// Each build names its own runtime, word for word.
TEST(RuntimePrompt, NamesThePlatformsRuntime) {
  const std::string text = runtime_prompt_text("WebView2 error: 0x80070002");
  if (PLATFORM_KEY == "windows") {
    EXPECT_EQ(text,
              "O Olvio precisa do Microsoft Edge WebView2, que não está instalado neste computador.\n\n"
              "Abrir a página da Microsoft para instalar?\n\n(WebView2 error: 0x80070002)");
  } else {
    EXPECT_EQ(text,
              "O Olvio precisa do WebKitGTK, que não está instalado ou não funciona neste computador.\n\n"
              "Abrir a página que explica como instalar?\n\n(WebView2 error: 0x80070002)");
  }
}

}  // namespace
}  // namespace olvio
