/*
 * Runs the camera dialog as a thin shell over model_: a pick changes the model, then ShowRows
 * writes the model's rows back into the two list buttons. DoModal builds the window from Template,
 * OnInit notes the running dialog and fills the model, and dialog_ is cleared when the run ends,
 * so calls from outside the run find nothing to draw or close. OK and Cancel hand their request to
 * the model first and then leave through Finish.
 */
#include "gui/CameraSetupDlg.h"

#include <utility>

#include "gui/IGuiController.h"
#include "platform/Menu.h"
#include "platform/TextLayout.h"

namespace sswtl {

namespace {

// Marks the buttons that stand for drop-down lists.
constexpr const char* kDropMark = "  \xE2\x96\xBE";  // U+25BE

// A null controller gives a null video controller, which the model accepts by leaving its boxes
// empty.
std::shared_ptr<VideoController> VideoOf(const std::shared_ptr<IGuiController>& controller) {
  return controller ? controller->GetVideoController() : nullptr;
}

}  // namespace

// model_ reads controller_, not the parameter, which has been moved from by then. This relies on
// controller_ being declared before model_ in the class.
CWebCameraSetupDlg::CWebCameraSetupDlg(std::shared_ptr<IGuiController> controller,
                                       std::shared_ptr<const IGUI::CameraList> cameras, int postAction)
    : controller_(std::move(controller)), model_(VideoOf(controller_), std::move(cameras), postAction) {}

// Built afresh at each call. DoModal, BoxText, BoxTextWidth and ChooseRow all read their font or
// geometry from here, so a change to a control's place carries over to text cutting and menu
// position.
plat::ui::DialogTemplate CWebCameraSetupDlg::Template() {
  using plat::ui::ControlKind;
  using R = plat::Rect;
  plat::ui::DialogTemplate t;
  t.title = "Web Camera Setup";
  t.size = plat::ui::Size{316, 167};
  t.font = plat::ui::Font{"Tahoma", 11, false};
  // Rectangles are written as left, top, left + width, top + height. ControlPixels gives the pixel
  // position of a control.
  t.controls = {
      {ControlKind::Static, kIdIntro, R{16, 13, 16 + 280, 13 + 22},
       "Select your web camera below and we'll determine the optimal resolution based on your system and network "
       "conditions."},
      {ControlKind::GroupBox, 0, R{16, 39, 16 + 293, 39 + 95}, ""},
      {ControlKind::PushButton, kIdCameraBox, R{42, 53, 42 + 125, 53 + 13}, ""},
      {ControlKind::Static, kIdCameraHint, R{188, 53, 188 + 79, 53 + 8}, "Select your camera here"},
      {ControlKind::Static, kIdCameraLabel, R{42, 70, 42 + 26, 70 + 8}, "Camera"},
      {ControlKind::PushButton, kIdRefresh, R{120, 69, 120 + 47, 69 + 15}, "Refresh"},
      {ControlKind::PushButton, kIdResolutionBox, R{42, 87, 42 + 125, 87 + 13}, ""},
      {ControlKind::Static, kIdResolutionLabel, R{42, 104, 42 + 34, 104 + 8}, "Resolution"},
      {ControlKind::Static, 0, R{188, 87, 188 + 93, 87 + 36},
       "Changing the resolution to a value higher than what is recommended may result in choppy video."},
      {ControlKind::DefPushButton, plat::ui::kIdOk, R{250, 145, 250 + 30, 145 + 15}, "OK"},
      {ControlKind::PushButton, plat::ui::kIdCancel, R{279, 145, 279 + 30, 145 + 15}, "Cancel"},
  };
  return t;
}

std::string CWebCameraSetupDlg::BoxText(const std::vector<std::string>& rows, int row, int width) {
  // A row outside the list, such as -1 for no selection, leaves the drop mark alone on the button.
  if (row < 0 || row >= static_cast<int>(rows.size())) return kDropMark;
  const std::string& text = rows[static_cast<std::size_t>(row)];
  if (width > 0) {
    // A long camera name is cut so that the drop mark still shows.
    const plat::ui::Font font = Template().font;
    plat::ui::PangoTextMeasurer measurer;
    // The mark's own width is taken off first: with 113 pixels and a mark of 14, the name is cut
    // to 99 and the mark is then added whole.
    const int room = width - measurer.Measure(kDropMark, font).w;
    return plat::ui::CutToWidth(text, room, font, measurer, true) + kDropMark;
  }
  return text + kDropMark;
}

// An empty rectangle gives 0, which BoxText takes as no limit, so the row is then shown uncut.
int CWebCameraSetupDlg::BoxTextWidth(int id) {
  const plat::Rect box = plat::ui::ControlPixels(Template(), id);
  // Less the button's own margins.
  return box.Empty() ? 0 : static_cast<int>(box.Width()) - 12;
}

int CWebCameraSetupDlg::DoModal(plat::ui::WindowId owner) {
  const int result = plat::ui::DoModal(Template(), *this, owner);
  // The pointer holds for the length of the run. Clearing it makes Window return 0 and turns
  // ShowRows and Close into no-ops.
  dialog_ = nullptr;
  return result;
}

plat::ui::WindowId CWebCameraSetupDlg::Window() const { return dialog_ ? dialog_->window() : 0; }

void CWebCameraSetupDlg::OnInit(plat::ui::Dialog& dialog) {
  // Must be set before ShowRows, which returns at once without a dialog.
  dialog_ = &dialog;
  model_.Fill();
  ShowRows();
}

void CWebCameraSetupDlg::ShowRows() {
  if (!dialog_) return;
  dialog_->SetText(kIdCameraBox,
                   BoxText(model_.cameraRows(), model_.cameraRow(), BoxTextWidth(kIdCameraBox)));
  // A disabled list shows nothing and opens nothing.
  dialog_->SetText(kIdResolutionBox, model_.resolutionEnabled()
                                         ? BoxText(model_.resolutionRows(), model_.resolutionRow(),
                                                   BoxTextWidth(kIdResolutionBox))
                                         : std::string());
}

// The model takes the list even when no dialog is open; OnInit fills from it at the next run.
void CWebCameraSetupDlg::SetCameras(std::shared_ptr<const IGUI::CameraList> cameras) {
  model_.SetCameras(std::move(cameras));
  ShowRows();
}

void CWebCameraSetupDlg::Close() {
  // Goes through the Cancel command, so the model's cancel request and the closing command are
  // sent just as for the button.
  if (dialog_) OnCommand(*dialog_, plat::ui::kIdCancel);
}

int CWebCameraSetupDlg::ChooseRow(plat::ui::Dialog& dialog, int boxId, const std::vector<std::string>& rows,
                                  int current) {
  if (rows.empty()) return -1;
  std::vector<plat::ui::MenuItem> items;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    plat::ui::MenuItem item;
    item.id = static_cast<int>(i) + 1;  // 0 means dismissed
    item.text = rows[i];
    item.checked = static_cast<int>(i) == current;
    items.push_back(std::move(item));
  }
  // Below the button, as a drop-down list opens.
  const plat::Rect box = plat::ui::ControlPixels(Template(), boxId);
  const plat::Rect frame = plat::ui::WindowRect(dialog.window());
  const plat::ui::Rect client = plat::ui::ClientRect(dialog.window());
  // The window manager's frame sits around the client area, the title above.
  const int border = ((frame.right - frame.left) - (client.right - client.left)) / 2;
  // The bottom edge is taken to be as thick as the sides. A 326 x 207 frame around a 320 x 177
  // client area gives a border of 3 and a top of 207 - 177 - 3 = 27.
  const int top = (frame.bottom - frame.top) - (client.bottom - client.top) - border;
  const plat::Point at{frame.left + border + box.left, frame.top + top + box.bottom};
  // Undoes the shift of the item ids: id 1 becomes row 0, and a dismissed menu's 0 becomes -1.
  return plat::ui::TrackPopupMenu(items, at, dialog.window()) - 1;
}

