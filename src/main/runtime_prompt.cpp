/*
 * Puts the failure's text in parentheses after a fixed question and opens the download address
 * only when the answer is yes.
 */
#include "main/runtime_prompt.hpp"

#include "base/build_settings.hpp"

namespace olvio {

std::string runtime_prompt_text(std::string_view error) {
  return std::string(RUNTIME_PROMPT_QUESTION) + "(" + std::string(error) + ")";
}

void show_runtime_prompt(std::string_view error, const PromptServices& services) {
  if (services.ask_yes_no("Olvio", runtime_prompt_text(error))) services.open_uri(RUNTIME_DOWNLOAD_URL);
}

}  // namespace olvio
