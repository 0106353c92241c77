/*
 * Runs a host connection after its handshake: a loop of armed reads that goes from message type to
 * update header to rectangle header to pixel data and back. rect_ and rectsLeft_ carry the
 * rectangle being read and how many remain; buffer_ is shared scratch for raw rows, cursor shapes
 * and opaque data. RectDone passes changed areas to the tile cache and the viewers, and the end of
 * an update triggers the next incremental request. One host is active and at most one waits;
 * closing the active one clears the picture and activates the one waiting.
 */
#include "reflector/HostIO.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "log/LogFunctions.h"
#include "log/LogLevel.h"
#include "reflector/BufferManipulator.h"
#include "reflector/DecodeHextile.h"
#include "reflector/DecodeTight.h"
#include "reflector/EncodeTight.h"
#include "reflector/FbInfo.h"
#include "reflector/HostConnect.h"
#include "reflector/Reflector.h"
#include "reflector/ScreenSharingStats.h"

namespace {

constexpr int kViewer = static_cast<int>(SlotKind::Viewer);
constexpr int kEncRaw = 0;
constexpr int kEncCopyRect = 1;
constexpr int kEncHextile = 5;
constexpr int kEncTight = 7;
constexpr int kEncCursorShape = -239;
constexpr int kEncCursorPos = -232;
constexpr int kEncOpaque = -128;
constexpr int kEncDesktopSize = -223;
constexpr int kEncLastRect = -224;

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) { return std::uint32_t{Be16(p)} << 16 | Be16(p + 2); }

}  // namespace

HostIO::HostIO(Reflector& reflector, bool streamParts)
    : reflector_(reflector),
      aio_(reflector.GetAsyncIO()),
      fb_(reflector.GetFbInfo()),
      stats_(ScreenSharingStats::Instance()),
      sessId_(reflector.Id()),
      streamParts_(streamParts) {}

HostIO::~HostIO() = default;

HOST_SLOT& HostIO::Host() { return static_cast<HOST_SLOT&>(*aio_.Current()); }

DecodeTight* HostIO::Tight() const { return dynamic_cast<DecodeTight*>(reflector_.GetPart(PartKind::DecodeTight)); }

DecodeHextile* HostIO::Hextile() const {
  return dynamic_cast<DecodeHextile*>(reflector_.GetPart(PartKind::DecodeHextile));
}

template <class Fn>
void HostIO::ForEachViewer(Fn fn) {
  IViewerProtocol* viewers = reflector_.GetViewerProtocol();
  if (!viewers) return;
  aio_.WalkSlots(kViewer, [&](AIO_SLOT* viewer) { fn(*viewers, *viewer); });
}

// Ends the current host's reading and asks for its slot to be closed. Callers return straight
// after it, because arming another read would replace the handler cleared here.
void HostIO::Fail() {
  AIO_SLOT* slot = aio_.Current();
  if (!slot) return;
  // Nothing more of this host is read, even if its bytes are queued.
  slot->readHandler = nullptr;
  slot->bytesToRead = 0;
  aio_.CloseSlotLater(slot);
}

// Called at the end of the handshake. With no active host this one starts at once; otherwise the
// active one is asked to close and OnHostClosed activates the waiting slot. If A is active, B
// waits and C arrives, B is asked to close and C waits; B's later close matches neither pointer
// and changes nothing.
void HostIO::ActivateOrSwitch() {
  HOST_SLOT& s = Host();
  if (!activeHost_) {
    Activate(s);
    return;
  }
  if (pendingHost_ && pendingHost_ != &s) {
    // Only the newest waits: an older waiting host would never be served.
    LogInfo("Closing waiting connection to host for %d (sessId = %d)", pendingHost_->slotId, sessId_);
    aio_.CloseSlotLater(pendingHost_);
  }
  // Nothing of it is read until it is active: the handshake's last read,
  // left armed, would take its first server messages for another desktop
  // name. They wait in its queue for the message loop.
  s.readHandler = nullptr;
  s.bytesToRead = 0;
  pendingHost_ = &s;
  aio_.CloseSlotLater(activeHost_);
}

