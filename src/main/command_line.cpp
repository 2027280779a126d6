#include "main/command_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/build_settings.hpp"

namespace olvio {

bool wants_version(std::span<char* const> args) {
  for (const char* arg : args)
    if (arg && std::string_view(arg) == "--versao") return true;
  return false;
}

int answer_version() {
  const std::string text = std::string(APP_VERSION) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EBADF) return 0;  // no standard output attached: the text is lost
    if (n <= 0) {
      std::fputs("olvio-garcom: saída padrão\n", stderr);
      return 1;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace olvio
