// Presenting a 1048 x 552 ARGB frame on a layered window (cairo composes the
// frame, the desktop layer puts it on the window), against a bare XPutImage
// of the same bytes on the same server, in the same run. Frames per second
// in the "fps" counter. Runs on a private Xvfb.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <memory>

#include "platform/Image.h"
#include "platform/TextLayout.h"
#include "platform/Window.h"
#include "support/XvfbServer.h"

namespace {

constexpr int kWidth = 1048;
constexpr int kHeight = 552;

testsupport::XvfbServer& Server() {
  static testsupport::XvfbServer server;
  return server;
}

class NoMessages : public plat::ui::WindowHandler {
 public:
  std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message&) override { return std::nullopt; }
};

// One frame as the bar draws it: a background, a panel and a line of text.
void Compose(plat::ui::Image& frame, int step) {
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(frame.pixels.data()), CAIRO_FORMAT_ARGB32, frame.width, frame.height,
      frame.width * 4);
  cairo_t* cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0.12, 0.12, 0.12, 0.9);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgba(cr, 0.9, 0.9, 0.9, 0.5);
  cairo_rectangle(cr, 120 + step % 50, 60, 260, 60);
  cairo_fill(cr);
  plat::ui::DrawText(cr, "Zoë Müller is sharing", plat::ui::Font{"Tahoma", 13, true}, 20, 20, 0xFFFFFFFF);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

void BM_ComposeAndPresent(benchmark::State& state) {
  if (!Server().ok()) {
    state.SkipWithError(Server().error().c_str());
    return;
  }
  plat::ui::SetDisplayName(Server().display());
  NoMessages handler;
  plat::ui::WindowSpec spec;
  spec.className = "Norv bench";
  spec.style = plat::ui::kStylePopup | plat::ui::kStyleLayered | plat::ui::kStyleVisible;
  spec.rect = plat::Rect{0, 0, kWidth, kHeight};
  const plat::ui::WindowId window = plat::ui::Create(spec, &handler);
  plat::ui::Image frame(kWidth, kHeight);
  int step = 0;
  for (auto _ : state) {
    Compose(frame, ++step);
    plat::ui::PresentArgb(window, frame, plat::Point{0, 0}, plat::ui::Size{kWidth, kHeight});
    // A round trip: the frame has reached the server.
    benchmark::DoNotOptimize(plat::ui::Title(window));
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  plat::ui::Destroy(window);
  plat::ui::CloseThreadDisplay();
}
BENCHMARK(BM_ComposeAndPresent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareXPutImage(benchmark::State& state) {
  if (!Server().ok()) {
    state.SkipWithError(Server().error().c_str());
    return;
  }
  Display* display = XOpenDisplay(Server().display().c_str());
  XVisualInfo info;
  XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &info);
  XSetWindowAttributes attributes{};
  attributes.colormap = XCreateColormap(display, DefaultRootWindow(display), info.visual, AllocNone);
  attributes.override_redirect = True;
  const Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, kWidth, kHeight, 0, 32,
                                      InputOutput, info.visual, CWColormap | CWBorderPixel | CWOverrideRedirect,
                                      &attributes);
  XMapWindow(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  plat::ui::Image frame(kWidth, kHeight);
  Compose(frame, 0);
  XImage* image = XCreateImage(display, info.visual, 32, ZPixmap, 0, reinterpret_cast<char*>(frame.pixels.data()),
                               kWidth, kHeight, 32, 0);
  for (auto _ : state) {
    XPutImage(display, window, gc, image, 0, 0, 0, 0, kWidth, kHeight);
    XSync(display, False);
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  image->data = nullptr;
  XDestroyImage(image);
  XFreeGC(display, gc);
  XCloseDisplay(display);
}
BENCHMARK(BM_BareXPutImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
