/*
 * Turns a PNG, from the compiled-in resources or from a file, into a heap-allocated picture. Both
 * loaders end in Finish, which lays the picture over a background when one is given.
 */
#include "gui/fancygui/LoadBitmapFromResource.h"

#include <optional>

#include "platform/Png.h"
#include "platform/Resources.h"

namespace {

std::unique_ptr<Bitmap> Finish(std::optional<plat::ui::Image> decoded, std::uint32_t background) {
  if (!decoded) return nullptr;
  if (background != 0) {
    // Over blends premultiplied colours, so the straight ARGB background is converted once before
    // the loop: 0x80FF0000, half-transparent red, becomes 0x80800000.
    const std::uint32_t under = plat::ui::Premultiply(background);
    for (auto& pixel : decoded->pixels) pixel = plat::ui::Over(pixel, under);
  }
  return std::make_unique<Bitmap>(std::move(*decoded));
}

}  // namespace

std::unique_ptr<Bitmap> LoadBitmapFromResource(int id, std::string_view type, std::uint32_t background) {
  const plat::res::Bytes bytes = plat::res::Get(type, id);
  if (!bytes) return nullptr;
  return Finish(plat::ui::DecodePng(bytes.data, bytes.size), background);
}

std::unique_ptr<Bitmap> LoadBitmapFromResource(const std::string& fileName, std::string_view /*type*/,
                                               std::uint32_t background) {
  return Finish(plat::ui::DecodePngFile(fileName), background);
}

int GetBitmapWidth(const Bitmap* bitmap) { return bitmap ? bitmap->width : 0; }

int GetBitmapHeight(const Bitmap* bitmap) { return bitmap ? bitmap->height : 0; }
