// The signature check on a file the caller holds open (platform/signature.hpp has
// the rest): the WebView2 loader is checked and then loaded through one handle that
// lets nobody write, rename or delete the file in between.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

#include "platform/signature.hpp"

namespace olvio::platform {

// Opens file for reading, sharing it for reading only. INVALID_HANDLE_VALUE and
// GetLastError on failure.
HANDLE open_for_check(const std::filesystem::path& file);

std::expected<SignatureCheck, std::string> check_signature(HANDLE file, const std::filesystem::path& path);

}  // namespace olvio::platform
