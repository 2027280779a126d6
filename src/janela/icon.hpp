// The built-in window icon, decoded from PNG to 8-bit RGBA pixels.
#pragma once

#include <optional>
#include <string_view>

#include "platform/ui.hpp"

namespace olvio {

// Nothing when the bytes are not a PNG, or not one stored as 8-bit RGBA.
std::optional<RgbaImage> decode_rgba_png(std::string_view png);

}  // namespace olvio
