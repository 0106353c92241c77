#pragma once
// Pictures of the widget kit, the control bar and the skins, from the PNG
// resources compiled into the program (or from a file). GUI thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Image.h"

using Bitmap = plat::ui::Image;

// A new picture owned by the caller, or null when there is no resource of
// that number and type or it can't be decoded. The background 0 keeps the
// picture's transparency; any other ARGB background is drawn beneath the
// picture (an opaque one fills its transparent parts).
std::unique_ptr<Bitmap> LoadBitmapFromResource(int id, std::string_view type, std::uint32_t background);
std::unique_ptr<Bitmap> LoadBitmapFromResource(const std::string& fileName, std::string_view type,
                                               std::uint32_t background);

// 0 for no picture.
int GetBitmapWidth(const Bitmap* bitmap);
int GetBitmapHeight(const Bitmap* bitmap);
