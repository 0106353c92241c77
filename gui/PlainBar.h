#pragma once
// The screen-sharing control bar until the real one takes its place: a host
// of the widget kit with the bar's background and no widgets. It takes the
// bar's state and redraw messages and keeps the kit's keep-visible count.
//
// Threads: the GUI thread only (the kit has no locks).

#include <memory>

#include "gui/IControlBar.h"
#include "gui/fancygui/FancyGui.h"

namespace sswtl {

class PlainBar : public WTL::FancyGui, public IControlBar {
public:
    // Null when no window can be made.
    static std::shared_ptr<PlainBar> Create(plat::ui::WindowId owner);
    ~PlainBar() override;

    // IControlBar
    plat::ui::WindowId Window() const override { return window(); }
    void HoldVisible() override;
    void ReleaseVisible() override;
    void SetExpanded(bool expanded) override;
    void DestroyWindow() override { FancyGui::DestroyWindow(); }

    bool IsExpanded() override { return expanded_; }

    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& message) override;

protected:
    void LoadBackground(Bitmap& bitmap) override;
    void CreateWidgets(std::vector<std::shared_ptr<VirtualWnd>>&) override {}
    void OnWidgetsCreated() override {}
    void OnDestroyWindow() override {}
    int GetAutoHideDelay() override { return 1000; }
    int GetExpandedTimeout() override { return 5000; }
    void AdjustSize(plat::ui::Size& size) override { size.h += 10; }

private:
    PlainBar() = default;

    bool expanded_ = false;
};

}  // namespace sswtl
