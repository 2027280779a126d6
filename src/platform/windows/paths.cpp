/*
 * Converts between UTF-8 text and paths, whose native form on Windows is wide characters.
 */
#include "platform/paths.hpp"

#include "platform/windows/wide.hpp"

namespace olvio::platform {

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(to_wide(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return to_utf8(path.native()); }

}  // namespace olvio::platform
