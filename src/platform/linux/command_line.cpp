/*
 * Copies argv into strings, and writes text to a descriptor until nothing is left, sorting
 * failures by errno.
 */
#include "platform/command_line.hpp"

#include <unistd.h>

#include <cerrno>

namespace olvio::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    if (argv[i]) args.emplace_back(argv[i]);
  return args;
}

namespace {

OutputResult write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A descriptor that is closed or not open for writing counts as no output attached, not as a
    // failed write.
    if (n < 0 && errno == EBADF) return OutputResult::NotAttached;
    // Zero is a failure too: text would not shrink, and the loop might never end.
    if (n <= 0) return OutputResult::Failed;
    // n is positive here, so the cast is exact; 4 bytes written out of 10 leave the last 6 for the
    // next pass.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return OutputResult::Written;
}

}  // namespace

OutputResult write_standard_output(std::string_view text) { return write_all(STDOUT_FILENO, text); }

OutputResult write_standard_error(std::string_view text) { return write_all(STDERR_FILENO, text); }

}  // namespace olvio::platform
