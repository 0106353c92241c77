/*
 * Draws straight into the caller's frame memory, four bytes a pixel, with rows packed width x 4
 * bytes apart. Both drawing functions first intersect the rectangle with the frame and write only
 * inside the result, so a null frame or a rectangle wholly outside leaves memory untouched.
 * DrawPicture lays its background through FillFrameRect, then copies the picture's pixels over it.
 */
#include "vnc_server/FramePainter.h"

#include <algorithm>
#include <cstring>

#include "platform/Png.h"
#include "platform/Resources.h"

namespace {

constexpr int kPausedPictureId = 1007;

std::uint8_t* Pixel(std::uint8_t* frame, int width, int x, int y) {
  return frame + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
}

}  // namespace

std::optional<FramePicture> LoadPausedPicture() {
  const plat::res::Bytes bytes = plat::res::Get("PNG", kPausedPictureId);
  if (!bytes) return std::nullopt;
  auto image = plat::ui::DecodePng(bytes.data, bytes.size);
  if (!image || image->Empty()) return std::nullopt;
  FramePicture picture;
  picture.width = image->width;
  picture.height = image->height;
  picture.pixels.reserve(image->pixels.size());
  // An opaque picture; what little alpha there is counts as black behind.
  for (std::uint32_t argb : image->pixels) picture.pixels.push_back(argb & 0x00FFFFFFU);
  return picture;
}

void FillFrameRect(std::uint8_t* frame, int width, int height, const plat::Rect& r, std::uint32_t colour) {
  plat::Rect clipped;
  if (frame == nullptr || !plat::IntersectRect(clipped, r, plat::Rect{0, 0, width, height})) return;
  colour &= 0x00FFFFFFU;
  std::uint8_t* first = Pixel(frame, width, clipped.left, clipped.top);
  const std::size_t rowBytes = std::size_t(clipped.Width()) * 4;
  // Only the first row is built pixel by pixel; the rows below are copied from it. Using memcpy
  // keeps the write valid when the byte pointer isn't aligned for 32-bit access.
  for (std::size_t i = 0; i < rowBytes; i += 4) std::memcpy(first + i, &colour, 4);
  for (int y = clipped.top + 1; y < clipped.bottom; ++y) {
    std::memcpy(Pixel(frame, width, clipped.left, y), first, rowBytes);
  }
}

void DrawPicture(const FramePicture& picture, std::uint8_t* frame, int width, int height, const plat::Rect& r,
                 std::uint32_t background) {
  plat::Rect clipped;
  if (frame == nullptr || !plat::IntersectRect(clipped, r, plat::Rect{0, 0, width, height})) return;
  FillFrameRect(frame, width, height, clipped, background);
  if (picture.width <= 0 || picture.height <= 0) return;
  const int rw = static_cast<int>(clipped.Width());
  const int rh = static_cast<int>(clipped.Height());
  const int dw = std::min(rw, picture.width);
  const int dh = std::min(rh, picture.height);
  // Centring uses the clipped part, not r itself: a part 1000 wide starting at 100 puts an
  // 800-wide picture at 100 + 500 - 400 = 200.
  const int left = clipped.left + rw / 2 - dw / 2;
  const int top = clipped.top + rh / 2 - dh / 2;
  for (int y = 0; y < dh; ++y) {
    // Nearest-row sampling, with each axis scaled by itself, so proportions can change. With 500
    // rows shrunk to 250, y = 249 reads row 498; y stays below dh, so the index can't pass the
    // last row.
    const std::size_t sourceRow = std::size_t(y) * std::size_t(picture.height) / std::size_t(dh);
    const std::uint32_t* source = picture.pixels.data() + sourceRow * std::size_t(picture.width);
    std::uint8_t* out = Pixel(frame, width, left, top + y);
    for (int x = 0; x < dw; ++x) {
      const std::uint32_t value = source[std::size_t(x) * std::size_t(picture.width) / std::size_t(dw)];
      std::memcpy(out + std::size_t(x) * 4, &value, 4);
    }
  }
}
