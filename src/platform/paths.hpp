// Paths from and to the program's texts, which are UTF-8. The system's own form of
// a path differs: bytes on Linux, UTF-16 on Windows, where std::filesystem reads a
// narrow string in the C runtime's code page (relatório.pdf would become
// relatÃ³rio.pdf) and may throw writing one back. Every path built from a text,
// and every path shown or sent as one, goes through these two.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace olvio::platform {

// Invalid UTF-8 is replaced (U+FFFD) on Windows and kept as bytes on Linux.
std::filesystem::path path_from_utf8(std::string_view text);
// A name the system cannot put in UTF-8 (a lone UTF-16 surrogate) gets U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace olvio::platform
