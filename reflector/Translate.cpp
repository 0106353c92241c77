#include "reflector/Translate.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Whether the rectangle lies inside the framebuffer's allocation.
bool Inside(const FrameView& frame, const FB_RECT& r) {
  return frame.pixels != nullptr && r.x + r.w <= frame.allocWidth && r.y + r.h <= frame.allocHeight;
}

uint16_t Swap(uint16_t v) { return __builtin_bswap16(v); }
uint32_t Swap(uint32_t v) { return __builtin_bswap32(v); }
uint8_t Swap(uint8_t v) { return v; }

template <typename T>
void FillTable(T* table, const PIXEL_FORMAT& viewer, bool swap) {
  const uint16_t maxima[3] = {viewer.redMax, viewer.greenMax, viewer.blueMax};
  const uint8_t shifts[3] = {viewer.redShift, viewer.greenShift, viewer.blueShift};
  for (int component = 0; component < 3; ++component) {
    for (uint32_t v = 0; v < 256; ++v) {
      const uint64_t scaled = (uint64_t{v} * maxima[component] + 127) / 255;
      // Bits above the entry's size are dropped, as are shifts past them.
      const T entry = shifts[component] < 32 ? static_cast<T>(scaled << shifts[component]) : T{0};
      table[component * 256 + v] = swap ? Swap(entry) : entry;
    }
  }
}

template <typename T>
void* NewTable(const PIXEL_FORMAT& viewer, bool swap) {
  auto* table = static_cast<T*>(std::malloc(768 * sizeof(T)));
  if (table != nullptr) FillTable(table, viewer, swap);
  return table;
}

}  // namespace

size_t TranslatedCursorBytes(int pixelBytes, int width, int height) {
  return (static_cast<size_t>(pixelBytes) * width + (width + 7) / 8) * height;
}

bool RectTranslator::operator()(uint8_t* dst, const FB_RECT& r, const void* table) const {
  return owner_ != nullptr && (owner_->*op_)(dst, r, table);
}

bool CursorTranslator::operator()(uint8_t* dst, const void* table) const {
  return owner_ != nullptr && (owner_->*op_)(dst, table);
}

Translate::Translate(FrameSource frame) : frame_(std::move(frame)) {}

void* Translate::BuildTable(const PIXEL_FORMAT& viewer) const {
  const bool swap = (viewer.bigEndian != 0) != frame_().bigEndian;
  switch (viewer.bpp) {
    case 8:
      return NewTable<uint8_t>(viewer, false);
    case 16:
      return NewTable<uint16_t>(viewer, swap);
    case 32:
      return NewTable<uint32_t>(viewer, swap);
    default:
      return nullptr;
  }
}

RectTranslator Translate::CopyTranslator() const {
  return RectTranslator(this, &Translate::CopyRect32, 4, false);
}

RectTranslator Translate::RectTranslatorFor(int bpp) const {
  switch (bpp) {
    case 8:
      return RectTranslator(this, &Translate::TranslateRect8, 1, true);
    case 16:
      return RectTranslator(this, &Translate::TranslateRect16, 2, true);
    case 32:
      return RectTranslator(this, &Translate::TranslateRect32, 4, true);
    default:
      return RectTranslator();
  }
}

CursorTranslator Translate::CursorTranslatorFor(int bpp) const {
  switch (bpp) {
    case 8:
      return CursorTranslator(this, &Translate::TranslateCursor8, 1);
    case 16:
      return CursorTranslator(this, &Translate::TranslateCursor16, 2);
    case 32:
      return CursorTranslator(this, &Translate::TranslateCursor32, 4);
    default:
      return CursorTranslator();
  }
}

bool Translate::CopyRect32(uint8_t* dst, const FB_RECT& r, const void* /*table*/) const {
  const FrameView frame = frame_();
  if (!Inside(frame, r)) return false;
  const size_t rowBytes = size_t{r.w} * 4;
  const uint32_t* src = frame.pixels + size_t{r.y} * frame.allocWidth + r.x;
  for (int row = 0; row < r.h; ++row, src += frame.allocWidth, dst += rowBytes)
    std::memcpy(dst, src, rowBytes);
  return true;
}

template <typename T>
bool Translate::TranslateRect(uint8_t* dst, const FB_RECT& r, const void* table) const {
  const FrameView frame = frame_();
  if (table == nullptr || !Inside(frame, r)) return false;
  if (r.w == 0 || r.h == 0) return true;
  const T* entries = static_cast<const T*>(table);
  const uint32_t* src = frame.pixels + size_t{r.y} * frame.allocWidth + r.x;
  // The memo starts as the complement of the first pixel, so that the first
  // pixel is always looked up.
  uint32_t last = ~src[0];
  T out = 0;
  for (int row = 0; row < r.h; ++row, src += frame.allocWidth) {
    for (int col = 0; col < r.w; ++col, dst += sizeof(T)) {
      const uint32_t p = src[col];
      if (p != last) {
        last = p;
        out = static_cast<T>(entries[(p >> 16) & 0xFF] | entries[256 + ((p >> 8) & 0xFF)] |
                             entries[512 + (p & 0xFF)]);
      }
      std::memcpy(dst, &out, sizeof(T));
    }
  }
  return true;
}

bool Translate::TranslateRect8(uint8_t* dst, const FB_RECT& r, const void* table) const {
  return TranslateRect<uint8_t>(dst, r, table);
}
bool Translate::TranslateRect16(uint8_t* dst, const FB_RECT& r, const void* table) const {
  return TranslateRect<uint16_t>(dst, r, table);
}
bool Translate::TranslateRect32(uint8_t* dst, const FB_RECT& r, const void* table) const {
  return TranslateRect<uint32_t>(dst, r, table);
}

template <typename T>
bool Translate::TranslateCursor(uint8_t* dst, const void* table) const {
  const FrameView frame = frame_();
  const size_t pixels = size_t{frame.cursorWidth} * frame.cursorHeight;
  const size_t maskBytes = size_t{frame.cursorHeight} * ((frame.cursorWidth + 7) / 8);
  if (table == nullptr || frame.cursorImage == nullptr || frame.cursorImageSize < 0 ||
      static_cast<size_t>(frame.cursorImageSize) < pixels * 4 + maskBytes) {
    return false;
  }
  const T* entries = static_cast<const T*>(table);
  const uint8_t* src = frame.cursorImage;
  for (size_t i = 0; i < pixels; ++i, src += 4, dst += sizeof(T)) {
    const T out = static_cast<T>(entries[src[2]] | entries[256 + src[1]] | entries[512 + src[0]]);
    std::memcpy(dst, &out, sizeof(T));
  }
  std::memcpy(dst, src, maskBytes);
  return true;
}

bool Translate::TranslateCursor8(uint8_t* dst, const void* table) const {
  return TranslateCursor<uint8_t>(dst, table);
}
bool Translate::TranslateCursor16(uint8_t* dst, const void* table) const {
  return TranslateCursor<uint16_t>(dst, table);
}
bool Translate::TranslateCursor32(uint8_t* dst, const void* table) const {
  return TranslateCursor<uint32_t>(dst, table);
}
