/*
 * Runs a modal dialog whose controls are not windows but rectangles painted into one image.
 * ModalDialog copies the template, converts the control rectangles to pixels once, creates the
 * window and stays in RunModal until End is called or the loop quits. Mouse and keyboard input
 * leads to Click and Command, which ask the handler before a button ends the dialog; a change of
 * text, check mark, progress or focus repaints the whole image. One index addresses a control in
 * tmpl_.controls, rects_, checked_ and progress_ alike.
 */
#include "platform/Dialog.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>

#include "platform/Canvas.h"
#include "platform/XGui.h"

namespace plat::ui {
namespace {

constexpr std::uint32_t kFace = 0xF0F0F0;
constexpr std::uint32_t kButton = 0xE1E1E1;
constexpr std::uint32_t kButtonPressed = 0xCCE4F7;
constexpr std::uint32_t kButtonFrame = 0xADADAD;
constexpr std::uint32_t kFocusFrame = 0x0078D7;
constexpr std::uint32_t kInk = 0xFF000000;
constexpr int kCheckBox = 13;
constexpr int kCaptionPadding = 4;

bool IsButton(const DialogControl& c) {
  return c.kind == ControlKind::PushButton || c.kind == ControlKind::DefPushButton;
}
bool Clickable(const DialogControl& c) { return IsButton(c) || c.kind == ControlKind::CheckBox; }

int MulDiv(int value, int numerator, int denominator) {
  // Rounds halves away from zero, in long long so that the product can't overflow: 7 * 6 / 4 gives
  // (42 + 2) / 4 = 11, and -7 gives -11. The denominator must be positive.
  const long long product = static_cast<long long>(value) * numerator;
  return static_cast<int>((product >= 0 ? product + denominator / 2 : product - denominator / 2) / denominator);
}

class ModalDialog : public Dialog, public WindowHandler {
 public:
  ModalDialog(const DialogTemplate& tmpl, DialogHandler& handler)
      : tmpl_(tmpl), handler_(handler), checked_(tmpl.controls.size(), false), progress_(tmpl.controls.size(), 0) {
    for (std::size_t i = 0; i < tmpl_.controls.size(); ++i) {
      rects_.push_back(DialogUnitsToPixels(tmpl_, tmpl_.controls[i].rect));
      if (tmpl_.controls[i].kind == ControlKind::DefPushButton && default_ < 0) default_ = static_cast<int>(i);
    }
    // Without a default button the first push button gets the focus; with no push button focus_
    // stays -1, even when there are check boxes.
    focus_ = default_ >= 0 ? default_ : NextButton(-1);
  }

  int Run(WindowId owner) {
    const Rect client = DialogUnitsToPixels(tmpl_, Rect{0, 0, tmpl_.size.w, tmpl_.size.h});
    // Over the owner, else on the work area of the monitor where the owner
    // or the pointer is; inside that area either way.
    const Rect ownerRect = owner ? WindowRect(owner) : Rect{};
    const Point anchor = ownerRect.Empty() ? CursorPos()
                                           : Point{static_cast<int>(ownerRect.left + ownerRect.Width() / 2),
                                                   static_cast<int>(ownerRect.top + ownerRect.Height() / 2)};
    const Rect area = MonitorAt(anchor).work;
    const Rect over = owner && IsVisible(owner) && !IsMinimized(owner) ? ownerRect : area;
    const int w = static_cast<int>(client.Width());
    const int h = static_cast<int>(client.Height());
    int x = static_cast<int>(over.left + (over.Width() - w) / 2);
    int y = static_cast<int>(over.top + (over.Height() - h) / 2);
    // The outer max wins when the dialog is larger than the area, so its left and top edges stay
    // inside. With an area from 0 to 1920, a width of 400 and a centred x of 1700, min gives 1520
    // and the right edge lands on 1920.
    x = std::max(area.left, std::min(x, area.right - w));
    y = std::max(area.top, std::min(y, area.bottom - h));

    WindowSpec spec;
    spec.className = "Norv dialog";
    spec.title = tmpl_.title;
    spec.owner = owner;
    spec.rect = Rect{x, y, x + w, y + h};
    spec.style = kStylePopup | kStyleCaption;
    spec.minTrack = Size{w, h};
    window_ = Create(spec, this);
    if (!window_) return -1;
    handler_.OnInit(*this);
    Draw();
    int result = RunModal(window_, owner);
    Destroy(window_);
    window_ = 0;
    if (!ended_) {
      // A quit for the loop around the dialog (or the display went away):
      // the dialog ends as cancelled and the quit goes on to that loop.
      PostQuit(result);
      result = kIdCancel;
    }
    return result;
  }

