#pragma once
// PNG decoding into premultiplied ARGB32 images. Any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Image.h"

namespace plat::ui {

// Nothing when the bytes are not a PNG libpng can decode.
std::optional<Image> DecodePng(const std::uint8_t* data, std::size_t size);
// Nothing when the file can't be read or decoded.
std::optional<Image> DecodePngFile(const std::string& path);

}  // namespace plat::ui
