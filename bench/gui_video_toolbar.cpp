// A full redraw of the undocked video toolbar's face (three labels, five
// see-through picture buttons drawn as its controls draw them, composed
// over the toolbar's background)
// against a bare cairo composition of the same faces from pictures drawn
// once, in the same run.

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <map>
#include <memory>
#include <vector>

#include "gui/BitmapButton.h"
#include "gui/BitmapText.h"
#include "gui/VideoToolbarLayout.h"
#include "platform/TextLayout.h"

namespace {

using namespace sswtl;

struct Face {
  int id;
  const char* label;  // null for a button
};
const Face kFaces[] = {
    {video::kLabelCameraOn, "Camera On"},   {video::kLabelCameraOff, "Camera Off"},
    {video::kLabelNoCamera, "No camera found"}, {video::kUndockedSettings, nullptr},
    {video::kUndockedStart, nullptr},       {video::kUndockedStop, nullptr},
    {video::kUndockedLayout, nullptr},      {video::kUndockedDock, nullptr},
};

void Blit(const plat::ui::Image& face, const plat::Rect& at, plat::ui::Image& target) {
  for (int y = 0; y < face.height && at.top + y < target.height; ++y)
    for (int x = 0; x < face.width && at.left + x < target.width; ++x)
      target.At(at.left + x, at.top + y) = plat::ui::Over(face.At(x, y), target.At(at.left + x, at.top + y));
}

// A control's face as the toolbar's controls draw it: the toolbar's face
// beneath, then the label's text or the button's picture.
plat::ui::Image DrawFace(const Face& f, const Bitmap& picture, const plat::Rect& at,
                         plat::ui::ITextMeasurer& measurer) {
  plat::ui::Image face(static_cast<int>(at.Width()), static_cast<int>(at.Height()), 0xFF222222);
  if (f.label) {
    CAtlBitmapText::DrawCentred(face, f.label, 0x00FF00, 96, measurer);
  } else {
    CAtlBitmapButton::DrawPicture(&picture, true, face);
  }
  return face;
}

void ToolbarRedraw(benchmark::State& state) {
  const std::unique_ptr<Bitmap> picture = LoadBitmapFromResource(221, "PNG", 0);
  plat::ui::PangoTextMeasurer measurer;
  const auto placements = video::UndockedPlacements(video::kToolbarWidth, false);
  for (auto _ : state) {
    plat::ui::Image toolbar(video::kToolbarWidth, video::kToolbarHeight, 0xFF222222);
    for (const auto& p : placements) {
      for (const Face& f : kFaces) {
        if (f.id == p.id) Blit(DrawFace(f, *picture, p.rect, measurer), p.rect, toolbar);
      }
    }
    benchmark::DoNotOptimize(toolbar.pixels.data());
  }
}
BENCHMARK(ToolbarRedraw);

void BareCairoComposition(benchmark::State& state) {
  // The same faces, drawn once, then only composed.
  const auto placements = video::UndockedPlacements(video::kToolbarWidth, false);
  const std::unique_ptr<Bitmap> picture = LoadBitmapFromResource(221, "PNG", 0);
  plat::ui::PangoTextMeasurer measurer;
  std::map<int, plat::ui::Image> faces;
  for (const auto& p : placements) {
    for (const Face& f : kFaces) {
      if (f.id == p.id) faces[f.id] = DrawFace(f, *picture, p.rect, measurer);
    }
  }
  for (auto _ : state) {
    plat::ui::Image toolbar(video::kToolbarWidth, video::kToolbarHeight, 0xFF222222);
    cairo_surface_t* target = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(toolbar.pixels.data()), CAIRO_FORMAT_ARGB32, toolbar.width, toolbar.height,
        toolbar.width * 4);
    cairo_t* cr = cairo_create(target);
    for (const auto& p : placements) {
      plat::ui::Image& face = faces[p.id];
      cairo_surface_t* source = cairo_image_surface_create_for_data(
          reinterpret_cast<unsigned char*>(face.pixels.data()), CAIRO_FORMAT_ARGB32, face.width, face.height,
          face.width * 4);
      cairo_set_source_surface(cr, source, p.rect.left, p.rect.top);
      cairo_paint(cr);
      cairo_surface_destroy(source);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(target);
    benchmark::DoNotOptimize(toolbar.pixels.data());
  }
}
BENCHMARK(BareCairoComposition);

}  // namespace
