/*
 * Looks for the version flag among the arguments and prints the version, turning the write's
 * result into an exit status.
 */
#include "main/command_line.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/build_settings.hpp"
#include "platform/command_line.hpp"

namespace olvio {

bool wants_version(std::span<const std::string> args) {
  // The whole argument must match: "--versao=1" does not count.
  for (const std::string& arg : args)
    if (arg == "--versao") return true;
  return false;
}

int answer_version() {
  switch (platform::write_standard_output(std::string(APP_VERSION) + "\n")) {
    case platform::OutputResult::Written: return 0;
    case platform::OutputResult::NotAttached: return 0;  // the text is lost
    case platform::OutputResult::Failed: break;
  }
  // Reached only from Failed, since the other two results have already returned 0.
  std::fputs("olvio-garcom: saída padrão\n", stderr);
  return 1;
}

}  // namespace olvio
