#include "janela/icon.hpp"

#include <png.h>

#include <memory>

namespace olvio {

std::optional<RgbaImage> decode_rgba_png(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  std::unique_ptr<png_image, decltype(&png_image_free)> guard(&image, &png_image_free);
  // Only a file that is RGBA to begin with: the window gets no icon rather than a
  // converted one.
  if (image.format != PNG_FORMAT_RGBA || image.width == 0 || image.height == 0) return std::nullopt;
  RgbaImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  guard.release();
  return out;
}

}  // namespace olvio
