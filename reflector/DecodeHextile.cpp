/*
 * Decodes one Hextile rectangle straight into the framebuffer as a chain of asynchronous reads.
 * Start arms a one-byte read for the first tile, and each handler then arms the read its flags
 * call for or moves on through NextTile, which ends the chain with RectDone. Progress is kept in
 * members between callbacks, so one object handles one rectangle at a time. The two colours
 * outlast a tile because a later tile may leave them out.
 */
#include "reflector/DecodeHextile.h"

#include <algorithm>
#include <cstring>

#include "log/LogFunctions.h"
#include "reflector/AsyncIO.h"
#include "reflector/FbInfo.h"
#include "reflector/HostIO.h"
#include "reflector/Reflector.h"

namespace {

constexpr std::uint8_t kRaw = 1;
constexpr std::uint8_t kBackgroundSpecified = 2;
constexpr std::uint8_t kForegroundSpecified = 4;
constexpr std::uint8_t kAnySubrects = 8;
constexpr std::uint8_t kSubrectsColoured = 16;

// Pixels arrive in the framebuffer's own format: 32 bits, little-endian.
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

DecodeHextile::DecodeHextile(Reflector& reflector, HostIO& hostIO)
    : reflector_(reflector),
      fb_(reflector.GetFbInfo()),
      hostIO_(hostIO),
      aio_(reflector.GetAsyncIO()),
      sessId_(reflector.Id()) {}

DecodeHextile::~DecodeHextile() = default;

void DecodeHextile::Start(const FB_RECT& rect) {
  rect_ = rect;
  tile_.x = rect.x;
  tile_.y = rect.y;
  tile_.w = static_cast<std::uint16_t>(std::min<int>(16, rect.w));
  tile_.h = static_cast<std::uint16_t>(std::min<int>(16, rect.h));
  ArmTile();
}

FB_RECT DecodeHextile::TileRect() const {
  FB_RECT r{};
  r.x = tile_.x;
  r.y = tile_.y;
  r.w = tile_.w;
  r.h = tile_.h;
  return r;
}

// The handler captures this, so the object must outlive the pending read.
void DecodeHextile::ArmTile() { aio_.SetRead([this] { OnSubencoding(); }, tileBuf_, 1); }

void DecodeHextile::OnSubencoding() {
  flags_ = tileBuf_[0];
  // Raw overrides the other flag bits and leaves both colours unchanged. A full 16x16 tile takes
  // 1024 bytes.
  if (flags_ & kRaw) {
    aio_.SetRead([this] { OnRawTile(); }, tileBuf_, tile_.w * tile_.h * 4);
    return;
  }
  // With no new background to wait for, the carried colour is painted now, before any
  // subrectangles that must lie on top of it.
  if (!(flags_ & kBackgroundSpecified)) hostIO_.FillRect(TileRect(), background_);
  // Flags 2 and 8 together give 5 bytes, a pixel and the subrectangle count. With 0 bytes the fill
  // above was the whole tile.
  const int bytes = ((flags_ & kBackgroundSpecified) ? 4 : 0) + ((flags_ & kForegroundSpecified) ? 4 : 0) +
                    ((flags_ & kAnySubrects) ? 1 : 0);
  if (bytes == 0) {
    NextTile();
    return;
  }
  aio_.SetRead([this] { OnTileHeader(); }, tileBuf_, bytes);
}

void DecodeHextile::OnRawTile() {
  std::uint32_t* dst = fb_.Pixels() + std::size_t(tile_.y) * fb_.allocWidth + tile_.x;
  const std::size_t rowBytes = std::size_t(tile_.w) * 4;
  for (int row = 0; row < tile_.h; ++row) {
    // The framebuffer's words are little-endian, as the pixels on the wire.
    std::memcpy(dst, tileBuf_ + row * rowBytes, rowBytes);
    dst += fb_.allocWidth;
  }
  NextTile();
}

void DecodeHextile::OnTileHeader() {
  const std::uint8_t* p = tileBuf_;
  if (flags_ & kBackgroundSpecified) {
    background_ = Le32(p);
    p += 4;
    hostIO_.FillRect(TileRect(), background_);
  }
  if (flags_ & kForegroundSpecified) {
    foreground_ = Le32(p);
    p += 4;
  }
  if (!(flags_ & kAnySubrects)) {
    NextTile();
    return;
  }
  subrectCount_ = *p;
  if (subrectCount_ == 0) {
    NextTile();
    return;
  }
  // A coloured entry is a 4-byte pixel plus 2 bytes of geometry, so subrectBuf_ must hold up to
  // 255 * 6 = 1530 bytes.
  const int each = (flags_ & kSubrectsColoured) ? 6 : 2;
  aio_.SetRead([this] { OnSubrects(); }, subrectBuf_, subrectCount_ * each);
}

void DecodeHextile::OnSubrects() {
  const bool coloured = (flags_ & kSubrectsColoured) != 0;
  const std::uint8_t* p = subrectBuf_;
  std::uint32_t* const base = fb_.Pixels();
  const std::size_t stride = fb_.allocWidth;
  for (int i = 0; i < subrectCount_; ++i) {
    if (coloured) {
      // Overwrites the carried foreground, so the last colour here also serves later tiles that
      // specify none.
      foreground_ = Le32(p);
      p += 4;
    }
    // Sizes are stored less one: bytes 0x32 0x41 mean x 3, y 2, width 5, height 2.
    const int sx = p[0] >> 4;
    const int sy = p[0] & 15;
    const int sw = (p[1] >> 4) + 1;
    const int sh = (p[1] & 15) + 1;
    p += 2;
    // Offset plus size can reach 31, beyond even a full tile. On failure no further read is armed,
    // and subrectangles already painted stay.
    if (sx + sw > tile_.w || sy + sh > tile_.h) {
      LogError("Hextile subrectangle %dx%d at %d,%d is outside its %dx%d tile for %d (sessId = %d)", sw, sh, sx, sy,
               tile_.w, tile_.h, aio_.CurrentId(), sessId_);
      hostIO_.Fail();
      return;
    }
    std::uint32_t* row = base + (std::size_t(tile_.y) + sy) * stride + tile_.x + sx;
    for (int y = 0; y < sh; ++y, row += stride) std::fill(row, row + sw, foreground_);
  }
  NextTile();
}

void DecodeHextile::NextTile() {
  const int right = int{rect_.x} + rect_.w;
  const int bottom = int{rect_.y} + rect_.h;
  // Worked in int so that sums past 65535 don't wrap. For x 10 and width 40, tiles start at 10, 26
  // and 42, the last 8 wide.
  int x = int{tile_.x} + 16;
  int y = tile_.y;
  if (x >= right) {
    x = rect_.x;
    y += 16;
    if (y >= bottom) {
      hostIO_.RectDone();
      return;
    }
  }
  tile_.x = static_cast<std::uint16_t>(x);
  tile_.y = static_cast<std::uint16_t>(y);
  tile_.w = static_cast<std::uint16_t>(std::min(16, right - x));
  tile_.h = static_cast<std::uint16_t>(std::min(16, bottom - y));
  ArmTile();
}
