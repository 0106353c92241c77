#pragma once
// FB_INFO: the one picture of the shared desktop a reflector keeps, with its
// size, pixel format, desktop name and cursor. Used only inside the
// reflector's locked entries.

#include <cstdint>
#include <string>
#include <vector>

#include "reflector/PixelBuffer.h"
#include "reflector/PixelFormat.h"

class ITileCache;
struct FrameView;

struct FB_INFO {
  // Pixel words of the current picture, allocWidth per row; null when none.
  std::uint32_t* Pixels() const { return pixels ? pixels->Words() : nullptr; }
  int nameLength() const { return static_cast<int>(name.size()); }

  // Makes pixels hold at least w x h pixels, never shrinking the
  // allocation; width and height are the caller's.
  bool Allocate(int w, int h);
  // Stores a copy of a cursor image; false (and no image) when memory is
  // short.
  bool SetCursorImage(const void* bytes, int size, int hx, int hy, int w, int h);
  void SetCursorPos(int x, int y);
  // What translation reads of the record now: pixels, allocation, byte
  // order and cursor image.
  FrameView View() const;

  std::uint16_t width = 0;
  std::uint16_t height = 0;
  PIXEL_FORMAT format{};
  std::string name;
  PixelHandle pixels;
  std::uint16_t allocWidth = 0;
  std::uint16_t allocHeight = 0;
  std::vector<std::uint8_t> cursorImage;  // empty when none
  int cursorImageSize = 0;
  std::uint16_t cursorX = 0;
  std::uint16_t cursorY = 0;
  std::uint16_t hotX = 0;
  std::uint16_t hotY = 0;
  std::uint16_t cursorWidth = 0;
  std::uint16_t cursorHeight = 0;

  // Rebuilt with every allocation; null while no such part exists.
  ITileCache* tileCache = nullptr;
};
