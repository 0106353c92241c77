#include "reflector/Translate.h"

#include <algorithm>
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

// Behind the 768 entries: the format's terms, for computing pixels instead
// of looking them up, which vectorises. Maxima above 255 would overflow the
// 16-bit products the computation relies on: such tables say so and are
// read entry by entry.
struct Terms {
  uint32_t maxima[3];
  uint32_t shifts[3];
  bool computable;
  bool swap;
};

template <typename T>
Terms* TermsOf(const void* table) {
  return reinterpret_cast<Terms*>(static_cast<uint8_t*>(const_cast<void*>(table)) + 768 * sizeof(T));
}

template <typename T>
void* NewTable(const PIXEL_FORMAT& viewer, bool swap) {
  void* table = std::malloc(768 * sizeof(T) + sizeof(Terms));
  if (table == nullptr) return nullptr;
  FillTable(static_cast<T*>(table), viewer, swap);
  Terms* terms = TermsOf<T>(table);
  const uint16_t maxima[3] = {viewer.redMax, viewer.greenMax, viewer.blueMax};
  const uint8_t shifts[3] = {viewer.redShift, viewer.greenShift, viewer.blueShift};
  terms->computable = true;
  terms->swap = swap;
  for (int component = 0; component < 3; ++component) {
    // A shift of 32 or more contributes nothing: a maximum of 0 says the same.
    terms->maxima[component] = shifts[component] < 32 ? maxima[component] : 0;
    terms->shifts[component] = shifts[component] < 32 ? shifts[component] : 0;
    if (maxima[component] > 255) terms->computable = false;
  }
  return table;
}

// v * max / 255 rounded as the table is, for v and max below 256: every
// step stays below 65536, where (x + 1 + (x >> 8)) >> 8 equals x / 255. In
// 16-bit lanes, so that vector code holds twice the pixels of 32-bit lanes
// and multiplies with the cheap 16-bit instruction.
inline uint16_t Scale(uint16_t v, uint16_t max) {
  const uint16_t x = static_cast<uint16_t>(v * max + 127);
  return static_cast<uint16_t>(static_cast<uint16_t>(x + 1 + (x >> 8)) >> 8);
}

// One row computed pixel by pixel, with no branch in the loop, so that the
// compiler turns it into vector code; copies for AVX-512 and AVX2 machines
// and one for the rest, chosen at load time.
template <typename T>
inline __attribute__((always_inline)) void ComputeRow(const uint32_t* src, T* dst, int count, const Terms& t) {
  const uint16_t rm = static_cast<uint16_t>(t.maxima[0]), gm = static_cast<uint16_t>(t.maxima[1]),
                 bm = static_cast<uint16_t>(t.maxima[2]);
  if constexpr (sizeof(T) <= 2) {
    // Pixels of 8 and 16 bits are put together in 16-bit lanes too, the
    // shifts as multiplications that keep the low 16 bits: a term shifted
    // past bit 15 lands outside them, as it does in the table.
    auto factor = [](uint32_t shift) { return static_cast<uint16_t>(shift < 16 ? 1u << shift : 0u); };
    const uint16_t rf = factor(t.shifts[0]), gf = factor(t.shifts[1]), bf = factor(t.shifts[2]);
    for (int i = 0; i < count; ++i) {
      const uint32_t p = src[i];
      const uint16_t r = static_cast<uint16_t>(Scale(static_cast<uint16_t>((p >> 16) & 0xFF), rm) * rf);
      const uint16_t g = static_cast<uint16_t>(Scale(static_cast<uint16_t>((p >> 8) & 0xFF), gm) * gf);
      const uint16_t b = static_cast<uint16_t>(Scale(static_cast<uint16_t>(p & 0xFF), bm) * bf);
      dst[i] = static_cast<T>(r | g | b);
    }
  } else {
    const uint32_t rs = t.shifts[0], gs = t.shifts[1], bs = t.shifts[2];
    for (int i = 0; i < count; ++i) {
      const uint32_t p = src[i];
      dst[i] = uint32_t{Scale(static_cast<uint16_t>((p >> 16) & 0xFF), rm)} << rs |
               uint32_t{Scale(static_cast<uint16_t>((p >> 8) & 0xFF), gm)} << gs |
               uint32_t{Scale(static_cast<uint16_t>(p & 0xFF), bm)} << bs;
    }
  }
  if (t.swap)
    for (int i = 0; i < count; ++i) dst[i] = Swap(dst[i]);
}

#if defined(__SANITIZE_THREAD__)
// The clones' resolvers run while the program is relocated, before the
// thread sanitizer's runtime is up, and its instrumentation crashes them.
#define NORV_VECTORISED __attribute__((optimize("O3")))
#else
#define NORV_VECTORISED __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"), optimize("O3")))
#endif

NORV_VECTORISED void ComputeRow8(const uint32_t* src, uint8_t* dst, int count, const Terms& t) {
  ComputeRow(src, dst, count, t);
}
NORV_VECTORISED void ComputeRow16(const uint32_t* src, uint16_t* dst, int count, const Terms& t) {
  ComputeRow(src, dst, count, t);
}
NORV_VECTORISED void ComputeRow32(const uint32_t* src, uint32_t* dst, int count, const Terms& t) {
  ComputeRow(src, dst, count, t);
}

#undef NORV_VECTORISED

constexpr int kComputeMinWidth = 64;

void ComputeRowOf(const uint32_t* src, uint8_t* dst, int count, const Terms& t) { ComputeRow8(src, dst, count, t); }
void ComputeRowOf(const uint32_t* src, uint16_t* dst, int count, const Terms& t) { ComputeRow16(src, dst, count, t); }
void ComputeRowOf(const uint32_t* src, uint32_t* dst, int count, const Terms& t) { ComputeRow32(src, dst, count, t); }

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
  const uint32_t* src = frame.pixels + size_t{r.y} * frame.allocWidth + r.x;
  const Terms& terms = *TermsOf<T>(table);
  // Short rows (tiles) would run mostly outside the vector loop, where the
  // look-ups and their memo of the last pixel are cheaper.
  if (terms.computable && r.w >= kComputeMinWidth) {
    const bool aligned = reinterpret_cast<uintptr_t>(dst) % alignof(T) == 0;
    for (int row = 0; row < r.h; ++row, src += frame.allocWidth) {
      if (aligned) {
        // Rows are packed, so every row of an aligned start is aligned.
        ComputeRowOf(src, reinterpret_cast<T*>(dst), r.w, terms);
        dst += size_t{r.w} * sizeof(T);
        continue;
      }
      T buffer[256];
      for (int col = 0; col < r.w; col += 256) {
        const int n = std::min(256, r.w - col);
        ComputeRowOf(src + col, buffer, n, terms);
        std::memcpy(dst, buffer, size_t(n) * sizeof(T));
        dst += size_t(n) * sizeof(T);
      }
    }
    return true;
  }
  const T* entries = static_cast<const T*>(table);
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
