#pragma once
// What the camera setup dialog shows and does, apart from its window: the
// rows of the camera and resolution boxes, their selections, and the
// camera settings the video controller keeps. The dialog (CameraSetupDlg)
// draws these rows and forwards the user's choices here.
//
// Row and stored setting always name the same record: a stored resolution
// that matches no mode of the camera falls back to "Auto", and no position
// past the list is ever read.
//
// GUI thread only.

#include <memory>
#include <string>
#include <vector>

#include "gui/IGUI.h"

class VideoController;

class CameraSetupModel {
 public:
  static constexpr const char* kNoCamera = "No camera found";
  static constexpr const char* kAuto = "Auto";

  // video may be null: the boxes then stay empty. The list is kept (shared)
  // for the dialog's life; null counts as empty.
  CameraSetupModel(std::shared_ptr<VideoController> video, std::shared_ptr<const IGUI::CameraList> cameras,
                   int postAction);

  // Fills both boxes from the list and the stored settings.
  void Fill();
  // A new list from a refresh: replaces the kept one and fills again.
  void SetCameras(std::shared_ptr<const IGUI::CameraList> cameras);
  // The user picked a camera row: its resolution falls back to "Auto".
  void SelectCamera(int row);
  void SelectResolution(int row);
  // OK: stores the choice and asks the video controller to switch. Rows
  // that name no record change nothing.
  void Ok();
  // Cancel, Esc, the close box.
  void Cancel();
  // Refresh: asks for a new enumeration (it comes back through SetCameras).
  void Refresh();

  const std::vector<std::string>& cameraRows() const { return cameraRows_; }
  int cameraRow() const { return cameraRow_; }  // -1: none selected
  const std::vector<std::string>& resolutionRows() const { return resolutionRows_; }
  int resolutionRow() const { return resolutionRow_; }
  bool resolutionEnabled() const { return resolutionEnabled_; }
  int postAction() const { return postAction_; }

 private:
  void FillResolutions(int camera, int selection);
  const CameraInfo* Camera(int index) const;
  int CameraCount() const;

  std::shared_ptr<VideoController> video_;
  std::shared_ptr<const IGUI::CameraList> cameras_;
  int postAction_;
  std::vector<std::string> cameraRows_;
  int cameraRow_ = -1;
  std::vector<std::string> resolutionRows_;
  int resolutionRow_ = -1;
  bool resolutionEnabled_ = false;
};
