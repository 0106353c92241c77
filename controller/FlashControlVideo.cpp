// The control's video windows and the video password: the meeting window's
// video requests go to the control's VideoWindows, the toolbars' commands
// arrive as the control's window messages, and setVideoCfg / getVideoCfg
// keep the password in the VideoConfigStore.

#include "controller/FlashControl.h"
#include "controller/VideoConfigStore.h"
#include "gui/VideoControl.h"
#include "gui/VideoWindows.h"

namespace sswtl {

void FlashControl::CreateVideoWindows() {
    if (!window_ || !deps_.controller) return;
    video_ = std::make_unique<VideoWindows>(deps_.controller, window_);
    video_->OnCreate();
}

std::optional<std::intptr_t> FlashControl::OnVideoMessage(plat::ui::Message& message) {
    if (!video_) return std::nullopt;
    switch (message.id) {
        // The control's own handling of these goes on after the video's.
        case plat::ui::kMsgDestroy:
            video_->OnDestroy();
            return std::nullopt;
        case plat::ui::kMsgActivate:
            video_->OnActivate(message.wparam != 0);
            return std::nullopt;
        default: {
            std::optional<std::intptr_t> result;
            Docking([&] { result = video_->OnVideoCommand(message); });
            return result;
        }
    }
}

void FlashControl::Docking(const std::function<void()>& request) {
    const bool wasDocked = video_->IsDocked();
    request();
    // The video came back into the meeting window: bring that window up
    // with it. Not while this window goes, which docks on the way out.
    if (!wasDocked && video_ && video_->IsDocked() && window_) RestoreAppWindow(false);
}

void FlashControl::ShowVideoWindow(bool show) {
    if (video_) video_->ShowVideoWindow(show);
}

void FlashControl::SetVideoRectAndShow(bool show, const IGUI::VideoRect& rect) {
    if (video_) video_->SetVideoRectAndShow(show, rect.x, rect.y, rect.width, rect.height);
}

void FlashControl::DockVideo() {
    if (video_) Docking([this] { video_->DockVideo(); });
}

void FlashControl::UndockVideo(const std::string& title, const IGUI::VideoRect* rect) {
    if (video_) video_->UndockVideo(title, rect);
}

void FlashControl::ShowCameraSetup(std::shared_ptr<const IGUI::CameraList> cameras, int mode) {
    if (video_) video_->ShowCameraSetup(std::move(cameras), mode);
}

void FlashControl::SetVideoLayoutSchemes(const IGUI::SchemeSet& schemes) {
    if (video_) video_->SetVideoLayoutSchemes(schemes);
}

void FlashControl::SelectVideoLayoutScheme(bool failed, const std::string& name) {
    if (video_) video_->SelectVideoLayoutScheme(failed, name);
}

void FlashControl::CloseCameraSetupAndDock() {
    if (video_) Docking([this] { video_->CloseCameraSetupAndDock(); });
}

void FlashControl::OnStreamingStarted() {
    if (video_) video_->OnStreamingStarted();
}

void FlashControl::OnStreamingStopped() {
    if (video_) video_->OnStreamingStopped();
}

void FlashControl::RefreshCameraSetup() {
    if (video_) video_->RefreshCameraSetup();
}

void FlashControl::OnDockedStateChanged(bool docked) {
    if (video_) video_->OnDockedStateChanged(docked);
}

void FlashControl::NotifyVideoControl() {
    if (video_) video_->NotifyVideoControl();
}

bool FlashControl::IsVideoDocked() const { return !video_ || video_->IsDocked(); }

plat::ui::WindowId FlashControl::VideoControlWindow() const {
    VideoControl* control = video_ ? video_->Control() : nullptr;
    return control ? control->Window() : 0;
}

// ---- the video password

void FlashControl::OnGetVideoCfg(const std::string& arguments) {
    const VideoConfigStore store(deps_.videoConfigFolder.empty() ? VideoConfigStore::DefaultFolder()
                                                                 : deps_.videoConfigFolder);
    CallFunction("OnGetVideoCfg", VideoConfigStore::kResponseFunction, store.OnGetVideoCfg(arguments), "string");
}

void FlashControl::OnSetVideoCfg(const std::string& arguments) {
    VideoConfigStore store(deps_.videoConfigFolder.empty() ? VideoConfigStore::DefaultFolder()
                                                           : deps_.videoConfigFolder);
    store.OnSetVideoCfg(arguments);
}

}  // namespace sswtl
