/*
 * Passes the GUI's requests to the controller for as long as it exists. A forwarding method locks
 * the weak pointer for its own call only, so the GUI doesn't prolong the controller's life between
 * calls. Once the controller is gone, actions do nothing and queries return a fixed answer chosen
 * per method. Requests that expect an answer register their callback first and send afterwards.
 * The port lookup, the context clean-up and the command-line parser don't need the controller.
 */
#include "app/GuiControllerAdapter.h"

#include "app/CommandLineOptions.h"
#include "app/EnvironmentFunctions.h"
#include "controller/FlashContext.h"
#include "controller/ActionRequest.h"
#include "controller/MessageSignature.h"
#include "controller/ProxyController.h"
#include "controller/TagReader.h"
#include "video/VideoController.h"

GuiControllerAdapter::GuiControllerAdapter(std::weak_ptr<ProxyController> controller)
    : controller_(std::move(controller)) {}

void GuiControllerAdapter::PauseFromGui(bool requestedByUi) {
    // The locked pointer keeps the controller alive until the call returns, even if its other
    // owners let go meanwhile.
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
    // Unescaping comes after the extraction, so an escaped '<' in a name can't be mistaken for
    // markup during the tag search.
    if (!TryGetTagContent(param, tag, content)) return std::string();
    XmlUnescape(content);
    return content;
}

}  // namespace

// With the controller gone, or when the callback is run without a reply, onReply isn't called; a
// caller must not count on an answer.
void GuiControllerAdapter::RequestControllerList(ControllerListHandler onReply) {
    auto c = controller_.lock();
    if (!c) return;
    // Registered before the request goes out; the other way round a quick reply could arrive with
    // no callback to take it.
    c->RegisterCallback(MessageSignature(1, "REQUEST", "RC_GET_CTRL_LIST"),
                        [onReply = std::move(onReply)](const ActionRequest* reply) {
                            if (!reply || !onReply) return true;
                            // Only a reference into the reply; the list gets its own strings, so
                            // it doesn't depend on the reply's lifetime.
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

// Comes from the process-wide setting, so it still answers after the controller is gone.
std::string GuiControllerAdapter::PluginPort() { return GetPluginPortString(); }

void GuiControllerAdapter::OnContainerProbed() {
    if (auto c = controller_.lock()) c->OnContainerProbed();
}

void GuiControllerAdapter::VideoCoordinates(int x, int y, int width, int height) {
    auto c = controller_.lock();
    // Without a video controller the coordinates have nowhere to go.
    if (auto video = c ? c->GetVideoController() : nullptr) video->VideoCoordinatesAsync(x, y, width, height);
}

std::string GuiControllerAdapter::GetZederidUrl() {
    auto c = controller_.lock();
    // "-1" stands in for the URL when there is no controller; it isn't empty, so a test for ""
    // misses it.
    return c ? c->GetZederidUrl() : std::string("-1");
}

bool GuiControllerAdapter::IsHost() {
    auto c = controller_.lock();
    // Without a controller the user counts as host.
    return c ? c->IsHost() : true;
}

bool GuiControllerAdapter::IsClosing() {
    auto c = controller_.lock();
    // A controller that is gone counts as closing, so callers see the same answer during and after
    // shutdown.
    return !c || c->IsClosing();
}

bool GuiControllerAdapter::HasUiConnection() {
    auto c = controller_.lock();
    return c && c->HasUiConnection();
}

void GuiControllerAdapter::CloseUiConnections() {
    if (auto c = controller_.lock()) c->CloseUiConnections();
}

// Any answer will do: the callback ignores its content and also runs onAnswer for a null one.
// Without a controller nothing is registered or sent, and onAnswer isn't called.
void GuiControllerAdapter::RequestTerminateFlashSession(std::function<void()> onAnswer) {
    auto c = controller_.lock();
    if (!c) return;
    c->RegisterCallback(MessageSignature(1, "COMMAND", "PL_TERMINATE_FLASH_SESSION"),
                        [onAnswer = std::move(onAnswer)](const ActionRequest*) {
                            if (onAnswer) onAnswer();
                            return true;
                        });
    // What the web UI has always been sent here; whatever it answers, the
    // caller's fallback timer covers a silent one.
    c->SendCameraSetupClosedEvent(-1);
}

// Works on the given text alone: it is loaded into a temporary context, the session is cleared
// there, and the resulting XML is returned.
std::string GuiControllerAdapter::ClearSessionFromContext(const std::string& xml) {
    FlashContext context(sswtl::LaunchContext{xml, false});
    context.ClearSession();
    return context.GetXml();
}

// Splits at blanks and tabs outside quotes, then lets CommandLineOptions read the pieces. For
// example, -lyncuri "a b" link becomes three arguments, so "a b" is the URI and link the URL.
std::shared_ptr<CommandLineOptions> GuiControllerAdapter::ParseCommandLine(const std::string& text) {
    // A second start hands over its arguments joined into one text (quoted
    // where they hold blanks or quotes); parsed as one argument, a link
    // after an option would be lost.
    std::vector<std::string> args;
    std::string arg;
    // inArg is kept apart from arg being empty so that a quoted empty argument survives. In
    // -lyncuri "" link the empty text is the option's value; if it were dropped, link would be
    // taken as the value and the URL lost.
    bool inArg = false, quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes a backslash escapes only a quote; before anything else it is an
            // ordinary character and is kept.
            if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
                arg += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                arg += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inArg) args.push_back(std::move(arg));
            // A moved-from string has an unspecified value, so it is cleared before the next
            // argument is collected.
            arg.clear();
            inArg = false;
        } else if (c == '"') {
            // A quote may open in the middle of an argument and doesn't end it: a"b c"d gives "ab
            // cd".
            quoted = inArg = true;
        } else {
            arg += c;
            inArg = true;
        }
    }
    // The last argument has no blank after it to end it; one whose closing quote is missing is
    // stored here too.
    if (inArg) args.push_back(std::move(arg));
    auto options = std::make_shared<CommandLineOptions>();
    options->Parse(args);
    return options;
}

