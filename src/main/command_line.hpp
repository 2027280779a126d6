// The one command-line query the client answers: "--versao".
#pragma once

#include <span>
#include <string>

namespace olvio {

// True when any argument, the program name included, is exactly "--versao".
bool wants_version(std::span<const std::string> args);

// Writes APP_VERSION and a line feed to standard output; 0, or 1 when the write
// fails for a reason other than no standard output being attached.
int answer_version();

}  // namespace olvio
