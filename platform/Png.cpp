/*
 * Decodes PNG bytes through libpng's simplified API into a premultiplied image. The file variant
 * reads the whole file and hands its bytes to the memory variant, so a readable but empty file
 * also gives nothing.
 */
#include "platform/Png.h"

#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace plat::ui {

std::optional<Image> DecodePng(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return std::nullopt;
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data, size)) return std::nullopt;
  // In memory the 32-bit pixel 0xAARRGGBB is the byte sequence B, G, R, A.
  png.format = PNG_FORMAT_BGRA;
  // Checked before the image is allocated: at the limit the pixels alone take 16384 * 16384 * 4
  // bytes, 1 GiB.
  if (png.width == 0 || png.height == 0 || png.width > 16384 || png.height > 16384) {
    png_image_free(&png);
    return std::nullopt;
  }
  Image image(static_cast<int>(png.width), static_cast<int>(png.height));
  static_assert(sizeof(std::uint32_t) == 4, "four bytes a pixel");
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  // libpng delivers this format with straight alpha, so the colours are multiplied only now.
  for (auto& pixel : image.pixels) pixel = Premultiply(pixel);
  return image;
}

std::optional<Image> DecodePngFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DecodePng(bytes.data(), bytes.size());
}

}  // namespace plat::ui
