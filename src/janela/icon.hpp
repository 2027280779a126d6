// The built-in window icon, decoded from PNG to 8-bit RGBA pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace olvio {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, rows top to bottom
};

// Nothing when the bytes are not a PNG, or not one stored as 8-bit RGBA.
std::optional<RgbaImage> decode_rgba_png(std::string_view png);

}  // namespace olvio
