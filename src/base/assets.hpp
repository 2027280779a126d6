// Files built into the program (see cmake/embed.cmake).
#pragma once

#include <string_view>

namespace olvio::assets {

extern const std::string_view LOADING_PAGE;   // assets/inicio.html, support contact filled in
extern const std::string_view BRIDGE_SCRIPT;  // assets/bridge.js, "SPEAK" still in place
extern const std::string_view RECONNECTING_PAGE;  // assets/reconectando.html
extern const std::string_view ICON_PNG;       // assets/icon.png
extern const std::string_view EMBEDDED_CA_PEM;

}  // namespace olvio::assets
