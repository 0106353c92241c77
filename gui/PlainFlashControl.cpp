/*
 * Shows a still picture in a child window where the web UI would be, and answers the control's
 * requests without loading anything. Factory supplies the port text, Create makes the window, and
 * Paint draws a fresh face at the client size whenever the window is created, resized or asked to
 * paint. The window id is the state the methods share: 0 means no window, and Paint, Resize and
 * Close then do nothing to the screen.
 */
#include "gui/PlainFlashControl.h"

#include <cairo.h>

#include <algorithm>

#include "gui/IGuiController.h"
#include "log/Log.h"
#include "platform/Canvas.h"
#include "platform/TextLayout.h"
#include "platform/Window.h"

namespace sswtl {

PlainFlashControl::PlainFlashControl(std::string port) : port_(std::move(port)) {}

PlainFlashControl::~PlainFlashControl() { Close(); }

FlashControlFactory PlainFlashControl::Factory() {
    return [](const std::shared_ptr<IGuiController>& controller, CommandLineOptions*,
              plat::ui::WindowId) -> std::unique_ptr<IFlashControl> {
        // The port is read once, when the control is made, and stays fixed for its life. A null
        // controller gives an empty port, which DrawFace words differently.
        return std::make_unique<PlainFlashControl>(controller ? controller->PluginPort() : std::string());
    };
}

plat::ui::WindowId PlainFlashControl::Create(plat::ui::WindowId parent, const plat::Rect& rect) {
    // A second call returns the existing window and ignores the new parent and rectangle; call
    // Close first to get another one.
    if (window_) return window_;
    plat::ui::WindowSpec spec;
    spec.className = kWindowName;
    spec.title = kWindowName;
    spec.parent = parent;
    spec.rect = rect;
    spec.style = plat::ui::kStyleChild | plat::ui::kStyleVisible;
    window_ = plat::ui::Create(spec, this);
    // A message handled while the window is being made finds window_ still 0 and paints nothing,
    // so the first face is drawn here.
    if (window_) Paint();
    return window_;
}

void PlainFlashControl::Resize(const plat::Rect& rect) {
    if (!window_) return;
    plat::ui::Place(window_, rect, plat::ui::ZOrder::Keep, plat::ui::kPlaceNoActivate);
    // Painting at once records the new size, so a size message for the same dimensions doesn't
    // draw again.
    Paint();
}

void PlainFlashControl::Close() {
    const plat::ui::WindowId window = window_;
    // Cleared before the destruction, so that a message arriving during it can't paint a dying
    // window, and a second Close, such as the destructor's, has nothing left to do.
    window_ = 0;
    if (window) plat::ui::Destroy(window);
}

void PlainFlashControl::LoadFlash(const LaunchContext& context) {
    // Nothing can be loaded; the context is kept for what asks about it.
    context_ = context;
}

bool PlainFlashControl::ProcessLyncRequest(const std::string&, const std::string&) {
    LogInfo("[lync] There is no flashControl_ object - NOT IMPLEMENTED");
    return false;
}

plat::ui::Image PlainFlashControl::DrawFace(int width, int height, const std::string& port) {
    // An image of at least 1 by 1 is made even for a zero or negative size.
    plat::ui::Image face(std::max(width, 1), std::max(height, 1));
    plat::ui::Canvas canvas(face);
    canvas.Fill(0, 0, face.width, face.height, kBackground);
    const int middle = face.height / 2;
    // All vertical places hang on the stripe. For a height of 600 the middle is 300, the stripe
    // covers 260 to 266, the title ends at 248 and the small line starts at 282.
    canvas.Fill(0, middle + kStripeOffset, face.width, kStripeHeight, kStripe);

    plat::ui::Font title{"Arial", 36, true};
    const plat::ui::Size titleSize = plat::ui::PangoTextMeasurer().Measure(kProductName, title);
    // Text wider than the face gets a negative left edge and so runs over both sides evenly. The
    // OR fills the top byte, which kText leaves at zero.
    plat::ui::DrawText(canvas.cr(), kProductName, title, (face.width - titleSize.w) / 2,
                       middle + kStripeOffset - titleSize.h - 12, 0xFF000000 | kText);

    const std::string line = port.empty() ? std::string("Waiting for the web UI")
                                          : "Waiting for the web UI on command port " + port;
    plat::ui::Font small{"Arial", 16, false};
    const plat::ui::Size lineSize = plat::ui::PangoTextMeasurer().Measure(line, small);
    plat::ui::DrawText(canvas.cr(), line, small, (face.width - lineSize.w) / 2,
                       middle + kStripeOffset + kStripeHeight + 16, 0xFF000000 | kText);
    return face;
}

void PlainFlashControl::Paint() {
    if (!window_) return;
    const plat::Rect client = plat::ui::ClientRect(window_);
    const int width = static_cast<int>(client.Width());
    const int height = static_cast<int>(client.Height());
    // Returning before the sizes are stored keeps them at those of the last face really drawn.
    if (width <= 0 || height <= 0) return;
    paintedWidth_ = width;
    paintedHeight_ = height;
    plat::ui::PresentInPlace(window_, DrawFace(width, height, port_));
}

std::optional<std::intptr_t> PlainFlashControl::OnMessage(plat::ui::WindowId, plat::ui::Message& m) {
    switch (m.id) {
        case plat::ui::kMsgSize: {
            // The size message packs the width in the low 16 bits and the height in the next 16:
            // 0x02580320 is 800 by 600.
            const int width = static_cast<int>(m.lparam & 0xFFFF);
            const int height = static_cast<int>((m.lparam >> 16) & 0xFFFF);
            if (width != paintedWidth_ || height != paintedHeight_) Paint();
            return 0;
        }
        case plat::ui::kMsgPaint:
            Paint();
            return 0;
        case plat::ui::kMsgDestroy:
            // The window is already going, so only the id is dropped; a later Close then won't
            // destroy it twice.
            window_ = 0;
            return 0;
        default:
            return std::nullopt;
    }
}

}  // namespace sswtl
