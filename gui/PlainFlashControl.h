#pragma once
// The control in the meeting window while no web UI can be hosted: it holds
// no web UI object, so the load check never prompts, and its window shows a
// static face with the product name and the command port that a web UI
// connects to. The video and window requests do nothing here.
//
// Threads: GUI thread only.

#include <memory>
#include <string>

#include "gui/IFlashControl.h"
#include "platform/Image.h"
#include "platform/MessageQueue.h"

namespace sswtl {

class PlainFlashControl : public IFlashControl, private plat::ui::WindowHandler {
public:
    static constexpr char kWindowName[] = "Zederid";
    static constexpr char kProductName[] = "Norv Zederid";
    // The face's colours (0xRRGGBB), for tests that look at it.
    static constexpr std::uint32_t kBackground = 0x1F3A5F;
    static constexpr std::uint32_t kStripe = 0xE8A33D;
    static constexpr std::uint32_t kText = 0xFFFFFF;
    static constexpr int kStripeHeight = 6;
    // The stripe's top edge, from the window's vertical centre.
    static constexpr int kStripeOffset = -40;

    // port: the command port's text; empty when unknown.
    explicit PlainFlashControl(std::string port);
    ~PlainFlashControl() override;

    // The factory that makes this control, asking the controller for the
    // command port.
    static FlashControlFactory Factory();

    plat::ui::WindowId Create(plat::ui::WindowId parent, const plat::Rect& rect) override;
    plat::ui::WindowId Window() const override { return window_; }
    void Resize(const plat::Rect& rect) override;
    void Close() override;
    void LoadFlash(const LaunchContext& context) override;
    bool IsFlashLoaded() const override { return false; }
    bool IsContainerProbed() const override { return false; }
    bool HasWindowParams() const override { return context_.windowParams; }
    LaunchContext Context() const override { return context_; }
    bool ConfirmAppClose() override { return true; }
    void ClearAppCloseWarning() override {}
    void RestoreAppWindow(bool) override {}
    void MinimizeAppWindow(bool) override {}
    bool ProcessLyncRequest(const std::string& account, const std::string& contacts) override;

    // The face for a window of that size.
    static plat::ui::Image DrawFace(int width, int height, const std::string& port);

private:
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;
    void Paint();

    const std::string port_;
    plat::ui::WindowId window_ = 0;
    LaunchContext context_;
    int paintedWidth_ = 0;
    int paintedHeight_ = 0;
};

}  // namespace sswtl
