/*
 * Lets viewers with equal settings share one encoding of a rectangle instead of encoding it for
 * each. Encode keeps results in rects_ and bypasses the cache for a viewer whose settings no other
 * viewer shares, as counted by AddViewer and RemoveViewer. JPEG images live in jpegs_, while those
 * marked incoming wait in jpegsIncoming_ until the next Invalidate has dropped outdated entries,
 * then move over. heldBytes_ covers the three maps and enforces the limit; size_ serves the
 * statistics logged at destruction.
 */
#include "reflector/EncodeCache.h"

#include <algorithm>
#include <new>

#include "log/LogFunctions.h"
#include "reflector/EncodeTightImpl.h"
#include "reflector/ScreenSharingStats.h"

namespace {

// Inclusive pixel ranges: touching rectangles do not overlap, and an empty
// one overlaps nothing.
bool Overlap(const FB_RECT& a, const FB_RECT& b) {
  if (a.w == 0 || a.h == 0 || b.w == 0 || b.h == 0) return false;
  const int left = std::max(a.x, b.x);
  // A rectangle at x 0 with width 10 ends at pixel 9, so a neighbour starting at 10 gives left 10
  // > right 9: no overlap.
  const int right = std::min(a.x + a.w - 1, b.x + b.w - 1);
  const int top = std::max(a.y, b.y);
  const int bottom = std::min(a.y + a.h - 1, b.y + b.h - 1);
  return left <= right && top <= bottom;
}

// The caller's enc is replaced by a fixed value, so a lookup matches whatever enc the rectangle
// carries. The quality sits in the source fields to keep the same area at different qualities
// apart.
FB_RECT JpegKey(const FB_RECT& r, int q) {
  FB_RECT key{r.x, r.y, r.w, r.h, 7};
  key.src_x = static_cast<int16_t>(q);
  key.src_y = static_cast<int16_t>(q);
  return key;
}

}  // namespace

bool EncodeTight::Cache::RectLess::operator()(const FB_RECT& a, const FB_RECT& b) const {
  // src_x and src_y must take part: they carry the settings or quality, and without them viewers
  // would be sent data encoded for others.
  return std::tie(a.x, a.y, a.w, a.h, a.enc, a.src_x, a.src_y) <
         std::tie(b.x, b.y, b.w, b.h, b.enc, b.src_x, b.src_y);
}

EncodeTight::Cache::Cache(Impl& impl, int sessId, std::size_t limitBytes)
    : impl_(impl), sessId_(sessId), limitBytes_(limitBytes) {}

EncodeTight::Cache::~Cache() {
  if (totalPixels_ != 0 && sizeSamples_ != 0) {
    LogInfo("Cache efficiency (cached/total pixels) %.4f (sessId = %d)",
            static_cast<double>(cachedPixels_) * 100 / static_cast<double>(totalPixels_), sessId_);
    LogInfo("Average cache size %ld [bytes] (sessId = %d)", static_cast<long>(sizeSum_ / sizeSamples_), sessId_);
    LogInfo("Maximum cache size %ld [bytes] (sessId = %d)", static_cast<long>(sizeMax_), sessId_);
  }
}

int EncodeTight::Cache::ViewerCount(int formatId, int compressLevel, int jpegQuality) const {
  const auto it = viewerCounts_.find(Settings{formatId, compressLevel, jpegQuality});
  return it == viewerCounts_.end() ? 0 : it->second;
}

void EncodeTight::Cache::AddViewer(int formatId, int compressLevel, int jpegQuality) {
  // Incomplete settings are not counted, matching RemoveViewer and the test in Encode, so the
  // counts stay balanced.
  if (formatId < 0 || compressLevel < 0 || jpegQuality < 0) return;
  ++viewerCounts_[Settings{formatId, compressLevel, jpegQuality}];
}

void EncodeTight::Cache::RemoveViewer(int formatId, int compressLevel, int jpegQuality) {
  if (formatId < 0 || compressLevel < 0 || jpegQuality < 0) return;
  const auto it = viewerCounts_.find(Settings{formatId, compressLevel, jpegQuality});
  // A viewer removed more often than added must not make others look alone.
  if (it == viewerCounts_.end()) return;
  if (--it->second <= 0) viewerCounts_.erase(it);
}

void EncodeTight::Cache::ResetStreams(const TightViewer& viewer) { viewer.streams.ResetAll(); }

