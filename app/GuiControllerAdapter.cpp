#include "app/GuiControllerAdapter.h"

#include "controller/ActionRequest.h"
#include "controller/MessageSignature.h"
#include "controller/ProxyController.h"
#include "controller/TagReader.h"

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

// ---- the control bar

namespace {

// The element's content unescaped; empty when it is missing.
std::string ReplyElement(const std::string& param, const char* tag) {
    std::string content;
    if (!TryGetTagContent(param, tag, content)) return std::string();
    XmlUnescape(content);
    return content;
}

}  // namespace

void GuiControllerAdapter::RequestControllerList(ControllerListHandler onReply) {
    auto c = controller_.lock();
    if (!c) return;
    c->RegisterCallback(MessageSignature(1, "REQUEST", "RC_GET_CTRL_LIST"),
                        [onReply = std::move(onReply)](const ActionRequest* reply) {
                            if (!reply || !onReply) return true;
                            const std::string& param = reply->m_param;
                            ControllerListReply list;
                            list.hosts = ReplyElement(param, "host");
                            list.sharer = ReplyElement(param, "sharer");
                            list.attendees = ReplyElement(param, "attendees");
                            onReply(list);
                            return true;
                        });
    c->RequestControllerList(-1);
}

void GuiControllerAdapter::ClearCallbacks() {
    if (auto c = controller_.lock()) c->ClearCallbacks();
}

void GuiControllerAdapter::RequestStopSharing() {
    if (auto c = controller_.lock()) c->RequestStopSharing(-1);
}

void GuiControllerAdapter::SetRemoteController(const std::string& name) {
    if (auto c = controller_.lock()) c->SetRemoteController(name, -1);
}

void GuiControllerAdapter::RequestDisableRemoteControl() {
    if (auto c = controller_.lock()) c->RequestDisableRemoteControl(-1);
}

void GuiControllerAdapter::ScheduleCapture() {
    if (auto c = controller_.lock()) c->ScheduleCapture();
}

// ---- the dialogs

void GuiControllerAdapter::ReplyToUiRequest(std::unique_ptr<ActionRequest> request) {
    if (auto c = controller_.lock()) c->ReplyToUiRequest(std::move(request), -1);
}

bool GuiControllerAdapter::AreChimesEnabled() {
    auto c = controller_.lock();
    return c && c->AreChimesEnabled();
}
