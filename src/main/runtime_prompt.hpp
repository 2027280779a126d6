// What the user gets when the webview cannot run: a question whether to open the
// page that tells how to install the platform's webview runtime (WebKitGTK,
// WebView2), after which the client ends with 0.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace olvio {

std::string runtime_prompt_text(std::string_view error);

// The platform's dialog and default handler, which main.cpp hands in.
struct PromptServices {
  std::function<bool(std::string_view caption, std::string_view text)> ask_yes_no;  // true for Yes
  std::function<void(std::string_view uri)> open_uri;
};

// Shows the prompt, opens the install page on Yes, and returns; the caller then
// ends the process with status 0.
void show_runtime_prompt(std::string_view error, const PromptServices& services);

}  // namespace olvio
