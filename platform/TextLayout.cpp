/*
 * Measures, cuts and draws UTF-8 text with Pango on cairo. MakeLayout prepares font and text for
 * measuring and drawing alike, so a measured size matches what is later drawn with the same
 * arguments. CharLength sets the character boundaries that counting, cutting and the replacement
 * of stray bytes share. CutToWidth asks the measurer it is given, so it works with real fonts and
 * with fixed advances.
 */
#include "platform/TextLayout.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <memory>

namespace plat::ui {
namespace {

// Length in bytes of the character starting at text[i]; 1 for a stray byte.
std::size_t CharLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = 1;
  if (lead >= 0xF0 && lead < 0xF8) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = lead < 0xF0 ? 3 : 1;
  } else if (lead >= 0xC2) {
    n = 2;
  }
  // A sequence cut short by the end of the text or by a byte that is no continuation counts as a
  // single stray byte. The result is thus at least 1 and never reaches past the end, which the
  // callers' loops need to advance and stop. The index i must lie inside the text.
  if (i + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Drops the reference that pango_cairo_create_layout hands to its caller.
struct LayoutDeleter {
  void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};

std::unique_ptr<PangoLayout, LayoutDeleter> MakeLayout(cairo_t* cr, std::string_view utf8, const Font& font) {
  std::unique_ptr<PangoLayout, LayoutDeleter> layout(pango_cairo_create_layout(cr));
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, ResolveFamily(font.family).c_str());
  // An absolute size is in device units times PANGO_SCALE (1024), not in points, so 11 pixels
  // become 11264 whatever the screen's resolution.
  pango_font_description_set_absolute_size(description, font.pixelSize * PANGO_SCALE);
  pango_font_description_set_weight(description, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout.get(), description);
  // The layout keeps its own copy of the description, so it can be freed here.
  pango_font_description_free(description);
  // Pango wants valid UTF-8: stray bytes become U+FFFD, one character each.
  std::string valid;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t n = CharLength(utf8, i);
    // A length of 1 is either plain ASCII, which is copied, or a stray byte, which has its top bit
    // set.
    if (n == 1 && static_cast<unsigned char>(utf8[i]) >= 0x80) {
      valid += "\xEF\xBF\xBD";
    } else {
      valid.append(utf8.substr(i, n));
    }
    i += n;
  }
  pango_layout_set_text(layout.get(), valid.data(), static_cast<int>(valid.size()));
  return layout;
}

void ShowLayout(cairo_t* cr, PangoLayout* layout, int x, int y, std::uint32_t argb) {
  cairo_save(cr);
  // Cairo takes straight alpha as fractions: 0xFF1A1A1A is alpha 1 and 26 / 255, about 0.1, for
  // each colour. The save and restore around it keep the caller's source colour.
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        ((argb >> 24) & 0xFF) / 255.0);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
}

void Wrap(PangoLayout* layout, int maxWidth) {
  pango_layout_set_width(layout, maxWidth * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
}

// The size of the text laid out on one line, or wrapped at maxWidth (> 0).
Size LayoutSize(std::string_view utf8, const Font& font, int maxWidth) {
  // Nothing is drawn on this one-pixel surface; it only supplies the context a layout is made
  // from.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  Size size;
  {
    auto layout = MakeLayout(cr, utf8, font);
    if (maxWidth > 0) Wrap(layout.get(), maxWidth);
    pango_layout_get_pixel_size(layout.get(), &size.w, &size.h);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return size;
}

}  // namespace

std::string ResolveFamily(const std::string& family) {
  static const char* const kStandIns[] = {"Tahoma", "Arial", "Ariel", "Arial Unicode Ms", "MS Shell Dlg"};
  // The match is exact, case included. Any other name that isn't empty goes on to Pango as it is.
  for (const char* name : kStandIns) {
    if (family == name) return "DejaVu Sans";
  }
  return family.empty() ? "DejaVu Sans" : family;
}

Size PangoTextMeasurer::Measure(std::string_view utf8, const Font& font) { return LayoutSize(utf8, font, 0); }

Size FixedAdvanceMeasurer::Measure(std::string_view utf8, const Font&) {
  return Size{static_cast<int>(CharacterCount(utf8)) * advance_, height_};
}

std::size_t CharacterCount(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); i += CharLength(utf8, i)) ++count;
  return count;
}

std::string FirstCharacters(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < utf8.size() && count < n; ++count) i += CharLength(utf8, i);
  return std::string(utf8.substr(0, i));
}

std::string CutToWidth(std::string_view utf8, int width, const Font& font, ITextMeasurer& measurer, bool ellipsis) {
  // A text that fits whole is returned without an ellipsis, even when one was asked for.
  if (measurer.Measure(utf8, font).w <= width) return std::string(utf8);
  const std::string_view tail = ellipsis ? "..." : "";
  // Character boundaries, then the longest prefix that fits.
  std::size_t best = 0;
  // Each candidate is measured with its tail, so the prefix leaves room for the dots. At an
  // advance of 10 and a width of 60, "abcdefgh" stops at "abcd..." (70) and keeps "abc" (60). The
  // search ends at the first candidate too wide, so it relies on widths not shrinking as
  // characters are added.
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t next = i + CharLength(utf8, i);
    std::string candidate(utf8.substr(0, next));
    candidate.append(tail);
    if (measurer.Measure(candidate, font).w > width) break;
    best = next;
    i = next;
  }
  std::string out(utf8.substr(0, best));
  // Measured again because best may still be 0 with the dots alone too wide: at the same advance a
  // width of 20 gives an empty string.
  if (ellipsis && measurer.Measure(std::string(out) + "...", font).w <= width) out += "...";
  return out;
}

void DrawText(cairo_t* cr, std::string_view utf8, const Font& font, int x, int y, std::uint32_t argb) {
  auto layout = MakeLayout(cr, utf8, font);
  ShowLayout(cr, layout.get(), x, y, argb);
}

Size MeasureWrapped(std::string_view utf8, const Font& font, int maxWidth) {
  Size size = LayoutSize(utf8, font, maxWidth);
  // A single character wider than maxWidth can't be broken, so the layout may come out wider than
  // the limit; the reported width is held to it.
  size.w = std::min(size.w, maxWidth);
  return size;
}

void DrawWrapped(cairo_t* cr, std::string_view utf8, const Font& font, int x, int y, int maxWidth,
                 std::uint32_t argb) {
  // Built and wrapped as in MeasureWrapped, so for the same positive maxWidth the lines break
  // where they were measured.
  auto layout = MakeLayout(cr, utf8, font);
  Wrap(layout.get(), maxWidth);
  ShowLayout(cr, layout.get(), x, y, argb);
}

}  // namespace plat::ui
