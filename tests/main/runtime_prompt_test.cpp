#include "main/runtime_prompt.hpp"

#include <gtest/gtest.h>

namespace olvio {
namespace {

TEST(RuntimePrompt, TextEndsWithTheFailureInParentheses) {
  const std::string text = runtime_prompt_text("não encontrado: /usr/lib/x/WebKitWebProcess");
  EXPECT_TRUE(text.starts_with("O Olvio precisa do WebKitGTK"));
  const auto last_line = text.substr(text.rfind('\n') + 1);
  EXPECT_EQ(last_line, "(não encontrado: /usr/lib/x/WebKitWebProcess)");
  // One sentence, an empty line, the question, an empty line, the error.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_NE(text.find("\n\nAbrir a página"), std::string::npos);
}

}  // namespace
}  // namespace olvio
