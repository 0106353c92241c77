/*
 * Turns a text, a caption and a button set into a dialog template, then runs it as a modal dialog.
 * The text is measured in pixels first and converted to dialog units, since the height it wraps to
 * decides where the buttons go and how tall the box is. The same button set also goes to the
 * handler, which decides what a cancel command means for this box.
 */
#include "platform/MessageBox.h"

#include <algorithm>
#include <vector>

namespace plat::ui {
namespace {

// Dialog units.
constexpr int kMargin = 7;
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 14;
constexpr int kButtonGap = 6;
constexpr int kTextGap = 10;
constexpr int kMaxTextWidth = 280;
constexpr int kMinTextWidth = 60;
constexpr int kTextId = 0xFFFF;

struct Choice {
  int id;
  const char* caption;
};

std::vector<Choice> ChoicesOf(Buttons buttons) {
  switch (buttons) {
    case Buttons::Ok:
      return {{kIdOk, "OK"}};
    case Buttons::OkCancel:
      return {{kIdOk, "OK"}, {kIdCancel, "Cancel"}};
    case Buttons::AbortRetryIgnore:
      return {{kIdAbort, "Abort"}, {kIdRetry, "Retry"}, {kIdIgnore, "Ignore"}};
    case Buttons::YesNoCancel:
      return {{kIdYes, "Yes"}, {kIdNo, "No"}, {kIdCancel, "Cancel"}};
    case Buttons::YesNo:
      return {{kIdYes, "Yes"}, {kIdNo, "No"}};
    case Buttons::RetryCancel:
      return {{kIdRetry, "Retry"}, {kIdCancel, "Cancel"}};
  }
  return {{kIdOk, "OK"}};
}

int CeilDiv(int value, int divisor) { return (value + divisor - 1) / divisor; }

class MessageBoxHandler : public DialogHandler {
 public:
  explicit MessageBoxHandler(Buttons buttons) : buttons_(buttons) {}
  bool OnCommand(Dialog& dialog, int id) override {
    // False leaves the command to the dialog. Only a cancel in a box without a Cancel button is
    // taken here: OK alone answers kIdOk, while Yes/No and Abort/Retry/Ignore swallow it and stay
    // open.
    if (id != kIdCancel) return false;
    for (const Choice& choice : ChoicesOf(buttons_)) {
      if (choice.id == kIdCancel) return false;
    }
    if (buttons_ == Buttons::Ok) dialog.End(kIdOk);
    return true;
  }

 private:
  Buttons buttons_;
};

}  // namespace

DialogTemplate MessageBoxTemplate(const std::string& text, const std::string& caption, Buttons buttons,
                                  unsigned flags) {
  DialogTemplate tmpl;
  tmpl.title = caption;
  const Size base = DialogBaseUnits(tmpl.font);
  const Size pixels = MeasureWrapped(text, tmpl.font, kMaxTextWidth * base.w / 4);
  // A horizontal unit is a quarter of base.w, a vertical one an eighth of base.h. Rounding up
  // keeps the last pixels from being cut off: 501 pixels at base.w 8 give 251 units.
  const int textW = std::max(kMinTextWidth, CeilDiv(pixels.w * 4, base.w));
  const int textH = CeilDiv(pixels.h * 8, base.h);

  const auto choices = ChoicesOf(buttons);
  const int count = static_cast<int>(choices.size());
  const int rowW = count * kButtonWidth + (count - 1) * kButtonGap;
  tmpl.size = Size{std::max(textW, rowW) + 2 * kMargin, kMargin + textH + kTextGap + kButtonHeight + kMargin};
  tmpl.controls.push_back(
      DialogControl{ControlKind::Static, kTextId, Rect{kMargin, kMargin, kMargin + textW, kMargin + textH}, text});

  // Bits 8 and 9 hold the default's index, capped at the last button: kDefButton3 in a two-button
  // box picks index 1.
  const int defaultIndex = std::min(count - 1, static_cast<int>((flags >> 8) & 0x3));
  int x = (tmpl.size.w - rowW) / 2;
  const int y = kMargin + textH + kTextGap;
  for (int i = 0; i < count; ++i) {
    tmpl.controls.push_back(DialogControl{i == defaultIndex ? ControlKind::DefPushButton : ControlKind::PushButton,
                                          choices[i].id, Rect{x, y, x + kButtonWidth, y + kButtonHeight},
                                          choices[i].caption});
    x += kButtonWidth + kButtonGap;
  }
  return tmpl;
}

int MessageBox(WindowId owner, const std::string& text, const std::string& caption, Buttons buttons,
               unsigned flags) {
  MessageBoxHandler handler(buttons);
  return DoModal(MessageBoxTemplate(text, caption, buttons, flags), handler, owner);
}

}  // namespace plat::ui
