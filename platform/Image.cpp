/*
 * Converts pixels between straight and premultiplied alpha and blends them, one channel at a time
 * in integer arithmetic.
 */
#include "platform/Image.h"

namespace plat::ui {
namespace {

std::uint32_t Channel(std::uint32_t argb, int shift) { return (argb >> shift) & 0xFF; }

// x * a / 255, rounded, without a division.
std::uint32_t MulDiv255(std::uint32_t x, std::uint32_t a) {
  // For x 200 and a 128, t is 25728, and (25728 + 100) >> 8 gives 100.
  const std::uint32_t t = x * a + 128;
  return (t + (t >> 8)) >> 8;
}

}  // namespace

std::uint32_t Unpremultiply(std::uint32_t argb) {
  const std::uint32_t a = Channel(argb, 24);
  if (a == 0) return 0;
  if (a == 255) return argb;
  std::uint32_t out = a << 24;
  for (int shift : {16, 8, 0}) {
    // Adding a / 2 rounds to nearest: 100 at alpha 128 gives 199. A channel above its alpha would
    // exceed 255 and spill into its neighbour, hence the clamp.
    const std::uint32_t c = (Channel(argb, shift) * 255 + a / 2) / a;
    out |= (c > 255 ? 255 : c) << shift;
  }
  return out;
}

std::uint32_t Premultiply(std::uint32_t argb) {
  const std::uint32_t a = Channel(argb, 24);
  std::uint32_t out = a << 24;
  for (int shift : {16, 8, 0}) out |= MulDiv255(Channel(argb, shift), a) << shift;
  return out;
}

std::uint32_t Over(std::uint32_t top, std::uint32_t bottom) {
  const std::uint32_t keep = 255 - Channel(top, 24);
  std::uint32_t out = 0;
  for (int shift : {24, 16, 8, 0}) {
    const std::uint32_t c = Channel(top, shift) + MulDiv255(Channel(bottom, shift), keep);
    out |= (c > 255 ? 255 : c) << shift;
  }
  return out;
}

}  // namespace plat::ui
