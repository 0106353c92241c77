#pragma once
// The screen-sharing control bar: the widget kit's window at the top edge of
// the screen while the user shares. It shows what is shared ("Sharing:"),
// who remotely controls the screen ("Controlled by:") and the state in one
// of three banners, and offers Stop, Pause, Start (resume), the share menu
// under the Sharing field and the remote-control list under the other field.
// A first-run balloon below the bar points at the Sharing field.
//
// States (the kit's state): 0 idle (hidden), 1 sharing, 2 sharing and
// controlled, 3 suspended, 4 paused.
//
// Threads: made, driven and destroyed on the GUI thread. Other threads reach
// it only through the messages below (Post, or Send where a result or a
// synchronous effect is needed). It talks to the rest of the client only
// through IGUI (the GUI shell) and IGuiController.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/IGUI.h"
#include "gui/fancygui/Banner.h"
#include "gui/fancygui/Button.h"
#include "gui/fancygui/FancyGui.h"
#include "gui/fancygui/TextDecoration.h"
#include "gui/VideoFrameHolder.h"

class IGuiController;

namespace plat {
class IWindowInfoSource;
}

namespace sswtl {

class WtlFancyGui : public WTL::FancyGui {
 public:
  // Messages the bar handles itself.
  static constexpr std::uint32_t kMsgSetState = plat::ui::kMsgUser + 1;          // sent; wparam the state
  static constexpr std::uint32_t kMsgControllerList = plat::ui::kMsgUser + 2;    // lparam the list's button
  static constexpr std::uint32_t kMsgSharedWindowLost = plat::ui::kMsgUser + 3;  // wparam 1 closed, 0 minimised
  static constexpr std::uint32_t kMsgShowShareMenu = plat::ui::kMsgUser + 4;
  static constexpr std::uint32_t kMsgRedraw = plat::ui::kMsgUser + 5;
  static constexpr std::uint32_t kMsgCreateVideoFrame = plat::ui::kMsgUser + 6;  // sent; the frame's window or 0
  static constexpr std::uint32_t kMsgCloseVideoFrame = plat::ui::kMsgUser + 7;
  // For callers on other threads: the first-run balloon (wparam 1 shows it)
  // and the keep-visible hold (wparam 1 holds, 0 releases).
  static constexpr std::uint32_t kMsgSetExpanded = plat::ui::kMsgUser + 8;
  static constexpr std::uint32_t kMsgHoldVisible = plat::ui::kMsgUser + 9;

  // Pictures (PNG resources).
  static constexpr int kBackground = 179;
  static constexpr int kStopNormal = 185, kStopHover = 184, kStopPressed = 183;
  static constexpr int kStartNormal = 112, kStartHover = 181, kStartPressed = 180;
  static constexpr int kPauseNormal = 202, kPauseHover = 201, kPausePressed = 200;
  static constexpr int kFieldNormal = 192, kFieldHover = 191, kFieldPressed = 190;
  static constexpr int kListIcon = 199;
  static constexpr int kBannerPaused = 196, kBannerSharing = 203, kBannerSuspended = 195;
  static constexpr int kBalloon = 212;

  // What the bar needs of the rest of the client. gui must outlive the bar.
  struct Services {
    IGUI* gui = nullptr;
    std::shared_ptr<IGuiController> controller;
    // The remote controller's name, or the sharer's own while nobody
    // controls; whether somebody controls. Any thread.
    std::function<std::string()> displayedName;
    std::function<bool()> hasController;
    // Empty: the display's primary monitor.
    std::function<int()> primaryMonitorIndex;
    // Empty: the X server's window facts.
    std::shared_ptr<plat::IWindowInfoSource> windows;
  };

  class StopBtn;
  class StartBtn;
  class PauseBtn;
  class SharingBtn;
  class ControllerDropdownBtn;
  class BalloonBanner;
  class TextScreenSharing;
  class TextController;
  class TextControllerBanner;
  class TextBalloonBanner;

  // Makes no window yet (Create, or MakeWtlFancyGui).
  explicit WtlFancyGui(Services services, WTL::TimerFactory timers = {});
  ~WtlFancyGui() override;

  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

  bool IsExpanded() override { return expanded_; }
  // Shows or hides the first-run balloon and holds the bar visible while it
  // shows; an unchanged value does nothing.
  void SetExpanded(bool expanded) override;
  // Composes the bar anew now (through its own message).
  virtual void RequestRedraw();

  // The texts as the next draw shows them.
  std::string SharedAreaText();
  std::string StateSentence();

  const Services& services() const { return services_; }
  // Null until the widgets exist.
  SharingBtn* sharingButton = nullptr;
  ControllerDropdownBtn* controllerButton = nullptr;

 protected:
  void OnCommand() override;
  void LoadBackground(Bitmap& bitmap) override;
  void CreateWidgets(std::vector<std::shared_ptr<VirtualWnd>>& children) override;
  void OnWidgetsCreated() override {}
  void OnDestroyWindow() override;
  int GetAutoHideDelay() override { return 1000; }
  int GetExpandedTimeout() override { return 5000; }
  void AdjustSize(plat::ui::Size& size) override { size.h += 10; }

 private:
  void OnSharedWindowLost(bool closed);
  int PrimaryMonitorIndex();

