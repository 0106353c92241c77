#include "platform/TrayIcon.h"

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/TextLayout.h"
#include "platform/Tooltip.h"
#include "platform/Window.h"
#include "platform/XGui.h"
#include "platform/XProperties.h"

namespace plat::ui {
namespace {

constexpr int kIconSize = 22;
constexpr long kRequestDock = 0;
constexpr int kRetryTimer = 1;
constexpr int kTipWidth = 320;
// To the keeper: the icon's window went with the tray that held it.
constexpr std::uint32_t kMsgMakeAgain = kMsgUser + 1;

}  // namespace

class TrayIcon::Impl : public WindowHandler {
 public:
  ~Impl() override {
    Remove();
    if (keeper_) Destroy(keeper_);
  }

  bool Add(WindowId notify, int id, const Image& icon, const std::string& tip, std::uint32_t callbackMsg) {
    Remove();
    Display* display = ThreadDisplay();
    if (!display) return false;
    notify_ = notify;
    id_ = id;
    callback_ = callbackMsg;
    tip_ = FirstCharacters(tip, 127);
    icon_ = icon;
    WindowSpec spec;
    spec.className = "Norv tray icon";
    spec.title = tip_;
    spec.rect = Rect{0, 0, kIconSize, kIconSize};
    // The tray sizes an icon by its minimum size.
    spec.minTrack = Size{kIconSize, kIconSize};
    window_ = Create(spec, this);
    if (!window_) return false;
    if (!keeper_) keeper_ = Create(static_cast<WindowHandler*>(this));
    // Mapped by the tray once embedded (XEmbed version 0, flag mapped).
    x11::SetCardinals(display, static_cast<Window>(window_), "_XEMBED_INFO", {0L, 1L},
                      x11::Intern(display, "_XEMBED_INFO"));
    WatchRootClientMessages(window_);
    tooltip_ = std::make_unique<Tooltip>(0, window_, tip_, kTipWidth);
    Dock();
    return true;
  }

  void Remove() {
    tooltip_.reset();
    if (window_) Destroy(window_);
    window_ = 0;
    docked_ = false;
    notify_ = 0;
  }

  bool Modify(const std::string& tip) {
    if (!window_) return false;
    tip_ = FirstCharacters(tip, 127);
    SetTitle(window_, tip_);
    if (tooltip_) tooltip_->SetText(tip_);
    return true;
  }

  bool ModifyIcon(const Image& icon) {
    if (!window_) return false;
    icon_ = icon;
    Paint();
    return true;
  }

  std::optional<std::intptr_t> OnMessage(WindowId window, Message& m) override {
    if (window == keeper_) {
      // Made again once the old window's destruction is over; it docks when
      // a tray is there, else when one appears.
      if (m.id == kMsgMakeAgain && window_ == 0 && notify_ != 0) {
        const Image icon = icon_;
        const std::string tip = tip_;
        Add(notify_, id_, icon, tip, callback_);
      }
      return 0;
    }
    switch (m.id) {
      case kMsgDestroy:
        // A tray that gives up its place without handing the icon back to
        // the root destroys the icon's window with its own.
        if (window == window_) {
          window_ = 0;
          docked_ = false;
          Post(keeper_, Message{kMsgMakeAgain, 0, 0, {}});
        }
        return 0;
      case kMsgRootClientMessage: {
        // A tray (re)started: dock into it.
        Display* display = ThreadDisplay();
        if (display && static_cast<Atom>(m.wparam) == x11::Intern(display, "MANAGER") &&
            static_cast<Atom>(m.lparam) == TraySelection(display)) {
          Dock();
        }
        return 0;
      }
      case kMsgTimer:
        if (m.wparam != kRetryTimer) return 0;
        if (Embedded()) {
          KillTimer(window_, kRetryTimer);
        } else {
          Dock();
        }
        return 0;
      case kMsgPaint:
      case kMsgSize:
        Paint();
        return 0;
      case kMsgLButtonDown:
      case kMsgLButtonUp:
      case kMsgRButtonDown:
      case kMsgRButtonUp: {
        Message out;
        out.id = callback_;
        out.wparam = static_cast<std::uintptr_t>(id_);
        out.lparam = static_cast<std::intptr_t>(m.id);
        Post(notify_, std::move(out));
        if (m.id == kMsgLButtonDown) {
          const auto now = std::chrono::steady_clock::now();
          if (lastPress_ && now - *lastPress_ <= kDoubleClickTime) {
            Message twice;
            twice.id = callback_;
            twice.wparam = static_cast<std::uintptr_t>(id_);
            twice.lparam = static_cast<std::intptr_t>(kMsgLButtonDblClk);
            Post(notify_, std::move(twice));
            lastPress_.reset();
          } else {
            lastPress_ = now;
          }
        }
        return 0;
      }
      default:
        return std::nullopt;
    }
  }

