#include "platform/paths.hpp"

namespace olvio::platform {

// Linux names are bytes, which for the client are UTF-8.
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace olvio::platform