bool CWebCameraSetupDlg::OnCommand(plat::ui::Dialog& dialog, int id) {
  switch (id) {
    case kIdCameraBox: {
      const int row = ChooseRow(dialog, id, model_.cameraRows(), model_.cameraRow());
      // Picking the current camera again is skipped, because SelectCamera would put its resolution
      // back to "Auto".
      if (row >= 0 && row != model_.cameraRow()) model_.SelectCamera(row);
      ShowRows();
      return true;
    }
    case kIdResolutionBox: {
      // A disabled list still counts as handled; it just opens no menu.
      if (!model_.resolutionEnabled()) return true;
      const int row = ChooseRow(dialog, id, model_.resolutionRows(), model_.resolutionRow());
      if (row >= 0) model_.SelectResolution(row);
      ShowRows();
      return true;
    }
    // Nothing is redrawn here: the rows stay as they are until the new list comes in through
    // SetCameras.
    case kIdRefresh:
      model_.Refresh();
      return true;
    case plat::ui::kIdOk:
      model_.Ok();
      Finish(dialog, plat::ui::kIdOk);
      return true;
    case plat::ui::kIdCancel:
      model_.Cancel();
      Finish(dialog, plat::ui::kIdCancel);
      return true;
    default:
      return false;
  }
}

// The closing command goes out before the dialog ends, with the model's request already made by
// the caller.
void CWebCameraSetupDlg::Finish(plat::ui::Dialog& dialog, int result) {
  if (controller_) controller_->SendCameraSetupClosed();
  dialog.End(result);
}

}  // namespace sswtl
