#pragma once
// Text set in a box as the skinned controls show it: broken between words,
// a word too wide for the box cut with "...", and the last line that fits
// ending in "..." when more text follows. Cuts fall between characters,
// never inside one. Any thread (drawing: the
// caller's cairo context).

#include <string>
#include <string_view>
#include <vector>

#include "platform/Rect.h"
#include "platform/TextLayout.h"

namespace sswtl {

enum class VAlign { Top, Centre, Bottom };
enum class HAlign { Left, Centre };

// The lines that fit a box of width x height.
std::vector<std::string> TextBoxLines(std::string_view utf8, const plat::ui::Font& font, int width,
                                      int height, plat::ui::ITextMeasurer& measurer);

void DrawTextBox(cairo_t* cr, std::string_view utf8, const plat::ui::Font& font, const plat::Rect& box,
                 std::uint32_t argb, VAlign align, plat::ui::ITextMeasurer& measurer,
                 HAlign halign = HAlign::Centre);

// A font size in points as pixels on this screen.
int PointsToPixels(double points);

}  // namespace sswtl
