#include "gui/fancygui/VirtualWnd.h"

#include "gui/fancygui/TextDecoration.h"

namespace WTL {

FancyGui::VirtualWnd::VirtualWnd(const int* list) {
  for (const int* entry = list; entry && *entry != 0; ++entry) displayList.push_back(*entry);
  SelectState(0);
}

FancyGui::VirtualWnd::~VirtualWnd() = default;

void FancyGui::VirtualWnd::SelectState(int state) {
  if (state >= 0 && static_cast<std::size_t>(state) < displayList.size()) {
    display = static_cast<unsigned>(displayList[static_cast<std::size_t>(state)]);
  }
}

void FancyGui::VirtualWnd::DrawDecorations(Canvas& context) {
  if (decorations.empty() || !context.bitmap || context.bitmap->Empty()) return;
  Bitmap& picture = *context.bitmap;
  const std::vector<std::uint32_t> kept = picture.pixels;
  for (const auto& decoration : decorations) {
    if (decoration) decoration->Draw(context);
  }
  // The new colour at the picture's own coverage: straight colour of the
  // drawing, premultiplied again with the kept alpha, so that a pixel stays
  // a valid premultiplied one and a transparent pixel stays empty.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::uint32_t now = picture.pixels[i];
    if (now == kept[i]) continue;
    const std::uint32_t alpha = kept[i] >> 24;
    const std::uint32_t straight = plat::ui::Unpremultiply(now);
    picture.pixels[i] = plat::ui::Premultiply((alpha << 24) | (straight & 0x00FFFFFF));
  }
}

}  // namespace WTL
