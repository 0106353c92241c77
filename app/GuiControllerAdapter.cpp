#include "app/GuiControllerAdapter.h"

#include "controller/ProxyController.h"

GuiControllerAdapter::GuiControllerAdapter(std::weak_ptr<ProxyController> controller)
    : controller_(std::move(controller)) {}

void GuiControllerAdapter::PauseFromGui(bool requestedByUi) {
    if (auto c = controller_.lock()) c->PauseFromGui(requestedByUi);
}

void GuiControllerAdapter::ResumeFromGui(bool requestedByUi) {
    if (auto c = controller_.lock()) c->ResumeFromGui(requestedByUi);
}

void GuiControllerAdapter::RequestResumeSharing() {
    if (auto c = controller_.lock()) c->RequestResumeSharing(-1);
}

void GuiControllerAdapter::NotifyEnded() {
    if (auto c = controller_.lock()) c->NotifyEnded(-1);
}

void GuiControllerAdapter::ClearEndWithLastConnection() {
    if (auto c = controller_.lock()) c->SetEndWithLastConnection(false);
}

void GuiControllerAdapter::NotifyGui() {
    if (auto c = controller_.lock()) c->NotifyGui();
}
