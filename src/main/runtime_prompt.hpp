// What the user gets when the webview cannot run: a question whether to open the
// page that tells how to install WebKitGTK, after which the client ends with 0.
#pragma once

#include <string>
#include <string_view>

namespace olvio {

std::string runtime_prompt_text(std::string_view error);

// Shows the prompt (platform dialog), opens the install page on Yes, and returns;
// the caller then ends the process with status 0.
void show_runtime_prompt(std::string_view error);

}  // namespace olvio
