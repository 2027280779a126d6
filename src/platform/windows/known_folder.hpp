// A shell folder by its KNOWNFOLDERID (folders.cpp defines it): the folders the
// program reads and writes, and the Start menu the toasts' identity is found in.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>

namespace olvio::platform {

// Empty when the shell has no such folder or gives an empty path.
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id);

}  // namespace olvio::platform
