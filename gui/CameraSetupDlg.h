#pragma once
// "Web Camera Setup": the user picks the camera and its capture resolution.
// The two drop-down lists are buttons showing the selected row that open
// the rows as a popup menu below them. OK and Cancel both end with the
// closing command (IGuiController::SendCameraSetupClosed); Refresh asks for
// a new enumeration, which arrives through SetCameras while the dialog runs.
//
// Runs modally on the calling GUI thread; SetCameras and Close belong to
// that thread too (the video windows call them from their handlers).

#include <memory>

#include "gui/CameraSetupModel.h"
#include "gui/IGUI.h"
#include "platform/Dialog.h"

class IGuiController;

namespace sswtl {

class CWebCameraSetupDlg : private plat::ui::DialogHandler {
 public:
  static constexpr int kIdIntro = 1008;
  static constexpr int kIdCameraBox = 1009;
  static constexpr int kIdCameraHint = 1010;
  static constexpr int kIdResolutionBox = 1011;
  static constexpr int kIdCameraLabel = 1012;
  static constexpr int kIdResolutionLabel = 1013;
  static constexpr int kIdRefresh = 1015;

  CWebCameraSetupDlg(std::shared_ptr<IGuiController> controller, std::shared_ptr<const IGUI::CameraList> cameras,
                     int postAction);

  static plat::ui::DialogTemplate Template();

  // kIdOk or kIdCancel (-1 when no window could be made).
  int DoModal(plat::ui::WindowId owner);
  // A new list for the open dialog: both lists are filled again.
  void SetCameras(std::shared_ptr<const IGUI::CameraList> cameras);
  // Ends the open dialog as Cancel would.
  void Close();
  // 0 unless running.
  plat::ui::WindowId Window() const;
  const CameraSetupModel& model() const { return model_; }

  // The text a list button shows for a row ("" for none); with a width in
  // pixels, a longer row is cut to fit it with the drop mark.
  static std::string BoxText(const std::vector<std::string>& rows, int row, int width = 0);
  // The width the list button of that id has for its text.
  static int BoxTextWidth(int id);

 private:
  void OnInit(plat::ui::Dialog& dialog) override;
  bool OnCommand(plat::ui::Dialog& dialog, int id) override;
  void ShowRows();
  // The row the user chose in the list's menu; -1 when dismissed.
  int ChooseRow(plat::ui::Dialog& dialog, int boxId, const std::vector<std::string>& rows, int current);
  void Finish(plat::ui::Dialog& dialog, int result);

  std::shared_ptr<IGuiController> controller_;
  CameraSetupModel model_;
  plat::ui::Dialog* dialog_ = nullptr;  // while running
};

}  // namespace sswtl
