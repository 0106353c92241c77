/*
 * Posts the finished message from Start itself, so the answer comes as a message.
 */
#include "gui/InstantUpdateCheck.h"

#include "gui/GuiMessages.h"

namespace sswtl {

void InstantUpdateCheck::Start() {
    plat::ui::Message finished;
    finished.id = tray::kUpdaterFinished;
    finished.wparam = 0;
    plat::ui::Post(notify_, std::move(finished));
}

}  // namespace sswtl
