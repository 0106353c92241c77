#pragma once
// Pixel translation: the reflector's 32-bit framebuffer pixels (red in bits
// 16-23, green 8-15, blue 0-7) turned into the pixel format a viewer asked
// for, through a per-viewer table of 768 entries (red, green and blue
// contributions of each 8-bit component value, pre-swapped for the viewer's
// byte order). Formats whose maxima fit in 8 bits (all common ones) are
// computed from the same terms in vector code instead; the table serves the
// rest, where a run of equal pixels costs one look-up.
//
// One Translate per reflector; it reads the framebuffer through a frame
// source that reports the current facts on every call. The translators are
// bound per viewer into RectTranslator and CursorTranslator values and are
// called with the reflector's lock held; they take no lock and build no log
// text.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "reflector/FbRect.h"
#include "reflector/PixelFormat.h"

// What translation reads of the framebuffer record.
struct FrameView {
  const uint32_t* pixels = nullptr;  // allocWidth words per row, allocHeight rows; null when none
  uint16_t allocWidth = 0;
  uint16_t allocHeight = 0;
  bool bigEndian = false;  // the framebuffer format's byte-order flag
  // Cursor: cursorWidth x cursorHeight pixels of 4 bytes (blue, green, red,
  // ignored), then cursorHeight rows of (cursorWidth + 7) / 8 mask bytes.
  const uint8_t* cursorImage = nullptr;
  int32_t cursorImageSize = 0;
  uint16_t cursorWidth = 0;
  uint16_t cursorHeight = 0;
};

// Bytes of a translated cursor: pixels of pixelBytes each, then the mask.
size_t TranslatedCursorBytes(int pixelBytes, int width, int height);

class Translate;

// A viewer's rectangle translator: writes the pixels of a rectangle in the
// viewer's format, rows packed, without padding. It refuses (false, nothing
// written) a rectangle outside the framebuffer's allocation, a framebuffer
// without pixels, and a missing table where one is needed.
class RectTranslator {
 public:
  RectTranslator() = default;
  bool operator()(uint8_t* dst, const FB_RECT& r, const void* table) const;
  explicit operator bool() const { return owner_ != nullptr; }
  // Bytes per output pixel; 0 when unbound.
  int pixelBytes() const { return pixelBytes_; }
  bool needsTable() const { return needsTable_; }

 private:
  friend class Translate;
  using Op = bool (Translate::*)(uint8_t*, const FB_RECT&, const void*) const;
  RectTranslator(const Translate* owner, Op op, int pixelBytes, bool needsTable)
      : owner_(owner), op_(op), pixelBytes_(pixelBytes), needsTable_(needsTable) {}
  const Translate* owner_ = nullptr;
  Op op_ = nullptr;
  int pixelBytes_ = 0;
  bool needsTable_ = false;
};

// A viewer's cursor translator: writes the current cursor image in the
// viewer's format, then its mask unchanged (TranslatedCursorBytes in all).
// Refuses (false) without an image, with an image shorter than its size
// says, or without a table. Unbound means the image is sent as stored.
class CursorTranslator {
 public:
  CursorTranslator() = default;
  bool operator()(uint8_t* dst, const void* table) const;
  explicit operator bool() const { return owner_ != nullptr; }
  int pixelBytes() const { return pixelBytes_; }

 private:
  friend class Translate;
  using Op = bool (Translate::*)(uint8_t*, const void*) const;
  CursorTranslator(const Translate* owner, Op op, int pixelBytes)
      : owner_(owner), op_(op), pixelBytes_(pixelBytes) {}
  const Translate* owner_ = nullptr;
  Op op_ = nullptr;
  int pixelBytes_ = 0;
};

class Translate {
 public:
  using FrameSource = std::function<FrameView()>;
  explicit Translate(FrameSource frame);

  // A new table (C heap, 768 entries of bpp / 8 bytes, then the format's
  // terms) for the viewer's format; null for a bpp other than 8, 16 or 32,
  // or when memory is short.
  // A shift of 32 or more contributes nothing.
  void* BuildTable(const PIXEL_FORMAT& viewer) const;

  // Translators to bind into a viewer: the copy of 32-bit pixels for a
  // viewer in the framebuffer's own format, and the table translators of a
  // bpp (unbound for a bpp other than 8, 16 or 32).
  RectTranslator CopyTranslator() const;
  RectTranslator RectTranslatorFor(int bpp) const;
  CursorTranslator CursorTranslatorFor(int bpp) const;

  // The operations behind them (destination, rectangle, table).
  bool CopyRect32(uint8_t* dst, const FB_RECT& r, const void* table) const;
  bool TranslateRect8(uint8_t* dst, const FB_RECT& r, const void* table) const;
  bool TranslateRect16(uint8_t* dst, const FB_RECT& r, const void* table) const;
  bool TranslateRect32(uint8_t* dst, const FB_RECT& r, const void* table) const;
  bool TranslateCursor8(uint8_t* dst, const void* table) const;
  bool TranslateCursor16(uint8_t* dst, const void* table) const;
  bool TranslateCursor32(uint8_t* dst, const void* table) const;

 private:
  template <typename T>
  bool TranslateRect(uint8_t* dst, const FB_RECT& r, const void* table) const;
  template <typename T>
  bool TranslateCursor(uint8_t* dst, const void* table) const;

  FrameSource frame_;
};