void HostIO::Activate(HOST_SLOT& s) {
  LogInfo("Activating new host connection for %d (sessId = %d)", s.slotId, sessId_);
  s.type = static_cast<int>(SlotKind::Host);
  activeHost_ = &s;
  // On failure activeHost_ is taken back, so the next host to finish its handshake is activated
  // rather than left waiting for this one to close.
  if (!fb_.Allocate(s.hostWidth, s.hostHeight)) {
    activeHost_ = nullptr;
    s.readHandler = nullptr;
    s.bytesToRead = 0;
    aio_.CloseSlotLater(&s);
    return;
  }
  fb_.width = s.hostWidth;
  fb_.height = s.hostHeight;
  AIO_SLOT* saved = aio_.Current();
  // When OnHostClosed gets here the current slot is the closing host, while SendUpdateRequest
  // takes the host to ask from the current slot.
  aio_.MakeCurrent(&s);
  // A new connection begins its own zlib streams, so decoder state from the previous host must not
  // carry on.
  if (DecodeTight* tight = Tight()) tight->EndStreams();
  rectsLeft_ = 0;
  LogDebug("Requesting full framebuffer update for %d (sessId = %d)", s.slotId, sessId_);
  // Not incremental: nothing of this host's desktop has been received yet, so changes alone would
  // not make a picture.
  RequestUpdate(false);
  FB_RECT whole{};
  whole.w = s.hostWidth;
  whole.h = s.hostHeight;
  whole.enc = kEncDesktopSize;
  ForEachViewer([&](IViewerProtocol& viewers, AIO_SLOT& viewer) { viewers.AddRect(viewer, whole); });
  // Viewers that waited for a picture join now; accepting them moves the
  // current slot, so the host's read is armed after.
  reflector_.ActivateClients();
  if (!(s.slotFlags & (AIO_SLOT::kClosing | AIO_SLOT::kClosed))) {
    aio_.MakeCurrent(&s);
    ArmMessageType();
  }
  aio_.MakeCurrent(saved);
}

// Compares the closing slot with the two pointers. A waiting host is simply forgotten, a host that
// is neither leaves everything alone, and the active host takes the picture with it and makes room
// for the waiting one.
void HostIO::OnHostClosed() {
  AIO_SLOT* s = aio_.Current();
  if (s == pendingHost_) {
    pendingHost_ = nullptr;
    LogWarning("Closing connection to host for %d (sessId = %d)", s->slotId, sessId_);
    return;
  }
  if (s != activeHost_) {
    // A host that never finished its handshake leaves the picture alone.
    LogWarning("Closing connection to host for %d (sessId = %d)", s ? s->slotId : -1, sessId_);
    return;
  }
  ClearFramebuffer();
  activeHost_ = nullptr;
  if (pendingHost_) {
    LogInfo("Closing previous connection to host for %d (sessId = %d)", s->slotId, sessId_);
    HOST_SLOT* next = pendingHost_;
    pendingHost_ = nullptr;
    Activate(*next);
  } else {
    LogWarning("Closing connection to host for %d (sessId = %d)", s->slotId, sessId_);
  }
}

void HostIO::ClearFramebuffer() {
  if (!fb_.Pixels()) return;
  LogDebug("Clearing framebuffer and cache for %d (sessId = %d)", aio_.CurrentId(), sessId_);
  const ReflectorConfig& config = reflector_.Config();
  bool painted = false;
  if (config.clearImage && config.clearImageLength > 0) {
    if (DecodeTight* tight = Tight())
      painted = tight->DecodeJpegImage(config.clearImage, static_cast<std::size_t>(config.clearImageLength));
  }
  if (!painted) std::fill_n(fb_.Pixels(), std::size_t(fb_.allocWidth) * fb_.allocHeight, 0u);
  rect_ = FB_RECT{};
  rect_.w = fb_.allocWidth;
  rect_.h = fb_.allocHeight;
  // Done before the viewers are served, or they could be sent tiles encoded from the old picture.
  if (fb_.tileCache) fb_.tileCache->InvalidateTiles(rect_);
  ForEachViewer([&](IViewerProtocol& viewers, AIO_SLOT& viewer) {
    viewers.AddRect(viewer, rect_);
    // Viewers waiting for an update see the cleared picture now, not only
    // when a next host sends one.
    viewers.SendUpdateIfRequested(viewer, false);
  });
}

