// The Windows rules for splitting a command line, for program_arguments and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace olvio::platform {

// As the C runtime splits it: the program name runs to the first space or tab, or is
// the text between its quotes; then spaces and tabs separate outside double quotes,
// quotes group (a doubled quote inside them is one literal quote), 2n backslashes
// before a quote are n backslashes and the quote groups, 2n+1 are n backslashes and a
// literal quote, and backslashes before anything else stay as they are.
std::vector<std::wstring> split_command_line(std::wstring_view line);

}  // namespace olvio::platform
