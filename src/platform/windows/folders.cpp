/*
 * Asks the shell for the user's folders through one shared lookup, which copies the returned
 * string before freeing it. Only the downloads folder must also exist on disk to be returned.
 */
#include "platform/folders.hpp"

#include <system_error>

#include "platform/windows/known_folder.hpp"

namespace olvio::platform {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &folder);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(result) && folder != nullptr && *folder != L'\0') path = std::filesystem::path(folder);
  ::CoTaskMemFree(folder);  // also after a failure; null is fine
  return path;
}

std::optional<std::filesystem::path> configuration_folder() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<std::filesystem::path> downloads_folder() {
  auto folder = known_folder(FOLDERID_Downloads);
  // With an error_code, is_directory answers false instead of throwing when the folder cannot be
  // reached.
  std::error_code error;
  if (!folder || !std::filesystem::is_directory(*folder, error)) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> home_folder() { return known_folder(FOLDERID_Profile); }

}  // namespace olvio::platform