  WindowId window_ = 0;
  bool docked_ = false;
  std::string tip_;
  std::unique_ptr<Tooltip> tooltip_;

 private:
  static Atom TraySelection(Display* display) {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    return x11::Intern(display, name.c_str());
  }

  void Dock() {
    Display* display = ThreadDisplay();
    if (!display || !window_) return;
    const Window tray = XGetSelectionOwner(display, TraySelection(display));
    if (tray == None) {
      // No tray yet: its MANAGER message brings us back, with no polling
      // meanwhile.
      KillTimer(window_, kRetryTimer);
      return;
    }
    x11::SendClientMessage(display, tray, tray, "_NET_SYSTEM_TRAY_OPCODE",
                           {CurrentTime, kRequestDock, static_cast<long>(window_)}, NoEventMask);
    XFlush(display);
    docked_ = true;  // asked; Embedded() tells whether the tray took it
    // A tray that has just taken its selection may drop a request: asked
    // again each second until the icon is embedded, and no longer.
    SetTimer(window_, kRetryTimer, std::chrono::seconds(1));
  }

  bool Embedded() {
    Display* display = ThreadDisplay();
    if (!display || !window_) return false;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, static_cast<Window>(window_), &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    return parent != root;
  }

  void Paint() {
    if (!window_ || icon_.Empty()) return;
    const Rect r = WindowRect(window_);
    // Centred in whatever size the tray gave the icon.
    const int w = static_cast<int>(r.Width()), h = static_cast<int>(r.Height());
    if (w <= 0 || h <= 0) return;
    // The tray's background is unknown without a compositor: a light grey.
    Image canvas(w, h, 0xFFDCDCDC);
    const int ox = (w - icon_.width) / 2, oy = (h - icon_.height) / 2;
    for (int y = 0; y < icon_.height; ++y) {
      for (int x = 0; x < icon_.width; ++x) {
        if (x + ox >= 0 && x + ox < w && y + oy >= 0 && y + oy < h) {
          canvas.At(x + ox, y + oy) = Over(icon_.At(x, y), 0xFFDCDCDC);
        }
      }
    }
    PresentInPlace(window_, canvas);
  }

  // A window of the queue alone, which outlives the icon's windows.
  WindowId keeper_ = 0;
  WindowId notify_ = 0;
  int id_ = 0;
  std::uint32_t callback_ = 0;
  Image icon_;
  std::optional<std::chrono::steady_clock::time_point> lastPress_;
};

TrayIcon::TrayIcon() : impl_(std::make_unique<Impl>()) {}
TrayIcon::~TrayIcon() = default;

bool TrayIcon::Add(WindowId notify, int id, const Image& icon, const std::string& tip, std::uint32_t callbackMsg) {
  return impl_->Add(notify, id, icon, tip, callbackMsg);
}
bool TrayIcon::Modify(const std::string& tip) { return impl_->Modify(tip); }
bool TrayIcon::ModifyIcon(const Image& icon) { return impl_->ModifyIcon(icon); }
void TrayIcon::Remove() { impl_->Remove(); }
WindowId TrayIcon::window() const { return impl_->window_; }
bool TrayIcon::docked() const { return impl_->docked_; }
const std::string& TrayIcon::tip() const { return impl_->tip_; }
WindowId TrayIcon::tipWindow() const { return impl_->tooltip_ ? impl_->tooltip_->window() : 0; }

}  // namespace plat::ui
