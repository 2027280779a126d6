// The command line's one output, "--versao": standard output, which a program started
// from the desktop may not have.
#pragma once

#include <string_view>

namespace olvio::platform {

enum class OutputResult { Written, NotAttached, Failed };

// Writes all of text to standard output, retrying short writes and interruptions.
OutputResult write_standard_output(std::string_view text);

}  // namespace olvio::platform
