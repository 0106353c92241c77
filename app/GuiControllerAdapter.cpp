#include "app/GuiControllerAdapter.h"

#include "controller/ProxyController.h"
#include "log/Log.h"

GuiControllerAdapter::GuiControllerAdapter(std::weak_ptr<ProxyController> controller)
    : controller_(std::move(controller)) {}

void GuiControllerAdapter::PauseFromGui(bool requestedByUi) {
    if (auto c = controller_.lock()) c->PauseFromGui(requestedByUi);
}

void GuiControllerAdapter::ResumeFromGui(bool requestedByUi) {
    if (auto c = controller_.lock()) c->ResumeFromGui(requestedByUi);
}

// The PL_RESUME_SS request and the ENDED notification are the controller's
// replies; until it offers them they are only noted.
void GuiControllerAdapter::RequestResumeSharing() { LogDebug("GuiControllerAdapter: resume request not sent"); }

void GuiControllerAdapter::NotifyEnded() { LogDebug("GuiControllerAdapter: ENDED not sent"); }

void GuiControllerAdapter::ClearEndWithLastConnection() {
    if (auto c = controller_.lock()) c->SetEndWithLastConnection(false);
}