void HostIO::RequestUpdate(bool incremental) {
  aio_.Post([this, incremental] { SendUpdateRequest(incremental); });
}

// Sends the 10-byte request for the area from 0,0 to the host's own size, big-endian: a width of
// 1920 goes out as 7, 128. The allocation would be the wrong measure, since it may be larger after
// an earlier, bigger desktop.
void HostIO::SendUpdateRequest(bool incremental) {
  HOST_SLOT& s = Host();
  reflector_.HostUpdateRequested(incremental ? 1 : 0);
  LOG_TRACE_IF_ON("Sending FramebufferUpdateRequest message for %d (sessId = %d)", s.slotId, sessId_);
  const std::uint8_t message[10] = {3,
                                    static_cast<std::uint8_t>(incremental ? 1 : 0),
                                    0,
                                    0,
                                    0,
                                    0,
                                    static_cast<std::uint8_t>(s.hostWidth >> 8),
                                    static_cast<std::uint8_t>(s.hostWidth),
                                    static_cast<std::uint8_t>(s.hostHeight >> 8),
                                    static_cast<std::uint8_t>(s.hostHeight)};
  aio_.WriteCopy(nullptr, message, sizeof message);
  aio_.Flush();
  stats_.Increment(ScreenSharingStats::SOutgoingUpdateRequests);
  // A full request replaces the whole picture, so the Tight encoder is invalidated here. After an
  // incremental one, RectDone invalidates tiles rectangle by rectangle.
  if (!incremental) {
    if (auto* tight = dynamic_cast<EncodeTight*>(reflector_.GetPart(PartKind::EncodeTight)))
      tight->Invalidate(nullptr);
  }
}

void HostIO::ArmMessageType() {
  aio_.SetRead([this] { OnMessageType(); }, nullptr, 1);
}

void HostIO::ArmRectHeader() {
  aio_.SetRead([this] { OnRectHeader(); }, nullptr, 12);
}

// The type byte is already consumed, so the lengths armed here count only the rest of each fixed
// header: padding 1 and count 2 make 3 for an update, padding 3 and length 4 make 7 for cut text.
void HostIO::OnMessageType() {
  HOST_SLOT& s = Host();
  const int type = s.readBuffer[0];
  switch (type) {
    case 0:
      aio_.SetRead([this] { OnUpdateHeader(); }, nullptr, 3);
      return;
    case 1:
      aio_.SetRead([this] { OnColourMapHeader(); }, nullptr, 5);
      return;
    case 2:
      LogDebug("Received Bell message from host for %d (sessId = %d)", s.slotId, sessId_);
      ArmMessageType();
      return;
    case 3:
      aio_.SetRead([this] { OnCutTextHeader(); }, nullptr, 7);
      return;
    default:
      LogError("Unknown server message type: %d for %d (sessId = %d)", type, s.slotId, sessId_);
      Fail();
      return;
  }
}

void HostIO::OnColourMapHeader() {
  HOST_SLOT& s = Host();
  LogWarning("Ignoring SetColourMapEntries message for %d (sessId = %d)", s.slotId, sessId_);
  // Each entry is three 16-bit colour values, so 256 entries mean 1536 bytes to skip. The largest
  // count, 65535, gives 393210 and stays well inside 32 bits.
  Skip(std::uint32_t{Be16(s.readBuffer + 3)} * 6);
}

void HostIO::OnCutTextHeader() {
  HOST_SLOT& s = Host();
  const std::uint32_t length = Be32(s.readBuffer + 3);
  LogDebug("Receiving ServerCutText message from host, %lu byte(s) for %d (sessId = %d)",
           static_cast<unsigned long>(length), s.slotId, sessId_);
  // The text reaches nobody: it is read in bounded pieces and dropped.
  Skip(length);
}

void HostIO::Skip(std::uint32_t length) {
  skipLeft_ = length;
  OnSkipped();
}

