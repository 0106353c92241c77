#pragma once
// The video toolbars' rules apart from their windows: which controls show
// for a camera state, where the undocked toolbar puts them, the scene
// layouts it offers and the pictures of its layout button.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Rect.h"

namespace sswtl::video {

// Control ids of the docked toolbar.
enum DockedId {
  kDockedSettings = 500,
  kDockedStart = 501,
  kDockedStop = 502,
  kDockedLeave = 503,
  kDockedOnStrip = 504,
  kDockedOffStrip = 505,
};
// Control ids of the undocked toolbar.
enum UndockedId {
  kUndockedSettings = 600,
  kUndockedStart = 601,
  kUndockedStop = 602,
  kUndockedLeave = 603,
  kUndockedLayout = 604,
  kUndockedDock = 605,
  kLabelCameraOn = 606,
  kLabelCameraOff = 607,
  kLabelNoCamera = 609,
};

// What the owner answers to the toolbar's queries.
struct CameraState {
  int cameras = 0;
  bool streaming = false;
  bool started = false;  // streaming was started in this conference
  bool allowed = false;  // the service allows streaming
};

struct DockedButtons {
  bool onStrip = false;
  bool offStrip = false;
  bool start = false;
  bool stop = false;
};
DockedButtons DockedButtonsFor(bool streaming);

struct UndockedButtons {
  bool settings = false;
  bool noCamera = false;
  bool cameraOff = false;
  bool startShown = false;
  bool startEnabled = false;
  bool cameraOn = false;
  bool stop = false;
};
UndockedButtons UndockedButtonsFor(const CameraState& state);

constexpr int kToolbarWidth = 280;
constexpr int kToolbarHeight = 61;

// The labels' strip and the k-th 40 x 40 button slot for a toolbar W wide.
plat::Rect StripRect(int width);
plat::Rect SlotRect(int width, int slot);
// Where each button of the undocked toolbar goes; the dock button only
// without noDockButton.
struct Placement {
  int id = 0;
  plat::Rect rect;
};
std::vector<Placement> UndockedPlacements(int width, bool noDockButton);

// The scene layouts: names compared without regard to case; unknown names
// give command 0 and icon 0, unknown commands an empty name.
int GetSceneLayoutCommand(const std::string& name);
int GetSceneLayoutIcon(const std::string& name);
std::string GetSceneLayoutName(int command);
constexpr int kFirstLayoutCommand = 32801;
constexpr int kLastLayoutCommand = 32810;

// Scene scheme name -> current.
using SchemeMap = std::map<std::string, bool>;

// Pictures (normal, pressed, hover) of the layout button for the current
// scheme; nothing when none is current.
struct LayoutPictures {
  int normal = 0;
  int pressed = 0;
  int hover = 0;
};
std::optional<LayoutPictures> LayoutButtonPictures(const SchemeMap& schemes);

// Rows of the layout menu: every scheme but the current one, in name order.
struct LayoutMenuRow {
  int command = 0;
  std::string name;
  int icon = 0;
};
std::vector<LayoutMenuRow> LayoutMenuRows(const SchemeMap& schemes);

// Marks as current every scheme whose name contains name, the others not.
void MarkCurrentScheme(SchemeMap& schemes, const std::string& name);

// The scheme refresh timer's delay: at most two seconds.
constexpr int kSchemeTimerId = 1977;
int SchemeUpdateDelay(int ms);

}  // namespace sswtl::video