  Services services_;
  bool expanded_ = false;
  VideoFrameHolder videoFrame_;
};

class WtlFancyGui::StopBtn : public WTL::FancyGui::Button {
 public:
  explicit StopBtn(WtlFancyGui* bar);
  void OnClick() override;

 private:
  WtlFancyGui* bar_;
};

class WtlFancyGui::StartBtn : public WTL::FancyGui::Button {
 public:
  explicit StartBtn(WtlFancyGui* bar);
  void OnClick() override;

 private:
  WtlFancyGui* bar_;
};

class WtlFancyGui::PauseBtn : public WTL::FancyGui::Button {
 public:
  explicit PauseBtn(WtlFancyGui* bar);
  void OnClick() override;

 private:
  WtlFancyGui* bar_;
};

// Opens the share menu flush under the field.
class WtlFancyGui::SharingBtn : public WTL::FancyGui::Button {
 public:
  explicit SharingBtn(WtlFancyGui* bar);
  void OnClick() override;

 private:
  WtlFancyGui* bar_;
};

// Draws only while the bar is expanded; never clicked.
class WtlFancyGui::BalloonBanner : public WTL::FancyGui::Banner {
 public:
  explicit BalloonBanner(WtlFancyGui* bar);
  void Draw(WTL::Canvas& context) override;

 private:
  WtlFancyGui* bar_;
};

class WtlFancyGui::TextScreenSharing : public WTL::FancyGui::TextDecoration {
 public:
  explicit TextScreenSharing(WtlFancyGui* bar) : TextDecoration(12, 6), bar_(bar) {}
  std::uint32_t GetCaptionColor() override { return 0xEAE9E9; }
  std::uint32_t GetValueColor() override { return 0xEAE9E9; }
  int GetMaxWidth() override { return 152; }
  void GetCaption(std::string& caption) override { caption = "Sharing:"; }
  void GetValue(std::string& value) override { value = bar_->SharedAreaText(); }

 private:
  WtlFancyGui* bar_;
};

class WtlFancyGui::TextController : public WTL::FancyGui::TextDecoration {
 public:
  explicit TextController(WtlFancyGui* bar, int x = 12, int y = 6) : TextDecoration(x, y), bar(bar) {}
  std::uint32_t GetCaptionColor() override { return 0xEAE9E9; }
  std::uint32_t GetValueColor() override { return 0xEAE9E9; }
  int GetMaxWidth() override { return 152; }
  void GetCaption(std::string& caption) override { caption = "Controlled by:"; }
  void GetValue(std::string& value) override;

 protected:
  WtlFancyGui* bar;
};

// One object on all three banners: the state in a sentence.
class WtlFancyGui::TextControllerBanner : public WtlFancyGui::TextController {
 public:
  explicit TextControllerBanner(WtlFancyGui* bar) : TextController(bar, 0, 5) {}
  std::uint32_t GetCaptionColor() override { return 0xFFFFFF; }
  std::uint32_t GetValueColor() override { return 0xE6E6E6; }
  int GetMaxWidth() override { return 378; }
  int GetAlignment() override { return 1; }
  int GetCenterX() override { return 199; }
  bool IsValueBold() override { return true; }
  void GetCaption(std::string& caption) override { caption.clear(); }
  void GetValue(std::string& value) override { value = bar->StateSentence(); }
  int GetValuePointSize(int dpi) override { return dpi <= 96 ? 80 : 68; }
  int GetCaptionPointSize(int dpi) override { return dpi <= 96 ? 80 : 68; }
};

class WtlFancyGui::TextBalloonBanner : public WtlFancyGui::TextController {
 public:
  explicit TextBalloonBanner(WtlFancyGui* bar) : TextController(bar, 14, 58) {}
  std::uint32_t GetCaptionColor() override { return 0x4F4F4F; }
  std::uint32_t GetValueColor() override { return 0x4F4F4F; }
  // The balloon's width inside its margins: the sentence must show whole,
  // and the sans face that stands in for Tahoma is wider than 180 px.
  int GetMaxWidth() override { return 274; }
  int GetAlignment() override { return 0; }
  int GetCenterX() override { return 0; }
  bool IsValueBold() override { return false; }
  void GetCaption(std::string& caption) override { caption = "Click here to select what to share. The default"; }
  void GetValue(std::string& value) override { value = "selection is your primary monitor."; }
  int GetValuePointSize(int dpi) override { return dpi <= 96 ? 88 : 72; }
  int GetCaptionPointSize(int dpi) override { return dpi <= 96 ? 88 : 72; }
};

// The bar with its window made (hidden, state 0) on the calling thread,
// which becomes its GUI thread; null when no window can be made. owner: the
// window the bar stays above (0: none).
std::unique_ptr<WtlFancyGui> MakeWtlFancyGui(WtlFancyGui::Services services, plat::ui::WindowId owner = 0,
                                             WTL::TimerFactory timers = {});

class Gui;
class IControlBar;
// What sswtl::Gui makes its bar with (its BarFactory): this bar, talking to
// controller.
std::function<std::shared_ptr<IControlBar>(Gui&, IGUI::WindowHandle)> ControlBarFactory(
    std::shared_ptr<IGuiController> controller);

}  // namespace sswtl
