#pragma once
// EncodeTight::Cache: the encoded-rectangle and JPEG cache in front of the
// Tight encoder.
//
// Viewers are counted by (format id, compression level, JPEG quality),
// only when all three are set. A viewer whose settings at least one other
// viewer shares is served in cache mode: the first encoding of a rectangle
// is recorded (every byte written for it) and replayed byte for byte to the
// others. Each recording starts from reset deflate streams and carries the
// reset bits of all four streams, so a replaying viewer's inflaters start
// where the recorder's deflaters did; a viewer leaving cache mode has its
// streams reset once for the same reason.
//
// JPEG images are kept by rectangle and quality level: the encoder's own
// (quality 1..9) and those a host sent. Whatever lies under changed pixels
// is dropped through Invalidate. The cache never holds more than its limit
// in bytes: beyond it, new entries are simply not kept.
//
// Owned by EncodeTight; called only inside the reflector's locked entries.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "reflector/EncodeTight.h"

class EncodeTight::Cache {
 public:
  using CacheEntry = std::shared_ptr<const std::vector<std::uint8_t>>;

  Cache(Impl& impl, int sessId, std::size_t limitBytes);
  // Logs the cache's efficiency and sizes when it was used.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Appends the encoding of r for the viewer to out, from a recording when
  // one exists for its settings; false when the encoder failed (nothing is
  // kept then).
  bool Encode(const TightViewer& viewer, const FB_RECT& r, std::vector<std::uint8_t>& out);
  void AddViewer(int formatId, int compressLevel, int jpegQuality);
  void RemoveViewer(int formatId, int compressLevel, int jpegQuality);
  // Drops the recordings and images overlapping r (all of them when r is
  // null); images received from a host since the last call then join the
  // kept images.
  void Invalidate(const FB_RECT* r);
  void AddJpeg(const FB_RECT& r, int q, const std::uint8_t* bytes, std::size_t length, bool incoming);
  // The image of r at quality q, or null.
  CacheEntry FindJpeg(const FB_RECT& r, int q, int slotId);
  void ResetStreams(const TightViewer& viewer);

  std::uint64_t CachedPixels() const { return cachedPixels_; }
  std::uint64_t TotalPixels() const { return totalPixels_; }
  // Bytes held now, against the limit.
  std::size_t HeldBytes() const { return heldBytes_; }
  std::size_t RectCount() const { return rects_.size(); }
  std::size_t JpegCount() const { return jpegs_.size() + jpegsIncoming_.size(); }
  int ViewerCount(int formatId, int compressLevel, int jpegQuality) const;

 private:
  struct RectLess {
    bool operator()(const FB_RECT& a, const FB_RECT& b) const;
  };
  using Map = std::map<FB_RECT, CacheEntry, RectLess>;
  using Settings = std::tuple<int, int, int>;

  // Stores under key unless the limit forbids it; false then.
  bool Store(Map& map, const FB_RECT& key, CacheEntry entry);
  void Filter(Map& map, const FB_RECT* r);
  void SampleSize();

  Impl& impl_;
  const int sessId_;
  const std::size_t limitBytes_;
  Map rects_;
  Map jpegs_;
  Map jpegsIncoming_;
  std::map<Settings, int> viewerCounts_;
  std::uint64_t cachedPixels_ = 0;
  std::uint64_t totalPixels_ = 0;
  std::uint64_t sizeSum_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t sizeMax_ = 0;
  std::uint64_t sizeSamples_ = 0;
  std::size_t heldBytes_ = 0;
  bool limitLogged_ = false;
};
