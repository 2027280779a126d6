/*
 * Finds the user's configuration, downloads and home folders through the environment and GLib,
 * answering nullopt when there is none to use.
 */
#include "platform/folders.hpp"

#include <glib.h>

#include <cstdlib>

namespace olvio::platform {

// A relative path counts as unset: XDG_CONFIG_HOME=conf falls through to HOME, and HOME=/home/u
// then gives /home/u/.config.
std::optional<std::filesystem::path> configuration_folder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> downloads_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // A Downloads folder named in user-dirs.dirs but since deleted counts as none.
  if (!dir || !*dir || !g_file_test(dir, G_FILE_TEST_IS_DIR)) return std::nullopt;
  return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> home_folder() {
  const char* home = g_get_home_dir();
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace olvio::platform
