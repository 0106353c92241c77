#pragma once
// A windowless picture of the kit's host that cannot be pressed: pressing it
// drags the bar. Text decorations are drawn over it. GUI thread.

#include <memory>

#include "gui/fancygui/VirtualWnd.h"

namespace WTL {

class FancyGui::Banner : public FancyGui::VirtualWnd {
 public:
  Banner(FancyGui* owner, int pictureId, int x, int y, const int* displayList);
  ~Banner() override;

  bool IsClickable() override { return false; }
  void Draw(Canvas& context) override;

  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  FancyGui* owner = nullptr;
  std::unique_ptr<Bitmap> working;
  std::unique_ptr<Bitmap> source;
};

}  // namespace WTL
