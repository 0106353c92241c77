#pragma once
// One camera as the video layer describes it, and one capture mode of it.
// Lists of them travel shared (IGUI::CameraList) from the enumeration to
// the camera setup dialog, which may keep its list after the call.

#include <cstdint>
#include <string>
#include <vector>

struct CameraResolution {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
  std::int32_t id = 0;  // the video layer's mode number

  bool SameFormat(const CameraResolution& other) const {
    return width == other.width && height == other.height && fps == other.fps;
  }
  // "640 x 480 (30 fps)", as the camera dialog lists and stores it.
  std::string Text() const {
    return std::to_string(width) + " x " + std::to_string(height) + " (" + std::to_string(fps) + " fps)";
  }
};

struct CameraInfo {
  std::int32_t handle = 0;
  std::string name;
  // With the name, identifies the stored camera.
  std::string deviceId;
  std::vector<CameraResolution> resolutions;
};