  // Dialog
  WindowId window() const override { return window_; }
  void End(int result) override {
    // The first result wins; ended_ also tells Run whether the loop stopped through End.
    if (ended_) return;
    ended_ = true;
    EndModal(window_, result);
  }
  void SetTitle(const std::string& utf8) override { plat::ui::SetTitle(window_, utf8); }
  void SetText(int id, const std::string& utf8) override {
    if (const int i = Find(id); i >= 0) {
      tmpl_.controls[i].text = utf8;
      Draw();
    }
  }
  std::string Text(int id) const override {
    const int i = Find(id);
    return i >= 0 ? tmpl_.controls[i].text : std::string();
  }
  bool Checked(int id) const override {
    const int i = Find(id);
    return i >= 0 && checked_[i];
  }
  void SetChecked(int id, bool checked) override {
    // Does not call OnCommand, so a handler may set check marks from inside it without being
    // called again.
    if (const int i = Find(id); i >= 0) {
      checked_[i] = checked;
      Draw();
    }
  }
  void SetProgress(int id, int percent) override {
    if (const int i = Find(id); i >= 0) {
      progress_[i] = std::clamp(percent, 0, 100);
      Draw();
    }
  }

  // WindowHandler
  std::optional<std::intptr_t> OnMessage(WindowId, Message& m) override {
    switch (m.id) {
      case kMsgLButtonDown:
        pressed_ = At(UnpackPoint(m.lparam));
        Draw();
        return 0;
      case kMsgLButtonUp: {
        const int released = At(UnpackPoint(m.lparam));
        // pressed_ is cleared and drawn before Click, so the button looks released while the
        // handler runs. Press and release have to hit the same control, and the test against 0
        // keeps two misses, both -1, from counting as a click.
        const int pressed = pressed_;
        pressed_ = -1;
        Draw();
        if (pressed >= 0 && pressed == released) Click(pressed);
        return 0;
      }
      case kMsgKeyDown:
        Key(m.wparam);
        return 0;
      case kMsgClose:
        Command(kIdCancel);
        return 0;
      case kMsgPaint:
        Draw();
        return 0;
      default:
        return std::nullopt;
    }
  }

