/*
 * Shows the undocked video toolbar and passes what the user does to the owner window. Create
 * builds the window and its items from computed placements, then UpdateButtons asks the owner for
 * the camera state and sets which items show. Clicks and timer ticks arrive in OnMessage;
 * OnCommand turns a click, or a row chosen in the layout menu, into a command sent to the owner.
 * The scene schemes travel the other way: ScheduleUpdate requests them, code outside the class
 * fills schemes_ through Schemes(), and UpdateLayoutButton and ShowLayoutMenu read that map.
 */
#include "gui/VideoToolbarUndocked.h"

#include <algorithm>

#include "gui/IconMenu.h"
#include "gui/VideoCommands.h"
#include "gui/VideoPaint.h"
#include "gui/fancygui/LoadBitmapFromResource.h"
#include "log/LogFunctions.h"

namespace sswtl {

namespace {

// The pictures are stored in the order SetPictures takes them, which starts with normal, pressed,
// hover. A button without a fourth picture has 0 there.
struct ItemSpec {
  int id;
  int pictures[4];
};
constexpr ItemSpec kButtons[] = {
    {video::kUndockedSettings, {221, 231, 232, 230}}, {video::kUndockedStart, {236, 234, 235, 233}},
    {video::kUndockedStop, {229, 227, 228, 226}},     {video::kUndockedLayout, {280, 278, 279, 0}},
    {video::kUndockedDock, {284, 289, 300, 0}},
};
struct LabelSpec {
  int id;
  const char* text;
  std::uint32_t colour;
};
constexpr LabelSpec kLabels[] = {
    {video::kLabelCameraOn, "Camera On", 0x00FF00},
    {video::kLabelCameraOff, "Camera Off", 0xFF0000},
    {video::kLabelNoCamera, "No camera found", 0xFD8D01},
};

}  // namespace

VideoToolbarUndocked::VideoToolbarUndocked(plat::ui::WindowId owner, bool noDockButton, WTL::TimerFactory timers,
                                           MenuRunner menu)
    : owner_(owner), noDockButton_(noDockButton), timerFactory_(std::move(timers)), menu_(std::move(menu)) {
  // Empty arguments are replaced here, so the rest of the class can call both functions without
  // testing them.
  if (!timerFactory_) timerFactory_ = WTL::MakeWindowTimers;
  if (!menu_) menu_ = TrackLayoutMenu;
}

// Timers and items were made for window_, so both go before the window itself is destroyed.
VideoToolbarUndocked::~VideoToolbarUndocked() {
  timers_.reset();
  items_.clear();
  if (window_) plat::ui::Destroy(window_);
}

// The owner must already answer video commands, because UpdateButtons and ScheduleUpdate query it
// before Create returns. When the window can't be made, timers_ and items_ stay empty.
bool VideoToolbarUndocked::Create(plat::ui::WindowId parent, const plat::Rect& rect) {
  plat::ui::WindowSpec spec;
  spec.className = kClassName;
  spec.title = "Toolbar";
  spec.parent = parent;
  spec.rect = rect;
  spec.style = plat::ui::kStyleChild;
  window_ = plat::ui::Create(spec, this);
  if (!window_) return false;
  timers_ = timerFactory_(window_);

  const int width = static_cast<int>(rect.Width());
  for (const auto& placement : video::UndockedPlacements(width, noDockButton_)) {
    auto item = std::make_unique<VideoToolbarItem>();
    item->Create(window_, placement.rect, placement.id);
    items_[placement.id] = std::move(item);
  }
  for (const auto& label : kLabels) {
    // Labels are used without a null test, so UndockedPlacements has to place each of them at any
    // width.
    Item(label.id)->SetLabel(label.text, label.colour);
    Item(label.id)->SetEnabled(false);
  }
  for (const auto& button : kButtons) {
    // With noDockButton there is no dock item, so its row in kButtons finds nothing and is
    // skipped.
    if (VideoToolbarItem* item = Item(button.id)) {
      item->SetPictures(button.pictures[0], button.pictures[1], button.pictures[2], button.pictures[3], 0);
    }
  }
  UpdateButtons();
  ScheduleUpdate(0);
  return true;
}

VideoToolbarItem* VideoToolbarUndocked::Item(int id) {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second.get();
}

// Gathers the owner's four answers into a CameraState and leaves the decision to
// UndockedButtonsFor. The layout and dock buttons are not touched here and keep their visibility.
void VideoToolbarUndocked::UpdateButtons() {
  video::CameraState state;
  state.cameras = static_cast<int>(SendVideoCommand(owner_, video::kCameraCount));
  state.streaming = SendVideoCommand(owner_, video::kIsStreaming) != 0;
  state.started = SendVideoCommand(owner_, video::kHasStartedStreaming) != 0;
  state.allowed = SendVideoCommand(owner_, video::kIsStreamingCapable) != 0;
  const video::UndockedButtons b = video::UndockedButtonsFor(state);
  // Without items, as after a failed Create, the lookups below would give null.
  if (items_.empty()) return;
  Item(video::kUndockedSettings)->SetVisible(b.settings);
  Item(video::kLabelNoCamera)->SetVisible(b.noCamera);
  Item(video::kLabelCameraOff)->SetVisible(b.cameraOff);
  Item(video::kUndockedStart)->SetEnabled(b.startEnabled);
  Item(video::kUndockedStart)->SetVisible(b.startShown);
  Item(video::kLabelCameraOn)->SetVisible(b.cameraOn);
  Item(video::kUndockedStop)->SetVisible(b.stop);
}

// A delay of 0 sends the request at once, without a timer. A longer one, such as the 500 ms after
// undocking, waits for a tick in OnMessage, which calls back with 0. Before Create there are no
// timers, and a delayed request is dropped.
void VideoToolbarUndocked::ScheduleUpdate(int ms) {
  ms = video::SchemeUpdateDelay(ms);
  if (ms <= 0) {
    SendVideoCommand(owner_, video::kGetSceneSchemes);
  } else if (timers_) {
    timers_->Set(video::kSchemeTimerId, std::chrono::milliseconds(ms));
  }
}

void VideoToolbarUndocked::OnDockedStateChanged(bool docked) {
  if (!docked) ScheduleUpdate(500);
}

void VideoToolbarUndocked::OnShow() {
  UpdateButtons();
  ScheduleUpdate(0);
}

void VideoToolbarUndocked::Reposition(const plat::Rect& rect) {
  const int width = static_cast<int>(rect.Width());
  for (const auto& placement : video::UndockedPlacements(width, noDockButton_)) {
    if (VideoToolbarItem* item = Item(placement.id)) {
      item->Move(placement.rect);
      // Shows every placed item, even those the camera state hides; the UpdateButtons call after
      // the loop hides these again, so it must stay last.
      item->SetVisible(true);
    }
  }
  UpdateButtons();
}

// Undoes the pressed look that OnCommand gives the settings button: the normal picture goes back
// from 231 to 221.
void VideoToolbarUndocked::RestoreCameraButton() {
  if (VideoToolbarItem* item = Item(video::kUndockedSettings)) item->SetPictures(221, 231, 232, 230, kBackground);
}

void VideoToolbarUndocked::UpdateLayoutButton() {
  const auto pictures = video::LayoutButtonPictures(schemes_);
  VideoToolbarItem* item = Item(video::kUndockedLayout);
  // With no current scheme the button keeps the pictures it had.
  if (!pictures || !item) return;
  item->SetPictures(pictures->normal, pictures->pressed, pictures->hover, 0, 0);
}

void VideoToolbarUndocked::ShowLayoutMenu() {
  VideoToolbarItem* button = Item(video::kUndockedLayout);
  // menu_ returns only once a row is chosen or the menu is dismissed. The flag keeps a click
  // handled in the meantime from opening a second menu.
  if (menuOpen_ || !button) return;
  std::vector<plat::ui::MenuItem> items;
  for (const auto& row : video::LayoutMenuRows(schemes_)) {
    plat::ui::MenuItem item;
    item.id = row.command;
    item.text = row.name;
    item.grayed = row.command == 0;  // an unknown layout selects nothing
    item.data = static_cast<std::uintptr_t>(row.icon);
    items.push_back(std::move(item));
  }
  const plat::Rect r = plat::ui::WindowRect(button->Window());
  const plat::ui::Monitor monitor = plat::ui::MonitorAt(plat::Point{r.right, r.top});
  // Keeps the menu's left edge inside the monitor's work area: with a work area from 0 to 1920, a
  // button ending at 1930 gives 1919. The inner max keeps the upper bound from falling below the
  // lower one, which std::clamp does not allow.
  const int x = std::clamp(r.right, monitor.work.left, std::max(monitor.work.left, monitor.work.right - 1));
  // Centred on the button's top, as the menu is tracked there.
  const int y = r.top;
  menuOpen_ = true;
  const int chosen = menu_(items, plat::Point{x, y}, window_);
  menuOpen_ = false;
  // A dismissed menu gives 0 and does nothing. A layout command goes through OnCommand's default
  // branch to SelectLayout.
  if (chosen) OnCommand(chosen);
}

int VideoToolbarUndocked::TrackLayoutMenu(const std::vector<plat::ui::MenuItem>& items, plat::Point at,
                                          plat::ui::WindowId owner) {
  IconMenu menu(owner);
  for (const plat::ui::MenuItem& item : items) {
    menu.AppendItem(item.id, item.text, static_cast<int>(item.data), item.grayed ? kStateGrayed : 0u);
  }
  // The height is known only after the rows are added. With at.y 100 and a height of 60 the menu's
  // top lands at 70.
  const int height = menu.Picture().height;
  const int chosen = menu.Track(plat::Point{at.x, at.y - height / 2});
  menu.Destroy();
  return chosen;
}

void VideoToolbarUndocked::SelectLayout(int command) {
  const std::string name = video::GetSceneLayoutName(command);
  // The range test in OnCommand does not prove that a command has a layout; an empty name means it
  // has none.
  if (name.empty()) return;
  SendVideoCommand(owner_, video::kSetSceneScheme,
                   std::make_unique<video::SceneNamePayload>(std::make_unique<std::string>(name)));
}

void VideoToolbarUndocked::OnCommand(int id) {
  switch (id) {
    case video::kUndockedSettings:
      SendVideoCommand(owner_, video::kEnumCameras);
      // Looks pressed while the camera dialog is open.
      if (VideoToolbarItem* item = Item(id)) item->SetPictures(231, 231, 232, 230, kBackground);
      break;
    case video::kUndockedStart:
      SendVideoCommand(owner_, video::kStartStreaming);
      break;
    case video::kUndockedStop:
      SendVideoCommand(owner_, video::kPauseStreaming);
      break;
    case video::kUndockedLeave:
      SendVideoCommand(owner_, video::kLeaveConference);
      break;
    case video::kUndockedLayout:
      ShowLayoutMenu();
      break;
    case video::kUndockedDock:
      SendVideoCommand(owner_, video::kDockButton);
      break;
    default:
      if (id >= video::kFirstLayoutCommand && id <= video::kLastLayoutCommand) SelectLayout(id);
      break;
  }
}

std::optional<std::intptr_t> VideoToolbarUndocked::OnMessage(plat::ui::WindowId, plat::ui::Message& message) {
  switch (message.id) {
    case VideoToolbarItem::kMsgCommand:
      OnCommand(static_cast<int>(message.wparam));
      return 0;
    case plat::ui::kMsgTimer:
      if (message.wparam == video::kSchemeTimerId) {
        // Killing the timer at its first tick makes the delay a one-shot.
        if (timers_) timers_->Kill(video::kSchemeTimerId);
        ScheduleUpdate(0);
      }
      return 0;
    default:
      return HandlePlainWindowMessage(window_, message, kBackground);
  }
}

}  // namespace sswtl