void HostIO::OnSkipped() {
  if (skipLeft_ == 0) {
    ArmMessageType();
    return;
  }
  // The piece is taken off before its read is armed, so the handler finds the true remainder. A
  // length of two chunks and 5 bytes takes three reads, the last of 5; a length of 0 never gets
  // here.
  const std::uint32_t chunk = std::min(skipLeft_, kSkipChunk);
  skipLeft_ -= chunk;
  aio_.SetRead([this] { OnSkipped(); }, nullptr, static_cast<int>(chunk));
}

void HostIO::OnUpdateHeader() {
  HOST_SLOT& s = Host();
  // Byte 0 is padding. 0xFFFF stands for a count not known in advance: it is counted down like any
  // other until a LastRect marker ends the update.
  rectsLeft_ = Be16(s.readBuffer + 1);
  if (rectsLeft_ == 0xFFFF)
    LOG_DEBUG_IF_ON("Receiving framebuffer update for %d (sessId = %d)", s.slotId, sessId_);
  else
    LOG_DEBUG_IF_ON("Receiving framebuffer update, %d rectangle(s) for %d (sessId = %d)", rectsLeft_, s.slotId, sessId_);
  if (rectsLeft_ == 0) {
    LOG_DEBUG_IF_ON("Requesting incremental framebuffer update for %d (sessId = %d)", s.slotId, sessId_);
    // The host sends updates in answer to requests, so without a new one here the picture would
    // stop changing.
    RequestUpdate(true);
    ArmMessageType();
    return;
  }
  ArmRectHeader();
}

