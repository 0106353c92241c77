/*
 * Ties the rows on screen to the camera list and to the settings kept by the video controller.
 * Fill finds the stored camera in the list and FillResolutions builds the mode rows for it; both
 * write back what they settled on. Ok turns the selected rows into a camera index and a mode id
 * and starts the switch. Camera rows match list indices, while resolution row 0 is "Auto" and row
 * n stands for mode n - 1.
 */
#include "gui/CameraSetupModel.h"

#include <utility>

#include "video/CameraInfo.h"
#include "video/VideoController.h"

CameraSetupModel::CameraSetupModel(std::shared_ptr<VideoController> video,
                                   std::shared_ptr<const IGUI::CameraList> cameras, int postAction)
    : video_(std::move(video)), cameras_(std::move(cameras)), postAction_(postAction) {}

int CameraSetupModel::CameraCount() const { return cameras_ ? static_cast<int>(cameras_->size()) : 0; }

// Null for an index outside the list, also when the list itself is null, since the count is then
// 0. Callers use this as their range check.
const CameraInfo* CameraSetupModel::Camera(int index) const {
  return index >= 0 && index < CameraCount() ? &(*cameras_)[static_cast<std::size_t>(index)] : nullptr;
}

void CameraSetupModel::Fill() {
  cameraRows_.clear();
  cameraRow_ = -1;
  resolutionRows_.clear();
  resolutionRow_ = -1;
  if (!video_) return;

  int selection = video_->GetCameraSelection();
  const int resolution = video_->GetResolutionSelection();
  const int count = CameraCount();
  if (count == 0) {
    // This row has no record behind it: Camera(0) is null for an empty list, so SelectCamera and
    // Ok ignore it.
    cameraRows_.push_back(kNoCamera);
    cameraRow_ = 0;
    resolutionEnabled_ = false;
    return;
  }
  resolutionEnabled_ = true;
  // Keeps the stored index inside the list: with 3 cameras, 5 becomes 2 and -1 becomes 0.
  if (selection < 0) selection = 0;
  if (selection >= count) selection = count - 1;
  for (const CameraInfo& camera : *cameras_) cameraRows_.push_back(camera.name);

  const std::string storedName = video_->GetCameraName();
  const std::string storedId = video_->GetCameraId();
  // Name and device id must both agree, so two cameras of one name are told apart. A match
  // overrides the stored index, which may point elsewhere in a new list.
  int match = -1;
  if (!storedName.empty()) {
    for (int i = 0; i < count && match < 0; ++i) {
      const CameraInfo& camera = *Camera(i);
      if (camera.name == storedName && camera.deviceId == storedId) match = i;
    }
  }
  if (match >= 0) {
    selection = match;
  } else {
    // The stored camera is not in the list, so the one at the stored index takes its place in the
    // settings too.
    const CameraInfo& camera = *Camera(selection);
    video_->SetCameraNameAndId(camera.name, camera.deviceId);
  }
  cameraRow_ = selection;
  FillResolutions(selection, resolution);
}

void CameraSetupModel::FillResolutions(int camera, int selection) {
  resolutionRows_.clear();
  resolutionRow_ = -1;
  const CameraInfo* info = Camera(camera);
  if (!video_ || !info) return;

  resolutionRows_.push_back(kAuto);
  for (const CameraResolution& mode : info->resolutions) resolutionRows_.push_back(mode.Text());

  // A stored mode the camera still offers is kept; anything else, also a
  // mode number that names no record, becomes "Auto", so the row and the
  // stored text always name the same thing.
  if (selection != -1) {
    // With mode ids 3, 7 and 9, a selection of 7 is found at i = 1 and selects row 2, one further
    // because of "Auto".
    for (std::size_t i = 0; i < info->resolutions.size(); ++i) {
      if (info->resolutions[i].id == selection) {
        video_->SetCameraResolution(info->resolutions[i].Text());
        resolutionRow_ = static_cast<int>(i) + 1;
        return;
      }
    }
  }
  video_->SetCameraResolution(kAuto);
  resolutionRow_ = 0;
}

// Selects again from the stored settings, so a camera picked but not yet confirmed with OK is not
// carried over.
void CameraSetupModel::SetCameras(std::shared_ptr<const IGUI::CameraList> cameras) {
  cameras_ = std::move(cameras);
  Fill();
}

void CameraSetupModel::SelectCamera(int row) {
  if (!Camera(row)) return;
  cameraRow_ = row;
  // -1 skips the search for a mode, which selects "Auto" and stores it.
  FillResolutions(row, -1);
}

void CameraSetupModel::SelectResolution(int row) {
  if (row >= 0 && row < static_cast<int>(resolutionRows_.size())) resolutionRow_ = row;
}

void CameraSetupModel::Ok() {
  const CameraInfo* camera = Camera(cameraRow_);
  if (!camera || !video_) return;
  video_->SetCameraNameAndId(camera->name, camera->deviceId);

  // Stays -1 for "Auto", the same value FillResolutions reads as no particular mode.
  int mode = -1;
  if (resolutionRow_ == 0) {
    video_->SetCameraResolution(kAuto);
  } else if (resolutionRow_ > 0 && resolutionRow_ <= static_cast<int>(camera->resolutions.size())) {
    const CameraResolution& chosen = camera->resolutions[static_cast<std::size_t>(resolutionRow_ - 1)];
    video_->SetCameraResolution(chosen.Text());
    // The first mode of that format: the video layer may list one twice.
    for (const CameraResolution& candidate : camera->resolutions) {
      // If modes 4 and 8 share a format, choosing either row sends 4.
      if (candidate.SameFormat(chosen)) {
        mode = candidate.id;
        break;
      }
    }
  } else {
    return;
  }
  video_->PluginSetCameraAsync(cameraRow_, mode, postAction_, -1);
}

void CameraSetupModel::Cancel() {
  if (video_) video_->PluginSetCameraCancelAsync(postAction_, -1);
}

void CameraSetupModel::Refresh() {
  if (video_) video_->EnumCamerasAsync(-1);
}
