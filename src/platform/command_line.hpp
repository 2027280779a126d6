// The command line, and the client's two outputs: "--versao" on standard output and
// the failed update's line on standard error, either of which a program started from
// the desktop may not have.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace olvio::platform {

// The program's arguments in UTF-8, its name first. Linux: argv as given. Windows:
// the process's UTF-16 command line split by the Windows rules; the C runtime's argv
// went through the ANSI code page, which can turn other characters into "-" or "?".
std::vector<std::string> program_arguments(int argc, char** argv);

enum class OutputResult { Written, NotAttached, Failed };

// Writes all of text to standard output, retrying short writes and interruptions.
OutputResult write_standard_output(std::string_view text);
// The same on standard error. The bytes go as they are: the C runtime's stderr on
// Windows writes every line feed as CR LF.
OutputResult write_standard_error(std::string_view text);

}  // namespace olvio::platform
