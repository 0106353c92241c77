/*
 * Holds the toolbars' rules as functions that touch no window: which controls show for a camera
 * state, where they sit at a given width, and how scheme names map to commands, icons and
 * pictures. The scheme functions work on a map from each name to whether it is current.
 */
#include "gui/VideoToolbarLayout.h"

#include <strings.h>

#include <algorithm>

namespace sswtl::video {

namespace {

struct SceneLayout {
  const char* name;
  int command;
  int icon;
};
constexpr SceneLayout kLayouts[] = {
    {"All Same Size", 32801, 271},
    {"Two Main + Filmstrip", 32802, 274},
    {"One Main + Filmstrip", 32803, 270},
};

// Ignores case but needs the whole name. An unknown name gives null, which the callers turn into
// 0, so its menu row carries command 0 and icon 0.
const SceneLayout* FindLayout(const std::string& name) {
  for (const auto& layout : kLayouts) {
    if (strcasecmp(layout.name, name.c_str()) == 0) return &layout;
  }
  return nullptr;
}

}  // namespace

DockedButtons DockedButtonsFor(bool streaming) {
  DockedButtons b;
  b.onStrip = streaming;
  b.stop = streaming;
  b.offStrip = !streaming;
  b.start = !streaming;
  return b;
}

UndockedButtons UndockedButtonsFor(const CameraState& s) {
  const bool haveCamera = s.cameras > 0;
  UndockedButtons b;
  b.settings = s.allowed;
  b.noCamera = !haveCamera;
  b.cameraOff = haveCamera && !(s.streaming && s.started);
  b.startEnabled = haveCamera;
  // Start can show while disabled: with 0 cameras, allowed and not streaming, startShown is true
  // and startEnabled false.
  b.startShown = !s.streaming && s.allowed;
  b.cameraOn = haveCamera && s.streaming;
  b.stop = s.streaming && s.allowed;
  return b;
}

plat::Rect StripRect(int width) { return plat::Rect{width / 2 - 140, 0, width / 2 + 140, 19}; }

plat::Rect SlotRect(int width, int slot) {
  // Slots are 40 wide and 60 apart: at width 640, slot 1 spans 180 to 220 and slot 4 spans 360 to
  // 400.
  const int left = width / 2 + 60 * slot - 200;
  return plat::Rect{left, 19, left + 40, 59};
}

std::vector<Placement> UndockedPlacements(int width, bool noDockButton) {
  // Without the dock button the row starts one slot later, so at width 640 the buttons begin at
  // 240, 300 and 360. Start and stop can share a slot because they are never both shown.
  const int first = noDockButton ? 2 : 1;
  std::vector<Placement> out = {
      {kLabelCameraOn, StripRect(width)},
      {kLabelCameraOff, StripRect(width)},
      {kLabelNoCamera, StripRect(width)},
      {kUndockedSettings, SlotRect(width, first)},
      {kUndockedStart, SlotRect(width, first + 1)},
      {kUndockedStop, SlotRect(width, first + 1)},
      {kUndockedLayout, SlotRect(width, first + 2)},
  };
  if (!noDockButton) out.push_back({kUndockedDock, SlotRect(width, first + 3)});
  return out;
}

int GetSceneLayoutCommand(const std::string& name) {
  const SceneLayout* layout = FindLayout(name);
  return layout ? layout->command : 0;
}

int GetSceneLayoutIcon(const std::string& name) {
  const SceneLayout* layout = FindLayout(name);
  return layout ? layout->icon : 0;
}

std::string GetSceneLayoutName(int command) {
  for (const auto& layout : kLayouts) {
    if (layout.command == command) return layout.name;
  }
  return {};
}

std::optional<LayoutPictures> LayoutButtonPictures(const SchemeMap& schemes) {
  for (const auto& [name, current] : schemes) {
    if (!current) continue;
    // This base serves a scheme naming neither Two Main nor One Main; a current "Two Main +
    // Filmstrip" gives 280, 278 and 279.
    int base = 277;
    if (name.find("Two Main") != std::string::npos) {
      base = 280;
    } else if (name.find("One Main") != std::string::npos) {
      base = 283;
    }
    return LayoutPictures{base, base - 2, base - 1};
  }
  return std::nullopt;
}

std::vector<LayoutMenuRow> LayoutMenuRows(const SchemeMap& schemes) {
  std::vector<LayoutMenuRow> rows;
  for (const auto& [name, current] : schemes) {
    if (!current) rows.push_back({GetSceneLayoutCommand(name), name, GetSceneLayoutIcon(name)});
  }
  return rows;
}

void MarkCurrentScheme(SchemeMap& schemes, const std::string& name) {
  // Looks for name inside each scheme, minding case, so "One Main" marks "One Main + Filmstrip"
  // and unmarks schemes without it.
  for (auto& [scheme, current] : schemes) current = scheme.find(name) != std::string::npos;
}

// Caps the delay: 5000 becomes 2000, while 300 stays 300.
int SchemeUpdateDelay(int ms) { return std::min(ms, 2000); }

}  // namespace sswtl::video