void HostIO::OnRectHeader() {
  HOST_SLOT& s = Host();
  const std::uint8_t* p = s.readBuffer;
  rect_.x = Be16(p);
  rect_.y = Be16(p + 2);
  rect_.w = Be16(p + 4);
  rect_.h = Be16(p + 6);
  rect_.enc = static_cast<std::int32_t>(Be32(p + 8));
  rect_.src_x = 0;
  rect_.src_y = 0;
  const int enc = rect_.enc;
  if (enc == kEncLastRect) {
    LOG_DEBUG_IF_ON("LastRect marker received from the host for %d (sessId = %d)", s.slotId, sessId_);
    // The marker paints nothing, whatever its header says.
    rect_ = FB_RECT{};
    // RectDone takes one off, reaches 0 and so closes the update as if its last rectangle had
    // come.
    rectsLeft_ = 1;
    RectDone();
    stats_.Increment(ScreenSharingStats::IncommingUpdates);
    return;
  }
  // Cursor positions and opaque blocks are exempt: a position uses only x and y, and an opaque
  // block keeps its length in w and h.
  if ((rect_.w == 0 || rect_.h == 0) && enc != kEncCursorPos && enc != kEncOpaque) {
    LogWarning("Zero-size rectangle %dx%d at %d,%d (ignoring) for %d (sessId = %d)", rect_.w, rect_.h, rect_.x,
               rect_.y, s.slotId, sessId_);
    RectDone();
    return;
  }
  if (enc == kEncDesktopSize) {
    LogInfo("New host desktop geometry: %dx%d for %d (sessId = %d)", rect_.w, rect_.h, s.slotId, sessId_);
    const ReflectorConfig& config = reflector_.Config();
    if (rect_.w > config.maxWidth || rect_.h > config.maxHeight) {
      LogError("Host desktop of %dx%d is beyond %dx%d for %d (sessId = %d)", rect_.w, rect_.h, config.maxWidth,
               config.maxHeight, s.slotId, sessId_);
      Fail();
      return;
    }
    s.hostWidth = rect_.w;
    s.hostHeight = rect_.h;
    fb_.width = rect_.w;
    fb_.height = rect_.h;
    if (!fb_.Allocate(rect_.w, rect_.h)) {
      Fail();
      return;
    }
    // Through RectDone the viewers get this rectangle as the new desktop size, so it has to cover
    // the desktop from its origin.
    rect_.x = 0;
    rect_.y = 0;
    // The rectangles after it in the update are read as its part: the
    // count the host wrote covers them.
    RectDone();
    return;
  }
  // The limit is the allocation rather than the visible size, since rows are addressed by
  // allocWidth. The pseudo-encodings left out use x and y for a hot spot, a position or a type.
  if (enc != kEncCursorShape && enc != kEncCursorPos && enc != kEncOpaque) {
    // 32-bit sums: a 16-bit x + w may wrap.
    if (!fb_.Pixels() || rect_.x >= fb_.allocWidth || int{rect_.x} + rect_.w > fb_.allocWidth ||
        rect_.y >= fb_.allocHeight || int{rect_.y} + rect_.h > fb_.allocHeight) {
      LogError("Rectangle out of framebuffer bounds: %dx%d at %d,%d for %d (sessId = %d)", rect_.w, rect_.h, rect_.x,
               rect_.y, s.slotId, sessId_);
      Fail();
      return;
    }
  }
  LOG_TRACE_IF_ON("Receiving rectangle %dx%d at %d,%d for %d (sessId = %d)", rect_.w, rect_.h, rect_.x, rect_.y, s.slotId,
             sessId_);
  switch (enc) {
    case kEncRaw: {
      LOG_TRACE_IF_ON("Receiving raw data, expecting %d byte(s) for %d (sessId = %d)", rect_.w * rect_.h * 4, s.slotId,
                 sessId_);
      rowIndex_ = 0;
      const std::size_t rowBytes = std::size_t(rect_.w) * 4;
      // The buffer holds one raw row at a time and only grows; at 1920 pixels a row is 7680 bytes.
      if (buffer_.size() < rowBytes) buffer_.resize(rowBytes);
      aio_.SetRead([this] { OnRawRow(); }, buffer_.data(), static_cast<int>(rowBytes));
      return;
    }
    case kEncCopyRect:
      LOG_TRACE_IF_ON("Receiving CopyRect instruction for %d (sessId = %d)", s.slotId, sessId_);
      aio_.SetRead([this] { OnCopyRectSource(); }, nullptr, 4);
      return;
    case kEncHextile:
      LOG_TRACE_IF_ON("Receiving Hextile-encoded data for %d (sessId = %d)", s.slotId, sessId_);
      // Without a decoder part the case breaks out to the unknown-encoding error, and the host is
      // closed.
      if (DecodeHextile* hextile = Hextile()) {
        hextile->Start(rect_);
        return;
      }
      break;
    case kEncTight:
      LOG_TRACE_IF_ON("Receiving Tight-encoded data for %d (sessId = %d)", s.slotId, sessId_);
      if (DecodeTight* tight = Tight()) {
        tight->Start(rect_);
        return;
      }
      break;
    case kEncCursorShape: {
      LOG_TRACE_IF_ON("Receiving Cursor encoding for %d (sessId = %d)", s.slotId, sessId_);
      if (rect_.w > kMaxCursorSide || rect_.h > kMaxCursorSide) {
        LogError("Cursor shape of %dx%d refused for %d (sessId = %d)", rect_.w, rect_.h, s.slotId, sessId_);
        Fail();
        return;
      }
      // Each row has 4 bytes per pixel plus a mask of one bit per pixel, rounded up to whole
      // bytes: 32x32 gives (4 + 128) * 32 = 4224.
      const std::size_t size = (std::size_t(rect_.w + 7) / 8 + std::size_t(rect_.w) * 4) * rect_.h;
      if (buffer_.size() < size) buffer_.resize(size);
      aio_.SetRead([this] { OnCursorData(); }, buffer_.data(), static_cast<int>(size));
      return;
    }
    case kEncCursorPos:
      LOG_TRACE_IF_ON("Receiving Cursor POSITION encoding for %d (sessId = %d)", s.slotId, sessId_);
      SetCursorPos(rect_.x, rect_.y);
      // A position marks no pixels as changed.
      rect_.w = 0;
      rect_.h = 0;
      RectDone();
      return;
    case kEncOpaque: {
      LOG_TRACE_IF_ON("Receiving Opaque encoding for %d (sessId = %d)", s.slotId, sessId_);
      // Width and height together hold a 32-bit byte count, high half first: w 1 and h 4 mean
      // 65540 bytes.
      const std::uint32_t length = std::uint32_t{rect_.w} << 16 | rect_.h;
      if (length > kMaxOpaqueBytes) {
        LogError("Opaque data of %u bytes refused for %d (sessId = %d)", length, s.slotId, sessId_);
        Fail();
        return;
      }
      opaqueType_ = std::uint32_t{rect_.x} << 16 | rect_.y;
      if (buffer_.size() < length) buffer_.resize(length);
      if (length == 0) {
        OnOpaqueData();
        return;
      }
      aio_.SetRead([this] { OnOpaqueData(); }, buffer_.data(), static_cast<int>(length));
      return;
    }
    default:
      break;
  }
  LogError("Unknown encoding: 0x%08lX for %d (sessId = %d)", static_cast<unsigned long>(static_cast<std::uint32_t>(enc)),
           s.slotId, sessId_);
  Fail();
}