std::shared_ptr<VideoController> GuiControllerAdapter::GetVideoController() {
    // The caller gets shared ownership of the video controller, or null once the main controller
    // is gone.
    auto c = controller_.lock();
    return c ? c->GetVideoController() : nullptr;
}

void GuiControllerAdapter::SendCameraSetupClosed() {
    if (auto c = controller_.lock()) c->SendCameraSetupClosedCommand(-1);
}

// ---- the tray GUI

std::shared_ptr<IGUI> GuiControllerAdapter::GetGui() {
    // Null has to be expected here, both during shutdown and whenever the controller has no GUI to
    // give.
    auto c = controller_.lock();
    return c ? c->GetGui() : nullptr;
}

void GuiControllerAdapter::SelectShareTarget(IGUI::SharedArea area, IGUI::WindowHandle window) {
    if (auto c = controller_.lock()) c->SelectShareTarget(area, window);
}

void GuiControllerAdapter::OnDisplayChange(int bitsPerPixel, int width, int height) {
    if (auto c = controller_.lock()) c->OnDisplayChange(bitsPerPixel, width, height);
}

// ---- the dialogs

void GuiControllerAdapter::ReplyToUiRequest(std::unique_ptr<ActionRequest> request) {
    // Ownership of the request passes to the controller; if that is gone, the request is destroyed
    // on return and no reply is sent.
    if (auto c = controller_.lock()) c->ReplyToUiRequest(std::move(request), -1);
}

bool GuiControllerAdapter::IsUiConnectionOpen(int connectionId) {
    // With no controller a connection counts as closed.
    auto c = controller_.lock();
    return c && c->IsUiConnectionOpen(connectionId);
}

bool GuiControllerAdapter::AreChimesEnabled() {
    // With no controller chimes count as off.
    auto c = controller_.lock();
    return c && c->AreChimesEnabled();
}
