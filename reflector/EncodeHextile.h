#pragma once
// EncodeHextile: the Hextile encoding (5) of a rectangle for one viewer, in
// 16 x 16 tiles of the viewer's pixel format, and the reflector's tile cache
// for viewers in the 8-bit BGR233 format: aligned whole tiles are kept
// encoded, so an unchanged tile is copied instead of encoded again. Every
// change of framebuffer pixels must pass through InvalidateTiles.
//
// One per reflector; called only inside the reflector's locked entries. Not
// re-entrant: the background carried from tile to tile belongs to the
// rectangle being encoded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "reflector/RectOutput.h"
#include "reflector/SessionParts.h"

class EncodeHextile : public SessionPart, public ITileCache {
 public:
  // Invalidates what other caches hold under a changed rectangle.
  using Invalidator = std::function<void(const FB_RECT&)>;

  // sessId goes into log lines.
  explicit EncodeHextile(int sessId);
  ~EncodeHextile() override;
  EncodeHextile(const EncodeHextile&) = delete;
  EncodeHextile& operator=(const EncodeHextile&) = delete;

  // The encoded-rectangle cache that InvalidateTiles passes changes on to.
  void SetRectCacheInvalidator(Invalidator invalidator) { rectCache_ = std::move(invalidator); }

  // A new block with the header (encoding 5) and the tiles of r in the
  // viewer's format; null when memory is short, when the viewer's format or
  // translator cannot be served, or when r lies outside the framebuffer.
  // bgr233: the viewer's format is 8-bit BGR233 (the tile cache serves it).
  OUT_BLOCK* EncodeHextileRect(const ViewerOutput& viewer, bool bgr233, const FB_RECT& r);
  // The same bytes appended to out; false (out unchanged) where the above
  // gives null.
  bool EncodeHextileRect(const ViewerOutput& viewer, bool bgr233, const FB_RECT& r, std::vector<uint8_t>& out);
  // Rectangles encoded so far.
  std::uint64_t EncodedRects() const { return encodedRects_; }

  // ITileCache: the cache follows the framebuffer's allocation; partial
  // tiles at its right and bottom edges have no entry.
  bool AllocTileCache(int allocWidth, int allocHeight) override;
  std::size_t TileCacheBytes() const override { return cacheBytes_; }
  void FreeTileCache() override;
  // Forgets every cached tile r touches, then tells the rectangle cache.
  void InvalidateTiles(const FB_RECT& r) override;
  TileCacheCounts TileCacheCounters() const override { return {cacheHits_, cacheMisses_}; }

 private:
  struct TileInfo;
  // Encodes r into the scratch buffer; returns its size and sets bytes, or
  // leaves bytes null on failure.
  size_t Encode(const ViewerOutput& viewer, bool bgr233, const FB_RECT& r, const uint8_t** bytes);
  template <typename T>
  int EncodeTile(const ViewerOutput& viewer, const FB_RECT& tile, uint8_t* dst);
  int EncodeTileCached8(const ViewerOutput& viewer, const FB_RECT& tile, uint8_t* dst);
  template <typename T>
  int EncodeTileRaw(const T* pixels, int w, int h, uint8_t* dst);
  template <typename T>
  int EncodeTileSubrects(T* pixels, int w, int h, int kind, T background, T foreground, uint8_t* dst);

  const int sessId_;
  Invalidator rectCache_;
  TileInfo* tileInfo_ = nullptr;
  uint8_t* tileData_ = nullptr;
  int columns_ = 0;
  int rows_ = 0;
  std::size_t cacheBytes_ = 0;
  uint8_t* scratch_ = nullptr;  // C heap, the largest worst case so far
  std::size_t scratchBytes_ = 0;
  uint32_t lastBackground_ = 0;
  bool backgroundValid_ = false;
  // The last subrectangle search that gave up left the tile's pixels as
  // they were.
  bool tileIntact_ = false;
  std::uint64_t cacheHits_ = 0;
  std::uint64_t cacheMisses_ = 0;
  std::uint64_t encodedRects_ = 0;
};