// Copies the received row to its place: with allocWidth 1920, y 10, rowIndex_ 2 and x 5 it starts
// at word 12 * 1920 + 5 = 23045. The bounds test in OnRectHeader keeps the row inside the
// allocation.
void HostIO::OnRawRow() {
  std::uint32_t* row = fb_.Pixels() + (std::size_t(rect_.y) + rowIndex_) * fb_.allocWidth + rect_.x;
  std::memcpy(row, buffer_.data(), std::size_t(rect_.w) * 4);
  if (++rowIndex_ < rect_.h) {
    aio_.SetRead([this] { OnRawRow(); }, buffer_.data(), static_cast<int>(std::size_t(rect_.w) * 4));
    return;
  }
  RectDone();
}

void HostIO::OnCopyRectSource() {
  HOST_SLOT& s = Host();
  const int sx = Be16(s.readBuffer);
  const int sy = Be16(s.readBuffer + 2);
  // OnRectHeader has checked only the destination; the source needs its own test before any pixel
  // moves.
  if (sx >= fb_.allocWidth || sx + rect_.w > fb_.allocWidth || sy >= fb_.allocHeight ||
      sy + rect_.h > fb_.allocHeight) {
    LogError("CopyRect from outside of the framebuffer: %dx%d from %d,%d for %d (sessId = %d)", rect_.w, rect_.h, sx,
             sy, s.slotId, sessId_);
    Fail();
    return;
  }
  rect_.src_x = static_cast<std::int16_t>(sx);
  rect_.src_y = static_cast<std::int16_t>(sy);
  const std::size_t stride = fb_.allocWidth;
  std::uint32_t* const base = fb_.Pixels();
  const std::size_t rowBytes = std::size_t(rect_.w) * 4;
  // Copying 30 rows from y 0 to y 10 top down would overwrite row 10 before it is read for row 20,
  // so that case runs bottom up. memmove covers overlap within a row, as when sy equals y.
  if (sy > rect_.y) {
    for (int row = 0; row < rect_.h; ++row)
      std::memmove(base + (std::size_t(rect_.y) + row) * stride + rect_.x, base + (std::size_t(sy) + row) * stride + sx,
                   rowBytes);
  } else {
    for (int row = rect_.h; row-- > 0;)
      std::memmove(base + (std::size_t(rect_.y) + row) * stride + rect_.x, base + (std::size_t(sy) + row) * stride + sx,
                   rowBytes);
  }
  RectDone();
}

void HostIO::OnCursorData() {
  const std::size_t size = (std::size_t(rect_.w + 7) / 8 + std::size_t(rect_.w) * 4) * rect_.h;
  SetCursorShape(buffer_.data(), static_cast<int>(size), rect_.x, rect_.y, rect_.w, rect_.h);
  NextAfterPseudo();
}

void HostIO::OnOpaqueData() {
  const std::uint32_t length = std::uint32_t{rect_.w} << 16 | rect_.h;
  reflector_.ExtensionMessage(static_cast<int>(opaqueType_), static_cast<int>(length), buffer_.data());
  NextAfterPseudo();
}

// Counts off a cursor shape or opaque block. No pixels changed, so neither the tile cache nor the
// viewers' rectangles are touched.
void HostIO::NextAfterPseudo() {
  if (--rectsLeft_ > 0) {
    ArmRectHeader();
    return;
  }
  LOG_TRACE_IF_ON("Requesting incremental framebuffer update for %d (sessId = %d)", aio_.CurrentId(), sessId_);
  RequestUpdate(true);
  ArmMessageType();
}

