#pragma once
// Text measured, cut and drawn as UTF-8 characters (never inside one), with
// the fonts the GUI names mapped to installed ones through fontconfig.
// Measurers may be called from any thread; drawing goes to a cairo context
// of the caller's thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Window.h"

typedef struct _cairo cairo_t;

namespace plat::ui {

struct Font {
  std::string family = "Tahoma";  // "Tahoma", "Arial", "MS Shell Dlg", ... map to a sans font
  int pixelSize = 11;
  bool bold = false;
};

class ITextMeasurer {
 public:
  virtual ~ITextMeasurer() = default;
  // The size the text takes on one line.
  virtual Size Measure(std::string_view utf8, const Font& font) = 0;
};

// Pango over fontconfig, as drawn on screen.
class PangoTextMeasurer : public ITextMeasurer {
 public:
  Size Measure(std::string_view utf8, const Font& font) override;
};

// Each character the same advance: layout tests that must not depend on
// the installed fonts.
class FixedAdvanceMeasurer : public ITextMeasurer {
 public:
  FixedAdvanceMeasurer(int advance, int height) : advance_(advance), height_(height) {}
  Size Measure(std::string_view utf8, const Font& font) override;

 private:
  int advance_;
  int height_;
};

// The number of characters; a byte that starts no valid sequence counts as one.
std::size_t CharacterCount(std::string_view utf8);
// At most n characters from the start, never cut inside one.
std::string FirstCharacters(std::string_view utf8, std::size_t n);
// The longest leading part of whole characters that fits width; with
// ellipsis, "..." is appended when the text had to be cut (and fits too).
std::string CutToWidth(std::string_view utf8, int width, const Font& font, ITextMeasurer& measurer,
                       bool ellipsis = false);
// The installed family that stands in for a family the GUI names.
std::string ResolveFamily(const std::string& family);

// Draws one line with its top-left at x, y in colour argb (straight alpha).
void DrawText(cairo_t* cr, std::string_view utf8, const Font& font, int x, int y, std::uint32_t argb);

// The same wrapped at maxWidth pixels (between words, inside a word only
// when it alone is wider), and the size that takes.
Size MeasureWrapped(std::string_view utf8, const Font& font, int maxWidth);
void DrawWrapped(cairo_t* cr, std::string_view utf8, const Font& font, int x, int y, int maxWidth,
                 std::uint32_t argb);

}  // namespace plat::ui
