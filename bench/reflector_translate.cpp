// Pixel translation of a 1920x1080 frame from the framebuffer's 32 bpp to a
// viewer's 32, 16 and 8 bpp (and the plain 32-bit copy), for desktop-like
// content (flat areas, where the last-pixel memo works) and for noise.
// Bytes processed are input bytes, so the rates compare directly with the
// memcpy of the same bytes in the same run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "reflector/Translate.h"

namespace {

constexpr uint16_t kWidth = 1920;
constexpr uint16_t kHeight = 1080;
constexpr size_t kPixels = size_t{kWidth} * kHeight;

// Windows of flat colour on a flat background, with lines of "text": short
// runs of two colours over a tenth of the rows.
std::vector<uint32_t> DesktopFrame() {
  std::mt19937 rng(1);
  std::vector<uint32_t> frame(kPixels, 0x003A6EA5);
  for (int window = 0; window < 12; ++window) {
    const int x0 = static_cast<int>(rng() % 1500);
    const int y0 = static_cast<int>(rng() % 800);
    const int w = 200 + static_cast<int>(rng() % 400);
    const int h = 150 + static_cast<int>(rng() % 250);
    const uint32_t fill = rng() & 0xFFFFFF;
    for (int y = y0; y < std::min<int>(y0 + h, kHeight); ++y) {
      for (int x = x0; x < std::min<int>(x0 + w, kWidth); ++x) {
        uint32_t p = fill;
        if (y % 10 == 0 && (x / 3) % 2 == 0) p = 0x00101010;  // text
        frame[size_t{kWidth} * y + x] = p;
      }
    }
  }
  return frame;
}

std::vector<uint32_t> NoiseFrame() {
  std::mt19937 rng(2);
  std::vector<uint32_t> frame(kPixels);
  for (uint32_t& p : frame) p = rng() & 0xFFFFFF;
  return frame;
}

const std::vector<uint32_t>& Frame(bool noise) {
  static const std::vector<uint32_t> desktop = DesktopFrame();
  static const std::vector<uint32_t> random = NoiseFrame();
  return noise ? random : desktop;
}

PIXEL_FORMAT ViewerFormat(int bpp) {
  PIXEL_FORMAT f = FrameBufferPixelFormat();
  f.bpp = static_cast<uint8_t>(bpp);
  if (bpp == 8) {  // BGR233
    f.depth = 8;
    f.redMax = f.greenMax = 7;
    f.blueMax = 3;
    f.redShift = 0;
    f.greenShift = 3;
    f.blueShift = 6;
  } else if (bpp == 16) {  // RGB565
    f.depth = 16;
    f.redMax = f.blueMax = 31;
    f.greenMax = 63;
    f.redShift = 11;
    f.greenShift = 5;
  } else {  // a big-endian 32-bit viewer: every entry swapped
    f.bigEndian = 1;
  }
  return f;
}

// bpp 0 stands for the 32-bit copy without a table.
void BM_Translate(benchmark::State& state) {
  const int bpp = static_cast<int>(state.range(0));
  const bool noise = state.range(1) != 0;
  FrameView view;
  view.pixels = Frame(noise).data();
  view.allocWidth = kWidth;
  view.allocHeight = kHeight;
  const Translate translate([&view] { return view; });
  void* table = bpp == 0 ? nullptr : translate.BuildTable(ViewerFormat(bpp));
  const RectTranslator rect = bpp == 0 ? translate.CopyTranslator() : translate.RectTranslatorFor(bpp);
  std::vector<uint8_t> out(kPixels * 4);
  const FB_RECT whole{0, 0, kWidth, kHeight, 0};
  for (auto _ : state) {
    if (!rect(out.data(), whole, table)) state.SkipWithError("translation refused");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPixels * 4));
  state.SetLabel(std::string(noise ? "noise" : "desktop") +
                 (bpp == 0 ? " copy32" : " to" + std::to_string(bpp)));
  std::free(table);
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint32_t>& frame = Frame(false);
  std::vector<uint8_t> out(kPixels * 4);
  for (auto _ : state) {
    std::memcpy(out.data(), frame.data(), kPixels * 4);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPixels * 4));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Translate)
    ->ArgNames({"bpp", "noise"})
    ->ArgsProduct({{0, 32, 16, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
