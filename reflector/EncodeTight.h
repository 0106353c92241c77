#pragma once
// EncodeTight: the Tight encoding (7) of the reflector's framebuffer for one
// viewer. A rectangle may become several Tight rectangles (large
// single-colour areas are cut out and sent as fills, the rest is cut into
// chunks by the viewer's compression level), so only viewers that accept
// LastRect markers may be served by it. Each chunk is a fill, a two-colour
// bitmap, a palette, true colour, or (with a JPEG quality level) a JPEG
// image; the first three lossless kinds go through three per-viewer zlib
// streams, which live in the viewer's TightStreams.
//
// A rectangle is encoded whole into the caller's scratch vector before
// anything reaches the viewer: when the encoding fails, the rectangle is
// sent raw instead and the viewer's streams are reset (the reset bits go
// with its next Tight rectangle), so the viewer's inflaters never fall out
// of step.
//
// With caching, EncodeTight::Cache (EncodeCache.h) fronts the encoder: what
// is encoded for one of several viewers with equal settings is recorded and
// replayed to the others, and JPEG images are kept by rectangle and quality.
//
// One per reflector; called only inside the reflector's locked entries,
// not re-entrant.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "reflector/RectOutput.h"
#include "reflector/SessionParts.h"
#include "reflector/Translate.h"
#include "reflector/ViewerParts.h"

class EncodeHextile;
class Reflector;

// One viewer's zlib deflate streams for Tight (0 true colour, 1 bitmap,
// 2 palette; 3 unused), the reset bits owed to the viewer (sent in the
// control byte of its next Tight rectangle), and whether the viewer is
// served through the cache. Held in the viewer's protocol record from its
// first Tight rectangle until its slot closes; the destructor ends the
// streams.
class TightStreams : public ViewerEncoderState {
 public:
  static constexpr int kCount = 4;
  TightStreams();
  ~TightStreams() override;
  TightStreams(const TightStreams&) = delete;
  TightStreams& operator=(const TightStreams&) = delete;

  bool Active(int stream) const;
  // Resets every active stream and owes the viewer the reset bits of all
  // four streams: after a reset or a replayed recording the viewer's
  // inflaters may hold history for any of them. A failed reset is logged
  // (and the stream ended, so it starts afresh).
  void ResetAll();
  std::uint8_t PendingResetBits() const { return resetBits_; }
  // The bits for the next control byte; they are owed no more.
  std::uint8_t TakeResetBits() {
    const std::uint8_t bits = resetBits_;
    resetBits_ = 0;
    return bits;
  }
  void OweResetBits(std::uint8_t bits) { resetBits_ |= bits; }

  // The zlib state itself, known only to the encoder.
  struct Zlib;
  Zlib& zlib() { return *zlib_; }

  bool cacheHint = false;

 private:
  std::unique_ptr<Zlib> zlib_;
  std::uint8_t resetBits_ = 0;
};

// What the encoder reads of one viewer for one rectangle, and its streams.
struct TightViewer {
  const ViewerOutput& output;
  int formatId;       // equal formats share an id; -1 none
  int compressLevel;  // 0..9
  int jpegQuality;    // 0..9, -1: no JPEG
  bool lastRectOk;
  TightStreams& streams;
};

class EncodeTight : public SessionPart, public IViewerSettingsCount {
 public:
  class Impl;
  class Cache;

  // Bytes the cache may hold (encoded rectangles and JPEG images).
  static constexpr std::size_t kDefaultCacheLimit = std::size_t{64} << 20;

  // frame: the reflector's framebuffer as it is now; sessId goes into log
  // lines. useCache creates the cache; jpegOnly sends every chunk as JPEG
  // to viewers with a quality level (16 and 32 bpp).
  EncodeTight(Translate::FrameSource frame, int sessId, bool useCache, bool jpegOnly,
              std::size_t cacheLimit = kDefaultCacheLimit);
  ~EncodeTight() override;
  EncodeTight(const EncodeTight&) = delete;
  EncodeTight& operator=(const EncodeTight&) = delete;

  // Hooks the caches to the tile cache's invalidation, which every change
  // of framebuffer pixels passes through; undone by the destructor.
  void FollowTileInvalidation(EncodeHextile& hextile);

  // Appends to out the encoding of r for the viewer: Tight rectangles, or
  // one raw rectangle when the Tight encoding failed. False (out unchanged)
  // only when even the raw rectangle cannot be made: the caller then closes
  // the viewer's slot.
  bool EncodeRect(const TightViewer& viewer, const FB_RECT& r, std::vector<std::uint8_t>& out);

  // The viewer's settings join or leave the cache's count (no-ops without
  // a cache). Call RemoveViewer with the old settings before changing
  // them, and AddViewer after.
  void AddViewer(int formatId, int compressLevel, int jpegQuality) override;
  void RemoveViewer(int formatId, int compressLevel, int jpegQuality) override;
  void AddViewer(const TightViewer& viewer);
  void RemoveViewer(const TightViewer& viewer);
  // Drops what the caches hold under r, or everything when r is null.
  void Invalidate(const FB_RECT* r);
  // A JPEG image of r at quality q: the encoder's own (incoming false) or
  // one received from a host (incoming true).
  void AddJpeg(const FB_RECT& r, int q, const std::uint8_t* bytes, std::size_t length, bool incoming);

  // The largest JPEG image to make, in bytes; 0 (the default): four bytes
  // a pixel and 64 KiB more. A larger image fails its rectangle.
  void SetJpegLimit(std::size_t bytes);

  // Told the pixels and microseconds of every rectangle encoded.
  void SetEncodedCounter(std::function<void(std::uint64_t, std::uint64_t)> counter) {
    encodedCounter_ = std::move(counter);
  }
  std::uint64_t GetEncodedPixels() const { return encodedPixels_; }
  std::uint64_t GetEncodeMicros() const { return encodeMicros_; }
  // Null without caching.
  Cache* GetCache() const { return cache_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Cache> cache_;
  EncodeHextile* hextile_ = nullptr;
  std::function<void(std::uint64_t, std::uint64_t)> encodedCounter_;
  std::uint64_t encodedPixels_ = 0;
  std::uint64_t encodeMicros_ = 0;
};

// The encoders as parts of a reflector: EncodeHextile, and EncodeTight over
// the reflector's framebuffer (with the cache and JPEG-only mode as its
// configuration says) following the Hextile part's invalidation. Both also
// encode for the viewer protocol's records (IRectEncoder), the Tight part
// keeping a viewer's streams in its record. Null for any other kind; a
// session-part factory hands these kinds here.
std::unique_ptr<SessionPart> MakeEncoderPart(PartKind kind, Reflector& reflector);