// Finishes the rectangle in rect_ and moves on to the next one or the next request. An empty rect_
// is counted off but marks nothing as changed, which is how LastRect, zero-size and cursor
// position rectangles pass through.
void HostIO::RectDone() {
  if (rect_.w != 0 && rect_.h != 0) {
    LOG_TRACE_IF_ON("Received rectangle ok for %d (sessId = %d)", aio_.CurrentId(), sessId_);
    stats_.Increment(ScreenSharingStats::DecodedRectangles);
    stats_.Add(ScreenSharingStats::DecodedPixels, std::uint64_t{rect_.w} * rect_.h);
    if (fb_.tileCache) fb_.tileCache->InvalidateTiles(rect_);
    ForEachViewer([&](IViewerProtocol& viewers, AIO_SLOT& viewer) { viewers.AddRect(viewer, rect_); });
  }
  if (--rectsLeft_ > 0) {
    ArmRectHeader();
    // With streamParts_ set, viewers can be sent finished rectangles while the rest of the update
    // is still arriving; otherwise they wait for its end.
    if (streamParts_)
      ForEachViewer([](IViewerProtocol& viewers, AIO_SLOT& viewer) { viewers.SendUpdateIfRequested(viewer, true); });
    return;
  }
  ForEachViewer([](IViewerProtocol& viewers, AIO_SLOT& viewer) { viewers.SendUpdateIfRequested(viewer, false); });
  LOG_TRACE_IF_ON("Requesting incremental framebuffer update for %d (sessId = %d)", aio_.CurrentId(), sessId_);
  RequestUpdate(true);
  ArmMessageType();
}

// Fills one row and copies it to the others. r must lie inside the allocation and be at least one
// row high, because the first row is written before the height is looked at.
void HostIO::FillRect(const FB_RECT& r, std::uint32_t pixel) {
  const std::size_t stride = fb_.allocWidth;
  std::uint32_t* first = fb_.Pixels() + std::size_t(r.y) * stride + r.x;
  std::fill_n(first, r.w, pixel);
  for (int row = 1; row < r.h; ++row) std::memcpy(first + row * stride, first, std::size_t(r.w) * 4);
}

// Writes a message to the active host, or drops it when there is none or it is closing. The host
// is made current for the write, and the caller's slot is put back afterwards.
void HostIO::ForwardInput(const void* message, std::size_t length) {
  if (!activeHost_ || (activeHost_->slotFlags & (AIO_SLOT::kClosing | AIO_SLOT::kClosed))) return;
  AIO_SLOT* saved = aio_.Current();
  aio_.MakeCurrent(activeHost_);
  aio_.WriteCopy(nullptr, message, length);
  aio_.Flush();
  aio_.MakeCurrent(saved);
}

void HostIO::SetCursorShape(const void* bytes, int size, int hotX, int hotY, int w, int h) {
  reflector_.GetBufferManipulator().SetCursorShape(bytes, size, hotX, hotY, w, h);
}

void HostIO::SetCursorPos(int x, int y) { reflector_.GetBufferManipulator().SetCursorPos(x, y); }

// HostIO has to exist before the other parts: they are built around a reference to it, and asking
// for them earlier gives null.
std::unique_ptr<SessionPart> MakeHostPart(PartKind kind, Reflector& reflector) {
  const ReflectorConfig& config = reflector.Config();
  if (kind == PartKind::HostIO) return std::make_unique<HostIO>(reflector, config.hostOption);
  auto* host = dynamic_cast<HostIO*>(reflector.GetPart(PartKind::HostIO));
  if (!host) return nullptr;
  switch (kind) {
    case PartKind::HostConnect:
      return std::make_unique<HostConnect>(reflector, *host, config.compressLevel, config.jpegQuality);
    case PartKind::DecodeHextile:
      return std::make_unique<DecodeHextile>(reflector, *host);
    case PartKind::DecodeTight: {
      DecodeTight::DumpSettings dump;
      dump.folder = config.badJpegFolder;
      dump.maxFiles = config.maxBadJpegDumps;
      auto tight = std::make_unique<DecodeTight>(reflector, *host, dump);
      tight->SetHostLevels(config.compressLevel, config.jpegQuality);
      return tight;
    }
    default:
      return nullptr;
  }
}
