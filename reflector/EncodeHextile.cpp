#include "reflector/EncodeHextile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr uint8_t kRaw = 1;
constexpr uint8_t kBackgroundSpecified = 2;
constexpr uint8_t kForegroundSpecified = 4;
constexpr uint8_t kAnySubrects = 8;
constexpr uint8_t kSubrectsColoured = 16;

constexpr int kTile = 16;
constexpr int kSlotBytes = 260;

enum TileKind : uint8_t { kMulti = 0, kSolid = 1, kTwoColour = 2 };

template <typename T>
struct Classification {
  uint8_t kind = kMulti;
  T background{};
  T foreground{};
};

template <typename T>
Classification<T> ClassifyTile(const T* pixels, int count) {
  Classification<T> c;
  const T a = pixels[0];
  int i = 1;
  while (i < count && pixels[i] == a) ++i;
  if (i == count) {
    c.kind = kSolid;
    c.background = a;
    return c;
  }
  const T b = pixels[i];
  int countA = i;
  int countB = 0;  // the first B is not counted
  for (++i; i < count; ++i) {
    if (pixels[i] == a) {
      ++countA;
    } else if (pixels[i] == b) {
      ++countB;
    } else {
      return c;  // a third colour
    }
  }
  c.kind = kTwoColour;
  c.background = countB < countA ? a : b;
  c.foreground = countB < countA ? b : a;
  return c;
}

// Whether the tile's subrectangles alone would reach limit bytes at
// subrectBytes each. Every pixel of a foreground colour whose left and upper
// neighbours differ from it starts a subrectangle of its own (no
// subrectangle of one colour can cover it from elsewhere), so their number
// is a lower bound of the subrectangles the search would write: when that
// bound reaches the limit, the search would end in a raw tile anyway.
template <typename T>
bool SubrectsReach(const T* pixels, int w, int h, T background, int subrectBytes, int limit) {
  int bytes = 0;
  for (int y = 0; y < h; ++y) {
    const T* row = pixels + y * w;
    const T* above = y > 0 ? row - w : nullptr;
    for (int x = 0; x < w; ++x) {
      const T p = row[x];
      if (p == background || (x > 0 && row[x - 1] == p) || (above != nullptr && above[x] == p)) continue;
      bytes += subrectBytes;
      if (bytes >= limit) return true;
    }
  }
  return false;
}

template <typename T>
void PutPixel(uint8_t* dst, T value) {
  std::memcpy(dst, &value, sizeof(T));
}

bool Servable(const ViewerOutput& viewer) {
  const int bpp = viewer.format.bpp;
  const RectTranslator& translate = viewer.translateRect;
  return (bpp == 8 || bpp == 16 || bpp == 32) && translate && translate.pixelBytes() == bpp / 8 &&
         !(translate.needsTable() && viewer.transTable == nullptr);
}

}  // namespace

struct EncodeHextile::TileInfo {
  uint8_t valid;
  uint8_t kind;
  uint8_t background;
  uint8_t foreground;
  uint16_t storedLength;
};

EncodeHextile::EncodeHextile(int sessId) : sessId_(sessId) {}

EncodeHextile::~EncodeHextile() {
  FreeTileCache();
  std::free(scratch_);
}

OUT_BLOCK* EncodeHextile::EncodeHextileRect(const ViewerOutput& viewer, bool bgr233, const FB_RECT& r) {
  const uint8_t* bytes = nullptr;
  const size_t size = Encode(viewer, bgr233, r, &bytes);
  if (bytes == nullptr) return nullptr;
  auto* block = static_cast<OUT_BLOCK*>(std::malloc(sizeof(OUT_BLOCK) + size));
  if (block == nullptr) return nullptr;
  std::memcpy(OutBlockBytes(block), bytes, size);
  block->size = static_cast<uint32_t>(size);
  return block;
}

