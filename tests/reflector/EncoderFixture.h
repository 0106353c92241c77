#pragma once
// A framebuffer of the reflector's own pixels with a translator over it,
// viewers of several pixel formats bound to it, and picture generators: the
// shared ground of the encoder tests.

#include <cmath>
#include <cstdint>
#include <ostream>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reflector/PixelFormat.h"
#include "reflector/RectOutput.h"
#include "reflector/Translate.h"

namespace testsupport {

struct NamedFormat {
  const char* name;
  PIXEL_FORMAT format;
};
inline void PrintTo(const NamedFormat& f, std::ostream* os) { *os << f.name; }

inline PIXEL_FORMAT MakeFormat(int bpp, int depth, bool bigEndian, int rMax, int gMax, int bMax, int rShift,
                               int gShift, int bShift) {
  PIXEL_FORMAT f;
  f.bpp = static_cast<uint8_t>(bpp);
  f.depth = static_cast<uint8_t>(depth);
  f.bigEndian = bigEndian ? 1 : 0;
  f.trueColour = 1;
  f.redMax = static_cast<uint16_t>(rMax);
  f.greenMax = static_cast<uint16_t>(gMax);
  f.blueMax = static_cast<uint16_t>(bMax);
  f.redShift = static_cast<uint8_t>(rShift);
  f.greenShift = static_cast<uint8_t>(gShift);
  f.blueShift = static_cast<uint8_t>(bShift);
  return f;
}

inline PIXEL_FORMAT Bgr233() { return MakeFormat(8, 8, false, 7, 7, 3, 0, 3, 6); }

// The formats viewers commonly ask for.
inline const std::vector<NamedFormat>& ViewerFormats() {
  static const std::vector<NamedFormat> formats = {
      {"Own32", FrameBufferPixelFormat()},
      {"Rgb32BigEndian", MakeFormat(32, 24, true, 255, 255, 255, 0, 8, 16)},
      {"Depth32", MakeFormat(32, 32, false, 255, 255, 255, 8, 16, 24)},
      {"Rgb565", MakeFormat(16, 16, false, 31, 63, 31, 11, 5, 0)},
      {"Rgb555BigEndian", MakeFormat(16, 15, true, 31, 31, 31, 10, 5, 0)},
      {"Bgr233", Bgr233()},
      {"Rgb332", MakeFormat(8, 8, false, 7, 7, 3, 5, 2, 0)},
  };
  return formats;
}

class EncoderFrame {
 public:
  EncoderFrame(int width, int height) : width_(width), height_(height), pixels_(size_t(width) * height) {
    view_.allocWidth = static_cast<uint16_t>(width);
    view_.allocHeight = static_cast<uint16_t>(height);
    view_.pixels = pixels_.data();
  }

  int width() const { return width_; }
  int height() const { return height_; }
  uint32_t& at(int x, int y) { return pixels_[size_t(y) * width_ + x]; }
  Translate& translate() { return translate_; }
  Translate::FrameSource Source() {
    return [this] { return view_; };
  }
  FB_RECT Whole() const { return FB_RECT{0, 0, uint16_t(width_), uint16_t(height_)}; }

  void Fill(const FB_RECT& r, uint32_t colour) {
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) at(x, y) = colour;
  }
  void Noise(const FB_RECT& r, std::mt19937& random) {
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) at(x, y) = random() & 0xFFFFFF;
  }
  // Noise of a few colours: never more than a palette holds.
  void PaletteNoise(const FB_RECT& r, std::mt19937& random, int colours) {
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) at(x, y) = (random() % colours) * 0x030507;
  }
  // A smooth photo-like area.
  void Photo(const FB_RECT& r, int seed) {
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) {
        const auto red = uint32_t(128 + 100 * std::sin(x / 23.0 + seed));
        const auto green = uint32_t(128 + 100 * std::sin(y / 17.0 + x / 41.0));
        const auto blue = uint32_t(128 + 100 * std::sin((x + 2 * y) / 31.0 + seed * 0.5));
        at(x, y) = red << 16 | green << 8 | blue;
      }
  }
  // Text-like: dark glyph strokes on a light background, a few colours.
  void Text(const FB_RECT& r, std::mt19937& random) {
    Fill(r, 0xF0F0F0);
    const uint32_t ink[3] = {0x101010, 0x2040A0, 0xA02020};
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x)
        if ((y % 12) < 9 && (random() % 5) == 0) at(x, y) = ink[(x / 40) % 3];
  }
  // A desktop-like picture: a solid desktop, a window with text, a photo,
  // a palette-like toolbar and a noisy corner.
  void Desktop(std::mt19937& random, int seed) {
    Fill(Whole(), 0x3A6EA5);
    const int w = width_;
    const int h = height_;
    Text(FB_RECT{uint16_t(w / 10), uint16_t(h / 10), uint16_t(w / 2), uint16_t(h / 2)}, random);
    Photo(FB_RECT{uint16_t(w * 6 / 10), uint16_t(h / 5), uint16_t(w / 3), uint16_t(h / 3)}, seed);
    for (int x = 0; x < w; ++x)
      for (int y = h - h / 12; y < h; ++y) at(x, y) = 0x202020 + ((x / 7) % 20) * 0x050403;
    Noise(FB_RECT{uint16_t(w - w / 8), 0, uint16_t(w / 8), uint16_t(h / 8)}, random);
  }

 private:
  int width_;
  int height_;
  std::vector<uint32_t> pixels_;
  FrameView view_;
  Translate translate_{[this] { return view_; }};
};

// Peak signal-to-noise ratio (dB) of two pictures of the reflector's own
// 32-bit pixels, over red, green and blue; 99 when equal.
inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4)
    for (int k = 0; k < 3; ++k) {
      const double d = double(a[i + k]) - double(b[i + k]);
      sum += d * d;
      ++n;
    }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// The least PSNR (dB) of a JPEG-encoded smooth picture per quality level.
constexpr double kJpegPsnrBound[10] = {21, 26, 29, 31, 34, 35, 36, 38, 39, 40};

struct TableDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A viewer bound to a frame as the viewer protocol binds one.
struct BoundViewer {
  BoundViewer(EncoderFrame& frame, const PIXEL_FORMAT& format, int id = 4, int sessId = 9) {
    output.id = id;
    output.sessId = sessId;
    output.format = format;
    if (PixelFormatSameAs(format, FrameBufferPixelFormat())) {
      output.translateRect = frame.translate().CopyTranslator();
    } else {
      table.reset(frame.translate().BuildTable(format));
      output.transTable = table.get();
      output.translateRect = frame.translate().RectTranslatorFor(format.bpp);
    }
  }
  // The viewer's expected picture of r: the frame translated.
  std::vector<uint8_t> Expected(const FB_RECT& r) const {
    std::vector<uint8_t> bytes(size_t(r.w) * r.h * (output.format.bpp / 8));
    output.translateRect(bytes.data(), r, output.transTable);
    return bytes;
  }

  ViewerOutput output;
  std::unique_ptr<void, TableDeleter> table;
};

}  // namespace testsupport
