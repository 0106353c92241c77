/*
 * Draws an empty control bar and keeps its visibility count in step with holds and expansion.
 * Holds and the expanded state add to one counter, keepVisibleCount, and each change is followed
 * by UpdateAutoHide so the base class can act on the new count.
 */
#include "gui/PlainBar.h"

#include "gui/GuiMessages.h"

namespace sswtl {
namespace {
constexpr int kBarBackground = 179;
}  // namespace

std::shared_ptr<PlainBar> PlainBar::Create(plat::ui::WindowId owner) {
    std::shared_ptr<PlainBar> bar(new PlainBar());
    // The window is made only after the object is complete and owned; on failure the shared
    // pointer frees it.
    if (!bar->FancyGui::Create(owner)) return nullptr;
    return bar;
}

// Run in this body, the base's teardown still reaches this class's overrides of its virtual
// methods.
PlainBar::~PlainBar() { FancyGui::DestroyWindow(); }

void PlainBar::LoadBackground(Bitmap& bitmap) {
    auto picture = ::LoadBitmapFromResource(kBarBackground, "PNG", 0);
    // A missing resource leaves an empty bitmap instead of a null dereference.
    bitmap = picture ? *picture : Bitmap();
}

void PlainBar::HoldVisible() {
    ++keepVisibleCount;
    UpdateAutoHide();
}

// Each call must pair with one HoldVisible, as nothing here stops the count from going below zero.
void PlainBar::ReleaseVisible() {
    --keepVisibleCount;
    UpdateAutoHide();
}

void PlainBar::SetExpanded(bool expanded) {
    // Without this return a repeated call would count twice. With one hold, expanding gives 2 and
    // collapsing gives 1, so the hold still stands.
    if (expanded == expanded_) return;
    expanded_ = expanded;
    keepVisibleCount += expanded ? 1 : -1;
    UpdateAutoHide();
    needsRedraw = true;
    Redraw();
}

std::optional<std::intptr_t> PlainBar::OnMessage(plat::ui::WindowId window, plat::ui::Message& m) {
    switch (m.id) {
        case bar::kSetState:
            SetState(static_cast<int>(m.wparam));
            return 0;
        case bar::kRefresh:
            needsRedraw = true;
            Redraw();
            return 0;
        default:
            return FancyGui::OnMessage(window, m);
    }
}

}  // namespace sswtl
