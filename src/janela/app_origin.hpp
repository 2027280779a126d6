// The origin the client serves its own pages and the server's application under.
// WebKitGTK cannot serve a custom scheme as https, so this build uses olvio://.
#pragma once

#include <string_view>

namespace olvio {

inline constexpr std::string_view APP_SCHEME = "olvio";
inline constexpr std::string_view APP_ORIGIN = "olvio://localhost/";
inline constexpr std::string_view LOADING_PAGE_PATH = "/__olvio/inicio";
inline constexpr std::string_view FIRST_ADDRESS = "olvio://localhost/__olvio/inicio";

}  // namespace olvio
