#pragma once
// The standard message box: a modal dialog with the text, a caption and a
// row of standard buttons.

#include <string>

#include "platform/Dialog.h"

namespace plat::ui {

enum class Buttons { Ok, OkCancel, AbortRetryIgnore, YesNoCancel, YesNo, RetryCancel };

enum MessageBoxFlags : unsigned {
  kDefButton1 = 0,
  kDefButton2 = 0x100,
  kDefButton3 = 0x200,
};

// The dialog MessageBox shows: the text wrapped at a readable width above
// the buttons, which lie centred in a row, the default one as the flags say.
DialogTemplate MessageBoxTemplate(const std::string& text, const std::string& caption, Buttons buttons,
                                  unsigned flags = 0);

// The id of the button pressed (kIdOk, kIdCancel, ...). Esc and the close
// box answer kIdCancel where there is a Cancel button and kIdOk for a box
// with OK alone; boxes without either ignore them. -1 when no window could
// be made.
int MessageBox(WindowId owner, const std::string& text, const std::string& caption, Buttons buttons,
               unsigned flags = 0);

}  // namespace plat::ui
