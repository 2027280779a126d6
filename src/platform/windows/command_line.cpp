#include "platform/command_line.hpp"

#include "platform/windows/command_line.hpp"
#include "platform/windows/wide.hpp"

namespace olvio::platform {

std::vector<std::wstring> split_command_line(std::wstring_view line) {
  std::vector<std::wstring> args;
  std::size_t at = 0;
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };

  // The program name: no backslash rules, so "C:\dir\" stays a path.
  std::wstring name;
  if (at < line.size() && line[at] == L'"') {
    ++at;
    while (at < line.size() && line[at] != L'"') name.push_back(line[at++]);
    if (at < line.size()) ++at;
  } else {
    while (at < line.size() && !blank(line[at])) name.push_back(line[at++]);
  }
  args.push_back(std::move(name));

  for (;;) {
    while (at < line.size() && blank(line[at])) ++at;
    if (at >= line.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (at < line.size() && (quoted || !blank(line[at]))) {
      if (line[at] == L'\\') {
        std::size_t slashes = 0;
        while (at < line.size() && line[at] == L'\\') ++slashes, ++at;
        if (at < line.size() && line[at] == L'"') {
          arg.append(slashes / 2, L'\\');
          if (slashes % 2 == 1) {
            arg.push_back(L'"');
            ++at;
          }
          // An even count leaves the quote for the next round: it groups.
        } else {
          arg.append(slashes, L'\\');
        }
      } else if (line[at] == L'"') {
        if (quoted && at + 1 < line.size() && line[at + 1] == L'"') {
          arg.push_back(L'"');
          at += 2;
        } else {
          quoted = !quoted;
          ++at;
        }
      } else {
        arg.push_back(line[at++]);
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> args;
  for (const std::wstring& arg : split_command_line(::GetCommandLineW())) args.push_back(to_utf8(arg));
  return args;
}

namespace {

OutputResult write_all(DWORD which, std::string_view text) {
  // A GUI program has a standard handle only when its starter gave one.
  const HANDLE out = ::GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return OutputResult::NotAttached;
  while (!text.empty()) {
    const DWORD chunk = text.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(text.size());
    DWORD written = 0;
    if (!::WriteFile(out, text.data(), chunk, &written, nullptr)) {
      // A handle value that names nothing (Wine gives one when the Unix side closed
      // its output) is no output attached, not a failed write.
      return ::GetLastError() == ERROR_INVALID_HANDLE ? OutputResult::NotAttached : OutputResult::Failed;
    }
    if (written == 0) return OutputResult::Failed;
    text.remove_prefix(written);
  }
  return OutputResult::Written;
}

}  // namespace

OutputResult write_standard_output(std::string_view text) { return write_all(STD_OUTPUT_HANDLE, text); }

OutputResult write_standard_error(std::string_view text) { return write_all(STD_ERROR_HANDLE, text); }

}  // namespace olvio::platform
