#pragma once
// A JPEG file read back as RGB rows (libjpeg; the including test links it),
// for pictures that viewer programs save.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// After <cstdio>, which it needs.
#include <jpeglib.h>

namespace testsupport {

// RGB rows of a JPEG file, 3 bytes a pixel; empty when it cannot be read.
inline std::vector<std::uint8_t> ReadJpegFile(const std::string& path, int* width, int* height) {
  std::vector<std::uint8_t> rgb;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return rgb;
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  *width = static_cast<int>(info.output_width);
  *height = static_cast<int>(info.output_height);
  rgb.resize(std::size_t(*width) * *height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgb.data() + std::size_t(info.output_scanline) * *width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return rgb;
}

}  // namespace testsupport
