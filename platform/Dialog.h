#pragma once
// Modal dialogs from templates: a titled window with static texts, push
// buttons, check boxes, group boxes and progress bars placed in dialog
// units (a quarter of the font's average character width, an eighth of its
// line height), drawn by the layer. A dialog runs its own loop on the
// calling thread (which may be a thread of its own, with its own X
// connection) while its owner, on any thread, is disabled.

#include <memory>
#include <string>
#include <vector>

#include "platform/TextLayout.h"
#include "platform/Window.h"

namespace plat::ui {

// The end codes of the standard buttons.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdAbort = 3;
constexpr int kIdRetry = 4;
constexpr int kIdIgnore = 5;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

enum class ControlKind { Static, PushButton, DefPushButton, CheckBox, GroupBox, ProgressBar };

struct DialogControl {
  ControlKind kind = ControlKind::Static;
  int id = 0;
  Rect rect;  // dialog units, client coordinates
  std::string text;
};

struct DialogTemplate {
  std::string title;
  Size size;  // dialog units
  Font font{"MS Shell Dlg", 11, false};
  std::vector<DialogControl> controls;
};

// Pixels per 4 horizontal and per 8 vertical dialog units for the font.
Size DialogBaseUnits(const Font& font);
// A rectangle of the template in pixels.
Rect DialogUnitsToPixels(const DialogTemplate& tmpl, const Rect& units);
// The control of that id in pixels; an empty rectangle when there is none.
Rect ControlPixels(const DialogTemplate& tmpl, int id);

// What the dialog's handler may do with it while it runs (on its thread).
class Dialog {
 public:
  virtual ~Dialog() = default;
  virtual WindowId window() const = 0;
  // Ends the modal loop with this result.
  virtual void End(int result) = 0;
  virtual void SetTitle(const std::string& utf8) = 0;
  virtual void SetText(int id, const std::string& utf8) = 0;
  virtual std::string Text(int id) const = 0;
  virtual bool Checked(int id) const = 0;
  virtual void SetChecked(int id, bool checked) = 0;
  // 0..100.
  virtual void SetProgress(int id, int percent) = 0;
};

class DialogHandler {
 public:
  virtual ~DialogHandler() = default;
  // Before the dialog is shown.
  virtual void OnInit(Dialog&) {}
  // A push button or check box was clicked, Return pressed the focused
  // push button, or Esc or the close box asked for kIdCancel. True when
  // handled; otherwise a push button's command (and kIdCancel) ends the
  // dialog with its id.
  virtual bool OnCommand(Dialog&, int /*id*/) { return false; }
};

// Runs the dialog: centred over its owner when that is visible and not
// minimised, else on the work area of the monitor where the owner or the
// pointer is, and kept inside that area; the owner disabled until it ends. Return
// presses the focused push button (the default one at first, and also while
// a check box has the focus), Space the focused button or check box, Tab and
// Shift+Tab move the focus to the next or previous one of them in template
// order. The result passed to End; -1 when no
// window could be made. A quit meant for an outer loop ends the dialog with
// kIdCancel and is passed on.
int DoModal(const DialogTemplate& tmpl, DialogHandler& handler, WindowId owner);

}  // namespace plat::ui