 private:
  int Find(int id) const {
    for (std::size_t i = 0; i < tmpl_.controls.size(); ++i) {
      if (tmpl_.controls[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }

  int At(Point p) const {
    for (std::size_t i = 0; i < rects_.size(); ++i) {
      const Rect& r = rects_[i];
      // Right and bottom edges are exclusive. Statics, group boxes and progress bars are passed
      // over, so a group box around a button does not catch its clicks.
      if (Clickable(tmpl_.controls[i]) && r.left <= p.x && p.x < r.right && r.top <= p.y && p.y < r.bottom) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  int NextButton(int from) const {
    const int n = static_cast<int>(tmpl_.controls.size());
    for (int step = 1; step <= n; ++step) {
      const int i = ((from < 0 ? -1 : from) + step) % n;
      if (IsButton(tmpl_.controls[i])) return i;
    }
    return -1;
  }

  // The next control that takes the keyboard (push buttons and check
  // boxes, in template order) forward or back from the focused one.
  int NextFocus(int from, int step) const {
    const int n = static_cast<int>(tmpl_.controls.size());
    // Without a focus, forward begins at index 0 and backward at the last: with n = 4, (0 - 1 + 4)
    // % 4 = 3. Adding n keeps the remainder from going negative.
    int i = from < 0 ? (step > 0 ? -1 : 0) : from;
    for (int tries = 0; tries < n; ++tries) {
      i = (i + step + n) % n;
      if (Clickable(tmpl_.controls[i])) return i;
    }
    return from;
  }

  void Key(std::uintptr_t key) {
    switch (key) {
      case kKeyReturn:
        // A focused check box does not take Return: the default button does.
        if (focus_ >= 0 && IsButton(tmpl_.controls[focus_])) {
          Click(focus_);
        } else if (default_ >= 0) {
          Click(default_);
        }
        break;
      case XK_space:
        if (focus_ >= 0) Click(focus_);
        break;
      case kKeyEscape:
        Command(kIdCancel);
        break;
      case XK_Tab:
      case XK_ISO_Left_Tab:
        focus_ = NextFocus(focus_, key == XK_Tab ? 1 : -1);
        Draw();
        break;
      default:
        break;
    }
  }

  void Click(int index) {
    const DialogControl& control = tmpl_.controls[index];
    if (control.kind == ControlKind::CheckBox) {
      // Toggled before the handler is told, so Checked already returns the new state there. The
      // handler's answer is not used: a check box does not end the dialog by itself.
      checked_[index] = !checked_[index];
      Draw();
      handler_.OnCommand(*this, control.id);
      return;
    }
    Command(control.id);
  }

  void Command(int id) {
    // The handler may call End itself; the End below then does nothing. Returning true keeps the
    // dialog open, even for kIdCancel from Esc or the close box.
    if (ended_ || handler_.OnCommand(*this, id)) return;
    const int index = Find(id);
    // kIdCancel needs no control of that id, so Esc and the close box work in a dialog without a
    // cancel button.
    if (id == kIdCancel || (index >= 0 && IsButton(tmpl_.controls[index]))) End(id);
  }

  void Draw() {
    if (!window_) return;
    const Rect client = DialogUnitsToPixels(tmpl_, Rect{0, 0, tmpl_.size.w, tmpl_.size.h});
    Image image(static_cast<int>(client.Width()), static_cast<int>(client.Height()));
    {
      Canvas canvas(image);
      canvas.Fill(0, 0, image.width, image.height, kFace);
      PangoTextMeasurer measurer;
      // Later controls are painted over earlier ones, so template order matters where they
      // overlap.
      for (std::size_t i = 0; i < tmpl_.controls.size(); ++i) {
        DrawControl(canvas, measurer, static_cast<int>(i));
      }
    }
    PresentInPlace(window_, image);
  }

  void DrawControl(const Canvas& canvas, ITextMeasurer& measurer, int i) const {
    const DialogControl& c = tmpl_.controls[i];
    const Rect& r = rects_[i];
    const int w = static_cast<int>(r.Width());
    const int h = static_cast<int>(r.Height());
    const Size text = measurer.Measure(c.text, tmpl_.font);
    switch (c.kind) {
      case ControlKind::Static:
        DrawWrapped(canvas.cr(), c.text, tmpl_.font, r.left, r.top, std::max(1, w), kInk);
        break;
      case ControlKind::PushButton:
      case ControlKind::DefPushButton:
        canvas.Fill(r.left, r.top, w, h, i == pressed_ ? kButtonPressed : kButton);
        canvas.Frame(r.left, r.top, w, h, i == focus_ ? kFocusFrame : kButtonFrame);
        if (i == focus_) canvas.Frame(r.left + 1, r.top + 1, w - 2, h - 2, kFocusFrame);
        // A button 75 pixels wide leaves 67 for the caption: one of 40 is centred at 17, one of 70
        // is cut and starts at the padding.
        if (text.w > w - 2 * kCaptionPadding) {
          // A caption wider than its button is cut, never drawn over its neighbours.
          const std::string cut = CutToWidth(c.text, w - 2 * kCaptionPadding, tmpl_.font, measurer, true);
          DrawText(canvas.cr(), cut, tmpl_.font, r.left + kCaptionPadding, r.top + (h - text.h) / 2, kInk);
        } else {
          DrawText(canvas.cr(), c.text, tmpl_.font, r.left + (w - text.w) / 2, r.top + (h - text.h) / 2,
                   kInk);
        }
        break;
      case ControlKind::CheckBox: {
        const int top = r.top + (h - kCheckBox) / 2;
        canvas.Fill(r.left, top, kCheckBox, kCheckBox, 0xFFFFFF);
        canvas.Frame(r.left, top, kCheckBox, kCheckBox, 0x333333);
        if (checked_[i]) {
          cairo_t* cr = canvas.cr();
          canvas.Colour(0x333333);
          cairo_set_line_width(cr, 2);
          cairo_move_to(cr, r.left + 3, top + 6.5);
          cairo_line_to(cr, r.left + 5.5, top + 9.5);
          cairo_line_to(cr, r.left + 10, top + 3.5);
          cairo_stroke(cr);
        }
        DrawText(canvas.cr(), c.text, tmpl_.font, r.left + kCheckBox + 5, r.top + (h - text.h) / 2, kInk);
        if (i == focus_) {
          // The frame starts 16 pixels in, 2 before the caption, and may not pass the control's
          // right edge: with w = 60 and a caption of 50, min(54, 44) = 44 ends it exactly there.
          const int frameWidth = std::min(text.w + 4, w - kCheckBox - 3);
          canvas.Frame(r.left + kCheckBox + 3, r.top + (h - text.h) / 2 - 1, frameWidth, text.h + 2, kFocusFrame);
        }
        break;
      }
      case ControlKind::GroupBox:
        // The top line runs at half the caption's height, and the fill below blanks it behind the
        // caption. The height loses the same half, so the bottom edge stays in place.
        canvas.Frame(r.left, r.top + text.h / 2, w, h - text.h / 2, 0xDCDCDC);
        if (!c.text.empty()) {
          canvas.Fill(r.left + 6, r.top, text.w + 4, text.h, kFace);
          DrawText(canvas.cr(), c.text, tmpl_.font, r.left + 8, r.top, kInk);
        }
        break;
      case ControlKind::ProgressBar:
        canvas.Fill(r.left, r.top, w, h, 0xE6E6E6);
        // The bar fills only the area inside the frame: w = 102 at 50 percent gives 50 of 100
        // pixels. SetProgress clamps the value, so it can't run past the frame.
        canvas.Fill(r.left + 1, r.top + 1, (w - 2) * progress_[i] / 100, h - 2, 0x06B025);
        canvas.Frame(r.left, r.top, w, h, 0xBCBCBC);
        break;
    }
  }

  DialogTemplate tmpl_;
  DialogHandler& handler_;
  std::vector<Rect> rects_;
  std::vector<bool> checked_;
  std::vector<int> progress_;
  WindowId window_ = 0;
  int default_ = -1;
  int focus_ = -1;
  int pressed_ = -1;
  bool ended_ = false;
};

}  // namespace

Size DialogBaseUnits(const Font& font) {
  PangoTextMeasurer measurer;
  const Size letters = measurer.Measure("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", font);
  // The sample holds 52 letters, so dividing by 26 gives twice the average width, and adding 1
  // before halving rounds it: 338 gives 13, then 7.
  return Size{std::max(1, (letters.w / 26 + 1) / 2), std::max(1, letters.h)};
}

Rect DialogUnitsToPixels(const DialogTemplate& tmpl, const Rect& units) {
  const Size base = DialogBaseUnits(tmpl.font);
  // Edges are converted, not widths, so rectangles that share an edge in units share it in pixels.
  // A width can differ by a pixel for it: with base.w = 7, units 1 to 3 become 2 to 5, while a
  // width of 2 alone would give 4.
  return Rect{MulDiv(units.left, base.w, 4), MulDiv(units.top, base.h, 8), MulDiv(units.right, base.w, 4),
              MulDiv(units.bottom, base.h, 8)};
}

Rect ControlPixels(const DialogTemplate& tmpl, int id) {
  for (const DialogControl& c : tmpl.controls) {
    if (c.id == id) return DialogUnitsToPixels(tmpl, c.rect);
  }
  return Rect{};
}

int DoModal(const DialogTemplate& tmpl, DialogHandler& handler, WindowId owner) {
  // The dialog lives in this call's frame, so a handler must not keep the Dialog reference after
  // DoModal returns.
  ModalDialog dialog(tmpl, handler);
  return dialog.Run(owner);
}

}  // namespace plat::ui
