#pragma once
// A controller of the GUI shell that answers nothing and does nothing: the
// base of the tests' controllers, which override only what they record or
// answer. Any thread.

#include "gui/IGuiController.h"

namespace testsupport {

class NullGuiController : public IGuiController {
public:
    void PauseFromGui(bool /*requestedByUi*/) override {}
    void ResumeFromGui(bool /*requestedByUi*/) override {}
    void RequestResumeSharing() override {}
    void NotifyEnded() override {}
    void ClearEndWithLastConnection() override {}
    void NotifyGui() override {}
};

}  // namespace testsupport
