// The folders the client keeps its settings in and saves files to, as the desktop
// names them. None of these creates a folder.
#pragma once

#include <filesystem>
#include <optional>

namespace olvio::platform {

// The per-user folder for settings. Linux: $XDG_CONFIG_HOME, else ~/.config from
// $HOME (either only when it is an absolute path); none without either. Windows: the
// roaming application data (SHGetKnownFolderPath).
std::optional<std::filesystem::path> configuration_folder();
// The user's Downloads folder, when the desktop names one that exists.
std::optional<std::filesystem::path> downloads_folder();
std::optional<std::filesystem::path> home_folder();

}  // namespace olvio::platform
