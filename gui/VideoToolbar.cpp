/*
 * Builds a small bar of picture buttons and turns their clicks into requests to the owner window.
 * Create fills the items from a fixed table, then asks the owner whether video is streaming, and
 * that answer decides which strip and which of the start and stop buttons show. Clicks come back
 * to OnMessage as commands, while other messages go to the shared plain-window handler.
 */
#include "gui/VideoToolbar.h"

#include "gui/VideoCommands.h"
#include "gui/VideoPaint.h"
#include "gui/VideoToolbarLayout.h"

namespace sswtl {

namespace {

struct ItemSpec {
  int id;
  plat::Rect rect;
  int pictures[4];
};
// Create reads one row for each element of items_, so the table and the array must have the same
// length. The strips share one rectangle, as do start and stop, because ShowStreaming shows only
// one of each pair.
constexpr ItemSpec kItems[] = {
    {video::kDockedOnStrip, {0, 0, 200, 17}, {242, 242, 242, 0}},
    {video::kDockedOffStrip, {0, 0, 200, 17}, {243, 243, 243, 0}},
    {video::kDockedSettings, {0, 20, 50, 49}, {221, 231, 232, 230}},
    {video::kDockedStart, {75, 20, 125, 49}, {236, 234, 235, 233}},
    {video::kDockedStop, {75, 20, 125, 49}, {229, 227, 228, 226}},
    {video::kDockedLeave, {150, 20, 200, 49}, {225, 223, 224, 222}},
};

}  // namespace

VideoToolbar::~VideoToolbar() {
  // The controls go first, while their parent window still exists.
  for (auto& item : items_) item.reset();
  if (window_) plat::ui::Destroy(window_);
}

bool VideoToolbar::Create(plat::ui::WindowId parent) {
  plat::ui::WindowSpec spec;
  spec.className = kClassName;
  spec.title = "Toolbar";
  spec.parent = parent;
  spec.rect = plat::Rect{0, 0, 200, 49};
  // Nothing places it over the page: shown, it would sit at the window's
  // top left corner wherever the page leaves that uncovered.
  spec.style = plat::ui::kStyleChild;
  window_ = plat::ui::Create(spec, this);
  if (!window_) return false;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const ItemSpec& s = kItems[i];
    items_[i] = std::make_unique<VideoToolbarItem>();
    items_[i]->Create(window_, s.rect, s.id);
    items_[i]->SetPictures(s.pictures[0], s.pictures[1], s.pictures[2], s.pictures[3], kBackground);
  }
  // The strips only show state, so they take no clicks; their disabled picture is 0, which keeps
  // the normal one on show.
  Item(video::kDockedOnStrip)->SetEnabled(false);
  Item(video::kDockedOffStrip)->SetEnabled(false);
  UpdateButtons();
  return true;
}

VideoToolbarItem* VideoToolbar::Item(int id) {
  for (auto& item : items_)
    if (item && item->Id() == id) return item.get();
  return nullptr;
}

// Needs a successful Create, since the items looked up here are used without a null check.
void VideoToolbar::ShowStreaming(bool streaming) {
  const video::DockedButtons b = video::DockedButtonsFor(streaming);
  Item(video::kDockedOnStrip)->SetVisible(b.onStrip);
  Item(video::kDockedOffStrip)->SetVisible(b.offStrip);
  Item(video::kDockedStart)->SetVisible(b.start);
  Item(video::kDockedStop)->SetVisible(b.stop);
}

// No answer counts as 0 and shows the camera as off.
void VideoToolbar::UpdateButtons() { ShowStreaming(SendVideoCommand(owner_, video::kIsStreaming) != 0); }

std::optional<std::intptr_t> VideoToolbar::OnMessage(plat::ui::WindowId, plat::ui::Message& message) {
  switch (message.id) {
    case VideoToolbarItem::kMsgCommand:
      switch (static_cast<int>(message.wparam)) {
        case video::kDockedSettings:
          SendVideoCommand(owner_, video::kEnumCameras);
          break;
        case video::kDockedStart:
          SendVideoCommand(owner_, video::kStartStreaming);
          // The buttons switch at once without reading the reply; UpdateButtons asks the owner
          // afresh.
          ShowStreaming(true);
          break;
        case video::kDockedStop:
          SendVideoCommand(owner_, video::kPauseStreaming);
          ShowStreaming(false);
          break;
        case video::kDockedLeave:
          SendVideoCommand(owner_, video::kLeaveConference);
          break;
        default:
          break;
      }
      return 0;
    default:
      return HandlePlainWindowMessage(window_, message, kBackground);
  }
}

}  // namespace sswtl