bool EncodeTight::Cache::Encode(const TightViewer& viewer, const FB_RECT& r, std::vector<std::uint8_t>& out) {
  ScreenSharingStats& stats = ScreenSharingStats::Instance();
  const std::uint64_t pixels = std::uint64_t{r.w} * r.h;
  totalPixels_ += pixels;
  if (stats.Enabled()) stats.Add(ScreenSharingStats::PixelsSentTotal, pixels);

  const bool settingsComplete = viewer.formatId >= 0 && viewer.compressLevel >= 0 && viewer.jpegQuality >= 0;
  if (!settingsComplete || ViewerCount(viewer.formatId, viewer.compressLevel, viewer.jpegQuality) < 2) {
    // cacheHint records that this viewer's previous encode went through the cache. Its client may
    // have been sent bytes its own streams never produced, so they are reset once before being
    // used continuously again.
    if (viewer.streams.cacheHint) ResetStreams(viewer);
    viewer.streams.cacheHint = false;
    return impl_.Encode(viewer, r, out);
  }
  viewer.streams.cacheHint = true;
  FB_RECT key{r.x, r.y, r.w, r.h, 7};
  key.src_x = static_cast<int16_t>(viewer.formatId & 0xFFFF);
  // Packs both levels into one 16-bit field: level 6 and quality 8 give (6 << 8) | 8 = 1544.
  key.src_y = static_cast<int16_t>(((viewer.compressLevel << 8) | viewer.jpegQuality) & 0xFFFF);

  const auto hit = rects_.find(key);
  if (hit == rects_.end()) {
    // The result will be replayed to other viewers, so it must not depend on what this viewer's
    // streams compressed earlier.
    ResetStreams(viewer);
    // out may already hold earlier data; only the bytes appended after mark belong to this
    // rectangle and are stored.
    const std::size_t mark = out.size();
    if (!impl_.Encode(viewer, r, out)) return false;
    auto entry = std::make_shared<const std::vector<std::uint8_t>>(out.begin() + mark, out.end());
    const std::size_t length = entry->size();
    // A refused entry is no failure, since the viewer's bytes are already in out. The length was
    // taken beforehand because entry is moved away here.
    if (Store(rects_, key, std::move(entry))) {
      size_ += length;
      SampleSize();
    }
    return true;
  }
  LogTrace("Sending rectangle from cache %dx%d at %d,%d enc=%d for %d (sessId = %d)", r.w, r.h, r.x, r.y, 7,
           viewer.output.id, sessId_);
  out.insert(out.end(), hit->second->begin(), hit->second->end());
  cachedPixels_ += pixels;
  if (stats.Enabled()) stats.Add(ScreenSharingStats::CachedPixelsSentTotal, pixels);
  return true;
}

bool EncodeTight::Cache::Store(Map& map, const FB_RECT& key, CacheEntry entry) {
  const auto old = map.find(key);
  const std::size_t replaced = old == map.end() ? 0 : old->second->size();
  // An entry being replaced is credited first: with a limit of 1000, 900 held and 200 replaced,
  // 250 new bytes make 950 and fit. On refusal the old entry stays.
  if (heldBytes_ - replaced + entry->size() > limitBytes_) {
    if (!limitLogged_) {
      LogDebug("Encoded-data cache full at %ld bytes, new entries are not kept (sessId = %d)",
               static_cast<long>(heldBytes_), sessId_);
      limitLogged_ = true;
    }
    return false;
  }
  heldBytes_ = heldBytes_ - replaced + entry->size();
  map[key] = std::move(entry);
  return true;
}

// Drops entries overlapping r, or all of them when r is null. Survivors are added to size_, so the
// caller must zero it before filtering the first map.
void EncodeTight::Cache::Filter(Map& map, const FB_RECT* r) {
  for (auto it = map.begin(); it != map.end();) {
    if (r == nullptr || Overlap(it->first, *r)) {
      heldBytes_ -= it->second->size();
      it = map.erase(it);
    } else {
      size_ += it->second->size();
      ++it;
    }
  }
}

void EncodeTight::Cache::SampleSize() {
  sizeMax_ = std::max(sizeMax_, size_);
  sizeSum_ += size_;
  ++sizeSamples_;
}

void EncodeTight::Cache::Invalidate(const FB_RECT* r) {
  if (r != nullptr) {
    LogTrace("Invalidating cache overlapping %dx%d at %d,%d", r->w, r->h, r->x, r->y);
  } else {
    LogTrace("Invalidating the whole cache.");
  }
  size_ = 0;
  Filter(rects_, r);
  Filter(jpegs_, r);
  // Sampled before the incoming images are added; clearing everything is not sampled.
  if (r != nullptr) SampleSize();
  for (auto& [key, entry] : jpegsIncoming_) {
    const auto old = jpegs_.find(key);
    if (old != jpegs_.end()) {
      // Incoming bytes were charged to heldBytes_ by Store, so only the replaced image is
      // subtracted. size_ counts incoming images from here on, hence its separate addition below.
      heldBytes_ -= old->second->size();
      size_ -= old->second->size();
    }
    size_ += entry->size();
    jpegs_[key] = std::move(entry);
  }
  jpegsIncoming_.clear();
}

void EncodeTight::Cache::AddJpeg(const FB_RECT& r, int q, const std::uint8_t* bytes, std::size_t length,
                                 bool incoming) {
  LogTrace("Adding JPEG image to cache %dx%d at %d,%d quality %d (sessId = %d)", r.w, r.h, r.x, r.y, q, sessId_);
  // Also drops the -1 of a quality not yet set.
  if (q < 0 || q > 9) return;
  CacheEntry entry;
  try {
    entry = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return;  // a cache can do without
  }
  Store(incoming ? jpegsIncoming_ : jpegs_, JpegKey(r, q), std::move(entry));
}

EncodeTight::Cache::CacheEntry EncodeTight::Cache::FindJpeg(const FB_RECT& r, int q, int slotId) {
  LogTrace("Searching JPEG image in cache %dx%d at %d,%d enc=%d quality %d for %d (sessId = %d)", r.w, r.h, r.x,
           r.y, r.enc, q, slotId, sessId_);
  const FB_RECT key = JpegKey(r, q);
  // Incoming images are searched first, being newer than those in jpegs_ under the same key. The
  // returned shared pointer keeps the bytes alive even if the entry is invalidated later; null
  // means not cached.
  auto it = jpegsIncoming_.find(key);
  if (it == jpegsIncoming_.end()) {
    it = jpegs_.find(key);
    if (it == jpegs_.end()) return nullptr;
  }
  LogTrace("Sending JPEG image from cache %dx%d at %d,%d enc=%d for %d (sessId = %d)", r.w, r.h, r.x, r.y, 7,
           slotId, sessId_);
  ScreenSharingStats& stats = ScreenSharingStats::Instance();
  if (stats.Enabled()) stats.Add(ScreenSharingStats::CachedPixelsSentTotal, std::uint64_t{r.w} * r.h);
  return it->second;
}
