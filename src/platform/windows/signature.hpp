// The signature check on a file the caller holds open (platform/signature.hpp has
// the rest): the WebView2 loader is checked and then loaded through one handle that
// lets nobody write, rename or delete the file in between.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

#include "platform/signature.hpp"
#include "platform/windows/handle.hpp"

namespace olvio::platform {

// Opens file for reading, sharing it for reading only. Empty on failure, with
// GetLastError telling why.
UniqueFileHandle open_for_check(const std::filesystem::path& file);

std::expected<SignatureCheck, std::string> check_signature(HANDLE file, const std::filesystem::path& path);

}  // namespace olvio::platform
