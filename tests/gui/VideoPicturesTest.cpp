// The video toolbars show pictures of their own, not flat faces: every
// picture the docked and undocked toolbars, the layout button and the
// layout menu name is among the program's resources, at the size it is
// drawn for.

#include <gtest/gtest.h>

#include "gui/DetachedVideoWnd.h"
#include "gui/RecordingVideoController.h"
#include "gui/VideoToolbar.h"
#include "gui/VideoToolbarLayout.h"
#include "gui/VideoToolbarUndocked.h"
#include "gui/VideoWindows.h"
#include "gui/fancygui/FakeHostTimers.h"
#include "gui/fancygui/LoadBitmapFromResource.h"
#include "support/XTestSupport.h"

namespace {

using namespace sswtl;

// "id WxH", or "id missing".
std::string Picture(int id) {
  const std::unique_ptr<Bitmap> bitmap = LoadBitmapFromResource(id, "PNG", 0);
  if (!bitmap || bitmap->Empty()) return std::to_string(id) + " missing";
  return std::to_string(id) + " " + std::to_string(bitmap->width) + "x" + std::to_string(bitmap->height);
}

// Every picture of the item, normal to disabled, against the size.
void ExpectPictures(VideoToolbarItem* item, const char* size) {
  ASSERT_NE(nullptr, item);
  for (int which = 0; which < 4; ++which) {
    const int id = item->Picture(which);
    if (which == 0) { EXPECT_NE(0, id) << "control " << item->Id(); }
    if (id) { EXPECT_EQ(std::to_string(id) + " " + size, Picture(id)) << "control " << item->Id(); }
  }
}

class VideoPicturesTest : public xtest::XServerTest {};

TEST_F(VideoPicturesTest, EveryToolbarPictureIsAResourceOfItsSize) {
  struct Host : plat::ui::WindowHandler {
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message& m) override {
      return windows ? windows->OnVideoCommand(m) : std::nullopt;
    }
    VideoWindows* windows = nullptr;
  } host;
  plat::ui::WindowSpec spec;
  spec.className = "Test host";
  spec.rect = plat::Rect{0, 0, 640, 480};
  spec.style = plat::ui::kStyleVisible;
  const plat::ui::WindowId window = plat::ui::Create(spec, &host);
  ASSERT_NE(0u, window);
  fancytest::FakeClock clock;
  {
    auto video = std::make_shared<RecordingVideoController>();
    VideoWindows windows(std::make_shared<VideoGuiController>(video), window, clock.Factory());
    host.windows = &windows;
    windows.OnCreate();
    windows.UndockVideo("Video");

    VideoToolbar* docked = windows.DockedToolbar();
    ASSERT_NE(nullptr, docked);
    for (int id : {video::kDockedSettings, video::kDockedStart, video::kDockedStop, video::kDockedLeave})
      ExpectPictures(docked->Item(id), "40x40");
    for (int id : {video::kDockedOnStrip, video::kDockedOffStrip}) ExpectPictures(docked->Item(id), "246x19");

    ASSERT_NE(nullptr, windows.Detached());
    VideoToolbarUndocked* undocked = windows.Detached()->Toolbar();
    ASSERT_NE(nullptr, undocked);
    for (int id : {video::kUndockedSettings, video::kUndockedStart, video::kUndockedStop, video::kUndockedLayout,
                   video::kUndockedDock})
      ExpectPictures(undocked->Item(id), "40x40");
    host.windows = nullptr;
  }
  plat::ui::Destroy(window);

  // The layout button's faces for each current layout, and the menu's icons.
  for (const char* layout : {"All Same Size", "Two Main + Filmstrip", "One Main + Filmstrip"}) {
    const auto faces = video::LayoutButtonPictures(video::SchemeMap{{layout, true}});
    ASSERT_TRUE(faces.has_value()) << layout;
    for (int id : {faces->normal, faces->pressed, faces->hover}) EXPECT_EQ(std::to_string(id) + " 40x40", Picture(id));
    const int icon = video::GetSceneLayoutIcon(layout);
    EXPECT_EQ(std::to_string(icon) + " 46x46", Picture(icon)) << layout;
  }
}

}  // namespace