bool EncodeHextile::EncodeHextileRect(const ViewerOutput& viewer, bool bgr233, const FB_RECT& r,
                                      std::vector<uint8_t>& out) {
  const uint8_t* bytes = nullptr;
  const size_t size = Encode(viewer, bgr233, r, &bytes);
  if (bytes == nullptr) return false;
  try {
    out.insert(out.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Encodes into the scratch buffer, which is sized for the worst case and
// kept: a fresh worst-case block per rectangle (8 MB for a full 32-bit
// screen) would cost more in page faults than the encoding itself.
size_t EncodeHextile::Encode(const ViewerOutput& viewer, bool bgr233, const FB_RECT& r, const uint8_t** bytes) {
  *bytes = nullptr;
  if (!Servable(viewer)) return 0;
  const int pixelBytes = viewer.format.bpp / 8;
  const bool cacheable = r.x % kTile == 0 && r.y % kTile == 0 && tileInfo_ != nullptr && bgr233 && pixelBytes == 1;
  const size_t tiles = size_t{(r.w + 15u) / 16u} * ((r.h + 15u) / 16u);
  const size_t worst = kRectHeaderBytes + size_t{r.w} * r.h * pixelBytes + tiles;
  if (worst > std::numeric_limits<uint32_t>::max()) return 0;
  if (scratchBytes_ < worst) {
    std::free(scratch_);
    scratch_ = static_cast<uint8_t*>(std::malloc(worst));
    scratchBytes_ = scratch_ != nullptr ? worst : 0;
    if (scratch_ == nullptr) return 0;
  }
  uint8_t* const start = scratch_;
  FB_RECT header = r;
  header.enc = 5;
  uint8_t* out = start + WriteRectHeader(viewer, start, header);
  backgroundValid_ = false;
  for (int ty = r.y; ty < r.y + r.h; ty += kTile) {
    const int th = std::min(kTile, r.y + r.h - ty);
    for (int tx = r.x; tx < r.x + r.w; tx += kTile) {
      const int tw = std::min(kTile, r.x + r.w - tx);
      FB_RECT tile{static_cast<uint16_t>(tx), static_cast<uint16_t>(ty), static_cast<uint16_t>(tw),
                   static_cast<uint16_t>(th)};
      int written;
      if (pixelBytes == 1) {
        // A tile outside the cache's geometry (an allocation it was not
        // rebuilt for) is encoded directly.
        const bool cached = cacheable && tw == kTile && th == kTile && tx / kTile < columns_ && ty / kTile < rows_;
        written = cached ? EncodeTileCached8(viewer, tile, out) : EncodeTile<uint8_t>(viewer, tile, out);
      } else if (pixelBytes == 2) {
        written = EncodeTile<uint16_t>(viewer, tile, out);
      } else {
        written = EncodeTile<uint32_t>(viewer, tile, out);
      }
      if (written < 0) return 0;
      out += written;
    }
  }
  ++encodedRects_;
  *bytes = start;
  return static_cast<size_t>(out - start);
}

template <typename T>
int EncodeHextile::EncodeTile(const ViewerOutput& viewer, const FB_RECT& tile, uint8_t* dst) {
  T pixels[kTile * kTile];
  if (!viewer.translateRect(reinterpret_cast<uint8_t*>(pixels), tile, viewer.transTable)) return -1;
  const Classification<T> c = ClassifyTile(pixels, tile.w * tile.h);
  const int n = EncodeTileSubrects<T>(pixels, tile.w, tile.h, c.kind, c.background, c.foreground, dst);
  if (n > 0) return n;
  // A search that ran overwrote pixels: translate once more.
  if (!tileIntact_ && !viewer.translateRect(reinterpret_cast<uint8_t*>(pixels), tile, viewer.transTable)) return -1;
  return EncodeTileRaw<T>(pixels, tile.w, tile.h, dst);
}

template <typename T>
int EncodeHextile::EncodeTileRaw(const T* pixels, int w, int h, uint8_t* dst) {
  dst[0] = kRaw;
  std::memcpy(dst + 1, pixels, sizeof(T) * w * h);
  backgroundValid_ = false;
  return 1 + static_cast<int>(sizeof(T)) * w * h;
}

// Returns the bytes written, or 0 when the tile would not be smaller than
// raw (the caller then writes it raw; backgroundValid_ stays as this tile
// set it, which the raw writer clears).
template <typename T>
int EncodeHextile::EncodeTileSubrects(T* pixels, int w, int h, int kind, T background, T foreground,
                                      uint8_t* dst) {
  const int pixelBytes = static_cast<int>(sizeof(T));
  const int rawBytes = 1 + w * h * pixelBytes;
  uint8_t flags = 0;
  if (!backgroundValid_ || static_cast<T>(lastBackground_) != background) flags |= kBackgroundSpecified;
  if (kind == kTwoColour) flags |= kForegroundSpecified | kAnySubrects;
  if (kind == kMulti) flags |= kAnySubrects | kSubrectsColoured;
  const int subrectBytes = (flags & kSubrectsColoured) ? pixelBytes + 2 : 2;
  // The output holds no more than the raw tile: a tile of a few pixels whose
  // header and first subrectangle would reach that is raw before a byte is
  // written.
  if (kind != kSolid) {
    const int header = 1 + ((flags & kBackgroundSpecified) ? pixelBytes : 0) +
                       ((flags & kForegroundSpecified) ? pixelBytes : 0) + 1;
    if (header + subrectBytes >= rawBytes) {
      tileIntact_ = true;
      return 0;
    }
  }
  lastBackground_ = background;
  backgroundValid_ = true;

  int n = 0;
  dst[n++] = flags;
  if (flags & kBackgroundSpecified) {
    PutPixel(dst + n, background);
    n += pixelBytes;
  }
  if (flags & kForegroundSpecified) {
    PutPixel(dst + n, foreground);
    n += pixelBytes;
  }
  if (kind == kSolid) return n;
  // The search writes a subrectangle only while the tile stays below raw.
  // Tiles of many colours (photos, noise) mostly end raw: for them a quick
  // count decides first.
  if (kind == kMulti && SubrectsReach(pixels, w, h, background, subrectBytes, rawBytes - n - 1)) {
    tileIntact_ = true;
    return 0;
  }
  const int countAt = n++;
  dst[countAt] = 0;

  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w;) {
      const T colour = pixels[y * w + x];
      if (colour == background) {
        ++x;
        continue;
      }
      int bestW = 1;
      int bestH = 1;
      int limit = w;  // the previous row's run end
      for (int k = 0; y + k < h; ++k) {
        const T* row = pixels + (y + k) * w;
        int end = x;
        while (end < limit && row[end] == colour) ++end;
        const int run = end - x;
        if (run == 0) break;
        limit = end;
        if (run * (k + 1) > bestW * bestH) {
          bestW = run;
          bestH = k + 1;
        }
      }
      if (n + subrectBytes >= rawBytes) {
        tileIntact_ = false;
        return 0;
      }
      if (flags & kSubrectsColoured) {
        PutPixel(dst + n, colour);
        n += pixelBytes;
      }
      dst[n++] = static_cast<uint8_t>(x << 4 | y);
      dst[n++] = static_cast<uint8_t>((bestW - 1) << 4 | (bestH - 1));
      ++dst[countAt];
      for (int k = 1; k < bestH; ++k) std::fill_n(pixels + (y + k) * w + x, bestW, background);
      x += bestW;
    }
  }
  return n;
}

int EncodeHextile::EncodeTileCached8(const ViewerOutput& viewer, const FB_RECT& tile, uint8_t* dst) {
  const int index = (tile.y / kTile) * columns_ + tile.x / kTile;
  TileInfo& info = tileInfo_[index];
  uint8_t* slot = tileData_ + static_cast<size_t>(index) * kSlotBytes;
  if (info.valid && info.storedLength != 0) {
    ++cacheHits_;
    if (slot[0] & kRaw) {
      std::memcpy(dst, slot, info.storedLength);
      backgroundValid_ = false;
      return info.storedLength;
    }
    int n;
    if (backgroundValid_ && static_cast<uint8_t>(lastBackground_) == info.background) {
      dst[0] = static_cast<uint8_t>(slot[0] & ~kBackgroundSpecified);
      std::memcpy(dst + 1, slot + 2, info.storedLength - 2u);
      n = info.storedLength - 1;
    } else {
      std::memcpy(dst, slot, info.storedLength);
      n = info.storedLength;
    }
    lastBackground_ = info.background;
    backgroundValid_ = true;
    return n;
  }

  ++cacheMisses_;
  uint8_t pixels[kTile * kTile];
  if (!viewer.translateRect(pixels, tile, viewer.transTable)) return -1;
  Classification<uint8_t> c;
  if (info.valid) {
    c.kind = info.kind;
    c.background = info.background;
    c.foreground = info.foreground;
  } else {
    c = ClassifyTile(pixels, kTile * kTile);
  }
  int n = EncodeTileSubrects<uint8_t>(pixels, kTile, kTile, c.kind, c.background, c.foreground, dst);
  if (n == 0) {
    if (!tileIntact_ && !viewer.translateRect(pixels, tile, viewer.transTable)) return -1;
    n = EncodeTileRaw<uint8_t>(pixels, kTile, kTile, dst);
  }
  info.kind = c.kind;
  info.background = c.background;
  info.foreground = c.foreground;
  info.valid = 1;
  // Stored self-contained, whatever background the viewer inherited.
  if (dst[0] & (kRaw | kBackgroundSpecified)) {
    std::memcpy(slot, dst, n);
    info.storedLength = static_cast<uint16_t>(n);
  } else {
    slot[0] = static_cast<uint8_t>(dst[0] | kBackgroundSpecified);
    slot[1] = c.background;
    std::memcpy(slot + 2, dst + 1, n - 1u);
    info.storedLength = static_cast<uint16_t>(n + 1);
  }
  return n;
}

bool EncodeHextile::AllocTileCache(int allocWidth, int allocHeight) {
  FreeTileCache();
  const int columns = std::max(allocWidth, 0) / kTile;
  const int rows = std::max(allocHeight, 0) / kTile;
  const size_t tiles = size_t{static_cast<unsigned>(columns)} * static_cast<unsigned>(rows);
  // calloc(0) may return null: keep at least one record so a tiny frame has
  // a (useless but valid) cache.
  tileInfo_ = static_cast<TileInfo*>(std::calloc(std::max<size_t>(tiles, 1), sizeof(TileInfo)));
  if (tileInfo_ == nullptr) return false;
  tileData_ = static_cast<uint8_t*>(std::malloc(std::max<size_t>(tiles, 1) * kSlotBytes));
  if (tileData_ == nullptr) {
    std::free(tileInfo_);
    tileInfo_ = nullptr;
    return false;
  }
  columns_ = columns;
  rows_ = rows;
  cacheBytes_ = tiles * (sizeof(TileInfo) + kSlotBytes);
  return true;
}

void EncodeHextile::FreeTileCache() {
  std::free(tileInfo_);
  std::free(tileData_);
  tileInfo_ = nullptr;
  tileData_ = nullptr;
  columns_ = 0;
  rows_ = 0;
  cacheBytes_ = 0;
}

void EncodeHextile::InvalidateTiles(const FB_RECT& r) {
  if (tileInfo_ != nullptr && r.w != 0 && r.h != 0 && columns_ > 0 && rows_ > 0) {
    const int firstColumn = r.x / kTile;
    const int lastColumn = std::min((r.x + r.w - 1) / kTile, columns_ - 1);
    const int firstRow = r.y / kTile;
    const int lastRow = std::min((r.y + r.h - 1) / kTile, rows_ - 1);
    for (int row = firstRow; row <= lastRow; ++row)
      for (int column = firstColumn; column <= lastColumn; ++column) tileInfo_[row * columns_ + column].valid = 0;
  }
  if (rectCache_) rectCache_(r);
}
